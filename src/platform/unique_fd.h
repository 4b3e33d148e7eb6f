#pragma once
// Sole owner of a POSIX file descriptor: closes it when it goes out of scope or is reset. Movable,
// not copyable; -1 means "owns nothing". Not synchronised: one thread uses an owner at a time
// (the descriptor itself may be shared with other threads through get()).
#include <unistd.h>

#include <utility>

namespace melvane {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fFd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fFd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fFd; }
    bool valid() const { return fFd >= 0; }
    explicit operator bool() const { return valid(); }

    // Closes the owned descriptor (if any) and takes fd.
    void reset(int fd = -1) {
        if (fFd >= 0 && fFd != fd) ::close(fFd);
        fFd = fd;
    }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fFd, -1); }

private:
    int fFd = -1;
};

}  // namespace melvane
