#pragma once
// Where the server's local socket and its single-instance lock live.
#include <string>

namespace melvane {

// Path of the server's socket: $MELVANE_PIPE when set and not empty, else
// $XDG_RUNTIME_DIR/Melvane, else /tmp/Melvane-<uid>/Melvane in a private folder (see below).
// Throws melvane::Exception when the private folder cannot be made safe.
std::string MelvanePipePath();

// "Melvane.lock" in the socket's folder.
std::string MelvaneLockPath();

// Makes sure `folder` exists as a directory of the current user that no one else can enter:
// it is created with mode 0700 when missing; an existing one must be a real directory (no
// symbolic link) owned by the user, and loses any group/other permissions. Anything else throws
// melvane::Exception, since another user could otherwise put a socket of theirs in our place.
void EnsurePrivateFolder(const std::string& folder);

// An exclusive flock() on a lock file, held for the object's life.
class SingleInstanceLock {
public:
    explicit SingleInstanceLock(std::string path);
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    ~SingleInstanceLock();

    // True when this object holds the lock (also when it held it already); false when another
    // process (or another open of the file) holds it, or the file cannot be opened (errorText()).
    bool tryAcquire();
    void release();
    bool held() const { return fd_ >= 0; }
    // True after a failed tryAcquire when another process holds the lock (not when the file
    // could not be opened or locked for another reason).
    bool heldElsewhere() const { return heldElsewhere_; }
    const std::string& path() const { return path_; }
    const std::string& errorText() const { return errorText_; }

private:
    std::string path_;
    std::string errorText_;
    int fd_ = -1;
    bool heldElsewhere_ = false;
};

}  // namespace melvane
