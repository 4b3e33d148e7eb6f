/*
 * Runs a real server on a socket file in a temporary folder and talks to it through plain clients.
 * A connection gets a worker of its own, which takes one packet as one request, calls the handler
 * and sends back its reply before taking the next. The tests follow that path from connecting and
 * the check of the peer's user through ordering, odd packet sizes and failing handlers to
 * shutdown, and cover who may own the socket path. Server threads run beside the test, so states
 * are awaited with WaitUntil, while replies serve as proof of order.
 */
#include "service/pipeserver_unit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/exception.h"
#include "service/melvane_share_unit.h"
#include "service/socket_test_support.h"

namespace melvane {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::TempFolder;
using test::WaitUntil;

// A stub handler: "reply:" + request, nothing for "silent", a pause for requests starting with
// "slow", an exception for "boom".
void EchoHandler(TPipeServerIOHandler&, const std::string& request, std::string& reply) {
    // The reply stays empty, which the server takes as nothing to send.
    if (request == "silent") return;
    if (request == "boom") throw std::runtime_error("boom");
    if (request.rfind("slow", 0) == 0) std::this_thread::sleep_for(50ms);
    reply = "reply:" + request;
}

// Gives a test its own folder and socket path. A server held in a test body is destroyed before
// the fixture, so its socket file is gone before the folder is removed.
class PipeServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder.path().empty()); }
    std::unique_ptr<TPipeServer> StartServer(TPipeServerDataEvent handler = EchoHandler) {
        auto server = std::make_unique<TPipeServer>(path);
        // The handler is set before Start, so that the first client already finds it.
        server->SetOnReceive(std::move(handler));
        // ASSERT can't be used in a function that returns a value, so a failed start is recorded
        // and the test goes on.
        EXPECT_TRUE(server->Start()) << server->ListenErrorDetail();
        return server;
    }

    TempFolder folder;
    // Built from folder, so it must be declared after it: members are initialised in the order of
    // their declaration.
    std::string path = folder.file("Melvane");
};

TEST_F(PipeServerTest, TwoRequestsOnOneConnectionAreAnsweredInOrder) {
    auto server = StartServer();
    RawClient client(path);
    ASSERT_TRUE(client.connected());
    // The handler pauses on this request while the second is already waiting; a server that
    // handled them side by side would answer "second" first.
    ASSERT_TRUE(client.Send("slow first"));
    ASSERT_TRUE(client.Send("second"));
    EXPECT_EQ(client.Receive(), "reply:slow first");
    EXPECT_EQ(client.Receive(), "reply:second");
}

TEST_F(PipeServerTest, EmptyReplySendsNothingAndKeepsTheConnection) {
    auto server = StartServer();
    RawClient client(path);
    ASSERT_TRUE(client.Send("silent"));
    ASSERT_TRUE(client.Send("after"));
    // Replies come in order, so the first message must already be the second request's reply.
    EXPECT_EQ(client.Receive(), "reply:after");
    // The worker is still counted, so the missing reply did not end the connection.
    EXPECT_EQ(server->ClientCount(), 1);
}

TEST_F(PipeServerTest, EmptyPacketIsNoRequest) {
    std::atomic<int> calls{0};
    auto server = StartServer([&](TPipeServerIOHandler& s, const std::string& in, std::string& out) {
        ++calls;
        EchoHandler(s, in, out);
    });
    RawClient client(path);
    // A packet of length zero is possible on this kind of socket and must not be mistaken for the
    // end of the connection.
    ASSERT_TRUE(client.Send(""));
    ASSERT_TRUE(client.Send("x"));
    EXPECT_EQ(client.Receive(), "reply:x");
    // The reply to "x" shows that the empty packet, sent earlier, is already dealt with, so the
    // count is final.
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(PipeServerTest, IdleClientsCountAndClosingOneDropsTheCount) {
    std::atomic<int> calls{0};
    auto server = StartServer([&](TPipeServerIOHandler&, const std::string&, std::string&) { ++calls; });
    EXPECT_EQ(server->ClientCount(), 0);
    RawClient a(path), b(path), c(path);
    ASSERT_TRUE(a.connected() && b.connected() && c.connected());
    // A connect succeeds before the server has accepted it, so the count may lag behind and has to
    // be awaited.
    EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 3; }));
    b.Close();
    EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 2; }));
    EXPECT_EQ(calls.load(), 0);
    // The others are still served.
    ASSERT_TRUE(a.Send("x"));
    EXPECT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
}

