/*
 * Encodes and decodes fingerprint records, reads a folder of cache files into an index and fetches
 * single records again by global number. The start routines differ in how records are delivered
 * and meet in ReadAll, which opens the files and has the piece reader call CommitPiece in file
 * order. CommitPiece indexes the records, then hands them to a batch receiver or, decoded one by
 * one, to a callback. Later lookups turn a global number into a file and record number, then into
 * an offset and length, and read the bytes from the file again. FCriticalsection guards the file
 * list, index and counters; it is held while records are delivered, so the receiving code must not
 * call methods that lock it.
 */
#include "match/afpcachebin_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "match/afpcache_pieces.h"
#include "platform/dirlist.h"
#include "platform/exception.h"
#include "platform/file_helpers.h"
#include "platform/text_codec.h"

namespace melvane {

using namespace afpcache;

// ---------------------------------------------------------------------------------------------
// Record codec

void ParseAfpCacheRecord(const uint8_t* b, std::size_t size, TAfpCacheRecordView& view) {
    // The view is cleared before the marker check, so a raised error leaves no values of an
    // earlier record. Its pointers lead into b, which must outlive it.
    view = TAfpCacheRecordView();
    if (!AfpCacheRecordMarkersOk(b, size)) throw Exception(kRecordMarkerError);

    std::size_t p = kHeaderSize;
    // A field's meaning comes from its position in the record, not from its tag alone: the tag
    // gives the width, the counter tells revision from type and the first block from the second.
    for (int field = 0; p < size && field <= kLastField; ++field) {
        const std::size_t rest = size - p;  // bytes from the tag on
        const uint8_t tag = b[p];
        if (tag == kTagGuid) {
            // A field cut off by the record's end stops the walk without an error; what was found
            // before it stays in the view.
            if (rest < 1 + kGuidSize) break;
            view.guid = b + p + 1;
            p += 1 + kGuidSize;
        } else if (tag == kTagChar) {
            if (rest < 2) break;
            if (field == kFieldRevision) view.revision = b[p + 1];
            if (field == kFieldTyp) view.typ = b[p + 1];
            p += 2;
        } else if (tag == kTagBlock) {
            if (rest < 3) break;
            const std::size_t n = ReadU16LE(b + p + 1);
            // The subtraction cannot wrap, since at least 3 bytes were just found to remain. A
            // block announcing more than the record holds is not used.
            if (rest - 3 < n) break;
            if (field == kFieldP1 || field == kFieldP2) {
                // A block shorter than its count says gives no values.
                const int32_t count = TBitStream7::BlockValueCount(b + p + 3, n);
                const std::size_t values = count > 0 ? static_cast<std::size_t>(count) : 0;
                // Only the position of the packed values is noted. Unpacking waits for
                // RecordFromView, so records that are merely inspected cost no allocation here.
                const uint8_t* packed = b + p + 3 + TBitStream7::DataOffset();
                if (field == kFieldP1) {
                    view.p1 = packed;
                    view.p1count = values;
                } else {
                    view.p2 = packed;
                    view.p2count = values;
                }
            }
            // Tag and length take 3 bytes, so a block of 5 bytes moves the walk on by 8.
            p += n + 3;
        }
        // Any other tag leaves p where it is: the walk runs out at the field limit.
    }
}

// Reads exactly kGuidSize bytes, with no terminator expected. The text can be longer than that, as
// bytes from 0x80 up take several bytes in UTF-8.
std::string AfpCacheGuidText(const uint8_t* guid) {
    return Cp1252ToUtf8(std::string_view(reinterpret_cast<const char*>(guid), kGuidSize));
}

namespace {

// Copies everything out of the view, so the record stays usable after the buffer behind the view
// is reused. A missing GUID becomes an empty text.
void RecordFromView(const TAfpCacheRecordView& view, TAfpCacheRecord& record) {
    record.fguid.clear();
    record.afp.Clear();
    if (view.guid) record.fguid = AfpCacheGuidText(view.guid);
    record.revision = view.revision;
    record.afp.typ = view.typ;
    const auto values = [](const uint8_t* packed, std::size_t count) {
        // A missing or damaged block has no values to unpack and gives an empty array.
        if (count == 0) return RAFPValArray();
        std::vector<uint8_t> v(count);
        TBitStream7::Unpack(packed, count, v.data());
        return RAFPValArray(std::move(v));
    };
    record.afp.p1 = values(view.p1, view.p1count);
    record.afp.p2 = values(view.p2, view.p2count);
    record.afp.internalRefCount = 0;
    record.afp.loaded = view.Valid();
}

}  // namespace

// The record is reset before parsing because parsing can raise; a reused record then does not show
// the previous content.
void DecodeAfpCacheRecord(const uint8_t* b, std::size_t size, TAfpCacheRecord& record) {
    record.fguid.clear();
    record.revision = u'0';
    record.afp.Clear();
    TAfpCacheRecordView view;
    ParseAfpCacheRecord(b, size, view);
    RecordFromView(view, record);
}

// Writes the start marker, a 16-bit size, the GUID field, two character fields for revision and
// type, the two packed blocks and the end marker. The field order must match the positions
// ParseAfpCacheRecord goes by.
std::vector<uint8_t> TAfpCacheBin::AfpCacheEntryBytes(char16_t rev, const RAFP& afp) {
    const std::vector<uint8_t> block1 = TBitStream7::Encode(afp.p1.data(), afp.p1.size());
    const std::vector<uint8_t> block2 = TBitStream7::Encode(afp.p2.data(), afp.p2.size());
    const std::size_t total = kHeaderSize + 1 + kGuidSize + 2 + 2 + 3 + block1.size() + 3 +
                              block2.size() + 1;
    // Checked before anything is written, because the size fields have just 16 bits and a larger
    // value would not fit.
    if (total > kMaxRecordSize) throw Exception("afptoafpcacheentry(): record too large");

    std::vector<uint8_t> out;
    out.reserve(total);
    out.push_back(kStartMarker);
    // These two bytes hold the place of the record size, which is filled in once the length is
    // known.
    out.push_back(0);
    out.push_back(0);
    out.push_back(kTagGuid);
    // No GUID is passed in, but the field is written at full width so that the fields after it
    // keep their positions.
    out.insert(out.end(), kGuidSize, 0);
    out.push_back(kTagChar);
    out.push_back(static_cast<uint8_t>(rev & 0xFF));
    out.push_back(kTagChar);
    out.push_back(static_cast<uint8_t>(afp.typ & 0xFF));
    for (const std::vector<uint8_t>* block : {&block1, &block2}) {
        out.push_back(kTagBlock);
        out.push_back(0);
        out.push_back(0);
        // The address is taken after both placeholder bytes are in the vector, so it points at
        // exactly those two.
        WriteU16LE(&out[out.size() - 2], block->size());
        out.insert(out.end(), block->begin(), block->end());
    }
    out.push_back(kEndMarker);
    // The size counts what follows the header, end marker included. Blocks of 10 and 20 bytes give
    // kGuidSize + 42, and a reader adds kHeaderSize to find the next record.
    WriteU16LE(&out[1], out.size() - kHeaderSize);
    return out;
}

void TAfpCacheBin::afptoafpcacheentry(char16_t rev, const RAFP& afp, std::iostream& stream) {
    const std::vector<uint8_t> bytes = AfpCacheEntryBytes(rev, afp);
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t pos = 0; pos < bytes.size(); pos += kPiece) {
        const std::size_t n = std::min(kPiece, bytes.size() - pos);
        stream.write(reinterpret_cast<const char*>(bytes.data() + pos), static_cast<std::streamsize>(n));
    }
    // Both positions go back to 0 so that the receiver reads from the start. The record stands
    // there only if the stream was handed in empty.
    stream.seekp(0);
    stream.seekg(0);
}

