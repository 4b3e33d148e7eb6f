#pragma once
// Reads the cache files on several threads at once and hands their records on in file order.
//
// The files are cut into pieces (at most kPieceSize bytes, never across a chunk border). A
// worker takes the next piece, reads it into its own buffer and, when the piece before has
// been walked, walks the record headers of its piece: only the walk must go strictly in file
// order, because where a record starts is known only from the end of the one before. The
// worker then prepares the records (while the other workers read, walk and prepare theirs)
// and, when the piece before has been committed, commits them. A piece is read, walked and
// prepared by one thread while it is still in that processor's caches, and threads meet only
// twice a piece.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "match/afpcachebin_unit.h"

namespace melvane {

// The records of one piece as the walk found them.
struct TAfpCachePiece {
    int32_t fileindex = 0;
    int64_t start = 0;        // file offset of the piece
    std::size_t size = 0;     // bytes asked for
    bool endsChunk = false;   // the last piece of a chunk (also the last of its file)
    bool endsFile = false;
    int64_t got = 0;          // bytes read; -1 on a read error
    int readError = 0;        // its error number
    std::vector<TAfpCacheBatchItem> items;  // complete records, start and end marker checked
    std::vector<int64_t> offsets;           // their file offsets
    // A failure found in this piece: it counts after `items`. A record with a wrong marker is
    // still given (`badRecord`), as the index lists it before its decoding fails.
    bool failed = false;
    std::string failure;
    bool hasBadRecord = false;
    TAfpCacheBatchItem badRecord;
    int64_t badRecordOffset = 0;
    std::exception_ptr prepareError;  // what the prepare hook raised

    void Reset();
};

class TAfpCachePieceReader {
public:
    static constexpr std::size_t kPieceSize = std::size_t{1} << 20;

    struct Hooks {
        // Runs on the workers, for several pieces at once; may be empty. What it raises is
        // kept in the piece for its commit.
        std::function<void(TAfpCachePiece& piece, int worker)> prepare;
        // Runs in file order, one piece at a time, on the worker that prepared the piece.
        // False ends the reading; what it raises ends the reading and reaches the caller.
        std::function<bool(TAfpCachePiece& piece, int worker)> commit;
    };

    // `files` must outlive the reader; `workers` threads read, the calling one included.
    TAfpCachePieceReader(std::vector<const TAfpCacheFile*> files, std::size_t chunkSize, int workers,
                         std::size_t pieceSize = kPieceSize);
    ~TAfpCachePieceReader();
    TAfpCachePieceReader(const TAfpCachePieceReader&) = delete;
    TAfpCachePieceReader& operator=(const TAfpCachePieceReader&) = delete;

    // Reads all files (once). A piece whose walk fails is committed and ends the reading:
    // the commit hook is expected to raise its failure.
    void Run(const Hooks& hooks);

    int Workers() const { return static_cast<int>(workers_.size()); }

private:
    struct Worker;
    // The walk's state, handed from piece to piece in file order.
    struct WalkState {
        int32_t fileindex = -1;
        int32_t dsindex = 0;
        int64_t dsglobindex = 0;
        bool fileEnded = false;           // a short read: the rest of the file is not there
        std::vector<uint8_t> partial;     // a record begun in an earlier piece
        int64_t partialOffset = 0;
        bool failed = false;
    };

    void Work(int worker, const Hooks& hooks);
    bool TakePiece(TAfpCachePiece& piece, uint64_t& number);
    void ReadPiece(TAfpCachePiece& piece, Worker& worker);
    void Walk(TAfpCachePiece& piece, Worker& worker);
    void AddRecord(TAfpCachePiece& piece, int64_t offset, const uint8_t* bytes, std::size_t size);
    bool WaitTurn(const uint64_t& counter, uint64_t number);
    void EndTurn(uint64_t& counter);
    void Stop(std::exception_ptr error = nullptr);

    std::vector<const TAfpCacheFile*> files_;
    std::size_t chunkSize_;
    std::size_t pieceSize_;
    std::vector<std::unique_ptr<Worker>> workers_;
    WalkState walk_;  // touched only by the worker whose walk turn it is

    std::mutex lock_;
    std::condition_variable changed_;
    // Piece assignment (under lock_).
    uint64_t nextPiece_ = 0;
    std::size_t nextFile_ = 0;
    int64_t nextOffset_ = 0;
    int64_t fileSize_ = -1;  // size of files_[nextFile_] once looked at
    int fileError_ = 0;
    // Turns: the number of pieces walked and committed so far (under lock_).
    uint64_t walked_ = 0;
    uint64_t committed_ = 0;
    bool stop_ = false;
    std::exception_ptr error_;
};

}  // namespace melvane