TEST_F(PipeServerTest, WorkerEndedRunsInTheWorkerAfterItLeftTheList) {
    auto server = StartServer();
    std::mutex lock;
    std::vector<int32_t> countsSeen;
    std::vector<std::thread::id> threads;
    // Runs in the worker threads, hence the lock around both lists. It is set before a client
    // connects, so no worker can end without it.
    server->SetOnWorkerEnded([&](TPipeServer& sender) {
        std::lock_guard<std::mutex> guard(lock);
        countsSeen.push_back(sender.ClientCount());
        threads.push_back(std::this_thread::get_id());
    });
    {
        RawClient a(path), b(path);
        ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 2; }));
    }
    // Leaving the block closed both clients; their workers notice this in their own time.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(lock);
        return countsSeen.size() == 2;
    }));
    std::lock_guard<std::mutex> guard(lock);
    // The first worker to report sees 1, or 0 if the other has left the list by then. The second
    // always sees 0, because a worker leaves the list before it calls the event.
    EXPECT_LE(countsSeen[0], 1);
    EXPECT_EQ(countsSeen[1], 0);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_NE(threads[0], threads[1]);
}

TEST_F(PipeServerTest, ShutdownWhileIdleEndsTheConnection) {
    auto server = StartServer();
    RawClient client(path);
    // Makes sure that a worker exists and that Stop has to end a connection in use, not one still
    // waiting to be accepted.
    ASSERT_TRUE(WaitUntil([&] { return server->ClientCount() == 1; }));
    server->Stop();
    // No waiting here: Stop returns after the workers have left.
    EXPECT_EQ(server->ClientCount(), 0);
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(RawClient(path).connected());
    server->Stop();  // a second stop is harmless
}

TEST_F(PipeServerTest, ShutdownWaitsForARunningRequestAndItsReply) {
    std::atomic<bool> entered{false};
    std::atomic<bool> sawTerminate{false};
    auto server = StartServer([&](TPipeServerIOHandler& sender, const std::string& in, std::string& out) {
        entered = true;
        // Runs on until the shutdown has told this worker to end.
        sawTerminate = WaitUntil([&] { return sender.Terminated(); });
        out = "finished:" + in;
    });
    RawClient client(path);
    RawClient idle(path);
    ASSERT_TRUE(client.Send("long"));
    // Stop must meet a handler that is already running; a request not yet taken up would go
    // unanswered.
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    server->Stop();
    EXPECT_TRUE(sawTerminate.load());
    // The reply was sent before the connection closed, so it can still be read after Stop has
    // returned.
    EXPECT_EQ(client.Receive(), "finished:long");
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(idle.WaitClosed());
}

