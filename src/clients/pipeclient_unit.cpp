#include "clients/pipeclient_unit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/exception.h"

namespace melvane {

namespace {

// Room for messages of a few MiB where the system allows it (capped by net.core.wmem_max).
constexpr int kSocketBufferRequest = 4 * 1024 * 1024;

// One connection attempt. Returns the connected socket, or -1 with errno set.
int TryConnect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // Non-blocking, so that a full backlog reports EAGAIN (server busy) instead of waiting.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    int size = kSocketBufferRequest;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

// Sends one whole packet, waiting while the socket buffer is full unless stopEventFd fires.
bool SendPacket(int socketFd, const std::string& message, int stopEventFd) {
    for (;;) {
        if (::send(socketFd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            return true;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd fds[2] = {{socketFd, POLLOUT, 0}, {stopEventFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents & POLLIN) return false;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    }
}

}  // namespace

TPipeClient::TPipeClient(std::string PipeClientPipeName) : FPipeName(std::move(PipeClientPipeName)) {
    Connect();
    FStopEventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FStopEventFd < 0) {
        ::close(FPipeHandleClient);
        FPipeHandleClient = -1;
        throw Exception(kPipeConnectErrorText);
    }
}

TPipeClient::~TPipeClient() {
    FTerminateRequested = true;
    if (FStopEventFd >= 0) ::eventfd_write(FStopEventFd, 1);
    if (FThread.joinable()) FThread.join();
    // Closed only after the reader has ended, so the descriptor is never reused under it.
    if (FPipeHandleClient >= 0) ::close(FPipeHandleClient);
    if (FStopEventFd >= 0) ::close(FStopEventFd);
}

void TPipeClient::Connect() {
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        FPipeHandleClient = TryConnect(FPipeName);
        if (FPipeHandleClient >= 0) return;
        if (errno != EAGAIN) break;  // only a busy server is worth waiting for
        std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRetryDelayMs));
    }
    throw Exception(kPipeConnectErrorText);
}

void TPipeClient::Start() {
    if (FThread.joinable() || bFinished.load()) return;
    FThread = std::thread(&TPipeClient::Execute, this);
}

void TPipeClient::SendStream(const std::string& message) {
    if (FPipeHandleClient < 0 || Terminated()) return;
    if (!SendPacket(FPipeHandleClient, message, FStopEventFd)) {
        ::shutdown(FPipeHandleClient, SHUT_RDWR);
    }
}

void TPipeClient::Execute() {
    while (!FTerminateRequested.load()) {
        pollfd fds[2] = {{FPipeHandleClient, POLLIN, 0}, {FStopEventFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) break;
        if (fds[0].revents & POLLNVAL) break;
        // MSG_TRUNC makes the peek report the whole length of the next packet.
        ssize_t size = ::recv(FPipeHandleClient, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0) {
            // A reset (the server closed while a request of ours was unread) is reported once,
            // ahead of replies that are still queued: read those before ending.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNRESET) {
                continue;
            }
            break;
        }
        if (size == 0) {
            // End of the connection, or an empty packet, which carries nothing.
            if (fds[0].revents & (POLLHUP | POLLERR)) break;
            char ignored;
            ::recv(FPipeHandleClient, &ignored, sizeof ignored, MSG_DONTWAIT);
            continue;
        }
        if (!ReadOneMessage(static_cast<std::size_t>(size))) break;
    }
    bFinished = true;
    if (FFinishedEvent) FFinishedEvent(*this);
}

bool TPipeClient::ReadOneMessage(std::size_t size) {
    std::string message(size, '\0');
    ssize_t received = ::recv(FPipeHandleClient, message.data(), size, MSG_DONTWAIT);
    if (received < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    message.resize(static_cast<std::size_t>(received));
    if (!FPipeClientDataEvent) return true;
    try {
        FPipeClientDataEvent(*this, message);
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace melvane
