#pragma once
// Giving freed heap memory back to the system after a burst of work.
//
// glibc's malloc keeps what threads free: each thread allocates from one of up to eight arenas
// per processor, and a freed block stays in its arena's free lists, resident, until the same
// arena needs it again. A server whose requests each run on new threads (connection, decoder
// and scan workers) therefore ends a burst of concurrent requests with free memory scattered
// over all arenas, and keeps it for good while it waits for the next client.
//
// Two things give that memory back. FixHeapThresholds keeps the free top of every arena small:
// glibc otherwise raises its thresholds with the largest mapped block freed so far (blocks
// below up to 32 MiB then come from the arenas, each of which keeps up to 64 MiB free at its
// top), and malloc_trim never shrinks the top of a thread's arena. And
// TQuietPoint marks the end of a burst: it counts the pieces of work in flight and runs its
// action when the last one ends, in that piece's thread; ReleaseFreeHeap, the usual action,
// returns the free pages inside the arenas.
#include <cstddef>
#include <functional>
#include <mutex>

namespace melvane {

// The free top an arena keeps, and the size from which a block gets a mapping of its own and
// goes back to the system when freed: glibc's starting values, held fixed.
inline constexpr int kHeapTrimThreshold = 128 * 1024;
inline constexpr int kHeapMmapThreshold = 128 * 1024;

// Sets both thresholds for the process. Call once at start, before other threads run. Does
// nothing where the C library has no such settings.
void FixHeapThresholds();

// Returns the whole free pages of every arena to the system (malloc_trim). It walks all free
// lists under each arena's lock, so it belongs at a quiet point, not after every request of a
// busy server. Does nothing where the C library has no such call.
void ReleaseFreeHeap();

class TQuietPoint {
public:
    // `onQuiet` runs each time the count of work in flight falls back to zero.
    explicit TQuietPoint(std::function<void()> onQuiet);
    TQuietPoint(const TQuietPoint&) = delete;
    TQuietPoint& operator=(const TQuietPoint&) = delete;

    // One piece of work from construction to destruction. The action runs in the destructor
    // of the last scope (outside the lock, so work that begins meanwhile is not held up); an
    // action that throws is ignored, as it may run while an exception unwinds.
    class Scope {
    public:
        explicit Scope(TQuietPoint& point);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        TQuietPoint& point_;
    };

    // Pieces of work in flight.
    std::size_t InFlight() const;

private:
    void Enter();
    void Leave();

    std::function<void()> onQuiet_;
    mutable std::mutex lock_;
    std::size_t inFlight_ = 0;
};

}  // namespace melvane