TEST_F(PipeServerTest, ShutdownLeavesQueuedRequestsUnanswered) {
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    auto server = StartServer([&](TPipeServerIOHandler&, const std::string& in, std::string& out) {
        ++calls;
        // Holds the worker on "one", so that "two" stays unread in the socket.
        WaitUntil([&] { return release.load(); });
        out = in;
    });
    RawClient client(path);
    ASSERT_TRUE(client.Send("one"));
    ASSERT_TRUE(client.Send("two"));
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
    // Stop waits for the worker, which waits for release, so calling it on this thread would block
    // the test.
    std::thread stopper([&] { server->Stop(); });
    // Release comes after the shutdown has visibly begun; earlier, the worker could finish "one"
    // and go on to "two".
    ASSERT_TRUE(WaitUntil([&] { return !server->Listening(); }));
    release = true;
    stopper.join();
    EXPECT_EQ(client.Receive(), "one");
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(PipeServerTest, ConnectionFromAnotherUidIsClosedAtOnce) {
    std::atomic<int> calls{0};
    auto server = StartServer([&](TPipeServerIOHandler&, const std::string&, std::string& out) {
        ++calls;
        out = "secret";
    });
    // Our own process stands in for the foreign user: the server now expects another uid.
    server->SetAllowedPeerUid(::geteuid() + 1);
    RawClient client(path);
    ASSERT_TRUE(client.connected());  // the kernel accepts it into the backlog
    // The result is not checked, since the server may have closed the connection before the packet
    // is sent.
    client.Send("request");
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(server->ClientCount(), 0);
    EXPECT_EQ(calls.load(), 0);

    // With the right uid the same server answers, so the refusal above came from the uid check
    // alone.
    server->SetAllowedPeerUid(::geteuid());
    RawClient own(path);
    ASSERT_TRUE(own.Send("request"));
    EXPECT_EQ(own.Receive(), "secret");
}

TEST(PeerCredentials, ReadsThePeerUidOfAConnectedSocket) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    // Preset to another value, so a call that returned true without filling it in would show in
    // the comparison.
    uid_t uid = 12345;
    EXPECT_TRUE(ReadPeerUid(pair[0], uid));
    EXPECT_EQ(uid, ::geteuid());
    EXPECT_TRUE(PeerUidAllowed(pair[0], ::geteuid()));
    EXPECT_FALSE(PeerUidAllowed(pair[0], ::geteuid() + 1));
    ::close(pair[0]);
    ::close(pair[1]);
    // With no valid descriptor the uid can't be read, and an unknown peer counts as not allowed.
    EXPECT_FALSE(PeerUidAllowed(-1, ::geteuid()));
}

TEST_F(PipeServerTest, SocketFileIsPrivateAndRemovedAtShutdown) {
    auto server = StartServer();
    struct stat status {};
    // lstat looks at the entry itself, so a link put in the socket's place would not pass as a
    // socket.
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask drops the file type and leaves the permission bits: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    // Destroys the server without calling Stop, so the destructor has to remove the file as well.
    server.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PipeServerTest, StaleSocketFileIsReplaced) {
    {
        int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed and the last byte is left out of the copy, so the path stays
        // terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // bind creates the file; without listen, a connect to it is refused, which marks it as
        // left over.
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);  // the file stays, nobody listens
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    auto server = StartServer();
    RawClient client(path);
    ASSERT_TRUE(client.Send("x"));
    EXPECT_EQ(client.Receive(), "reply:x");
}

TEST_F(PipeServerTest, LiveSocketIsNeverTakenOver) {
    auto first = StartServer();
    TPipeServer second(path);
    second.SetOnReceive([](TPipeServerIOHandler&, const std::string&, std::string& out) { out = "second"; });
    // Start has to find out that someone answers at the path before it removes anything there.
    EXPECT_FALSE(second.Start());
    EXPECT_EQ(second.ListenError(), kPipeCreateErrorText);
    EXPECT_FALSE(second.ListenErrorDetail().empty());
    // Stopping a server that never got the path must not delete the first one's socket file; the
    // client below would no longer get in.
    second.Stop();
    RawClient client(path);
    ASSERT_TRUE(client.Send("x"));
    EXPECT_EQ(client.Receive(), "reply:x");
}

TEST_F(PipeServerTest, OtherFileAtTheSocketPathIsLeftAlone) {
    { std::ofstream(path) << "keep me"; }
    TPipeServer server(path);
    EXPECT_FALSE(server.Start());
    EXPECT_EQ(server.ListenError(), kPipeCreateErrorText);
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep me");
}

