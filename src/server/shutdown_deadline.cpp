/*
 * Races a watcher thread against the owner's destructor: either the disarm flag is set in time, or
 * the expiry handler runs.
 */
#include "server/shutdown_deadline.h"

#include <unistd.h>

#include <cstdio>

#include "server/debug_unit.h"

namespace melvane {

void EndProcessAfterShutdownGrace() {
    DebugEntry(kShutdownGraceExpiredText);
    std::fprintf(stderr, "Melvane: %s\n", kShutdownGraceExpiredText);
    std::fflush(stderr);
    ::_exit(1);
}

TShutdownDeadline::TShutdownDeadline(std::chrono::milliseconds limit, std::function<void()> onExpiry) {
    fWatcher = std::thread([this, limit, onExpiry = std::move(onExpiry)] {
        std::unique_lock<std::mutex> guard(fLock);
        // The predicate also catches a disarm that came before this wait began, and it ignores
        // spurious wakeups.
        if (fChanged.wait_for(guard, limit, [this] { return fDisarmed; })) return;
        guard.unlock();
        if (onExpiry) onExpiry();
    });
}

TShutdownDeadline::~TShutdownDeadline() {
    {
        // Setting the flag under the lock keeps the notification from being lost.
        std::lock_guard<std::mutex> guard(fLock);
        fDisarmed = true;
    }
    fChanged.notify_all();
    fWatcher.join();
}

}  // namespace melvane