// ---------------------------------------------------------------------------------------------
// Files

void TAfpCacheRecordIndex::push_back(const TAfpCacheFileIndexItem& item) {
    // Offsets are mostly recomputed from lengths, so a gap or overlap would shift the records
    // behind it. The length limits keep the value stored below within 16 bits.
    if (item.offset != end_ || item.len < static_cast<int32_t>(kHeaderSize) ||
        item.len > static_cast<int32_t>(kMaxRecordSize))
        throw std::logic_error("cache record index: records must follow one another");
    // One full offset per kStartEvery records bounds the summing in operator[], while the other
    // records cost two bytes each.
    if (sizes_.size() % kStartEvery == 0) starts_.push_back(item.offset);
    sizes_.push_back(static_cast<uint16_t>(item.len - static_cast<int32_t>(kHeaderSize)));
    end_ = item.offset + item.len;
}

// Starts from the nearest stored offset at or before i and adds the lengths between. If
// kStartEvery were 16, item 35 would begin at starts_[2], record 32, and add three lengths. There
// is no range check, so i must be below size().
TAfpCacheFileIndexItem TAfpCacheRecordIndex::operator[](std::size_t i) const noexcept {
    const std::size_t first = i - i % kStartEvery;
    int64_t offset = starts_[first / kStartEvery];
    for (std::size_t k = first; k < i; ++k) offset += sizes_[k] + static_cast<int64_t>(kHeaderSize);
    TAfpCacheFileIndexItem item;
    item.offset = offset;
    item.len = sizes_[i] + static_cast<int32_t>(kHeaderSize);
    return item;
}

