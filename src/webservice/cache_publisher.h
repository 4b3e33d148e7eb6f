#pragma once
// The cache files that clients download: written from the store, never changed once listed.
//
// New fingerprints go into a new file when the list is asked for, so a client that restarts
// downloads only what is new. Files of the same level are merged when there are kMergeFanIn of
// them (new files have level 0, a merge of level n files has level n + 1), so the number of
// listed files grows only with the logarithm of the number of publications: at most
// kMergeFanIn - 1 files per level. Clients then fetch the merged file and delete the ones no
// longer listed. A replaced file stays on disk for kRetiredGraceSeconds for clients that read
// the list just before the merge.
//
// Several nodes on one store: one node publishes at a time (the store's publication lock).
// A file's bytes follow from the store alone (the records of its id range, which never
// change), so a node that finds a published file missing from its folder writes it and
// serves the same bytes as every other node; local files the store no longer knows are
// removed.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "webservice/title_store.h"

namespace melvane {

inline constexpr int32_t kMergeFanIn = 8;
inline constexpr int64_t kRetiredGraceSeconds = 3600;
// Level of the empty file listed while the store holds no fingerprint.
inline constexpr int32_t kEmptyFileLevel = -1;

// "afp<first id>-<last id>.afpbin", ids with ten digits, so that names sort in id order.
std::string CacheFileName(int64_t firstId, int64_t lastId);

class TCachePublisher {
public:
    TCachePublisher(TTitleStore& store, std::string dataFolder);

    // Creates the folder when missing, removes half-written files, and writes again every
    // listed file that is missing or has the wrong size (they are made from the store).
    void Open();
    // Writes what was added since the last file, merges, removes retired files whose grace has
    // passed, and returns the listed files in name order (never empty).
    std::vector<TPublishedFile> Publish(int64_t now);
    // The listed files as last published (no writing).
    std::vector<TPublishedFile> Listed() const;
    // Path and size of a published file (listed or retired), written first when this node
    // does not have it yet; false for a name the store does not know.
    bool FileForName(const std::string& name, std::string& path, int64_t& size);

    const std::string& DataFolder() const { return fFolder; }

private:
    int64_t WriteFile(const std::string& name, int64_t firstId, int64_t lastId);
    void Merge(std::vector<TPublishedFile>& live, std::vector<TPublishedFile>& added,
               std::vector<std::string>& retire);
    void RemoveExpired(int64_t now);
    // Writes every known file that is missing or of another size here and removes local cache
    // files the store does not know (retired elsewhere and forgotten).
    void MakeLocal();
    // Writes one published file from the store; raises when the size differs from the
    // published one (the bytes would not be the ones clients already have).
    void WriteKnown(const TPublishedFile& file);
    std::string PathOf(const std::string& name) const { return fFolder + "/" + name; }

    TTitleStore& fStore;
    std::string fFolder;
    mutable std::mutex fLock;
    std::vector<TPublishedFile> fFiles;  // all known files, name order
};

}  // namespace melvane
