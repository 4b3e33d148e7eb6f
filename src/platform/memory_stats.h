#pragma once
// State of the C heap for the memory window, in the three block classes the window shows.
#include <cstddef>

namespace melvane {

struct MemoryStats {
    // Small blocks: glibc's fast bins (free fast-bin chunks and their bytes).
    std::size_t smallBlockCount = 0;
    std::size_t smallReservedBytes = 0;
    // Medium blocks: the ordinary arena (free chunks, bytes in use, bytes taken from the system).
    std::size_t mediumBlockCount = 0;
    std::size_t mediumAllocatedBytes = 0;
    std::size_t mediumReservedBytes = 0;
    // Large blocks: allocations served by mmap (count, bytes; reserved = allocated).
    std::size_t largeBlockCount = 0;
    std::size_t largeAllocatedBytes = 0;
    std::size_t largeReservedBytes = 0;
};

MemoryStats ReadMemoryStats();

}  // namespace melvane
