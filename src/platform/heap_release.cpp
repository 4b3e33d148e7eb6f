/*
 * Wraps glibc's two heap controls and counts the pieces of work in flight, so that each Scope
 * enters on construction, leaves on destruction and the last one out runs the action.
 */
#include "platform/heap_release.h"

#include <malloc.h>

#include <utility>

namespace melvane {

void FixHeapThresholds() {
#if defined(__GLIBC__)
    ::mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
    ::mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
#endif
}

void ReleaseFreeHeap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

TQuietPoint::TQuietPoint(std::function<void()> onQuiet) : onQuiet_(std::move(onQuiet)) {}

std::size_t TQuietPoint::InFlight() const {
    std::lock_guard<std::mutex> guard(lock_);
    return inFlight_;
}

void TQuietPoint::Enter() {
    std::lock_guard<std::mutex> guard(lock_);
    ++inFlight_;
}

// Decrement and zero test share one hold of the lock, so of several scopes ending together exactly
// one sees zero. With two in flight, the first leaves 1 and returns.
void TQuietPoint::Leave() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (--inFlight_ != 0) return;
    }
    if (!onQuiet_) return;
    try {
        onQuiet_();
    } catch (...) {
        // Giving memory back is a courtesy; the work it follows has succeeded or failed already.
    }
}

TQuietPoint::Scope::Scope(TQuietPoint& point) : point_(point) { point_.Enter(); }

TQuietPoint::Scope::~Scope() { point_.Leave(); }

}  // namespace melvane
