#pragma once
// Small helpers for tests that talk to the local socket server: a private temporary folder and a
// raw SOCK_SEQPACKET client that is independent of the client classes.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace melvane::test {

// A fresh folder below /tmp (short, so socket paths fit into sun_path), removed at the end.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/melvane-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made) path_ = made;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Polls pred every millisecond until it holds or the time is up; returns its last value.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class RawClient {
public:
    explicit RawClient(const std::string& path) {
        fFd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            fFd.reset();
        }
        int size = 4 * 1024 * 1024;
        if (fFd) ::setsockopt(fFd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }

    bool connected() const { return fFd.valid(); }
    void Close() { fFd.reset(); }
    bool Send(const std::string& message) {
        return ::send(fFd.get(), message.data(), message.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(message.size());
    }
    // The next message; nothing when the time is up or the connection ended.
    std::optional<std::string> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        pollfd fds{fFd.get(), POLLIN, 0};
        if (::poll(&fds, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        ssize_t size = ::recv(fFd.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
        // A reset is reported once, before packets that are still queued.
        if (size < 0 && errno == ECONNRESET) size = ::recv(fFd.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (size <= 0) return std::nullopt;
        std::string message(static_cast<std::size_t>(size), '\0');
        ssize_t got = ::recv(fFd.get(), message.data(), message.size(), 0);
        if (got != size) return std::nullopt;
        return message;
    }
    // True when the server ended the connection (end of stream or reset) within the limit.
    bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        pollfd fds{fFd.get(), POLLIN, 0};
        if (::poll(&fds, 1, static_cast<int>(limit.count())) <= 0) return false;
        char byte;
        return ::recv(fFd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }
    // True when nothing arrives within the limit and the connection is still open.
    bool QuietFor(std::chrono::milliseconds limit) {
        pollfd fds{fFd.get(), POLLIN, 0};
        return ::poll(&fds, 1, static_cast<int>(limit.count())) == 0;
    }

private:
    UniqueFd fFd;
};

}  // namespace melvane::test
