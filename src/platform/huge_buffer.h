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

// `bytes` bytes (not zero-filled) to be given back with std::free; from a huge page on when
// it takes at least one.
inline void* AllocateHugeAware(std::size_t bytes) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (bytes < kHugePage) {
        void* small = std::malloc(bytes == 0 ? 1 : bytes);
        if (small == nullptr) throw std::bad_alloc();
        return small;
    }
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only; small pages work as well
    return p;
}

inline HugeBuffer NewHugeBuffer(std::size_t bytes) {
    return HugeBuffer(static_cast<uint8_t*>(AllocateHugeAware(bytes)));
}

// The same for containers: large vectors filled once from start to end.
template <class T>
struct HugeAwareAllocator {
    using value_type = T;
    HugeAwareAllocator() = default;
    template <class U>
    HugeAwareAllocator(const HugeAwareAllocator<U>&) {}
    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(AllocateHugeAware(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) { std::free(p); }
    template <class U>
    bool operator==(const HugeAwareAllocator<U>&) const { return true; }
};

}  // namespace melvane
