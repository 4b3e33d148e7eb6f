#pragma once
// The server end of the local client connection ("pipe"). On Linux the pipe is a Unix domain
// socket of type SOCK_SEQPACKET: one packet is one message, boundaries are kept, and there is no
// length prefix, terminator or header. A connection carries any number of request/reply pairs in
// sequence; each request gets at most one reply, in order.
//
// Threads: Start() binds the socket and starts one listener thread; the listener starts one
// worker thread (TPipeServerIOHandler) per accepted connection. Nothing is polled at intervals:
// the listener blocks in poll() on its socket and a stop event, each worker blocks in recv() on
// its connection and is woken for shutdown by shutdown(SHUT_RD) on that connection.
//
// Use (the request service owns the one server of the process):
//
//   TPipeServer server(MelvanePipePath());
//   server.SetOnReceive([](TPipeServerIOHandler& sender, const std::string& request,
//                          std::string& reply) { reply = ...; });   // runs in a worker thread
//   server.SetOnWorkerEnded([](TPipeServer& s) { ... s.ClientCount() ... });  // optional
//   if (!server.Start()) log(server.ListenError());
//   ...
//   server.Stop();   // or the destructor
//
// OnReceive is called in the connection's worker thread, so several requests run at the same
// time when several clients are connected; the handler must be safe for that. A reply left empty
// sends nothing (the connection stays open). A handler that throws ends its connection without
// a reply. A reply larger than the socket can carry in one packet (the limit is at least
// kMinMessageSize, normally several hundred KiB or more, see SetSocketBuffers) is replaced by an
// error document with kReplyTooLargeText.
//
// Stop (and the destructor): the listening socket is closed and its file removed, every worker
// is told to end, and Stop waits until all of them have ended. A worker that is inside OnReceive
// finishes the call and writes its reply first, so shutdown waits for running requests (the
// owner shortens that by aborting its long work first); only a reply that waits for room because
// its client reads nothing is given up once Stop has begun, so Stop cannot hang. Stop needs no other thread's help: the
// worker-ended routine runs in the worker's own thread, so a headless program without an event
// loop can stop the server from any thread except a worker's (never from OnReceive or
// OnWorkerEnded).
//
// Security: the socket file gets mode 0600 and every connection's peer uid (SO_PEERCRED) must
// equal AllowedPeerUid (the server's effective uid unless changed), else it is closed at once
// without a worker. A stale socket file (nobody listening) is removed before binding; a live one
// or any other kind of file is never removed: Start then fails.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace melvane {

class TPipeServer;
class TPipeServerIOHandler;

// OnReceive(Sender, ReceivedStream, SendStream): ReceivedStream holds one whole request message,
// SendStream is empty and takes the reply.
using TPipeServerDataEvent = std::function<void(
    TPipeServerIOHandler& Sender, const std::string& ReceivedStream, std::string& SendStream)>;

// Called in the ending worker's thread after it left the worker list (ClientCount is already
// lower) and its connection was closed.
using TPipeServerWorkerEndedEvent = std::function<void(TPipeServer& Sender)>;

// Error text carried when the listening socket cannot be created.
inline constexpr const char* kPipeCreateErrorText =
    "Interface Pipe konnte nicht erzeugt werden, bitte schließen Sie alle Instanzen dieses "
    "Programmes und starten Sie es erneut";

// The ERROR text sent instead of a reply that does not fit into one packet.
inline constexpr const char* kReplyTooLargeText =
    "Die Antwort des Servers ist zu groß für die Übertragung";

// Every connection carries messages of at least this size in both directions.
inline constexpr std::size_t kMinMessageSize = 64 * 1024;

// Buffer size asked for on every connection: room for messages of a few MiB where the system
// allows it (net.core.wmem_max caps it; the kernel doubles the value it grants).
inline constexpr int kSocketBufferRequest = 4 * 1024 * 1024;

// Gives a connected socket the largest send buffer the system grants (at most
// kSocketBufferRequest). Shared by both ends of the connection.
void SetSocketBuffers(int socketFd);

// The peer's uid of a connected Unix socket (SO_PEERCRED); false when it cannot be read.
bool ReadPeerUid(int socketFd, uid_t& uid);