TEST(PipeServerStart, PathThatDoesNotFitFails) {
    // The path has 205 characters, while sun_path holds 108 bytes on Linux. Cutting it short would
    // put the socket at another path.
    TPipeServer server("/tmp/" + std::string(200, 'x'));
    EXPECT_FALSE(server.Start());
    EXPECT_EQ(server.ListenError(), kPipeCreateErrorText);
    EXPECT_EQ(server.ClientCount(), 0);
}

TEST_F(PipeServerTest, LargeMessagesTravelWhole) {
    auto server = StartServer([](TPipeServerIOHandler&, const std::string& in, std::string& out) {
        // The reply names the size received and repeats the last byte three times as often, so a
        // cut request or a cut reply shows up. The check for an empty text guards back().
        out = std::to_string(in.size()) + ":" + std::string(in.size() * 3, in.empty() ? '?' : in.back());
    });
    RawClient client(path);
    const std::string request(kMinMessageSize, 'r');
    ASSERT_TRUE(client.Send(request));
    auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, std::to_string(kMinMessageSize) + ":" + std::string(3 * kMinMessageSize, 'r'));
}

TEST_F(PipeServerTest, ReplyTooLargeForOnePacketBecomesAnErrorDocument) {
    std::size_t limit = 0;
    {
        std::ifstream in("/proc/sys/net/core/wmem_max");
        in >> limit;
    }
    // The kernel grants at most twice wmem_max; a reply beyond that cannot be one packet.
    const std::size_t tooLarge = 2 * std::max<std::size_t>(limit, kSocketBufferRequest) + (1 << 20);
    // Skipped when the limit could not be read, or when the reply would need more than 256 MiB of
    // memory.
    if (limit == 0 || tooLarge > (256u << 20)) GTEST_SKIP() << "wmem_max " << limit;
    auto server = StartServer([&](TPipeServerIOHandler&, const std::string& in, std::string& out) {
        out = in == "huge" ? std::string(tooLarge, 'h') : "small";
    });
    RawClient client(path);
    ASSERT_TRUE(client.Send("huge"));
    // The client gets a readable error in place of the reply and isn't left waiting; the next
    // request shows that the connection survives.
    EXPECT_EQ(client.Receive(), SaveClientApiDocument(*CreateErrorResponse(kReplyTooLargeText)));
    ASSERT_TRUE(client.Send("next"));
    EXPECT_EQ(client.Receive(), "small");
}

TEST_F(PipeServerTest, HandlerErrorEndsOnlyItsConnection) {
    auto server = StartServer();
    RawClient failing(path), other(path);
    ASSERT_TRUE(failing.Send("boom"));
    // An exception leaves no reply to send, so the worker closes the connection; it must not leave
    // the thread, as that would end the whole process.
    EXPECT_TRUE(failing.WaitClosed());
    ASSERT_TRUE(other.Send("fine"));
    EXPECT_EQ(other.Receive(), "reply:fine");
    // The failed worker has left the list, and the other client's stays.
    EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 1; }));
}

TEST_F(PipeServerTest, ClientGoneBeforeTheReplyDoesNotHurtTheServer) {
    auto server = StartServer();
    {
        RawClient client(path);
        // The block ends while the handler is still in its pause of 50 ms, so the reply meets a
        // closed peer. Unless suppressed, such a write raises SIGPIPE, which by default ends the
        // process and this test with it.
        ASSERT_TRUE(client.Send("slow and then gone"));
    }
    EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
    RawClient client(path);
    ASSERT_TRUE(client.Send("x"));
    EXPECT_EQ(client.Receive(), "reply:x");
}

TEST_F(PipeServerTest, EachConnectionHasItsOwnWorker) {
    // The handler for "a" only returns once "b" has entered the handler on another connection.
    std::atomic<bool> bEntered{false};
    auto server = StartServer([&](TPipeServerIOHandler&, const std::string& in, std::string& out) {
        if (in == "b") bEntered = true;
        // With one worker for both connections "b" could not come in while this waits; WaitUntil
        // would give up and the reply would be "a-alone".
        if (in == "a") out = WaitUntil([&] { return bEntered.load(); }) ? "a-done" : "a-alone";
        else out = "b-done";
    });
    RawClient a(path), b(path);
    ASSERT_TRUE(a.Send("a"));
    ASSERT_TRUE(b.Send("b"));
    // "b" is read first, since its reply doesn't depend on the other connection.
    EXPECT_EQ(b.Receive(), "b-done");
    EXPECT_EQ(a.Receive(), "a-done");
}

