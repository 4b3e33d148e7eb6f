#pragma once
// Directory listings in a fixed order. Linux file systems return names in no particular order;
// the cache's row numbers depend on the order of its files, so every listing is sorted by name
// in byte order, the order Windows file systems return.
#include <string>
#include <vector>

namespace melvane {

enum class DirEntryFilter {
    Files,    // everything that is not a folder (links followed)
    Folders,  // folders, without "." and ".."
    All,
};

// Names (without folder) of the entries of `folder` that match the mask, sorted by name in
// byte order. A folder that cannot be read gives an empty list.
std::vector<std::string> ListFilesSorted(const std::string& folder, const std::string& mask,
                                         DirEntryFilter filter = DirEntryFilter::Files);

// File-name masks as the Windows file search knows them: "*" any run of characters, "?" exactly
// one character, letters compared without regard to ASCII case; "*.*" matches every name.
bool MatchesFileMask(const std::string& name, const std::string& mask);

}  // namespace melvane