// True when the peer of socketFd runs under allowedUid.
bool PeerUidAllowed(int socketFd, uid_t allowedUid);

// Sends one message without raising SIGPIPE. Waits while the socket buffer is full, unless
// stopEventFd (or -1 for none) becomes readable first. Returns false when the message was not
// sent; errno is EMSGSIZE when it is too large for one packet.
bool SendMessage(int socketFd, const std::string& message, int stopEventFd);

// One connection's worker thread. Created and owned by TPipeServer.
class TPipeServerIOHandler {
public:
    TPipeServerIOHandler(const TPipeServerIOHandler&) = delete;
    TPipeServerIOHandler& operator=(const TPipeServerIOHandler&) = delete;
    ~TPipeServerIOHandler();

    // True once the worker has been told to end (server shutdown). A long handler may check it.
    bool Terminated() const { return FTerminated.load(); }
    // The connected socket, or -1 once it is closed.
    int PipeHandleServer() const { return FPipeHandleServer.get(); }

private:
    friend class TPipeServer;
    TPipeServerIOHandler(TPipeServer& server, UniqueFd connection, TPipeServerDataEvent handler);
    void Execute();
    bool ServeOneMessage(std::size_t size);

    TPipeServer& FServer;
    UniqueFd FPipeHandleServer;
    TPipeServerDataEvent FPipeServerDataEvent;
    std::atomic<bool> FTerminated{false};
    std::thread FThread;
};

class TPipeServer {
public:
    // PipeName is the socket file's path (MelvanePipePath() for the server process).
    explicit TPipeServer(std::string PipeName);
    TPipeServer(const TPipeServer&) = delete;
    TPipeServer& operator=(const TPipeServer&) = delete;
    ~TPipeServer();

    const std::string& PipeName() const { return FPipeName; }

    // Set before Start; a worker keeps the handler it was created with.
    void SetOnReceive(TPipeServerDataEvent handler);
    void SetOnWorkerEnded(TPipeServerWorkerEndedEvent handler);
    // Connections from any other uid are refused. Default: the process's effective uid.
    void SetAllowedPeerUid(uid_t uid);

    // Binds the socket and starts the listener. False (and ListenError() set to
    // kPipeCreateErrorText plus the system's reason in ListenErrorDetail()) when the socket
    // cannot be created; the process keeps running, and clients fail to connect.
    bool Start();
    bool Listening() const { return FListening.load(); }
    const std::string& ListenError() const { return FListenError; }
    const std::string& ListenErrorDetail() const { return FListenErrorDetail; }

    // Connected clients, idle connections included.
    int32_t ClientCount() const;

    // Stops accepting, tells every worker to end and waits for them (see the top of the file).
    // Safe to call more than once.
    void Stop();

private:
    friend class TPipeServerIOHandler;
    bool OpenListeningSocket();
    bool RemoveStaleSocketFile();
    void Execute();
    void AcceptConnection();
    void StartWorker(UniqueFd connection);
    void JoinEndedWorkers();
    void WorkerEnded(TPipeServerIOHandler* worker);
    void RemoveSocketFile();
    void CloseEvents();

    std::string FPipeName;
    TPipeServerDataEvent FPipeServerDataEvent;
    TPipeServerWorkerEndedEvent FWorkerEndedEvent;
    uid_t FAllowedPeerUid;

    UniqueFd FListenFd;
    UniqueFd FStopEventFd;   // readable once Stop began; every worker waits on it too
    UniqueFd FEndedEventFd;  // a worker ended and waits to be joined
    dev_t FSocketDevice = 0;  // identify our socket file, so Stop removes only ours
    ino_t FSocketInode = 0;
    std::atomic<bool> FListening{false};
    std::string FListenError;
    std::string FListenErrorDetail;
    std::thread FListener;
    std::mutex FStopMutex;  // serialises Stop calls

    // The worker list: live workers, and ended ones until the listener has joined them.
    mutable std::mutex FPipeServerIOHandlersLock;
    std::condition_variable FWorkersChanged;
    std::list<std::unique_ptr<TPipeServerIOHandler>> FPipeServerIOHandlers;
    std::list<std::unique_ptr<TPipeServerIOHandler>> FEndedIOHandlers;
};

}  // namespace melvane
