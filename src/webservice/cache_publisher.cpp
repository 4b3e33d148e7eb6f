/*
 * Turns ranges of fingerprint ids from the store into files in the data folder and keeps that
 * folder in step with the store's list of published files. A publication reloads that list,
 * repairs the folder, writes the ids above the highest published one, merges levels that are full,
 * and only then records the result. Deletion of retired files comes last. The member fFiles
 * mirrors the store's list and is guarded by fLock, which the public entry points below take and
 * the private helpers expect to be held already.
 */
#include "webservice/cache_publisher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/exception.h"

namespace melvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTempSuffix = ".tmp";

// A file written through a temporary name: complete on disk before it gets its real name.
class TempFile {
public:
    explicit TempFile(const std::string& path) : fPath(path + kTempSuffix), fTarget(path) {
        fFd = ::open(fPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fFd < 0) throw Exception("cannot create " + fPath + ": " + std::strerror(errno));
    }
    // Unless Finish got as far as the rename, the temporary file is deleted, so an exception
    // thrown halfway through writing leaves an earlier file under the real name untouched.
    ~TempFile() {
        if (fFd >= 0) ::close(fFd);
        if (!fDone) ::unlink(fPath.c_str());
    }
    void Write(const uint8_t* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fFd, data, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                throw Exception("cannot write " + fPath + ": " + std::strerror(errno));
            }
            // A write may take fewer bytes than asked for, so the loop moves on by what was really
            // written and tries again with the rest.
            data += written;
            size -= static_cast<std::size_t>(written);
            fSize += written;
        }
    }
    int64_t Finish() {
        if (::fsync(fFd) != 0 || ::close(fFd) != 0) {
            fFd = -1;
            throw Exception("cannot write " + fPath + ": " + std::strerror(errno));
        }
        fFd = -1;
        // The rename comes after the sync and replaces an existing target in one step, so readers
        // see either the old file or the whole new one.
        if (::rename(fPath.c_str(), fTarget.c_str()) != 0)
            throw Exception("cannot rename " + fPath + ": " + std::strerror(errno));
        fDone = true;
        return fSize;
    }

private:
    std::string fPath;
    std::string fTarget;
    int fFd = -1;
    int64_t fSize = 0;
    bool fDone = false;
};

// A rename changes the folder, not the file, so the folder needs its own fsync for the new name to
// survive a crash.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Gives -1 for a missing or unreadable file, which differs from every real size, so callers need
// just one comparison to decide whether to write it again.
int64_t SizeOnDisk(const std::string& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? -1 : static_cast<int64_t>(size);
}

}  // namespace

std::string CacheFileName(int64_t firstId, int64_t lastId) {
    // Two 20-character numbers and the fixed text need 51 characters, so 64 is enough for every
    // int64_t. Ids 1 and 250 give "afp0000000001-0000000250.afpbin".
    char name[64];
    std::snprintf(name, sizeof name, "afp%010lld-%010lld.afpbin", static_cast<long long>(firstId),
                  static_cast<long long>(lastId));
    return name;
}

TCachePublisher::TCachePublisher(TTitleStore& store, std::string dataFolder)
    : fStore(store), fFolder(std::move(dataFolder)) {
    while (fFolder.size() > 1 && fFolder.back() == '/') fFolder.pop_back();
}

void TCachePublisher::Open() {
    std::lock_guard<std::mutex> guard(fLock);
    std::error_code error;
    fs::create_directories(fFolder, error);
    if (!fs::is_directory(fFolder)) throw Exception("cannot create the data folder " + fFolder);
    for (const auto& entry : fs::directory_iterator(fFolder)) {
        const std::string name = entry.path().filename().string();
        // Leftovers end in ".afpbin.tmp", which the clean-up in MakeLocal does not match, so they
        // have to be removed here.
        if (name.size() > std::strlen(kTempSuffix) && name.ends_with(kTempSuffix)) fs::remove(entry.path(), error);
    }
    fFiles = fStore.PublishedFiles();
    MakeLocal();
}

