/*
 * The reader thread and the consumer pass a fixed set of buffers around through free_ and ready_,
 * guarded by one mutex. The reader takes a slot, fills it without holding the lock and queues the
 * piece; the consumer fetches it with Next() and must hand it back with Release(), because reading
 * stalls once no slot is free.
 */
#include "match/afpcache_prefetch.h"

#include <algorithm>
#include <cerrno>

#include "match/afpcachebin_unit.h"

namespace melvane {

TAfpCachePrefetch::TAfpCachePrefetch(std::vector<const TAfpCacheFile*> files,
                                     std::size_t chunkSize, int buffers)
    : files_(std::move(files)), chunkSize_(chunkSize), pieceSize_(std::min(chunkSize, kPieceSize)) {
    for (int i = 0; i < buffers; ++i) {
        // No zero-filling: only what was read is looked at.
        buffers_.push_back(NewHugeBuffer(pieceSize_));
        free_.push_back(i);
    }
    // Started last, as the thread uses the buffers and the free list at once.
    reader_ = std::thread([this] { Run(); });
}

TAfpCachePrefetch::~TAfpCachePrefetch() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    // The buffers may be freed only after the thread has ended, as it may still be reading into
    // one.
    reader_.join();
}

void TAfpCachePrefetch::Run() {
    for (const TAfpCacheFile* file : files_) {
        int64_t start = 0;
        while (true) {
            int slot;
            {
                std::unique_lock<std::mutex> guard(lock_);
                changed_.wait(guard, [&] { return stop_ || !free_.empty(); });
                if (stop_) return;
                slot = free_.back();
                free_.pop_back();
            }
            Chunk chunk;
            chunk.start = start;
            chunk.slot = slot;
            chunk.data = buffers_[static_cast<std::size_t>(slot)].get();
            // With chunks of 10 bytes and pieces of 4, the reads at 0, 4 and 8 ask for 4, 4 and 2
            // bytes.
            const std::size_t toChunkEnd = chunkSize_ - static_cast<std::size_t>(start % static_cast<int64_t>(chunkSize_));
            const std::size_t want = std::min(pieceSize_, toChunkEnd);
            chunk.got = file->ReadAt(start, buffers_[static_cast<std::size_t>(slot)].get(), want);
            if (chunk.got < 0) chunk.error = errno;
            chunk.endsChunk = chunk.got < static_cast<int64_t>(want) || want == toChunkEnd;
            {
                std::lock_guard<std::mutex> guard(lock_);
                ready_.push_back(chunk);
            }
            changed_.notify_all();
            // Tested after queuing, so the consumer also receives the empty or failed piece.
            if (chunk.got <= 0) break;
            start += chunk.got;
        }
    }
}

TAfpCachePrefetch::Chunk TAfpCachePrefetch::Next() {
    std::unique_lock<std::mutex> guard(lock_);
    // Waits for a piece alone, so the consumer must stop calling after the last file's final
    // piece.
    changed_.wait(guard, [&] { return !ready_.empty(); });
    const Chunk chunk = ready_.front();
    ready_.pop_front();
    return chunk;
}

void TAfpCachePrefetch::Release(const Chunk& chunk) {
    if (chunk.slot < 0) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        free_.push_back(chunk.slot);
    }
    changed_.notify_all();
}

}  // namespace melvane
