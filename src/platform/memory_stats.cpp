/*
 * Copies one snapshot of the allocator's counters from mallinfo2 into the three block classes;
 * where glibc is older than 2.33 or another C library is used, all figures stay 0.
 */
#include "platform/memory_stats.h"

#include <malloc.h>

namespace melvane {

MemoryStats ReadMemoryStats() {
    MemoryStats stats;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 info = ::mallinfo2();
    stats.smallBlockCount = info.smblks;
    stats.smallReservedBytes = info.fsmblks;
    stats.mediumBlockCount = info.ordblks;
    stats.mediumAllocatedBytes = info.uordblks;
    stats.mediumReservedBytes = info.arena;
    stats.largeBlockCount = info.hblks;
    stats.largeAllocatedBytes = info.hblkhd;
    stats.largeReservedBytes = info.hblkhd;
#endif
    return stats;
}

}  // namespace melvane
