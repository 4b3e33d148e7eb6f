/*
 * Works out where the server's socket and lock file live and lets one instance at a time hold the
 * lock. The lock path is derived from the socket path, so both share a folder, and asking for
 * either may create the /tmp fallback folder or throw. The lock is an flock() on a descriptor kept
 * in the lock object, where -1 means not held.
 */
#include "platform/pipe_path_unit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/exception.h"
#include "platform/file_helpers.h"

namespace melvane {

namespace {

constexpr const char* kSocketName = "Melvane";
constexpr const char* kLockName = "Melvane.lock";

std::string NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

void EnsurePrivateFolder(const std::string& folder) {
    // EEXIST is no failure here, because the checks below decide whether the existing entry may be
    // used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Exception("cannot create folder " + folder + ": " + ErrorText(errno));
    }
    // Opened without following links, then checked through the open descriptor, so the folder
    // cannot be swapped between the check and the repair of its mode.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw Exception("folder " + folder + " is not a directory of its own: " + ErrorText(errno));
    }
    struct stat info {};
    const bool statOk = ::fstat(fd, &info) == 0;
    // Saved at once, because close() may change errno before the message is built.
    const int statError = errno;
    if (!statOk) {
        ::close(fd);
        throw Exception("cannot check folder " + folder + ": " + ErrorText(statError));
    }
    if (info.st_uid != ::getuid()) {
        ::close(fd);
        throw Exception("folder " + folder + " belongs to another user (uid " + std::to_string(info.st_uid) +
                        "); refusing to use it");
    }
    // The mask 07777 includes the setuid, setgid and sticky bits, so 0755 and 02700 are both reset
    // to 0700. This also repairs a new folder whose mode the umask narrowed.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        const int error = errno;
        ::close(fd);
        throw Exception("cannot restrict folder " + folder + ": " + ErrorText(error));
    }
    ::close(fd);
}

std::string MelvanePipePath() {
    const std::string explicitPath = NonEmptyEnv("MELVANE_PIPE");
    if (!explicitPath.empty()) return explicitPath;
    const std::string runtime = NonEmptyEnv("XDG_RUNTIME_DIR");
    // A relative value is ignored, since its meaning would change with the working directory.
    if (!runtime.empty() && runtime.front() == '/') {
        return WithTrailingSlash(runtime) + kSocketName;
    }
    const std::string folder = "/tmp/Melvane-" + std::to_string(::getuid());
    EnsurePrivateFolder(folder);
    return folder + "/" + kSocketName;
}

std::string MelvaneLockPath() {
    const std::string folder = FolderOf(MelvanePipePath());
    return (folder == "/" ? folder : folder + "/") + kLockName;
}

SingleInstanceLock::SingleInstanceLock(std::string path) : path_(std::move(path)) {}

SingleInstanceLock::~SingleInstanceLock() { release(); }

bool SingleInstanceLock::tryAcquire() {
    // flock() belongs to the open file description, so opening the file again would conflict with
    // the lock this object already has.
    if (fd_ >= 0) return true;
    errorText_.clear();
    heldElsewhere_ = false;
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        errorText_ = "cannot open lock file " + path_ + ": " + ErrorText(errno);
        return false;
    }
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        heldElsewhere_ = error == EWOULDBLOCK;
        errorText_ = error == EWOULDBLOCK ? "lock file " + path_ + " is held by another process"
                                          : "cannot lock " + path_ + ": " + ErrorText(error);
        return false;
    }
    fd_ = fd;
    return true;
}

// Leaves the lock file on disk: deleting it could let one process lock the old file while another
// locks a new one of the same name.
void SingleInstanceLock::release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace melvane
