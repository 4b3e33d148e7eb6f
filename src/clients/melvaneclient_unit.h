#pragma once
// The request client of both client programs: connects to the server, sends one request
// document for a file name and keeps the reply.
//
//   TMelvaneClient client;            // connects; raises Exception(kPipeConnectErrorText)
//   client.DoRequest("/music/a.mp3"); // does not wait
//   client.WaitFinishedOrTerminated();
//   if (client.Finished()) use(client.ReceivedStream());
//
// The reply is stored before Finished() becomes true, so whoever sees Finished() finds the whole
// reply. If the server ends the connection before replying, Terminated() becomes true and
// Finished() stays false. There is no overall time-out.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "clients/pipeclient_unit.h"

namespace melvane {

class TMelvaneClient;
// Runs in the reader thread after a reply has been stored.
using TMelvaneClientNotifyEvent = std::function<void(TMelvaneClient& Sender)>;

class TMelvaneClient {
public:
    // Connects to the server's socket, MelvanePipePath().
    TMelvaneClient();
    // Connects to the socket at pipeName.
    explicit TMelvaneClient(const std::string& pipeName);
    TMelvaneClient(const TMelvaneClient&) = delete;
    TMelvaneClient& operator=(const TMelvaneClient&) = delete;
    // Closes the connection and ends the reader; no callback runs afterwards.
    ~TMelvaneClient();

    // Sends <clientapi><FILENAME>filename</FILENAME></clientapi> as one message.
    void DoRequest(const std::string& filename);

    bool Finished() const { return FbFinished.load(); }
    bool Terminated() const { return !FPipeClient || FPipeClient->Terminated(); }
    // The last reply received (empty before one has arrived).
    std::string ReceivedStream() const;
    void SetOnReceive(TMelvaneClientNotifyEvent handler);
    // Runs in the reader thread once the connection has ended (Terminated() is true then), also
    // after a reply. The end that the destructor itself causes is not reported.
    void SetOnTerminated(TMelvaneClientNotifyEvent handler);

    // Blocks until Finished() or Terminated() is true.
    void WaitFinishedOrTerminated();

private:
    void Received(const std::string& message);
    void ReaderEnded();

    std::unique_ptr<TPipeClient> FPipeClient;
    mutable std::mutex FLock;  // guards the fields below
    std::condition_variable FChanged;
    std::string FReceivedStream;
    TMelvaneClientNotifyEvent FOnReceiveNotifyEvent;
    TMelvaneClientNotifyEvent FOnTerminatedNotifyEvent;
    bool FReaderEnded = false;
    std::atomic<bool> FbFinished{false};
};

}  // namespace melvane
