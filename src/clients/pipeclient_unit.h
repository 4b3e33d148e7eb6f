#pragma once
// The client end of the local connection to the server: a Unix domain socket of type
// SOCK_SEQPACKET, one packet per message (see service/pipeserver_unit.h for the server end).
//
// The constructor connects at once and raises Exception(kPipeConnectErrorText) when it cannot:
// a missing server (no socket file, or nobody listening) fails at once, a busy server (every
// backlog slot taken) is retried kConnectAttempts times kConnectRetryDelayMs apart. Start() then
// runs the reader thread, which hands every received message to OnReceive until the server ends
// the connection or the object is destroyed. The reader blocks in poll(); nothing is polled.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace melvane {

class TPipeClient;

// OnReceive(Sender, ReceivedStream): one whole message; runs in the reader thread.
using TPipeClientDataEvent =
    std::function<void(TPipeClient& Sender, const std::string& ReceivedStream)>;
// Runs in the reader thread once the reader loop has ended (Finished() is already true).
using TPipeClientFinishedEvent = std::function<void(TPipeClient& Sender)>;

inline constexpr const char* kPipeConnectErrorText =
    "Interface Pipe konnte nicht verbunden werden, bitte überprüfen Sie ob die "
    "Serveranwendung gestartet wurde";
inline constexpr int kConnectAttempts = 10;
inline constexpr int kConnectRetryDelayMs = 100;

class TPipeClient {
public:
    // PipeClientPipeName is the server's socket path (MelvanePipePath()).
    explicit TPipeClient(std::string PipeClientPipeName);
    TPipeClient(const TPipeClient&) = delete;
    TPipeClient& operator=(const TPipeClient&) = delete;
    // Ends the reader (no callback runs afterwards), then closes the connection.
    ~TPipeClient();

    const std::string& PipeName() const { return FPipeName; }
    // Set before Start.
    void SetOnReceive(TPipeClientDataEvent handler) { FPipeClientDataEvent = std::move(handler); }
    void SetOnFinished(TPipeClientFinishedEvent handler) { FFinishedEvent = std::move(handler); }
    void Start();

    // Sends the bytes as one message. When the message cannot be sent (too large for one
    // packet, connection gone) the connection is shut down, so the reader ends and Terminated()
    // becomes true instead of a wait for a reply that cannot come.
    void SendStream(const std::string& message);

    // True once the reader loop has ended.
    bool Finished() const { return bFinished.load(); }
    // True when the client was told to end or the reader loop has ended.
    bool Terminated() const { return FTerminateRequested.load() || bFinished.load(); }

private:
    void Connect();
    void Execute();
    bool ReadOneMessage(std::size_t size);

    std::string FPipeName;
    std::atomic<bool> bFinished{false};
    std::atomic<bool> FTerminateRequested{false};
    TPipeClientDataEvent FPipeClientDataEvent;
    TPipeClientFinishedEvent FFinishedEvent;
    int FPipeHandleClient = -1;
    int FStopEventFd = -1;
    std::thread FThread;
};

}  // namespace melvane
