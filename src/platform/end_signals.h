#pragma once
// The signals that end the server (SIGTERM, SIGINT): blocked in every thread, so that one thread
// can wait for them and start the orderly shutdown. Block them before any thread starts: threads
// inherit the mask of the thread that creates them.
#include <signal.h>

#include <functional>

namespace melvane {

// Blocks SIGTERM and SIGINT in the calling thread (and so in the threads it starts later), ignores
// SIGPIPE, and returns the blocked set.
sigset_t BlockEndSignals();

// Starts a detached thread that waits for one signal of `set` and then calls `onSignal` (in that
// thread). `onSignal` must stay callable for the rest of the process.
void WaitForEndSignal(const sigset_t& set, std::function<void()> onSignal);

}  // namespace melvane