TEST_F(PipeServerTest, RequestDocumentsReadThroughTheServer) {
    // A handler that answers like the request service does: the file name read from the request,
    // echoed in a result document; read errors as error documents.
    auto server = StartServer([](TPipeServerIOHandler&, const std::string& in, std::string& out) {
        try {
            out = SaveClientApiDocument(
                *CreateResultResponse(ReadRequestFileName(in), "R&B <1>", "", "", "", 1, 0, 0, 0));
        } catch (const Exception& error) {
            out = SaveClientApiDocument(*CreateErrorResponse(error.what()));
        }
    });
    // Written just as the server escapes it, so the same string can stand in the request and in
    // the expected reply.
    const std::string escaped = "/musik/Ärger &amp; &lt;Söhne&gt; – 東京.mp3";
    const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
    const std::string result = declaration + "<clientapi><FILENAME>" + escaped +
                               "</FILENAME><TITLE>R&amp;B &lt;1&gt;</TITLE><ARTIST></ARTIST>"
                               "<ALBUM></ALBUM><TRACK>1</TRACK><YEAR></YEAR><GENRE></GENRE>"
                               "<BPM></BPM><SYNPOS></SYNPOS></clientapi>";
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
    };
    // Both requests must give the same reply, as neither the root's name nor other elements affect
    // the file name.
    const Case cases[] = {
        {"other root", declaration + "<anfrage><FILENAME>" + escaped + "</FILENAME></anfrage>", result},
        {"extra elements",
         declaration + "<clientapi><TITLE>x</TITLE><FILENAME>" + escaped +
             "</FILENAME><EXTRA>y</EXTRA></clientapi>",
         result},
    };
    RawClient client(path);
    for (const Case& c : cases) {
        ASSERT_TRUE(client.Send(c.request)) << c.what;
        EXPECT_EQ(client.Receive(), c.reply) << c.what;
    }
    // Elements left open: the reply must carry the parser's message, not the text for a missing
    // root. Searching backwards from position 0 finds the text there or not at all, so this tests
    // the start of the reply.
    ASSERT_TRUE(client.Send("<clientapi><FILENAME>"));
    auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->rfind(declaration + "<clientapi><ERROR>", 0), 0u) << *reply;
    EXPECT_EQ(reply->find("Kein Dateiname"), std::string::npos) << *reply;
}

TEST_F(PipeServerTest, SixtyFourClientsTwoHundredRequestsEach) {
    constexpr int kClients = 64;
    constexpr int kRequests = 200;
    auto server = StartServer([](TPipeServerIOHandler&, const std::string& in, std::string& out) {
        out = "reply:" + in;
    });
    std::atomic<int> wrong{0};
    std::atomic<int> right{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the joins below.
        clients.emplace_back([&, c] {
            RawClient client(path);
            if (!client.connected()) {
                // A client that can't connect counts its 200 requests as wrong, so both counters
                // together still come to 64 * 200 = 12800.
                wrong += kRequests;
                return;
            }
            for (int r = 0; r < kRequests; ++r) {
                // Client and request number make the text unique, for example "3/17", so a reply
                // that went to the wrong client or came out of order is counted as wrong.
                const std::string request = std::to_string(c) + "/" + std::to_string(r);
                if (!client.Send(request) || client.Receive() != "reply:" + request) ++wrong;
                else ++right;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(right.load(), kClients * kRequests);
    // The clients closed as their threads ended; the workers follow a little later.
    EXPECT_TRUE(WaitUntil([&] { return server->ClientCount() == 0; }));
}

}  // namespace
}  // namespace melvane