TAfpCacheFile::TAfpCacheFile(const std::string& path, const std::string& name) : Filename(path) {
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // errno is saved at once, before fstat can overwrite it.
    int error = fd_ ? 0 : errno;
    struct stat info {};
    // Opening a folder read-only succeeds, so it has to be recognised by its mode and turned into
    // an error here.
    if (fd_ && ::fstat(fd_.get(), &info) == 0 && S_ISDIR(info.st_mode)) error = EISDIR;
    if (error != 0) {
        throw TAfpCacheFileError("Fehler beim öffnen der AFP Cache Datei " + name + " : " + std::to_string(error),
                                 path);
    }
}

TAfpCacheFile::~TAfpCacheFile() = default;

// Returns fewer bytes than asked for only at the end of the file. An error gives -1 with errno
// set, even if some bytes had arrived. pread moves no shared file position, so several threads can
// read one file together.
int64_t TAfpCacheFile::ReadAt(int64_t offset, uint8_t* buffer, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd_.get(), buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            // A signal interrupted the call before any data came; the same read is repeated.
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// Asks the open descriptor, not the path, so it still describes this file if the name is replaced.
// On -1 errno is left for the caller.
int64_t TAfpCacheFile::Size() const {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}

// The sorted order decides the file indexes and with them the global record numbers.
std::vector<std::string> ListAfpCacheFiles(const std::string& folder) {
    // Every kind of entry, as the original directory search: a folder with a matching name
    // fails to open like any unreadable file.
    return ListFilesSorted(folder, TAfpCacheBin::getAfpCacheFilesFilter(), DirEntryFilter::All);
}

// ---------------------------------------------------------------------------------------------
// Reader

void TAfpCacheBin::Init(const std::string& apfcachepath, TAfpCacheCallback callback) {
    {
        std::lock_guard<std::mutex> lock(FCriticalsection);
        fAfpCacheCallback = std::move(callback);
        // An empty receiver makes DeliverLocked take the record-by-record way to the callback.
        fReceiver = TAfpCacheBatchReceiver();
    }
    ReadAll(apfcachepath, DefaultWorkers());
}

// Wraps the callback as a commit step that drops the worker number. No prepare step is set, so the
// batches arrive undecoded and in file order.
void TAfpCacheBin::InitBatches(const std::string& apfcachepath, TAfpCacheBatchCallback callback) {
    TAfpCacheBatchReceiver receiver;
    receiver.commit = [callback = std::move(callback)](const TAfpCacheBatchItem* items, std::size_t count, int) {
        callback(items, count);
    };
    InitParallel(apfcachepath, DefaultWorkers(), std::move(receiver));
}

// The receiver's prepare step runs on several threads without the lock, its commit step one piece
// at a time with it.
void TAfpCacheBin::InitParallel(const std::string& apfcachepath, int workers, TAfpCacheBatchReceiver receiver) {
    {
        std::lock_guard<std::mutex> lock(FCriticalsection);
        fAfpCacheCallback = nullptr;
        fReceiver = std::move(receiver);
    }
    ReadAll(apfcachepath, workers);
}

// hardware_concurrency() may return 0 when the number is unknown; the clamp turns that into 1 and
// caps large machines at 8.
int TAfpCacheBin::DefaultWorkers() {
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

void TAfpCacheBin::ReadAll(const std::string& apfcachepath, int workers) {
    const std::string folder = WithTrailingSlash(apfcachepath);
    {
        std::lock_guard<std::mutex> lock(FCriticalsection);
        fAfpCacheFiles.clear();
    }
    for (const std::string& name : ListAfpCacheFiles(folder)) {
        // Opening is done outside the lock. A file that cannot be opened raises here, before any
        // record has been read.
        auto file = std::make_unique<TAfpCacheFile>(folder + name, name);
        std::lock_guard<std::mutex> lock(FCriticalsection);
        fAfpCacheFiles.push_back(std::move(file));
    }
    std::vector<const TAfpCacheFile*> files;
    TAfpCachePieceReader::Hooks hooks;
    {
        std::lock_guard<std::mutex> lock(FCriticalsection);
        if (fAfpCacheFiles.empty()) return;
        fdsglobindex = 0;
        fFileFirstRecord.clear();
        fIndexed = 0;
        // The list keeps ownership; the reader gets plain pointers that must stay valid until Run
        // returns.
        for (const auto& file : fAfpCacheFiles) files.push_back(file.get());
        if (fReceiver.prepare) {
            // The prepare step is copied into the hook, so the workers need not touch fReceiver,
            // which is guarded by the lock.
            hooks.prepare = [prepare = fReceiver.prepare](TAfpCachePiece& piece, int worker) {
                prepare(piece.items.data(), piece.items.size(), worker);
            };
        }
    }
    hooks.commit = [this](TAfpCachePiece& piece, int worker) { return CommitPiece(piece, worker); };
    TAfpCachePieceReader reader(std::move(files), fChunkSize, workers);
    reader.Run(hooks);
    std::lock_guard<std::mutex> lock(FCriticalsection);
    // Reached only when Run did not raise. After a bad record the counters differ by one, as the
    // index lists that record but DataCount() does not.
    fIndexed = fdsglobindex;
}

void TAfpCacheBin::IndexRecordLocked(TAfpCacheFile& file, int32_t fileindex, int64_t offset, std::size_t size) {
    // Tested before the record is added, so each file with records gets one entry holding its
    // first global number. Files with 3, 0 and 2 records give (0, 0) and (3, 2); leaving out the
    // empty file keeps the numbers strictly rising for the binary search.
    if (file.FileIndex.size() == 0) fFileFirstRecord.emplace_back(fIndexed, fileindex);
    file.FileIndex.push_back({offset, static_cast<int32_t>(size)});
    ++fIndexed;
}

// Relies on being called in file order, since the index accepts a record only directly behind the
// one before. False ends the reading without an error.
bool TAfpCacheBin::CommitPiece(TAfpCachePiece& piece, int worker) {
    // The bookkeeping of a piece's records and their callbacks under one lock, taken once per
    // piece: single-record reads wait at most for one piece.
    std::lock_guard<std::mutex> lock(FCriticalsection);
    TAfpCacheFile& file = *fAfpCacheFiles[static_cast<std::size_t>(piece.fileindex)];
    for (std::size_t i = 0; i < piece.items.size(); ++i)
        IndexRecordLocked(file, piece.fileindex, piece.offsets[i], piece.items[i].size);
    fdsglobindex += static_cast<int64_t>(piece.items.size());
    // A record whose decoding fails is in the index already.
    if (piece.hasBadRecord) IndexRecordLocked(file, piece.fileindex, piece.badRecordOffset, piece.badRecord.size);
    // Errors from the receiver, the prepare step and the walk all get the file name added here.
    // Exceptions not derived from std::exception pass unchanged.
    try {
        // The records before a failure count as read.
        DeliverLocked(piece, worker);
        if (piece.failed) throw Exception(piece.failure);
    } catch (const std::exception& error) {
        throw TAfpCacheFileError(std::string("AfpCache DoConvert(): ") + "Fehler beim Konvertieren des AFP Cache: " +
                                     file.Filename + " " + error.what(),
                                 file.Filename);
    }
    // Abort ends the reading at the end of a chunk.
    return !(piece.endsChunk && FbAbort.load());
}

void TAfpCacheBin::DeliverLocked(const TAfpCachePiece& piece, int worker) {
    // Raised before the commit step, which would otherwise work on a batch that was not fully
    // prepared.
    if (piece.prepareError) std::rethrow_exception(piece.prepareError);
    if (piece.items.empty()) return;
    if (fReceiver.commit) {
        // The bytes lie in the worker's buffers, which its next piece overwrites, so the receiver
        // must copy what it wants to keep.
        fReceiver.commit(piece.items.data(), piece.items.size(), worker);
        return;
    }
    for (const TAfpCacheBatchItem& item : piece.items) {
        TAfpCacheRecordView view;
        ParseAfpCacheRecord(item.bytes, item.size, view);
        // The values are unpacked only for usable records. Skipped ones keep their numbers, so the
        // callback can see gaps, such as 4 followed by 6.
        if (view.Usable() && fAfpCacheCallback) {
            TAfpCacheRecord record;
            RecordFromView(view, record);
            fAfpCacheCallback(item.fileindex, item.dsindex, item.dsglobindex, record.fguid, record.afp);
        }
    }
}

// Grows piece by piece during a reading and includes records that were not usable, so it can
// exceed the number of callbacks.
int64_t TAfpCacheBin::DataCount() const {
    std::lock_guard<std::mutex> lock(FCriticalsection);
    return fdsglobindex;
}

int32_t TAfpCacheBin::FileCount() const {
    std::lock_guard<std::mutex> lock(FCriticalsection);
    return static_cast<int32_t>(fAfpCacheFiles.size());
}

std::string TAfpCacheBin::FileName(int32_t fileindex) const {
    std::lock_guard<std::mutex> lock(FCriticalsection);
    if (fileindex < 0 || static_cast<std::size_t>(fileindex) >= fAfpCacheFiles.size()) return {};
    return fAfpCacheFiles[static_cast<std::size_t>(fileindex)]->Filename;
}

// The caller holds the lock. With the entries (0, 0) and (3, 2), number 4 finds (3, 2) as the last
// entry not beyond it and becomes record 1 of file 2.
bool TAfpCacheBin::GlobalItemLocked(int64_t dsglobindex, TAfpCacheGlobIndexItem& item) const {
    if (dsglobindex < 0 || dsglobindex >= fIndexed) return false;
    // The last file whose first record is not beyond the number.
    const auto after = std::upper_bound(fFileFirstRecord.begin(), fFileFirstRecord.end(), dsglobindex,
                                        [](int64_t n, const auto& entry) { return n < entry.first; });
    if (after == fFileFirstRecord.begin()) return false;
    const auto& file = *(after - 1);
    item.fileindex = file.second;
    item.dsindex = static_cast<int32_t>(dsglobindex - file.first);
    return true;
}

bool TAfpCacheBin::GlobalIndexItem(int64_t dsglobindex, TAfpCacheGlobIndexItem& item) const {
    std::lock_guard<std::mutex> lock(FCriticalsection);
    return GlobalItemLocked(dsglobindex, item);
}

// Hands out a copy computed under the lock, so the caller can use it after the lock is released.
bool TAfpCacheBin::FileIndexItem(int32_t fileindex, int32_t dsindex,
                                 TAfpCacheFileIndexItem& item) const {
    std::lock_guard<std::mutex> lock(FCriticalsection);
    if (fileindex < 0 || static_cast<std::size_t>(fileindex) >= fAfpCacheFiles.size()) return false;
    const TAfpCacheFile& file = *fAfpCacheFiles[static_cast<std::size_t>(fileindex)];
    if (dsindex < 0 || static_cast<std::size_t>(dsindex) >= file.FileIndex.size()) return false;
    item = file.FileIndex[static_cast<std::size_t>(dsindex)];
    return true;
}

// An unknown number or an incomplete read gives false, but a record with wrong markers raises an
// exception, even though the index lists it.
bool TAfpCacheBin::ReadRecord(int32_t dsglobindex, TAfpCacheRecord& record) {
    const TAfpCacheFile* file = nullptr;
    TAfpCacheFileIndexItem place;
    {
        std::lock_guard<std::mutex> lock(FCriticalsection);
        TAfpCacheGlobIndexItem item;
        if (!GlobalItemLocked(dsglobindex, item)) return false;
        if (item.fileindex < 0 || static_cast<std::size_t>(item.fileindex) >= fAfpCacheFiles.size())
            return false;
        file = fAfpCacheFiles[static_cast<std::size_t>(item.fileindex)].get();
        if (item.dsindex < 0 || static_cast<std::size_t>(item.dsindex) >= file->FileIndex.size())
            return false;
        place = file->FileIndex[static_cast<std::size_t>(item.dsindex)];
    }
    // Files stay open, unchanged and in the list for the reader's lifetime, so the read itself
    // needs no lock (positioned reads share no file position).
    std::vector<uint8_t> buffer(static_cast<std::size_t>(place.len));
    const int64_t got = file->ReadAt(place.offset, buffer.data(), buffer.size());
    // Covers both a read error, which gives -1, and a file that has become shorter since it was
    // indexed.
    if (got != place.len) return false;
    DecodeAfpCacheRecord(buffer.data(), buffer.size(), record);
    return true;
}

// False has two meanings: if the record could not be read, fguid is untouched; if it was read but
// is not usable, fguid has already been set.
bool TAfpCacheBin::Get(int32_t dsglobindex, std::string& fguid) {
    TAfpCacheRecord record;
    if (!ReadRecord(dsglobindex, record)) return false;
    fguid = record.fguid;
    return record.Usable();
}

// Unlike fguid, afp is cleared first, so a failed read leaves no values from an earlier call in
// it.
bool TAfpCacheBin::Get(int32_t dsglobindex, std::string& fguid, RAFP& afp) {
    afp.Clear();
    TAfpCacheRecord record;
    if (!ReadRecord(dsglobindex, record)) return false;
    fguid = record.fguid;
    afp = record.afp;
    return record.Usable();
}

// Counts capacity rather than size, as reserved but unused entries take memory too. The heap
// memory of the file names is not included.
std::size_t TAfpCacheBin::IndexMemoryBytes() const {
    std::lock_guard<std::mutex> lock(FCriticalsection);
    std::size_t bytes = fFileFirstRecord.capacity() * sizeof(fFileFirstRecord[0]);
    for (const auto& file : fAfpCacheFiles) bytes += file->FileIndex.MemoryBytes() + sizeof(*file);
    return bytes;
}

}  // namespace melvane
