#pragma once
// Fingerprint cache files: the reader of the cache folder ("afp*.afpbin"), the record codec,
// and the writer of a single record (the upload form of a new fingerprint).
//
// A cache file is a plain concatenation of records, without header or trailer. Record
// (multi-byte numbers little-endian):
//   0        1   start marker 0xF0
//   1        2   N, bytes that follow this field; the record is N + 3 bytes long
//   3        1   tag 0xF1
//   4        30  identifier (fguid), 30 single-byte characters (code page 1252)
//   34       1   tag 0xF2
//   35       1   revision character ("6")
//   36       1   tag 0xF2
//   37       1   typ character ("A", "I")
//   38       1   tag 0xF9
//   39       2   B1, size of the packed block of p1
//   41       B1  p1 as a TBitStream7 block
//   41+B1    1   tag 0xF9
//   42+B1    2   B2
//   44+B1    B2  p2 as a TBitStream7 block
//   44+B1+B2 1   end marker 0xFF (offset N + 2)
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "afp/afpconst_unit.h"
#include "match/bitstream7_unit.h"
#include "match/chunked_array.h"
#include "platform/exception.h"
#include "platform/unique_fd.h"

namespace melvane {

namespace afpcache {
inline constexpr uint8_t kStartMarker = 0xF0;
inline constexpr uint8_t kTagGuid = 0xF1;
inline constexpr uint8_t kTagChar = 0xF2;
inline constexpr uint8_t kTagBlock = 0xF9;
inline constexpr uint8_t kEndMarker = 0xFF;
inline constexpr std::size_t kHeaderSize = 3;       // start marker and N
inline constexpr std::size_t kGuidSize = 30;
inline constexpr std::size_t kMaxRecordSize = 65538;  // N is 16 bits
// Field numbers of the field walk: the record keeps the order of the layout.
inline constexpr int kFieldRevision = 1;
inline constexpr int kFieldTyp = 2;
inline constexpr int kFieldP1 = 3;
inline constexpr int kFieldP2 = 4;
inline constexpr int kLastField = 10;
// Files are read in chunks; Abort takes effect at their ends.
inline constexpr std::size_t kChunkSize = 10485760;   // 10 MiB
inline constexpr char kRecordMarkerError[] = "Fehler beim Konvertieren des AFP Datensatzes:  afpds_start/stop";
}  // namespace afpcache

// The error of a cache file that cannot be opened or read (texts as the reader's): it names the
// file, so that the caller can set that file aside.
class TAfpCacheFileError : public Exception {
public:
    TAfpCacheFileError(const std::string& message, std::string path) : Exception(message), fPath(std::move(path)) {}
    // The file's full path.
    const std::string& Path() const { return fPath; }

private:
    std::string fPath;
};

// The fields of one record as found in its bytes, without copying them.
struct TAfpCacheRecordView {
    const uint8_t* guid = nullptr;  // the 30 identifier bytes; null when missing
    char16_t revision = u'0';
    char16_t typ = afpTypNone;
    const uint8_t* p1 = nullptr;    // packed values of p1 (TBitStream7, after the count)
    std::size_t p1count = 0;        // 0 when missing, empty or shorter than announced
    const uint8_t* p2 = nullptr;
    std::size_t p2count = 0;

    bool Valid() const noexcept {
        return guid != nullptr && revision != u'0' && typ != afpTypNone && p1count > 0 && p2count > 0;
    }
    bool Usable() const noexcept { return Valid() && revision >= afpMinRevision; }
};

// One decoded record.
struct TAfpCacheRecord {
    std::string fguid;         // UTF-8 form of the 30 identifier characters; empty when missing
    char16_t revision = u'0';  // u'0' when missing
    RAFP afp;                  // loaded when the record is valid

