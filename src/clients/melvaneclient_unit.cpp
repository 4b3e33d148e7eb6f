/*
 * Sits between the caller's thread and the pipe client's reader thread. The reader stores a reply
 * or the end of the connection under FLock and wakes the waiters. It then calls the handler,
 * copied under that lock, after unlocking, so a handler can call ReceivedStream() or the setters
 * without deadlock.
 */
#include "clients/melvaneclient_unit.h"

#include "clients/melvaneclient_share_unit.h"
#include "platform/pipe_path_unit.h"

namespace melvane {

TMelvaneClient::TMelvaneClient() : TMelvaneClient(MelvanePipePath()) {}

TMelvaneClient::TMelvaneClient(const std::string& pipeName)
    : FPipeClient(std::make_unique<TPipeClient>(pipeName)) {
    // Both callbacks are in place before Start(), because the reader thread reads them without a
    // lock.
    FPipeClient->SetOnReceive(
        [this](TPipeClient&, const std::string& message) { Received(message); });
    FPipeClient->SetOnFinished([this](TPipeClient&) { ReaderEnded(); });
    FPipeClient->Start();
}

TMelvaneClient::~TMelvaneClient() {
    {
        std::lock_guard<std::mutex> lock(FLock);
        FOnReceiveNotifyEvent = nullptr;
        FOnTerminatedNotifyEvent = nullptr;
    }
    // Joins the reader while the mutex and the other fields its callbacks use still exist;
    // declared after FPipeClient, they would otherwise be destroyed first.
    FPipeClient.reset();
}

void TMelvaneClient::DoRequest(const std::string& filename) {
    FPipeClient->SendStream(client::SaveClientApiDocument(*client::CreateRequestDocument(filename)));
}

std::string TMelvaneClient::ReceivedStream() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FReceivedStream;
}

void TMelvaneClient::SetOnReceive(TMelvaneClientNotifyEvent handler) {
    std::lock_guard<std::mutex> lock(FLock);
    FOnReceiveNotifyEvent = std::move(handler);
}

void TMelvaneClient::SetOnTerminated(TMelvaneClientNotifyEvent handler) {
    std::lock_guard<std::mutex> lock(FLock);
    FOnTerminatedNotifyEvent = std::move(handler);
}

void TMelvaneClient::Received(const std::string& message) {
    TMelvaneClientNotifyEvent notify;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FReceivedStream = message;  // stored first: Finished() promises a complete reply
        FbFinished = true;
        notify = FOnReceiveNotifyEvent;
        FChanged.notify_all();
    }
    if (notify) notify(*this);
}

void TMelvaneClient::ReaderEnded() {
    TMelvaneClientNotifyEvent notify;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FReaderEnded = true;
        notify = FOnTerminatedNotifyEvent;
        FChanged.notify_all();
    }
    if (notify) notify(*this);
}

void TMelvaneClient::WaitFinishedOrTerminated() {
    std::unique_lock<std::mutex> lock(FLock);
    // FReaderEnded changes under FLock, so its wake-up cannot be lost. FbFinished is never reset,
    // so after one reply later waits return at once.
    FChanged.wait(lock, [this] { return FbFinished.load() || FReaderEnded || Terminated(); });
}

}  // namespace melvane
