/*
 * Drives TMelvaneClient and TPipeClient over Unix sockets in a temporary folder and checks
 * connecting, replies, closing and oversized messages. Where a test needs a peer that answers or
 * hangs up, a StubServer with a small handler plays it; refused connections come from a socket
 * that does not listen or whose backlog is full. Clients connect in their constructor, so the
 * listener has to exist first. Replies arrive on a reader thread, which is why the tests wait for
 * a state before they check it and why callbacks change only atomic or locked data.
 */
#include "clients/melvaneclient_unit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>
#include <chrono>
#include <thread>

#include "clients/melvaneclient_share_unit.h"
#include "clients/pipeclient_unit.h"
#include "platform/exception.h"
#include "stub_server.h"

namespace melvane {
namespace {

using namespace std::chrono_literals;
using test::StubAction;
using test::StubServer;
using test::TempFolder;
using test::WaitUntil;

class MelvaneClientTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::string path = folder.file("Melvane");
};

// Returns the text of the Exception that the constructor throws, or "connected" if it throws none.
// The elapsed time is stored only on failure, so `took` means something only together with an
// error text.
std::string ConnectError(const std::string& path, std::chrono::milliseconds* took = nullptr) {
    auto start = std::chrono::steady_clock::now();
    try {
        TMelvaneClient client(path);
    } catch (const Exception& error) {
        if (took) {
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
        }
        return error.what();
    }
    return "connected";
}

TEST_F(MelvaneClientTest, NoServerFailsAtOnceWithTheConnectionText) {
    std::chrono::milliseconds took{};
    EXPECT_EQ(ConnectError(path, &took), kPipeConnectErrorText);
    // Only a busy server is retried (ten times 100 ms); a missing one is not.
    EXPECT_LT(took, 500ms);

    // A socket file that nobody listens on any more counts as no server as well.
    int stale = test::BindSeqpacket(path, -1);
    // A backlog of -1 makes BindSeqpacket skip listen, so the socket file exists but a connect to
    // it is refused.
    ASSERT_GE(stale, 0);
    EXPECT_EQ(ConnectError(path, &took), kPipeConnectErrorText);
    EXPECT_LT(took, 500ms);
    ::close(stale);
}

TEST_F(MelvaneClientTest, EnvironmentNamesTheDefaultSocket) {
    ::setenv("MELVANE_PIPE", path.c_str(), 1);
    StubServer server(path, [](const std::string&, std::string& reply) {
        reply = "ok";
        return StubAction::Reply;
    });
    // Constructed without a path, so it depends on the variable set above, which must be in place
    // before this line.
    TMelvaneClient client;
    client.DoRequest("/a");
    client.WaitFinishedOrTerminated();
    ::unsetenv("MELVANE_PIPE");
    EXPECT_TRUE(client.Finished());
    EXPECT_EQ(client.ReceivedStream(), "ok");
}

// A listener with a backlog of zero that accepts nothing: once one connection waits in the
// backlog, every further non-blocking connect is refused as busy.
class BusyListener {
public:
    // Fills the backlog until a connect fails. Eight tries bound the loop; busy_ stays false if no
    // connect fails or if one fails with anything but EAGAIN, so the tests assert it before they
    // rely on it.
    explicit BusyListener(const std::string& path) : fd_(test::BindSeqpacket(path, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        for (int i = 0; i < 8; ++i) {
            int waiting = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
            if (::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                // errno is read before close, which could overwrite it.
                busy_ = errno == EAGAIN;
                ::close(waiting);
                break;
            }
            waiting_.push_back(waiting);
        }
    }
    ~BusyListener() {
        for (int fd : waiting_) ::close(fd);
        ::close(fd_);
    }
    bool busy() const { return busy_; }
    // Takes the waiting connections out of the backlog, so that a new one fits.
    void AcceptWaiting() {
        // The listening socket blocks in accept, so the loop takes only as many connections as the
        // constructor queued and does not wait for one more.
        for (std::size_t i = 0; i < waiting_.size(); ++i) {
            int accepted = ::accept(fd_, nullptr, nullptr);
            if (accepted >= 0) accepted_.push_back(accepted);
        }
    }
    int fd() const { return fd_; }

private:
    int fd_;
    bool busy_ = false;
    std::vector<int> waiting_;
    std::vector<int> accepted_;
};

TEST_F(MelvaneClientTest, BusyServerIsRetriedUntilItHasRoom) {
    BusyListener listener(path);
    ASSERT_TRUE(listener.busy());
    // Room appears after about 300 ms, inside the span of ten attempts at 100 ms, so early
    // attempts are refused and a later one succeeds. Being queued is enough for connect to
    // succeed; nobody has to accept the new connection.
    std::thread freeing([&] {
        std::this_thread::sleep_for(300ms);
        listener.AcceptWaiting();
    });
    EXPECT_NO_THROW(TPipeClient client(path));
    // The thread uses listener, so it has to end before the listener is destroyed.
    freeing.join();
}

TEST_F(MelvaneClientTest, ServerBusyForTenAttemptsFailsWithTheConnectionText) {
    BusyListener listener(path);
    ASSERT_TRUE(listener.busy());
    std::chrono::milliseconds took{};
    EXPECT_EQ(ConnectError(path, &took), kPipeConnectErrorText);
    // Ten attempts have nine pauses between them, 9 * 100 ms = 900 ms, so the bound does not
    // depend on a pause after the last one.
    EXPECT_GE(took, 900ms);  // ten attempts, 100 ms apart
}

TEST_F(MelvaneClientTest, SendsTheRequestDocumentAndStoresTheReply) {
    const std::string reply(300 * 1024, 'x');  // larger than the default socket buffer
    StubServer server(path, [&](const std::string&, std::string& out) {
        out = reply;
        return StubAction::Reply;
    });
    // Declared before the client, so that it is destroyed after the client whose callback
    // increments it.
    std::atomic<int> notified{0};
    TMelvaneClient client(path);
    client.SetOnReceive([&](TMelvaneClient& sender) {
        EXPECT_TRUE(sender.Finished());
        EXPECT_EQ(sender.ReceivedStream().size(), reply.size());
        ++notified;
    });
    EXPECT_FALSE(client.Finished());
    EXPECT_EQ(client.ReceivedStream(), "");
    client.DoRequest("/musik/Ärger & <Co>.mp3");
    client.WaitFinishedOrTerminated();
    EXPECT_TRUE(client.Finished());
    EXPECT_FALSE(client.Terminated());
    EXPECT_EQ(client.ReceivedStream(), reply);
    // The notification follows the stored reply in the reader thread.
    EXPECT_TRUE(WaitUntil([&] { return notified.load() == 1; }));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              client::SaveClientApiDocument(*client::CreateRequestDocument("/musik/Ärger & <Co>.mp3")));
}

TEST_F(MelvaneClientTest, ReplyThenCloseIsFinishedBeforeTerminated) {
    StubServer server(path, [](const std::string&, std::string& out) {
        out = "<reply/>";
        return StubAction::ReplyAndClose;
    });
    TMelvaneClient client(path);
    client.DoRequest("/a");
    // Waits for the later of the two states. Once Terminated is seen, the reply must already be
    // stored, so the checks below need no further waiting.
    ASSERT_TRUE(WaitUntil([&] { return client.Terminated(); }));
    EXPECT_TRUE(client.Finished());
    EXPECT_EQ(client.ReceivedStream(), "<reply/>");
}

TEST_F(MelvaneClientTest, CloseBeforeReplyTerminatesWithoutFinishing) {
    StubServer server(path, [](const std::string&, std::string&) { return StubAction::Close; });
    TMelvaneClient client(path);
    client.DoRequest("/a");
    client.WaitFinishedOrTerminated();
    EXPECT_TRUE(client.Terminated());
    EXPECT_FALSE(client.Finished());
    EXPECT_EQ(client.ReceivedStream(), "");
}

TEST_F(MelvaneClientTest, DestroyRightAfterRequestClosesAndNoCallbackFollows) {
    StubServer server(path, [](const std::string&, std::string& out) {
        out = "late";
        return StubAction::WaitForClose;  // replies only once the client has gone
    });
    std::atomic<int> callbacks{0};
    {
        TMelvaneClient client(path);
        client.SetOnReceive([&](TMelvaneClient&) { ++callbacks; });
        client.DoRequest("/a");
        // Once the stub has recorded the request, it holds back the reply, so the client is
        // destroyed while its answer is still outstanding.
        ASSERT_TRUE(WaitUntil([&] { return server.requests().size() == 1; }));
    }
    // The stub sends only after it has seen the close, and that send fails because the peer is
    // gone. Waiting for the failure ensures that the late reply was really attempted before the
    // callbacks are counted.
    EXPECT_TRUE(WaitUntil([&] { return server.failedReplies() == 1; }));
    EXPECT_EQ(callbacks.load(), 0);
}

TEST_F(MelvaneClientTest, PipeClientDeliversEveryMessageWhole) {
    StubServer server(path, [](const std::string& in, std::string& out) {
        out = in + in;
        return StubAction::Reply;
    });
    // The mutex and the vector are shared with the callback and stand before the client, so they
    // outlive it.
    std::mutex lock;
    std::vector<std::string> received;
    TPipeClient client(path);
    client.SetOnReceive([&](TPipeClient&, const std::string& message) {
        std::lock_guard<std::mutex> guard(lock);
        received.push_back(message);
    });
    client.Start();
    // The second message goes out without waiting for the first reply. The stub serves one
    // connection in order, so the replies keep the order of the requests: 3 bytes come back as 6,
    // then 70000 as 140000.
    client.SendStream("one");
    client.SendStream(std::string(70000, 'b'));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return received.size() == 2;
    }));
    // Declared after the client, so the lock is released before the client is destroyed and cannot
    // hold up a callback at that point.
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(received[0], "oneone");
    EXPECT_EQ(received[1], std::string(140000, 'b'));
    EXPECT_FALSE(client.Terminated());
}

TEST_F(MelvaneClientTest, MessageTooLargeToSendEndsTheConnection) {
    std::size_t limit = 0;
    {
        std::ifstream in("/proc/sys/net/core/wmem_max");
        in >> limit;
    }
    // Linux caps a requested send buffer at wmem_max and then doubles it, hence the factor two.
    // With a limit of 212992 the 4 MiB floor applies: 2 * 4 MiB + 1 MiB = 9 MiB. The test is
    // skipped if the limit cannot be read (it stays 0) or if the message would exceed 256 MiB.
    const std::size_t tooLarge = 2 * std::max<std::size_t>(limit, 4u << 20) + (1 << 20);
    if (limit == 0 || tooLarge > (256u << 20)) GTEST_SKIP() << "wmem_max " << limit;
    StubServer server(path, [](const std::string&, std::string& out) {
        out = "never";
        return StubAction::Reply;
    });
    TPipeClient client(path);
    client.Start();
    client.SendStream(std::string(tooLarge, 'x'));
    // Instead of waiting for a reply to a request that never left, the client ends.
    EXPECT_TRUE(WaitUntil([&] { return client.Terminated(); }));
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace melvane
