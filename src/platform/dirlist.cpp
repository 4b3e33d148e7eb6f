/*
 * Lists the entries of one folder that match a Windows-style mask, sorted by name. ListFilesSorted
 * tests an entry's name first and its kind second, since the kind may need a file system lookup
 * while the name does not. Match compares literal characters byte by byte but lets wildcards step
 * over whole UTF-8 characters.
 */
#include "platform/dirlist.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/file_helpers.h"

namespace melvane {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Length of the UTF-8 character starting at `i` ("?" stands for one character, not one byte).
std::size_t CharLength(const std::string& text, std::size_t i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xF0) {
        length = 4;
    } else if (lead >= 0xE0) {
        length = 3;
    } else if (lead >= 0xC0) {
        length = 2;
    }
    // Counts only continuation bytes (10xxxxxx) that are really there, so a truncated sequence
    // cannot carry the index past the end: a lone C3 as the last byte counts as 1.
    std::size_t available = 1;
    while (available < length && i + available < text.size() &&
           (static_cast<unsigned char>(text[i + available]) & 0xC0) == 0x80) {
        ++available;
    }
    return available;
}

// Iterative glob match with backtracking to the last "*".
bool Match(const std::string& name, const std::string& mask) {
    std::size_t n = 0;
    std::size_t m = 0;
    std::size_t starMask = std::string::npos;
    std::size_t starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
        } else if (m < mask.size() && mask[m] == '?') {
            n += CharLength(name, n);
            ++m;
        } else if (m < mask.size() && LowerAscii(mask[m]) == LowerAscii(name[n])) {
            ++n;
            ++m;
        } else if (starMask != std::string::npos) {
            // On a mismatch the last star takes one more character and matching resumes behind it.
            // For "a.b.c" against "*.c" the star first holds "a", fails at "b", then grows to
            // "a.b" and the rest matches.
            m = starMask + 1;
            starName += CharLength(name, starName);
            n = starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

bool IsFolderEntry(const std::string& folder, const dirent& entry) {
    if (entry.d_type == DT_DIR) return true;
    // File systems may leave d_type unknown, and a link's own type says nothing of its target, so
    // these two cases ask FolderExists, which follows links.
    if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK) return false;
    return FolderExists(folder + "/" + entry.d_name);
}

bool Wanted(const std::string& folder, const dirent& entry, DirEntryFilter filter) {
    if (filter == DirEntryFilter::All) return true;
    const bool isFolder = IsFolderEntry(folder, entry);
    return filter == DirEntryFilter::Folders ? isFolder : !isFolder;
}

}  // namespace

bool MatchesFileMask(const std::string& name, const std::string& mask) {
    // Match would demand a dot for "*.*"; the shortcut also accepts names without one, such as
    // "README".
    if (mask == "*.*" || mask == "*") return true;
    return Match(name, mask);
}

std::vector<std::string> ListFilesSorted(const std::string& folder, const std::string& mask, DirEntryFilter filter) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (!MatchesFileMask(entry->d_name, mask)) continue;
        if (!Wanted(folder, *entry, filter)) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // std::string compares char_traits<char>, which orders as unsigned bytes.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace melvane