    bool Valid() const noexcept { return afp.loaded; }
    // Valid and of a revision that is still accepted.
    bool Usable() const noexcept { return afp.loaded && revision >= afpMinRevision; }
};

// Decodes the record bytes[0 .. size-1] (size = N + 3). A first byte other than 0xF0 or a last
// byte other than 0xFF raises "Fehler beim Konvertieren des AFP Datensatzes:  afpds_start/stop".
// Fields are recognised by position: the identifier wherever tag 0xF1 stands, the revision
// and typ as the 2nd and 3rd field (tag 0xF2), p1 and p2 as the 4th and 5th (tag 0xF9). An
// unknown tag ends the walk; so does a field that does not fit inside the record, or a packed
// block shorter than its count says. The record is valid when identifier, revision, typ, p1
// and p2 are all present and non-empty.
void DecodeAfpCacheRecord(const uint8_t* bytes, std::size_t size, TAfpCacheRecord& record);
// The same field walk, giving the places of the fields inside `bytes`.
void ParseAfpCacheRecord(const uint8_t* bytes, std::size_t size, TAfpCacheRecordView& view);
// Whether the record starts with 0xF0 and ends with 0xFF (else the decoders raise).
inline bool AfpCacheRecordMarkersOk(const uint8_t* bytes, std::size_t size) {
    return size != 0 && bytes[0] == afpcache::kStartMarker && bytes[size - 1] == afpcache::kEndMarker;
}
// The identifier bytes as text (code page 1252 to UTF-8).
std::string AfpCacheGuidText(const uint8_t* guid);

struct TAfpCacheFileIndexItem {
    int64_t offset = 0;  // byte offset of the record's start marker
    int32_t len = 0;     // N + 3
} __attribute__((packed, aligned(4)));

struct TAfpCacheGlobIndexItem {
    int32_t fileindex = 0;  // position of the file in the file list
    int32_t dsindex = 0;    // record number within that file
};

// Receiver of the valid records while the files are read.
using TAfpCacheCallback = std::function<void(int32_t fileindex, int32_t dsindex,
                                             int64_t dsglobindex, const std::string& fguid,
                                             const RAFP& afp)>;
// A record handed to a batch receiver: its numbers and its fields in place.
struct TAfpCacheBatchItem {
    int32_t fileindex = 0;
    int32_t dsindex = 0;
    int64_t dsglobindex = 0;
    const uint8_t* bytes = nullptr;  // the whole record, start and end marker checked
    std::size_t size = 0;
};
// Receiver of records in batches (the records of one chunk of a file, in file order). Every
// record with the right markers comes, valid or not: the receiver parses them (in parallel,
// if it likes) with ParseAfpCacheRecord, which cannot fail on them, and takes those that are
// Usable(), as the other forms deliver only those. The bytes point into the reader's buffers
// and stay valid only during the call.
using TAfpCacheBatchCallback = std::function<void(const TAfpCacheBatchItem* items, std::size_t count)>;

// Receiver of records in two steps, for work that can run on several threads at once:
// `prepare` (may be empty) gets the records of one piece of a file on one of the reading
// threads, while other threads prepare other pieces; `commit` then gets the same records in
// file order, one batch at a time, on the thread that prepared them (`worker`, from 0 to the
// number of reading threads - 1). The bytes stay valid until the commit returns. What the
// prepare raises reaches the caller when the batch's turn to be committed comes.
struct TAfpCacheBatchReceiver {
    std::function<void(const TAfpCacheBatchItem* items, std::size_t count, int worker)> prepare;
    std::function<void(const TAfpCacheBatchItem* items, std::size_t count, int worker)> commit;
};

struct TAfpCachePiece;

// Where the records of one file lie. The records of a cache file follow one another without a
// gap from its first byte on, so a record's place follows from the sizes of the records before
// it: each record keeps only N (16 bits), every 64th also its offset. About 2.1 bytes a record.
class TAfpCacheRecordIndex {
public:
    // Appends the next record; it must begin where the one before ends (the first at 0) and
    // be N + 3 bytes long (std::logic_error otherwise).
    void push_back(const TAfpCacheFileIndexItem& item);
    std::size_t size() const noexcept { return sizes_.size(); }
    TAfpCacheFileIndexItem operator[](std::size_t i) const noexcept;
    std::size_t MemoryBytes() const noexcept { return sizes_.MemoryBytes() + starts_.MemoryBytes(); }

    static constexpr std::size_t kStartEvery = 64;

private:
    ChunkedArray<uint16_t, 14> sizes_;  // N of each record
    ChunkedArray<int64_t, 10> starts_;  // offset of records 0, 64, 128, ...
    int64_t end_ = 0;                   // where the next record must begin
};

// One open cache file (read only).
class TAfpCacheFile {
public:
    // Opens `path`; raises "Fehler beim öffnen der AFP Cache Datei <name> : <errno>" as
    // TAfpCacheFileError.
    TAfpCacheFile(const std::string& path, const std::string& name);
    ~TAfpCacheFile();
    TAfpCacheFile(const TAfpCacheFile&) = delete;
    TAfpCacheFile& operator=(const TAfpCacheFile&) = delete;

    std::string Filename;                            // full path
    TAfpCacheRecordIndex FileIndex;                  // one entry per record, in file order

    // Reads up to `size` bytes at `offset` (no shared file position); bytes read, -1 on error.
    int64_t ReadAt(int64_t offset, uint8_t* buffer, std::size_t size) const;
    // The file's size now; -1 with errno set when it cannot be told.
    int64_t Size() const;

private:
    UniqueFd fd_;
};

class TAfpCacheBin {
public:
    TAfpCacheBin() = default;
    ~TAfpCacheBin() = default;
    TAfpCacheBin(const TAfpCacheBin&) = delete;
    TAfpCacheBin& operator=(const TAfpCacheBin&) = delete;

