/*
 * Runs a one-connection-at-a-time server on its own thread for client tests. Run accepts a
 * connection, and Serve records each request, passes it to the handler and carries out the
 * StubAction that comes back. Tests read the results through counters and a locked copy of the
 * requests while the thread is running. Each wait also watches an event descriptor, which the
 * destructor signals before it joins the thread.
 */
#pragma once
// A minimal SOCK_SEQPACKET server for client tests, independent of the server classes, so that
// it can also misbehave: close before replying, reply and close at once, or stay silent.
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/socket_test_support.h"

namespace melvane::test {

// Returns a bound socket that the caller has to close, or -1 if bind or listen fails. A negative
// backlog leaves the socket bound but not listening.
inline int BindSeqpacket(const std::string& path, int backlog) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog >= 0 && ::listen(fd, backlog) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the stub does with a received request.
enum class StubAction {
    Reply,          // send the reply, keep the connection
    ReplyAndClose,  // send the reply and close at once
    Close,          // close without a reply
    WaitForClose,   // send nothing, wait until the client closes, then try to reply
};

class StubServer {
public:
    using Handler = std::function<StubAction(const std::string& request, std::string& reply)>;

    // Binds and listens before the thread starts, so a client can connect as soon as the
    // constructor returns. The thread comes last because Run uses both descriptors.
    StubServer(const std::string& path, Handler handler) : handler_(std::move(handler)) {
        listenFd_ = BindSeqpacket(path, 16);
        stopFd_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { Run(); });
    }
    ~StubServer() {
        ::eventfd_write(stopFd_, 1);
        // The event is never read, so it stays readable and ends the nested waits in Serve and Run
        // one after the other.
        thread_.join();
        ::close(listenFd_);
        ::close(stopFd_);
    }
    bool listening() const { return listenFd_ >= 0; }
    int connections() const { return connections_.load(); }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(lock_);
        return requests_;
    }
    int failedReplies() const { return failedReplies_.load(); }

private:
    bool WaitReadable(int fd) {
        // poll ignores a negative descriptor, so after a failed bind the thread just waits for the
        // stop event.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) return false;
        }
        // Only the stop event gives false, even if the socket is ready too. A hang-up counts as
        // readable; the caller learns of it from recv.
        return !(fds[1].revents & POLLIN);
    }
    void Run() {
        while (WaitReadable(listenFd_)) {
            int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ++connections_;
            Serve(connection);
            ::close(connection);
        }
    }
    void Serve(int connection) {
        // A SOCK_SEQPACKET message has to fit into the send buffer as a whole, so large replies
        // need more than the default.
        int size = 4 * 1024 * 1024;
        ::setsockopt(connection, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        while (WaitReadable(connection)) {
            // Peeking with MSG_TRUNC yields the full length of the next message without removing
            // it, so the buffer can be sized exactly. A closed connection gives 0.
            ssize_t length = ::recv(connection, nullptr, 0, MSG_PEEK | MSG_TRUNC);
            if (length <= 0) return;
            std::string request(static_cast<std::size_t>(length), '\0');
            if (::recv(connection, request.data(), request.size(), 0) != length) return;
            {
                // Stored before the handler runs, so a request is visible in requests() even if no
                // reply ever follows.
                std::lock_guard<std::mutex> lock(lock_);
                requests_.push_back(request);
            }
            std::string reply;
            switch (handler_(request, reply)) {
                case StubAction::Reply:
                    Send(connection, reply);
                    break;
                case StubAction::ReplyAndClose:
                    Send(connection, reply);
                    return;
                case StubAction::Close:
                    return;
                case StubAction::WaitForClose:
                    while (WaitReadable(connection)) {
                        char byte;
                        if (::recv(connection, &byte, 1, MSG_PEEK) <= 0) break;
                    }
                    Send(connection, reply);
                    return;
            }
        }
    }
    void Send(int connection, const std::string& reply) {
        // MSG_NOSIGNAL turns a send to a closed client into an error that can be counted;
        // otherwise SIGPIPE would end the test process.
        if (::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) ++failedReplies_;
    }

    Handler handler_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::atomic<int> connections_{0};
    std::atomic<int> failedReplies_{0};
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace melvane::test
