#pragma once
// Large buffers on huge-page borders, backed by huge pages where the system offers them.
// Memory that a load writes once from start to end would otherwise cost a page fault every
// 4 KiB, which on virtual machines is a large part of the load.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace melvane {

struct FreeHugeBuffer {
    void operator()(uint8_t* p) const { std::free(p); }
};
using HugeBuffer = std::unique_ptr<uint8_t[], FreeHugeBuffer>;

// `bytes` bytes, not zero-filled; from a huge page on when it takes at least one.
inline HugeBuffer NewHugeBuffer(std::size_t bytes) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (bytes < kHugePage) {
        auto* small = static_cast<uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
        if (small == nullptr) throw std::bad_alloc();
        return HugeBuffer(small);
    }
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(kHugePage, rounded));
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only; small pages work as well
    return HugeBuffer(p);
}

}  // namespace melvane
