#include "tags/tag_file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/exception.h"
#include "platform/file_helpers.h"
#include "platform/unique_fd.h"

namespace melvane {

namespace {

constexpr std::string_view kMarker = ".melvane-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kJournalSuffix = ".redo";

std::string errorText(int error) { return std::strerror(error); }

// Makes a finished rename or unlink durable; a failure here does not undo it, so it is ignored.
void syncFolder(const std::string& folder)
{
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.get());
}

bool allDigits(std::string_view text)
{
    if (text.empty() || text.size() > 19)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The parts of a temporary or journal name: <base>.melvane-<pid>-<number><suffix>.
struct SaveFileName {
    std::string base;
    pid_t pid = 0;
    std::uint64_t number = 0;
    bool journal = false;
};

std::optional<SaveFileName> parseSaveFileName(std::string_view name)
{
    SaveFileName parts;
    std::string_view rest = name;
    if (rest.ends_with(kTemporarySuffix)) {
        rest.remove_suffix(kTemporarySuffix.size());
    } else if (rest.ends_with(kJournalSuffix)) {
        rest.remove_suffix(kJournalSuffix.size());
        parts.journal = true;
    } else {
        return std::nullopt;
    }
    const auto marker = rest.rfind(kMarker);
    if (marker == std::string_view::npos || marker == 0)
        return std::nullopt;
    const std::string_view numbers = rest.substr(marker + kMarker.size());
    const auto dash = numbers.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const std::string_view pid = numbers.substr(0, dash), number = numbers.substr(dash + 1);
    if (!allDigits(pid) || !allDigits(number))
        return std::nullopt;
    const unsigned long long pidValue = std::strtoull(std::string(pid).c_str(), nullptr, 10);
    if (pidValue == 0 || pidValue > INT_MAX)
        return std::nullopt;
    parts.pid = static_cast<pid_t>(pidValue);
    parts.number = std::strtoull(std::string(number).c_str(), nullptr, 10);
    parts.base = std::string(rest.substr(0, marker));
    return parts;
}

bool processEnded(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Copies the whole of `from` over the content of `to` from its start and cuts `to` to that size.
void copyOver(int from, int to)
{
    struct stat st {};
    if (::fstat(from, &st) != 0)
        throw Exception("Stream size error: " + errorText(errno));
    char buffer[1 << 16];
    off_t offset = 0;
    while (offset < st.st_size) {
        loff_t in = offset, out = offset;
        const ssize_t copied = ::copy_file_range(from, &in, to, &out,
                                                 static_cast<std::size_t>(st.st_size - offset), 0);
        if (copied > 0) {
            offset += copied;
            continue;
        }
        if (copied < 0 && errno == EINTR)
            continue;
        const ssize_t n = ::pread(from, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Exception("Stream read error: " + errorText(n < 0 ? errno : EIO));
        ssize_t written = 0;
        while (written < n) {
            const ssize_t w = ::pwrite(to, buffer + written, static_cast<std::size_t>(n - written),
                                       offset + written);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                throw Exception("Stream write error: " + errorText(w < 0 ? errno : EIO));
            written += w;
        }
        offset += n;
    }
    if (::ftruncate(to, st.st_size) != 0)
        throw Exception("Stream write error: " + errorText(errno));
    if (::fsync(to) != 0)
        throw Exception("Stream flush error: " + errorText(errno));
}

// Finishes the copy of a journal into its hard-linked file, when that file is still the one the
// journal was made for (same inode), and removes the journal.
void finishJournal(const std::string& folder, const std::string& journalName, const SaveFileName& parts)
{
    const std::string journal = folder + "/" + journalName;
    const std::string target = folder + "/" + parts.base;
    const UniqueFd from(::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from)
        return;
    struct stat targetStat {};
    if (::lstat(target.c_str(), &targetStat) == 0 && S_ISREG(targetStat.st_mode) &&
        targetStat.st_ino == parts.number) {
        const UniqueFd to(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (to) {
            try {
                copyOver(from.get(), to.get());
            } catch (const Exception&) {
                return;  // the journal stays for the next try
            }
        }
    }
    ::unlink(journal.c_str());
}

// Where O_TMPFILE files can be given a name afterwards: linkat through /proc needs /proc.
bool procFdAvailable()
{
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::atomic<std::uint64_t> gTemporaryCounter{0};

std::string journalName(const std::string& target, std::uint64_t inode)
{
    return target + std::string(kMarker) + std::to_string(::getpid()) + "-" +
           std::to_string(inode) + std::string(kJournalSuffix);
}

}  // namespace

std::string TemporaryFileName(const std::string& source)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local {};
    localtime_r(&seconds, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    // The extension begins at the last dot of the file's own name (not of a folder name).
    const auto slash = source.find_last_of('/');
    const auto dot = source.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExtension ? source.substr(0, dot) : source;
    return stem + "." + stamp + std::string(kMarker) + std::to_string(::getpid()) + "-" +
           std::to_string(++gTemporaryCounter) + std::string(kTemporarySuffix);
}

std::string ResolveSaveTarget(const std::string& filename)
{
    char resolved[PATH_MAX];
    if (::realpath(filename.c_str(), resolved) == nullptr)
        throw Exception("Cannot open file \"" + filename + "\". " + errorText(errno));
    return resolved;
}

void CheckFileWritable(const std::string& filename)
{
    if (::faccessat(AT_FDCWD, filename.c_str(), W_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EROFS || errno == EPERM))
        throw Exception(filename + " " + "Datei ist schreibgeschützt");
}

bool IsSaveTemporaryName(const std::string& name) { return parseSaveFileName(name).has_value(); }

void RemoveStaleTemporaryFiles(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    const int dirFd = ::dirfd(dir);
    bool removed = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const std::optional<SaveFileName> parts = parseSaveFileName(name);
        if (!parts || !processEnded(parts->pid))
            continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        if (parts->journal)
            finishJournal(folder, name, *parts);
        else
            ::unlinkat(dirFd, name.c_str(), 0);
        removed = true;
    }
    ::closedir(dir);
    if (removed)
        syncFolder(folder);
}

// ---------------------------------------------------------------------------------------------
// TTagFileReplacement

TTagFileReplacement::TTagFileReplacement(const std::string& filename, bool anonymousAllowed)
    : fTarget(ResolveSaveTarget(filename)), fFolder(FolderOf(fTarget))
{
    CheckFileWritable(fTarget);
    RemoveStaleTemporaryFiles(fFolder);
    if (anonymousAllowed && procFdAvailable()) {
        const int fd = ::open(fFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fStream = TTagFileStream::adopt(fd, procPath(fd));
            return;
        }
        // EOPNOTSUPP, EISDIR (old kernels), ...: the file system needs a named file.
    }
    fTemporaryName = TemporaryFileName(fTarget);
    const int fd =
        ::open(fTemporaryName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        fTemporaryName.clear();
        throw Exception("Cannot create file \"" + TemporaryFileName(fTarget) + "\". " +
                        errorText(error));
    }
    fStream = TTagFileStream::adopt(fd, fTemporaryName);
    fOwnsName = true;
}

TTagFileReplacement TTagFileReplacement::adoptNamed(const std::string& temporaryName,
                                                    const std::string& filename)
{
    TTagFileReplacement replacement;
    struct stat st {};
    replacement.fTarget = ::stat(filename.c_str(), &st) == 0 ? ResolveSaveTarget(filename) : filename;
    replacement.fFolder = FolderOf(replacement.fTarget);
    replacement.fStream = TTagFileStream::openReadWrite(temporaryName);
    replacement.fTemporaryName = temporaryName;
    return replacement;
}

TTagFileReplacement::TTagFileReplacement(TTagFileReplacement&& other) noexcept
    : fTarget(std::move(other.fTarget)),
      fFolder(std::move(other.fFolder)),
      fTemporaryName(std::move(other.fTemporaryName)),
      fStream(std::move(other.fStream)),
      fCommitted(other.fCommitted),
      fOwnsName(other.fOwnsName)
{
    other.fTemporaryName.clear();
    other.fCommitted = true;
}

TTagFileReplacement::~TTagFileReplacement()
{
    if (!fCommitted && fOwnsName && !fTemporaryName.empty())
        ::unlink(fTemporaryName.c_str());
}

std::string TTagFileReplacement::reopenPath() const
{
    return fTemporaryName.empty() ? procPath(fStream.handle()) : fTemporaryName;
}

void TTagFileReplacement::nameTemporary(const std::string& name)
{
    if (fTemporaryName.empty()) {
        if (::linkat(AT_FDCWD, procPath(fStream.handle()).c_str(), AT_FDCWD, name.c_str(),
                     AT_SYMLINK_FOLLOW) != 0)
            throw Exception("Cannot create file \"" + name + "\". " + errorText(errno));
    } else if (::rename(fTemporaryName.c_str(), name.c_str()) != 0) {
        throw Exception("Cannot create file \"" + name + "\". " + errorText(errno));
    }
    fTemporaryName = name;
    fOwnsName = true;
}

void TTagFileReplacement::commit()
{
    // The new file must be on the disk before it replaces the old one: a crash afterwards must
    // not leave the user with an empty or partly written file.
    fStream.flushToDisk();
    struct stat st {};
    const bool exists = ::stat(fTarget.c_str(), &st) == 0;
    if (exists && S_ISREG(st.st_mode) && st.st_nlink > 1)
        commitInPlace(st.st_ino);
    else
        commitByRename(exists ? &st : nullptr);
    fCommitted = true;
    fStream.close();
}

void TTagFileReplacement::commitByRename(const struct stat* old)
{
    // The owner first: changing it may clear set-ID bits that the mode then restores. Only root
    // may give a file away; a user keeps his own file and at most changes its group.
    if (old != nullptr) {
        if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
            ::fchown(fStream.handle(), old->st_uid, old->st_gid) != 0)
            errno = 0;  // not allowed: the new file stays the user's own
        ::fchmod(fStream.handle(), old->st_mode & 07777);
    }
    if (fTemporaryName.empty())
        nameTemporary(TemporaryFileName(fTarget));
    if (::rename(fTemporaryName.c_str(), fTarget.c_str()) != 0)
        throw Exception(fTarget + " " + "Fehler beim entfernen/überschreiben der Datei " +
                        fTemporaryName + " !");
    fTemporaryName.clear();
    syncFolder(fFolder);
}

void TTagFileReplacement::commitInPlace(std::uint64_t inode)
{
    // Another name of the same file would be split off by a rename: the content is copied into
    // the file itself, from a journal that a killed save leaves for the next one to finish.
    const UniqueFd to(::open(fTarget.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!to)
        throw Exception("Cannot open file \"" + fTarget + "\". " + errorText(errno));
    // Room for the new content is taken before anything is overwritten, so that a full disk
    // fails the save while the file is still whole. File systems without reservations go on.
    if (::fallocate(to.get(), FALLOC_FL_KEEP_SIZE, 0, fStream.size()) != 0 && errno == ENOSPC)
        throw Exception("Stream write error: " + errorText(ENOSPC));
    const std::string journal = journalName(fTarget, inode);
    nameTemporary(journal);
    syncFolder(fFolder);
    try {
        copyOver(fStream.handle(), to.get());
    } catch (...) {
        // The journal stays: the file may be half written, the next save or load finishes it.
        fCommitted = true;
        fTemporaryName.clear();
        throw;
    }
    ::unlink(journal.c_str());
    fTemporaryName.clear();
    syncFolder(fFolder);
}

}  // namespace melvane
