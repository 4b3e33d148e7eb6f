/*
 * Blocks the ending signals so that a detached thread can collect one with sigwait and run the
 * callback as ordinary code, outside a signal handler's restrictions.
 */
#include "platform/end_signals.h"

#include <pthread.h>

#include <thread>

namespace melvane {

sigset_t BlockEndSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return set;
}

void WaitForEndSignal(const sigset_t& set, std::function<void()> onSignal) {
    std::thread([set, onSignal = std::move(onSignal)] {
        int received = 0;
        sigwait(&set, &received);
        onSignal();
    }).detach();
}

}  // namespace melvane
