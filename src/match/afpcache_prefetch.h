#pragma once
// Reads the pieces of a list of cache files ahead, on a thread of its own, while the scanner
// works on the piece before. Pieces come out strictly in file order and, within a file, in
// offset order; the end of each file is a piece of 0 bytes, a failed read one of -1 bytes
// with the error number. After an end or a failure the reading goes on with the next file.
//
// Pieces are small (512 KiB), so that the scanner finds a piece still in the processor's
// caches; a piece never crosses a border of the reader's chunks (10 MiB), and the last piece
// of a chunk says so.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/huge_buffer.h"

namespace melvane {

class TAfpCacheFile;

class TAfpCachePrefetch {
public:
    struct Chunk {  // one piece
        int64_t start = 0;        // file offset of the first byte
        int64_t got = 0;          // bytes read; 0 at the end of the file, -1 on a read error
        int error = 0;            // the error number of a failed read
        const uint8_t* data = nullptr;
        int slot = -1;            // the buffer, to be given back with Release
        bool endsChunk = false;   // the last piece of a chunk (also at the end of the file)
    };

    static constexpr std::size_t kPieceSize = std::size_t{512} << 10;
    static constexpr int kPiecesAhead = 8;

    // Starts reading `files` (which must outlive this object) in chunks of `chunkSize` bytes
    // made of pieces of at most kPieceSize bytes, at most `buffers` pieces ahead.
    TAfpCachePrefetch(std::vector<const TAfpCacheFile*> files, std::size_t chunkSize,
                      int buffers = kPiecesAhead);
    // Stops the reading (a read in progress ends first) and frees the buffers.
    ~TAfpCachePrefetch();
    TAfpCachePrefetch(const TAfpCachePrefetch&) = delete;
    TAfpCachePrefetch& operator=(const TAfpCachePrefetch&) = delete;

    // The next piece; waits until it is read.
    Chunk Next();
    // Gives the buffer of a piece back for reading ahead.
    void Release(const Chunk& chunk);

private:
    void Run();

    std::vector<const TAfpCacheFile*> files_;
    std::size_t chunkSize_;
    std::size_t pieceSize_;
    std::vector<HugeBuffer> buffers_;

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> free_;     // buffers ready to be read into
    std::deque<Chunk> ready_;   // chunks read, in order
    bool stop_ = false;
    std::thread reader_;
};

}  // namespace melvane