void TCachePublisher::WriteKnown(const TPublishedFile& file) {
    // The empty file is asked for as the range 1 to 0, which WriteFile takes as no records at all.
    const int64_t size = file.level == kEmptyFileLevel ? WriteFile(file.name, 1, 0)
                                                       : WriteFile(file.name, file.firstId, file.lastId);
    if (size != file.size)
        throw Exception("cache file " + file.name + " cannot be made again with its published size");
}

// Works from fFiles as it stands, so the caller must load it from the store first: with an empty
// list, the second loop would delete every cache file in the folder.
void TCachePublisher::MakeLocal() {
    for (const TPublishedFile& file : fFiles)
        if (SizeOnDisk(PathOf(file.name)) != file.size) WriteKnown(file);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fFolder, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("afp") || !name.ends_with(".afpbin")) continue;
        const bool known = std::any_of(fFiles.begin(), fFiles.end(), [&](const TPublishedFile& f) { return f.name == name; });
        if (!known) fs::remove(entry.path(), error);
    }
}

// Both ids are inclusive, while the store is given the id before the first one: a file for 101 to
// 250 asks for what follows 100, up to 250. An exception from the store or from Write discards the
// temporary file.
int64_t TCachePublisher::WriteFile(const std::string& name, int64_t firstId, int64_t lastId) {
    TempFile file(PathOf(name));
    if (lastId >= firstId)
        fStore.ForEachFingerprint(firstId - 1, lastId,
                                  [&](int64_t, const std::string&, const std::vector<uint8_t>& record) {
                                      file.Write(record.data(), record.size());
                                  });
    const int64_t size = file.Finish();
    SyncFolder(fFolder);
    return size;
}

// Changes `live` to the list after merging and appends to `added` and `retire`; nothing is
// recorded in the store here. Counting starts at level 0, so the empty file with level -1 never
// takes part.
void TCachePublisher::Merge(std::vector<TPublishedFile>& live, std::vector<TPublishedFile>& added,
                            std::vector<std::string>& retire) {
    for (int32_t level = 0;; ++level) {
        std::vector<TPublishedFile> same;
        bool higher = false;
        for (const TPublishedFile& file : live) {
            if (file.level == level) same.push_back(file);
            if (file.level > level) higher = true;
        }
        if (static_cast<int32_t>(same.size()) >= kMergeFanIn) {
            std::sort(same.begin(), same.end(),
                      [](const TPublishedFile& a, const TPublishedFile& b) { return a.firstId < b.firstId; });
            // A merged file is written from its id range alone. With a gap between the files, it
            // would also pick up records that a file of another level already holds, so such a
            // level is left as it is.
            bool contiguous = true;
            for (std::size_t i = 1; i < same.size(); ++i)
                contiguous = contiguous && same[i].firstId == same[i - 1].lastId + 1;
            if (contiguous) {
                TPublishedFile merged;
                merged.firstId = same.front().firstId;
                merged.lastId = same.back().lastId;
                merged.level = level + 1;
                merged.name = CacheFileName(merged.firstId, merged.lastId);
                merged.size = WriteFile(merged.name, merged.firstId, merged.lastId);
                for (const TPublishedFile& file : same) retire.push_back(file.name);
                std::erase_if(live, [&](const TPublishedFile& f) { return f.level == level; });
                // Files written in this round and merged at once are still recorded (and
                // retired), so that their removal after the grace follows the usual way.
                live.push_back(merged);
                added.push_back(merged);
                // The merge may have filled the next level: seven files of level 1 and this new
                // one make eight, which the next round merges into level 2.
                higher = true;
            }
        }
        if (!higher) break;
    }
}

void TCachePublisher::RemoveExpired(int64_t now) {
    for (const TPublishedFile& file : fFiles) {
        // Retired files stay until the full grace is over: one retired at 10000 is kept at 13599
        // and removed at 13600.
        if (file.Live() || file.retiredAt + kRetiredGraceSeconds > now) continue;
        std::error_code error;
        fs::remove(PathOf(file.name), error);
        // The store forgets the file only once it is gone from disk, so a failed deletion is tried
        // again at the next publication.
        if (!fs::exists(PathOf(file.name))) fStore.ForgetFile(file.name);
    }
}

