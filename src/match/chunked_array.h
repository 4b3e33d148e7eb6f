#pragma once
// An append-only array stored in fixed chunks: growing it never moves or copies what is
// already stored, and it never holds more than one chunk of spare room. Used for the indexes
// and tables that reach millions of entries. Not synchronised.
#include <cstddef>
#include <memory>
#include <vector>

namespace melvane {

template <class T, std::size_t ChunkBits = 16>
class ChunkedArray {
public:
    static constexpr std::size_t kChunkSize = std::size_t{1} << ChunkBits;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    T& operator[](std::size_t i) noexcept { return chunks_[i >> ChunkBits][i & (kChunkSize - 1)]; }
    const T& operator[](std::size_t i) const noexcept {
        return chunks_[i >> ChunkBits][i & (kChunkSize - 1)];
    }

    void push_back(const T& value) {
        if ((size_ >> ChunkBits) == chunks_.size())
            chunks_.push_back(std::make_unique<T[]>(kChunkSize));
        (*this)[size_] = value;
        ++size_;
    }

    // Grows with value-initialised entries or cuts to `n` entries (chunks no longer needed are
    // freed; entries kept keep their values).
    void resize(std::size_t n) {
        const std::size_t needed = (n + kChunkSize - 1) >> ChunkBits;
        while (chunks_.size() < needed) chunks_.push_back(std::make_unique<T[]>(kChunkSize));
        for (std::size_t i = n; i < size_ && i < needed * kChunkSize; ++i) (*this)[i] = T();
        chunks_.resize(needed);
        size_ = n;
    }

    void clear() {
        chunks_.clear();
        size_ = 0;
    }

    // Bytes held by the chunks and their table.
    std::size_t MemoryBytes() const noexcept {
        return chunks_.size() * kChunkSize * sizeof(T) + chunks_.capacity() * sizeof(void*);
    }

private:
    std::vector<std::unique_ptr<T[]>> chunks_;
    std::size_t size_ = 0;
};

}  // namespace melvane
