#include "match/afpcachebin_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>

#include "match/afpcache_prefetch.h"
#include "platform/dirlist.h"
#include "platform/exception.h"

namespace melvane {

using namespace afpcache;

namespace {

// Code page 1252, bytes 0x80..0x9F (the undefined ones map to the C1 controls of the same
// code, as the system's conversion does).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendCp1252(std::string& out, uint8_t byte) {
    uint32_t code = byte;
    if (byte >= 0x80 && byte <= 0x9F) code = kCp1252High[byte - 0x80];
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

const char* const kRecordMarkerError = "Fehler beim Konvertieren des AFP Datensatzes:  afpds_start/stop";

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void WriteU16(uint8_t* p, std::size_t value) {
    p[0] = static_cast<uint8_t>(value & 0xFF);
    p[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

std::string WithDelimiter(const std::string& folder) {
    if (!folder.empty() && folder.back() == '/') return folder;
    return folder + "/";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Record codec

void ParseAfpCacheRecord(const uint8_t* b, std::size_t size, TAfpCacheRecordView& view) {
    view = TAfpCacheRecordView();
    if (!AfpCacheRecordMarkersOk(b, size)) throw Exception(kRecordMarkerError);

    std::size_t p = kHeaderSize;
    for (int field = 0; p < size && field <= kLastField; ++field) {
        const std::size_t rest = size - p;  // bytes from the tag on
        const uint8_t tag = b[p];
        if (tag == kTagGuid) {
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
            const std::size_t n = ReadU16(b + p + 1);
            if (rest - 3 < n) break;
            if (field == kFieldP1 || field == kFieldP2) {
                // A block shorter than its count says gives no values.
                const int32_t count = TBitStream7::BlockValueCount(b + p + 3, n);
                const std::size_t values = count > 0 ? static_cast<std::size_t>(count) : 0;
                const uint8_t* packed = b + p + 3 + TBitStream7::DataOffset();
                if (field == kFieldP1) {
                    view.p1 = packed;
                    view.p1count = values;
                } else {
                    view.p2 = packed;
                    view.p2count = values;
                }
            }
            p += n + 3;
        }
        // Any other tag leaves p where it is: the walk runs out at the field limit.
    }
}

std::string AfpCacheGuidText(const uint8_t* guid) {
    std::string text;
    for (std::size_t i = 0; i < kGuidSize; ++i) AppendCp1252(text, guid[i]);
    return text;
}

namespace {

void RecordFromView(const TAfpCacheRecordView& view, TAfpCacheRecord& record) {
    record.fguid.clear();
    record.afp.Clear();
    if (view.guid) record.fguid = AfpCacheGuidText(view.guid);
    record.revision = view.revision;
    record.afp.typ = view.typ;
    const auto values = [](const uint8_t* packed, std::size_t count) {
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

void DecodeAfpCacheRecord(const uint8_t* b, std::size_t size, TAfpCacheRecord& record) {
    record.fguid.clear();
    record.revision = u'0';
    record.afp.Clear();
    TAfpCacheRecordView view;
    ParseAfpCacheRecord(b, size, view);
    RecordFromView(view, record);
}

std::vector<uint8_t> TAfpCacheBin::AfpCacheEntryBytes(char16_t rev, const RAFP& afp) {
    const std::vector<uint8_t> block1 = TBitStream7::Encode(afp.p1.data(), afp.p1.size());
    const std::vector<uint8_t> block2 = TBitStream7::Encode(afp.p2.data(), afp.p2.size());
    const std::size_t total = kHeaderSize + 1 + kGuidSize + 2 + 2 + 3 + block1.size() + 3 +
                              block2.size() + 1;
    if (total > kMaxRecordSize) throw Exception("afptoafpcacheentry(): record too large");

    std::vector<uint8_t> out;
    out.reserve(total);
    out.push_back(kStartMarker);
    out.push_back(0);
    out.push_back(0);
    out.push_back(kTagGuid);
    out.insert(out.end(), kGuidSize, 0);
    out.push_back(kTagChar);
    out.push_back(static_cast<uint8_t>(rev & 0xFF));
    out.push_back(kTagChar);
    out.push_back(static_cast<uint8_t>(afp.typ & 0xFF));
    for (const std::vector<uint8_t>* block : {&block1, &block2}) {
        out.push_back(kTagBlock);
        out.push_back(0);
        out.push_back(0);
        WriteU16(&out[out.size() - 2], block->size());
        out.insert(out.end(), block->begin(), block->end());
    }
    out.push_back(kEndMarker);
    WriteU16(&out[1], out.size() - kHeaderSize);
    return out;
}

void TAfpCacheBin::afptoafpcacheentry(char16_t rev, const RAFP& afp, std::iostream& stream) {
    const std::vector<uint8_t> bytes = AfpCacheEntryBytes(rev, afp);
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t pos = 0; pos < bytes.size(); pos += kPiece) {
        const std::size_t n = std::min(kPiece, bytes.size() - pos);
        stream.write(reinterpret_cast<const char*>(bytes.data() + pos), static_cast<std::streamsize>(n));
    }
    stream.seekp(0);
    stream.seekg(0);
}

// ---------------------------------------------------------------------------------------------
// Files

TAfpCacheFile::TAfpCacheFile(const std::string& path, const std::string& name) : Filename(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int error = fd_ < 0 ? errno : 0;
    struct stat info {};
    if (fd_ >= 0 && ::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) error = EISDIR;
    if (error != 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw Exception("Fehler beim öffnen der AFP Cache Datei " + name + " : " +
                        std::to_string(error));
    }
}

TAfpCacheFile::~TAfpCacheFile() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t TAfpCacheFile::ReadAt(int64_t offset, uint8_t* buffer, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int64_t>(done);
}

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
        fBatchCallback = nullptr;
    }
    ReadAll(apfcachepath);
}

void TAfpCacheBin::InitViews(const std::string& apfcachepath, TAfpCacheViewCallback callback) {
    InitBatches(apfcachepath, [callback = std::move(callback)](const TAfpCacheBatchItem* items,
                                                               std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            TAfpCacheRecordView view;
            ParseAfpCacheRecord(items[i].bytes, items[i].size, view);
            if (view.Usable()) callback(items[i].fileindex, items[i].dsindex, items[i].dsglobindex, view);
        }
    });
}

void TAfpCacheBin::InitBatches(const std::string& apfcachepath, TAfpCacheBatchCallback callback) {
    {
        std::lock_guard<std::mutex> lock(FCriticalsection);
        fAfpCacheCallback = nullptr;
        fBatchCallback = std::move(callback);
    }
    ReadAll(apfcachepath);
}

void TAfpCacheBin::ReadAll(const std::string& apfcachepath) {
    const std::string folder = WithDelimiter(apfcachepath);
    {
        std::lock_guard<std::mutex> lock(FCriticalsection);
        fAfpCacheFiles.clear();
    }
    for (const std::string& name : ListAfpCacheFiles(folder)) {
        auto file = std::make_unique<TAfpCacheFile>(folder + name, name);
        std::lock_guard<std::mutex> lock(FCriticalsection);
        fAfpCacheFiles.push_back(std::move(file));
    }
    std::vector<const TAfpCacheFile*> files;
    {
        std::lock_guard<std::mutex> lock(FCriticalsection);
        if (fAfpCacheFiles.empty()) return;
        fdsglobindex = 0;
        fAfpCacheGlobalIndex.clear();
        for (const auto& file : fAfpCacheFiles) files.push_back(file.get());
    }
    // The next pieces are read while the scanner works on the current one.
    TAfpCachePrefetch prefetch(files, fChunkSize);
    ScanState scan;
    scan.record = std::make_unique_for_overwrite<uint8_t[]>(kRecordBufferSize);
    for (int32_t i = 0; i < static_cast<int32_t>(files.size()); ++i) {
        ReadFile(i, prefetch, scan);
        if (FbAbort.load()) return;
    }
    std::lock_guard<std::mutex> lock(FCriticalsection);
    fAfpCacheGlobalIndex.resize(static_cast<std::size_t>(fdsglobindex));
}

void TAfpCacheBin::CompleteRecordLocked(int32_t fileindex, TAfpCacheFile& file, int64_t offset,
                                        const uint8_t* bytes, std::size_t size, ScanState& scan) {
    file.FileIndex.push_back({offset, static_cast<int32_t>(size)});
    fAfpCacheGlobalIndex.push_back({fileindex, scan.dsindex});
    if (fBatchCallback) {
        // The receiver parses; only the check that fails a record is made here, in order.
        if (!AfpCacheRecordMarkersOk(bytes, size)) throw Exception(kRecordMarkerError);
        scan.batch.push_back({fileindex, scan.dsindex, fdsglobindex, bytes, size});
    } else {
        TAfpCacheRecordView view;
        ParseAfpCacheRecord(bytes, size, view);
        if (view.Usable() && fAfpCacheCallback) {
            TAfpCacheRecord record;
            RecordFromView(view, record);
            fAfpCacheCallback(fileindex, scan.dsindex, fdsglobindex, record.fguid, record.afp);
        }
    }
    ++scan.dsindex;
    ++fdsglobindex;
}

void TAfpCacheBin::FlushBatchLocked(ScanState& scan) {
    if (scan.batch.empty()) return;
    // Handed over once, also when the receiver fails.
    struct Cleared {
        std::vector<TAfpCacheBatchItem>& batch;
        ~Cleared() { batch.clear(); }
    } cleared{scan.batch};
    if (fBatchCallback) fBatchCallback(scan.batch.data(), scan.batch.size());
}

void TAfpCacheBin::ReadFile(int32_t fileindex, TAfpCachePrefetch& prefetch, ScanState& scan) {
    TAfpCacheFile* file;
    {
        std::lock_guard<std::mutex> lock(FCriticalsection);
        file = fAfpCacheFiles[static_cast<std::size_t>(fileindex)].get();
    }
    // Records found in a chunk reach a batch receiver together, at the latest at the end of
    // the chunk, while the bytes they point into are still there; records found before an
    // error reach it before the error is raised.
    TAfpCachePrefetch::Chunk current;
    const auto release = [&] {
        prefetch.Release(current);
        current = TAfpCachePrefetch::Chunk();
    };
    try {
        uint8_t* record = scan.record.get();
        std::size_t len = 0;            // bytes of the current record collected
        std::size_t size = kHeaderSize; // its expected size, known once the header is in
        int64_t recordOffset = 0;
        scan.dsindex = 0;
        while (true) {
            current = prefetch.Next();
            const int64_t got = current.got;
            if (got < 0) throw Exception("read error " + std::to_string(current.error));
            if (got == 0) break;
            const uint8_t* chunk = current.data;
            const int64_t chunkStart = current.start;
            const std::size_t chunkLen = static_cast<std::size_t>(got);
            std::size_t pos = 0;
            // The bookkeeping of a chunk's records and their callbacks under one lock, taken
            // once per chunk: single-record reads wait at most for one chunk.
            std::unique_lock<std::mutex> lock(FCriticalsection);
            while (pos < chunkLen) {
                if (len == 0) {
                    if (chunk[pos] != kStartMarker) throw Exception("afpds_start");
                    recordOffset = chunkStart + static_cast<int64_t>(pos);
                    // A record wholly inside the chunk is decoded where it lies.
                    if (chunkLen - pos >= kHeaderSize) {
                        const std::size_t whole = ReadU16(&chunk[pos + 1]) + kHeaderSize;
                        if (chunkLen - pos >= whole) {
                            CompleteRecordLocked(fileindex, *file, recordOffset, &chunk[pos], whole, scan);
                            pos += whole;
                            continue;
                        }
                    }
                    // The record buffer is about to be reused: a record assembled in it before
                    // goes out first.
                    FlushBatchLocked(scan);
                }
                // Collect the record across the chunk border.
                const std::size_t want = (len < kHeaderSize ? kHeaderSize : size) - len;
                const std::size_t take = std::min(want, chunkLen - pos);
                std::memcpy(&record[len], &chunk[pos], take);
                len += take;
                pos += take;
                if (len == kHeaderSize && size == kHeaderSize) {
                    size = ReadU16(&record[1]) + kHeaderSize;
                }
                if (len >= kHeaderSize && len == size) {
                    CompleteRecordLocked(fileindex, *file, recordOffset, record, size, scan);
                    len = 0;
                    size = kHeaderSize;
                }
            }
            FlushBatchLocked(scan);
            lock.unlock();
            // Abort ends the reading at the end of a chunk.
            const bool chunkEnds = current.endsChunk;
            release();
            if (chunkEnds && FbAbort.load()) break;
        }
        release();
    } catch (const std::exception& error) {
        const std::string text = std::string("AfpCache DoConvert(): ") +
                                 "Fehler beim Konvertieren des AFP Cache: " + file->Filename +
                                 " " + error.what();
        // The records before the failing one count as read.
        {
            std::lock_guard<std::mutex> lock(FCriticalsection);
            FlushBatchLocked(scan);
        }
        release();
        throw Exception(text);
    }
}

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

bool TAfpCacheBin::GlobalIndexItem(int64_t dsglobindex, TAfpCacheGlobIndexItem& item) const {
    std::lock_guard<std::mutex> lock(FCriticalsection);
    if (dsglobindex < 0 || static_cast<std::size_t>(dsglobindex) >= fAfpCacheGlobalIndex.size())
        return false;
    item = fAfpCacheGlobalIndex[static_cast<std::size_t>(dsglobindex)];
    return true;
}

bool TAfpCacheBin::FileIndexItem(int32_t fileindex, int32_t dsindex,
                                 TAfpCacheFileIndexItem& item) const {
    std::lock_guard<std::mutex> lock(FCriticalsection);
    if (fileindex < 0 || static_cast<std::size_t>(fileindex) >= fAfpCacheFiles.size()) return false;
    const TAfpCacheFile& file = *fAfpCacheFiles[static_cast<std::size_t>(fileindex)];
    if (dsindex < 0 || static_cast<std::size_t>(dsindex) >= file.FileIndex.size()) return false;
    item = file.FileIndex[static_cast<std::size_t>(dsindex)];
    return true;
}

bool TAfpCacheBin::ReadRecord(int32_t dsglobindex, TAfpCacheRecord& record) {
    const TAfpCacheFile* file = nullptr;
    TAfpCacheFileIndexItem place;
    {
        std::lock_guard<std::mutex> lock(FCriticalsection);
        if (dsglobindex < 0 || static_cast<std::size_t>(dsglobindex) >= fAfpCacheGlobalIndex.size())
            return false;
        const TAfpCacheGlobIndexItem item = fAfpCacheGlobalIndex[static_cast<std::size_t>(dsglobindex)];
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
    if (got != place.len) return false;
    DecodeAfpCacheRecord(buffer.data(), buffer.size(), record);
    return true;
}

bool TAfpCacheBin::Get(int32_t dsglobindex, std::string& fguid) {
    TAfpCacheRecord record;
    if (!ReadRecord(dsglobindex, record)) return false;
    fguid = record.fguid;
    return record.Usable();
}

bool TAfpCacheBin::Get(int32_t dsglobindex, std::string& fguid, RAFP& afp) {
    afp.Clear();
    TAfpCacheRecord record;
    if (!ReadRecord(dsglobindex, record)) return false;
    fguid = record.fguid;
    afp = record.afp;
    return record.Usable();
}

std::size_t TAfpCacheBin::IndexMemoryBytes() const {
    std::lock_guard<std::mutex> lock(FCriticalsection);
    std::size_t bytes = fAfpCacheGlobalIndex.MemoryBytes();
    for (const auto& file : fAfpCacheFiles) bytes += file->FileIndex.MemoryBytes() + sizeof(*file);
    return bytes;
}

}  // namespace melvane