std::vector<TPublishedFile> TCachePublisher::Publish(int64_t now) {
    std::lock_guard<std::mutex> guard(fLock);
    // Held until the function returns. The list is read again after taking it, because another
    // node may have published in the meantime and the new range must start after that node's last
    // id.
    const std::unique_ptr<TPublicationLock> publishing = fStore.LockPublication();
    fFiles = fStore.PublishedFiles();
    MakeLocal();
    std::vector<TPublishedFile> live;
    int64_t watermark = 0;
    for (const TPublishedFile& file : fFiles) {
        // Retired files count too. If the highest published id is 250 and the store has reached
        // 300, the new file covers 251 to 300.
        watermark = std::max(watermark, file.lastId);
        if (file.Live()) live.push_back(file);
    }
    std::vector<TPublishedFile> added;
    std::vector<std::string> retire;

    const int64_t last = fStore.LastFingerprintId();
    if (last > watermark) {
        TPublishedFile file;
        file.firstId = watermark + 1;
        file.lastId = last;
        file.level = 0;
        file.name = CacheFileName(file.firstId, file.lastId);
        file.size = WriteFile(file.name, file.firstId, file.lastId);
        live.push_back(file);
        added.push_back(file);
    }
    Merge(live, added, retire);

    const bool hasRecords = std::any_of(live.begin(), live.end(),
                                        [](const TPublishedFile& f) { return f.level != kEmptyFileLevel; });
    const bool hasEmpty = std::any_of(live.begin(), live.end(),
                                      [](const TPublishedFile& f) { return f.level == kEmptyFileLevel; });
    if (hasRecords) {
        for (const TPublishedFile& file : live)
            if (file.level == kEmptyFileLevel) retire.push_back(file.name);
    } else if (!hasEmpty) {
        // Clients take an empty list as a failure, so an empty store lists one empty file.
        TPublishedFile empty;
        empty.level = kEmptyFileLevel;
        empty.name = CacheFileName(0, 0);
        empty.size = WriteFile(empty.name, 1, 0);
        added.push_back(empty);
    }
    // The files are already complete on disk when the store learns of them. If the process stops
    // before this call, they are unknown names that a later MakeLocal removes, and their ids are
    // published again.
    if (!added.empty() || !retire.empty()) fStore.RecordPublication(added, retire, now);
    fFiles = fStore.PublishedFiles();
    RemoveExpired(now);
    fFiles = fStore.PublishedFiles();

    std::vector<TPublishedFile> listed;
    for (const TPublishedFile& file : fFiles)
        if (file.Live()) listed.push_back(file);
    return listed;
}

// Answers from memory, so what another node published shows up only after this object has reloaded
// its list.
std::vector<TPublishedFile> TCachePublisher::Listed() const {
    std::lock_guard<std::mutex> guard(fLock);
    std::vector<TPublishedFile> listed;
    for (const TPublishedFile& file : fFiles)
        if (file.Live()) listed.push_back(file);
    return listed;
}

bool TCachePublisher::FileForName(const std::string& name, std::string& path, int64_t& size) {
    std::lock_guard<std::mutex> guard(fLock);
    // Kept as a lambda because reloading fFiles invalidates the iterator, so the search has to run
    // again.
    const auto find = [&] {
        return std::find_if(fFiles.begin(), fFiles.end(), [&](const TPublishedFile& f) { return f.name == name; });
    };
    auto file = find();
    if (file == fFiles.end()) {
        // Perhaps another node published it since this one last looked.
        fFiles = fStore.PublishedFiles();
        file = find();
        if (file == fFiles.end()) return false;
    }
    path = PathOf(file->name);
    if (SizeOnDisk(path) != file->size) WriteKnown(*file);
    size = SizeOnDisk(path);
    return size == file->size;
}

}  // namespace melvane
