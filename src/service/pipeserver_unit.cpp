#include "service/pipeserver_unit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "service/melvane_share_unit.h"

namespace melvane {

namespace {

void SignalEvent(int eventFd) {
    if (eventFd >= 0) ::eventfd_write(eventFd, 1);
}

void DrainEvent(int eventFd) {
    eventfd_t value = 0;
    ::eventfd_read(eventFd, &value);
}

std::string SystemErrorText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Fills a socket address; false when the path does not fit into sun_path.
bool MakeSocketAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// True when a server accepts connections on the socket file (connect succeeds or every
// backlog slot is taken). A refused connection means nobody listens any more.
bool SocketIsLive(const sockaddr_un& address) {
    const UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return true;  // cannot tell: treat as live, never remove
    const int result =
        ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return result == 0 || errno != ECONNREFUSED;
}

}  // namespace

void SetSocketBuffers(int socketFd) {
    int size = kSocketBufferRequest;
    ::setsockopt(socketFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

bool ReadPeerUid(int socketFd, uid_t& uid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    if (length != sizeof credentials) return false;
    uid = credentials.uid;
    return true;
}

bool PeerUidAllowed(int socketFd, uid_t allowedUid) {
    uid_t uid = 0;
    return ReadPeerUid(socketFd, uid) && uid == allowedUid;
}

bool SendMessage(int socketFd, const std::string& message, int stopEventFd) {
    for (;;) {
        // A packet socket sends the whole message or nothing.
        if (::send(socketFd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            return true;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd fds[2] = {{socketFd, POLLOUT, 0}, {stopEventFd, POLLIN, 0}};
        nfds_t count = stopEventFd >= 0 ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (count == 2 && (fds[1].revents & POLLIN)) {
            errno = ECANCELED;  // a peer that reads nothing must not hold up shutdown
            return false;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            errno = EPIPE;
            return false;
        }
    }
}

// --- TPipeServerIOHandler ---------------------------------------------------------------

TPipeServerIOHandler::TPipeServerIOHandler(TPipeServer& server, UniqueFd connection,
                                           TPipeServerDataEvent handler)
    : FServer(server),
      FPipeHandleServer(std::move(connection)),
      FPipeServerDataEvent(std::move(handler)) {}

TPipeServerIOHandler::~TPipeServerIOHandler() {
    if (FThread.joinable()) FThread.join();
}

void TPipeServerIOHandler::Execute() {
    // The worker blocks in recv() itself (one system call less per request than a poll first).
    // Shutdown wakes it by shutting down the reading side of its socket (see TPipeServer::Execute).
    while (!FTerminated.load()) {
        // MSG_TRUNC makes the peek report the whole length of the next packet.
        ssize_t size = ::recv(FPipeHandleServer.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (size < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (size == 0) {
            // End of the connection, shutdown, or an empty packet, which carries no request.
            pollfd state{FPipeHandleServer.get(), POLLIN, 0};
            ::poll(&state, 1, 0);
            if (FTerminated.load() || (state.revents & (POLLHUP | POLLRDHUP | POLLERR))) break;
            char ignored;
            ::recv(FPipeHandleServer.get(), &ignored, sizeof ignored, MSG_DONTWAIT);
            continue;
        }
        if (!ServeOneMessage(static_cast<std::size_t>(size))) break;
    }
    FServer.WorkerEnded(this);
}

bool TPipeServerIOHandler::ServeOneMessage(std::size_t size) {
    std::string request(size, '\0');
    ssize_t received = ::recv(FPipeHandleServer.get(), request.data(), size, MSG_DONTWAIT);
    if (received < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    request.resize(static_cast<std::size_t>(received));

    std::string reply;
    if (FPipeServerDataEvent) {
        try {
            FPipeServerDataEvent(*this, request, reply);
        } catch (...) {
            return false;  // no reply can be given; the client sees the connection end
        }
    }
    if (reply.empty()) return true;
    if (SendMessage(FPipeHandleServer.get(), reply, FServer.FStopEventFd.get())) return true;
    if (errno != EMSGSIZE) return false;
    return SendMessage(FPipeHandleServer.get(),
                       SaveClientApiDocument(*CreateErrorResponse(kReplyTooLargeText)),
                       FServer.FStopEventFd.get());
}

// --- TPipeServer ------------------------------------------------------------------------

TPipeServer::TPipeServer(std::string PipeName)
    : FPipeName(std::move(PipeName)), FAllowedPeerUid(::geteuid()) {}

TPipeServer::~TPipeServer() { Stop(); }

void TPipeServer::SetOnReceive(TPipeServerDataEvent handler) {
    std::lock_guard<std::mutex> lock(FPipeServerIOHandlersLock);
    FPipeServerDataEvent = std::move(handler);
}

void TPipeServer::SetOnWorkerEnded(TPipeServerWorkerEndedEvent handler) {
    std::lock_guard<std::mutex> lock(FPipeServerIOHandlersLock);
    FWorkerEndedEvent = std::move(handler);
}

void TPipeServer::SetAllowedPeerUid(uid_t uid) {
    std::lock_guard<std::mutex> lock(FPipeServerIOHandlersLock);
    FAllowedPeerUid = uid;
}

int32_t TPipeServer::ClientCount() const {
    std::lock_guard<std::mutex> lock(FPipeServerIOHandlersLock);
    return static_cast<int32_t>(FPipeServerIOHandlers.size());
}

bool TPipeServer::Start() {
    std::lock_guard<std::mutex> stopLock(FStopMutex);
    if (FListening.load() || FListener.joinable()) return FListening.load();
    FListenError.clear();
    FListenErrorDetail.clear();
    FStopEventFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    FEndedEventFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    bool opened = FStopEventFd && FEndedEventFd;
    if (!opened) FListenErrorDetail = SystemErrorText("eventfd", errno);
    if (opened) opened = OpenListeningSocket();
    if (opened) {
        try {
            FListener = std::thread(&TPipeServer::Execute, this);
        } catch (const std::system_error& error) {
            FListenErrorDetail = error.what();
            RemoveSocketFile();
            opened = false;
        }
    }
    if (!opened) {
        FListenError = kPipeCreateErrorText;
        FListenFd.reset();
        CloseEvents();
        return false;
    }
    FListening = true;
    return true;
}

bool TPipeServer::RemoveStaleSocketFile() {
    struct stat status {};
    if (::lstat(FPipeName.c_str(), &status) != 0) {
        if (errno == ENOENT) return true;
        FListenErrorDetail = SystemErrorText("lstat", errno);
        return false;
    }
    if (!S_ISSOCK(status.st_mode)) {
        FListenErrorDetail = FPipeName + " exists and is not a socket";
        return false;
    }
    sockaddr_un address;
    MakeSocketAddress(FPipeName, address);
    if (SocketIsLive(address)) {
        FListenErrorDetail = FPipeName + " is in use by a running server";
        return false;
    }
    if (::unlink(FPipeName.c_str()) != 0 && errno != ENOENT) {
        FListenErrorDetail = SystemErrorText("unlink", errno);
        return false;
    }
    return true;
}

bool TPipeServer::OpenListeningSocket() {
    sockaddr_un address;
    if (!MakeSocketAddress(FPipeName, address)) {
        FListenErrorDetail = "socket path empty or too long: " + FPipeName;
        return false;
    }
    if (!RemoveStaleSocketFile()) return false;
    FListenFd.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!FListenFd) {
        FListenErrorDetail = SystemErrorText("socket", errno);
        return false;
    }
    // bind() creates the file with the socket inode's mode (less the umask), so the file is
    // never reachable by others, not even between bind and chmod.
    ::fchmod(FListenFd.get(), S_IRUSR | S_IWUSR);
    if (::bind(FListenFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        FListenErrorDetail = SystemErrorText("bind", errno);
        return false;
    }
    struct stat status {};
    if (::chmod(FPipeName.c_str(), S_IRUSR | S_IWUSR) != 0 ||
        ::lstat(FPipeName.c_str(), &status) != 0) {
        FListenErrorDetail = SystemErrorText("chmod", errno);
        ::unlink(FPipeName.c_str());
        return false;
    }
    FSocketDevice = status.st_dev;
    FSocketInode = status.st_ino;
    if (::listen(FListenFd.get(), SOMAXCONN) != 0) {
        FListenErrorDetail = SystemErrorText("listen", errno);
        RemoveSocketFile();
        return false;
    }
    return true;
}

void TPipeServer::RemoveSocketFile() {
    struct stat status {};
    if (FSocketInode == 0 || ::lstat(FPipeName.c_str(), &status) != 0) return;
    // Another server may have replaced a file we no longer listen on; leave that one alone.
    if (status.st_dev == FSocketDevice && status.st_ino == FSocketInode) {
        ::unlink(FPipeName.c_str());
    }
    FSocketInode = 0;
}

void TPipeServer::Execute() {
    for (;;) {
        pollfd fds[3] = {
            {FListenFd.get(), POLLIN, 0}, {FStopEventFd.get(), POLLIN, 0}, {FEndedEventFd.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents & POLLIN) {
            DrainEvent(FEndedEventFd.get());
            JoinEndedWorkers();
        }
        if (fds[1].revents & POLLIN) break;
        if (fds[0].revents & POLLIN) AcceptConnection();
    }
    SignalEvent(FStopEventFd.get());  // also when poll itself failed: the workers must end too
    FListening = false;
    // No new connections: clients now get "connection refused" and then "no such file".
    FListenFd.reset();
    RemoveSocketFile();
    {
        std::unique_lock<std::mutex> lock(FPipeServerIOHandlersLock);
        for (auto& worker : FPipeServerIOHandlers) {
            worker->FTerminated = true;
            // Wakes a worker waiting for the next request; replies can still be sent. The
            // socket stays open while the worker is in the list (it closes it under this lock).
            ::shutdown(worker->FPipeHandleServer.get(), SHUT_RD);
        }
        FWorkersChanged.wait(lock, [this] { return FPipeServerIOHandlers.empty(); });
    }
    JoinEndedWorkers();
}

void TPipeServer::AcceptConnection() {
    UniqueFd connection(::accept4(FListenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The pending client stays queued; do not spin on it while resources are short.
            ::poll(nullptr, 0, 10);
        }
        return;
    }
    uid_t allowed;
    {
        std::lock_guard<std::mutex> lock(FPipeServerIOHandlersLock);
        allowed = FAllowedPeerUid;
    }
    if (!PeerUidAllowed(connection.get(), allowed)) return;
    SetSocketBuffers(connection.get());
    StartWorker(std::move(connection));
}

void TPipeServer::StartWorker(UniqueFd connection) {
    std::lock_guard<std::mutex> lock(FPipeServerIOHandlersLock);
    std::unique_ptr<TPipeServerIOHandler> worker(
        new TPipeServerIOHandler(*this, std::move(connection), FPipeServerDataEvent));
    TPipeServerIOHandler* started = worker.get();
    FPipeServerIOHandlers.push_back(std::move(worker));
    try {
        // Started under the lock: the worker can only leave the list after it is in it.
        started->FThread = std::thread(&TPipeServerIOHandler::Execute, started);
    } catch (const std::system_error&) {
        FPipeServerIOHandlers.pop_back();  // closes the connection
    }
}

void TPipeServer::WorkerEnded(TPipeServerIOHandler* worker) {
    TPipeServerWorkerEndedEvent notify;
    {
        std::lock_guard<std::mutex> lock(FPipeServerIOHandlersLock);
        worker->FPipeHandleServer.reset();
        for (auto it = FPipeServerIOHandlers.begin(); it != FPipeServerIOHandlers.end(); ++it) {
            if (it->get() == worker) {
                FEndedIOHandlers.splice(FEndedIOHandlers.end(), FPipeServerIOHandlers, it);
                break;
            }
        }
        notify = FWorkerEndedEvent;
        FWorkersChanged.notify_all();
    }
    if (notify) notify(*this);
    SignalEvent(FEndedEventFd.get());
}

void TPipeServer::JoinEndedWorkers() {
    std::list<std::unique_ptr<TPipeServerIOHandler>> ended;
    {
        std::lock_guard<std::mutex> lock(FPipeServerIOHandlersLock);
        ended.splice(ended.end(), FEndedIOHandlers);
    }
    ended.clear();  // each destructor joins its thread
}

void TPipeServer::Stop() {
    std::lock_guard<std::mutex> stopLock(FStopMutex);
    if (FListener.joinable()) {
        SignalEvent(FStopEventFd.get());
        FListener.join();
    }
    FListening = false;
    CloseEvents();
}

void TPipeServer::CloseEvents() {
    FStopEventFd.reset();
    FEndedEventFd.reset();
}

}  // namespace melvane