    static std::string getAfpCacheFilesFilter() { return "afp*.afpbin"; }
    static int32_t GetAfpCacheBlockSize() { return 50000; }

    // Opens every cache file of the folder (sorted by name, byte order) and reads all their
    // records, calling `callback` for each valid record of an accepted revision. Raises the
    // texts of the open and scan failures as TAfpCacheFileError; files after a failing one are
    // not read. A file that ends inside a record fails like a record without its end marker.
    void Init(const std::string& apfcachepath, TAfpCacheCallback callback);
    // Init with a receiver of batches of records. Every record reaches it in the order and with
    // the numbers the other forms give; records found before a failure reach it before the
    // failure is raised.
    void InitBatches(const std::string& apfcachepath, TAfpCacheBatchCallback callback);
    // Init with a two-step receiver, read by `workers` threads (the calling one included).
    void InitParallel(const std::string& apfcachepath, int workers, TAfpCacheBatchReceiver receiver);
    // The number of reading threads of the other forms: one per processor, at most 8.
    static int DefaultWorkers();
    // Stops Init after the current chunk of the file being read.
    void Abort() { FbAbort.store(true); }

    // Number of records found (valid or not); global record numbers run from 0.
    int64_t DataCount() const;
    int32_t FileCount() const;
    std::string FileName(int32_t fileindex) const;
    // Global index entry of a record; false outside the index.
    bool GlobalIndexItem(int64_t dsglobindex, TAfpCacheGlobIndexItem& item) const;
    // Place of a record in its file; false outside the index.
    bool FileIndexItem(int32_t fileindex, int32_t dsindex, TAfpCacheFileIndexItem& item) const;

    // Reads record `dsglobindex` again and decodes it. True when it is valid and of an accepted
    // revision. A number outside the index gives false (fguid and afp untouched, except that
    // the second form clears afp first). A damaged record raises the decoder's error.
    bool Get(int32_t dsglobindex, std::string& fguid);
    bool Get(int32_t dsglobindex, std::string& fguid, RAFP& afp);

    // Writes one record for `afp` with revision `rev` (30 zero bytes as identifier).
    // Raises "TBitStream7 Encode() max 65535" for a sequence of more than 65535 values and
    // "afptoafpcacheentry(): record too large" when the record would not fit its 16-bit size.
    static std::vector<uint8_t> AfpCacheEntryBytes(char16_t rev, const RAFP& afp);
    // The same record written into `stream`, which is left positioned at 0.
    static void afptoafpcacheentry(char16_t rev, const RAFP& afp, std::iostream& stream);

    // Approximate bytes held by the indexes (for the memory figures).
    std::size_t IndexMemoryBytes() const;

    // Size of the chunks the files are read in (10 MiB; each read in pieces of at most
    // 1 MiB), after which Abort takes effect. Smaller sizes let tests put chunk borders
    // anywhere in small files; the records found never depend on it.
    void SetChunkSize(std::size_t bytes) { fChunkSize = bytes > 0 ? bytes : 1; }

private:
    bool ReadRecord(int32_t dsglobindex, TAfpCacheRecord& record);
    void ReadAll(const std::string& apfcachepath, int workers);
    // The records of a piece into the indexes and to the receiver, in file order.
    bool CommitPiece(TAfpCachePiece& piece, int worker);
    void IndexRecordLocked(TAfpCacheFile& file, int32_t fileindex, int64_t offset, std::size_t size);
    // The global index entry of a record (lock held); false outside the index.
    bool GlobalItemLocked(int64_t dsglobindex, TAfpCacheGlobIndexItem& item) const;
    void DeliverLocked(const TAfpCachePiece& piece, int worker);

    std::atomic<bool> FbAbort{false};
    mutable std::mutex FCriticalsection;
    std::vector<std::unique_ptr<TAfpCacheFile>> fAfpCacheFiles;
    int64_t fdsglobindex = 0;
    // The global index: records are numbered through the files in order, so a file's records
    // have the numbers from the number of its first record on. One entry per file that has
    // records: its first number and its position in the file list, ascending.
    std::vector<std::pair<int64_t, int32_t>> fFileFirstRecord;
    int64_t fIndexed = 0;  // records in the global index (a failing record counts until the end)
    TAfpCacheCallback fAfpCacheCallback;
    TAfpCacheBatchReceiver fReceiver;
    std::size_t fChunkSize = afpcache::kChunkSize;
};

// Cache file names of `folder` that match "afp*.afpbin" (letter case ignored, as the
// Windows file search does), sorted by name in byte order.
std::vector<std::string> ListAfpCacheFiles(const std::string& folder);

}  // namespace melvane
