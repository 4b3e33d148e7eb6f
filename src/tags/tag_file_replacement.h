#pragma once
// Saving a file by writing a complete new version beside it and putting that in its place.
//
// What a save keeps:
//   - a symbolic link stays a link: the file it points to (all links followed) is replaced;
//   - a file with one name is replaced by a rename, so that at every moment the name holds either
//     the old or the new file, also after a crash;
//   - a file with several hard links keeps them: the new content is copied into the file itself.
//     Before that copy starts, the complete new content is put on the disk under a journal name
//     (<name>.melvane-<pid>-<inode>.redo); a save that is killed during the copy leaves the
//     journal, and the next load or save in that folder finishes the copy from it;
//   - the file's permissions and, where allowed, its owner and group.
//
// Temporary files: the new version is an unnamed file of the folder (O_TMPFILE) where the file
// system offers that, so a killed save leaves nothing behind; elsewhere it is named
// <stem>.<yyyymmddhhnnsszzz>.melvane-<pid>.tmp. Files of either name whose process has ended are
// removed (journals finished first) by RemoveStaleTemporaryFiles, which every load and save of the
// tag facade calls for the folder it works in. Only regular files of the calling user are touched.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "tags/tag_advanced_datahandler_unit.h"

namespace melvane {

// A temporary name for a new version of `source`, unique in this process: the source name with
// its extension replaced by "." + local time "yyyymmddhhnnsszzz" + ".melvane-<pid>-<n>.tmp".
std::string TemporaryFileName(const std::string& source);

// The file a save of `filename` changes: symbolic links followed to the end. Raises when the
// file does not exist.
std::string ResolveSaveTarget(const std::string& filename);

// Raises "<file> Datei ist schreibgeschützt" when the user may not write the file (a read-only
// file is refused as editors refuse it; the permissions are never changed).
void CheckFileWritable(const std::string& filename);

// Removes the temporary files of ended saves in the folder and finishes their journals.
// Failures are ignored: this is housekeeping.
void RemoveStaleTemporaryFiles(const std::string& folder);

// True when `name` (a name without folder) is a temporary file or journal of a save.
bool IsSaveTemporaryName(const std::string& name);

class TTagFileReplacement {
public:
    // Begins the replacement of `filename`: resolves links, refuses a write-protected file,
    // removes stale temporary files of the folder and opens an empty temporary file there.
    // anonymousAllowed false forces a named temporary file.
    explicit TTagFileReplacement(const std::string& filename, bool anonymousAllowed = true);
    // The replacement of `filename` (links followed when it exists) by a finished temporary
    // file of that name, in the same folder.
    static TTagFileReplacement adoptNamed(const std::string& temporaryName,
                                          const std::string& filename);
    // Without commit() the temporary file is removed.
    ~TTagFileReplacement();
    TTagFileReplacement(TTagFileReplacement&& other) noexcept;
    TTagFileReplacement(const TTagFileReplacement&) = delete;
    TTagFileReplacement& operator=(const TTagFileReplacement&) = delete;
    TTagFileReplacement& operator=(TTagFileReplacement&&) = delete;

    // The new version, empty at first.
    TTagFileStream& stream() { return fStream; }
    // The file that commit() replaces.
    const std::string& target() const { return fTarget; }
    // A name under which other code (TagLib) can open the new version while it is being built.
    std::string reopenPath() const;
    // The temporary file's name; empty while it has none (O_TMPFILE).
    const std::string& temporaryName() const { return fTemporaryName; }

    // Puts the new version in the place of the target (see the header comment). Raises with a
    // text naming what failed; the target is then unchanged (or, when the copy into a hard-linked
    // file failed, finished later from the journal).
    void commit();

private:
    TTagFileReplacement() = default;
    // old: the target's status, none when there is no target yet.
    void commitByRename(const struct stat* old);
    void commitInPlace(std::uint64_t inode);
    // Gives the anonymous temporary file the name `name` (a named one is renamed).
    void nameTemporary(const std::string& name);

    std::string fTarget;
    std::string fFolder;
    std::string fTemporaryName;  // empty for an unnamed temporary file
    TTagFileStream fStream;
    bool fCommitted = false;
    bool fOwnsName = false;  // the temporary name is ours to remove (not an adopted file's)
};

}  // namespace melvane
