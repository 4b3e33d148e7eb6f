#include "match/afpcache_pieces.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/file_helpers.h"

namespace melvane {

using namespace afpcache;

namespace {

// Bytes still missing from a record begun in an earlier piece: first its header, then the
// rest that the header's size field announces.
std::size_t MissingBytes(const std::vector<uint8_t>& partial) {
    if (partial.size() < kHeaderSize) return kHeaderSize - partial.size();
    return ReadU16LE(&partial[1]) + kHeaderSize - partial.size();
}

}  // namespace

void TAfpCachePiece::Reset() {
    fileindex = 0;
    start = 0;
    size = 0;
    endsChunk = endsFile = false;
    got = 0;
    readError = 0;
    items.clear();
    offsets.clear();
    failed = false;
    failure.clear();
    hasBadRecord = false;
    badRecord = TAfpCacheBatchItem();
    badRecordOffset = 0;
    prepareError = nullptr;
}

struct TAfpCachePieceReader::Worker {
    explicit Worker(std::size_t pieceSize) : buffer(std::make_unique_for_overwrite<uint8_t[]>(pieceSize)) {}
    std::unique_ptr<uint8_t[]> buffer;
    // A record that began in an earlier piece and ends in this worker's piece.
    std::vector<uint8_t> spanning;
    TAfpCachePiece piece;
};

TAfpCachePieceReader::TAfpCachePieceReader(std::vector<const TAfpCacheFile*> files,
                                           std::size_t chunkSize, int workers, std::size_t pieceSize)
    : files_(std::move(files)),
      chunkSize_(std::max<std::size_t>(chunkSize, 1)),
      pieceSize_(std::max<std::size_t>(pieceSize, 1)) {
    // A piece never holds more than a chunk, so small chunk sizes give small buffers.
    pieceSize_ = std::min(pieceSize_, chunkSize_);
    for (int i = 0; i < std::max(workers, 1); ++i) workers_.push_back(std::make_unique<Worker>(pieceSize_));
}

TAfpCachePieceReader::~TAfpCachePieceReader() = default;

void TAfpCachePieceReader::Run(const Hooks& hooks) {
    std::vector<std::thread> helpers;
    try {
        for (int w = 1; w < Workers(); ++w) helpers.emplace_back([this, w, &hooks] { Work(w, hooks); });
    } catch (...) {
        // Without a thread of its own the reading goes on with the ones it has.
    }
    Work(0, hooks);
    for (std::thread& t : helpers) t.join();
    if (error_) std::rethrow_exception(error_);
}

void TAfpCachePieceReader::Work(int index, const Hooks& hooks) {
    Worker& worker = *workers_[static_cast<std::size_t>(index)];
    TAfpCachePiece& piece = worker.piece;
    try {
        while (true) {
            uint64_t number = 0;
            if (!TakePiece(piece, number)) return;
            ReadPiece(piece, worker);
            if (!WaitTurn(walked_, number)) return;
            Walk(piece, worker);
            EndTurn(walked_);
            if (hooks.prepare && !piece.items.empty()) {
                try {
                    hooks.prepare(piece, index);
                } catch (...) {
                    piece.prepareError = std::current_exception();
                }
            }
            if (!WaitTurn(committed_, number)) return;
            if (!hooks.commit(piece, index) || piece.failed) {
                Stop();
                return;
            }
            EndTurn(committed_);
        }
    } catch (...) {
        Stop(std::current_exception());
    }
}

bool TAfpCachePieceReader::TakePiece(TAfpCachePiece& piece, uint64_t& number) {
    std::lock_guard<std::mutex> guard(lock_);
    if (stop_ || nextFile_ >= files_.size()) return false;
    piece.Reset();
    const TAfpCacheFile& file = *files_[nextFile_];
    if (fileSize_ < 0) {
        // The file's size when its reading begins; bytes appended later are not read.
        fileSize_ = file.Size();
        fileError_ = fileSize_ < 0 ? errno : 0;
    }
    piece.fileindex = static_cast<int32_t>(nextFile_);
    piece.start = nextOffset_;
    if (fileError_ != 0) {
        piece.got = -1;
        piece.readError = fileError_;
        piece.endsFile = piece.endsChunk = true;
    } else {
        const uint64_t chunkEnd = (static_cast<uint64_t>(nextOffset_) / chunkSize_ + 1) * chunkSize_;
        const int64_t end = static_cast<int64_t>(std::min<uint64_t>(
            {chunkEnd, static_cast<uint64_t>(nextOffset_) + pieceSize_, static_cast<uint64_t>(fileSize_)}));
        piece.size = static_cast<std::size_t>(std::max<int64_t>(end - nextOffset_, 0));
        piece.endsFile = end >= fileSize_;
        piece.endsChunk = piece.endsFile || static_cast<uint64_t>(end) == chunkEnd;
        nextOffset_ = end;
    }
    if (piece.endsFile) {
        ++nextFile_;
        nextOffset_ = 0;
        fileSize_ = -1;
        fileError_ = 0;
    }
    number = nextPiece_++;
    return true;
}

void TAfpCachePieceReader::ReadPiece(TAfpCachePiece& piece, Worker& worker) {
    if (piece.got < 0 || piece.size == 0) return;
    piece.got = files_[static_cast<std::size_t>(piece.fileindex)]->ReadAt(piece.start, worker.buffer.get(), piece.size);
    if (piece.got < 0) piece.readError = errno;
}

void TAfpCachePieceReader::AddRecord(TAfpCachePiece& piece, int64_t offset, const uint8_t* bytes,
                                     std::size_t size) {
    if (!AfpCacheRecordMarkersOk(bytes, size)) {
        piece.failed = true;
        piece.failure = kRecordMarkerError;
        piece.hasBadRecord = true;
        piece.badRecord = {walk_.fileindex, walk_.dsindex, walk_.dsglobindex, bytes, size};
        piece.badRecordOffset = offset;
        return;
    }
    piece.items.push_back({walk_.fileindex, walk_.dsindex, walk_.dsglobindex, bytes, size});
    piece.offsets.push_back(offset);
    ++walk_.dsindex;
    ++walk_.dsglobindex;
}

void TAfpCachePieceReader::Walk(TAfpCachePiece& piece, Worker& worker) {
    WalkState& w = walk_;
    if (w.failed) {
        piece.failed = true;  // after a failure nothing more is committed
        return;
    }
    if (piece.fileindex != w.fileindex) {
        // A record cut off by the end of the file before is dropped with it.
        w.fileindex = piece.fileindex;
        w.dsindex = 0;
        w.fileEnded = false;
        w.partial.clear();
    }
    if (piece.got < 0) {
        piece.failed = w.failed = true;
        piece.failure = "read error " + std::to_string(piece.readError);
        return;
    }
    if (w.fileEnded) return;
    const std::size_t got = static_cast<std::size_t>(piece.got);
    if (got < piece.size) w.fileEnded = true;
    const uint8_t* data = worker.buffer.get();
    std::size_t pos = 0;
    // A record begun before: complete it from this piece, in the worker's own buffer, which
    // keeps it until the piece is committed.
    while (!w.partial.empty() && pos < got) {
        const std::size_t take = std::min(MissingBytes(w.partial), got - pos);
        w.partial.insert(w.partial.end(), data + pos, data + pos + take);
        pos += take;
        if (MissingBytes(w.partial) != 0) continue;  // the size field came in, the rest follows
        std::swap(worker.spanning, w.partial);
        w.partial.clear();
        AddRecord(piece, w.partialOffset, worker.spanning.data(), worker.spanning.size());
        if (piece.failed) {
            w.failed = true;
            return;
        }
    }
    while (pos < got) {
        if (data[pos] != kStartMarker) {
            piece.failed = w.failed = true;
            piece.failure = "afpds_start";
            return;
        }
        if (got - pos >= kHeaderSize) {
            const std::size_t whole = ReadU16LE(&data[pos + 1]) + kHeaderSize;
            if (got - pos >= whole) {
                AddRecord(piece, piece.start + static_cast<int64_t>(pos), &data[pos], whole);
                if (piece.failed) {
                    w.failed = true;
                    return;
                }
                pos += whole;
                continue;
            }
        }
        // The record goes on in the next piece.
        w.partialOffset = piece.start + static_cast<int64_t>(pos);
        w.partial.assign(data + pos, data + got);
        pos = got;
    }
    // A file that ends inside a record has lost that record's end (a length damaged in place,
    // a file cut short): the file is damaged, not merely one record shorter.
    if ((piece.endsFile || w.fileEnded) && !w.partial.empty()) {
        piece.failed = w.failed = true;
        piece.failure = kRecordMarkerError;
    }
}

bool TAfpCachePieceReader::WaitTurn(const uint64_t& counter, uint64_t number) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return stop_ || counter == number; });
    return !stop_;
}

void TAfpCachePieceReader::EndTurn(uint64_t& counter) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++counter;
    }
    changed_.notify_all();
}

void TAfpCachePieceReader::Stop(std::exception_ptr error) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
        if (error && !error_) error_ = error;
    }
    changed_.notify_all();
}

}  // namespace melvane
