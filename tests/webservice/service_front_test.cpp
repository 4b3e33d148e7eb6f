// The HTTP front as a hostile or unlucky client meets it, over raw sockets: refusals decided
// from the head alone, idle and trickling connections that must not starve requests, the
// per-address limit, and the client address behind a trusted proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "service_fixture.h"
#include "webservice/http_request_head.h"

namespace melvane {
namespace {

using servicetest::ClientAdd;
using servicetest::MakeFingerprint;
using servicetest::MakeTag;
using servicetest::RunningService;
using servicetest::TempFolder;

// A raw TCP connection to the service on 127.0.0.1.
class RawClient {
public:
    // A failed connect throws nothing and is only recorded for connected(). On loopback the kernel
    // finishes the connection before the server accepts it, so connected() being true does not yet
    // show that the service has taken it.
    explicit RawClient(int port) {
        fFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fConnected = ::connect(fFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() {
        if (fFd >= 0) ::close(fFd);
    }
    bool connected() const { return fConnected; }
    // MSG_NOSIGNAL matters because the server may already have closed the connection; without it
    // the SIGPIPE would end the whole test program. There is no loop for the rest after a partial
    // send, which simply counts as failure.
    bool Send(const std::string& bytes) {
        return ::send(fFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything the server sends until it closes the connection or `waitMs` pass without a byte.
    std::string Receive(int waitMs) {
        std::string got;
        // The wait starts anew after each piece, so the whole call can last longer than `waitMs`.
        // Afterwards closed() tells whether the server hung up or merely fell silent.
        while (ReadSome(waitMs, got)) {
        }
        return got;
    }
    // The first answer: reads until its head and Content-Length bytes of body arrived.
    std::string ReceiveAnswer(int waitMs) {
        std::string got;
        for (;;) {
            const std::size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::size_t at = got.find("Content-Length: ");
                // The 16 is the length of "Content-Length: ", and stoul stops at the carriage
                // return after the digits. An answer without the field counts as having no body.
                const std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
                // With the blank line found at offset 80 and a length of 12, 80 + 4 + 12 = 96
                // bytes are needed. Bytes of a following answer that came in the same read are
                // returned as well.
                if (got.size() >= end + 4 + length) return got;
            }
            if (!ReadSome(waitMs, got)) return got;
        }
    }
    // Only a read notices a close, so this tells what the last Receive or ReceiveAnswer saw, not
    // the present state of the socket.
    bool closed() const { return fClosed; }

private:
    // Appends what arrives within `waitMs`; false on a time-out or a close.
    bool ReadSome(int waitMs, std::string& got) {
        pollfd p{fFd, POLLIN, 0};
        // A time-out leaves fClosed alone; that is how the callers tell a quiet connection from an
        // ended one.
        if (::poll(&p, 1, waitMs) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fFd, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed.
        if (n <= 0) {
            fClosed = true;
            return false;
        }
        got.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fFd = -1;
    bool fConnected = false;
    bool fClosed = false;
};

int StatusOf(const std::string& answer) {
    // The prefix is nine characters long, so the code sits at offsets 9 to 11: "HTTP/1.1 405 ..."
    // gives 405. An empty or foreign answer gives 0, which equals no expected status, so callers
    // need no separate check for silence.
    return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

std::string StateRequest() { return "GET /v2/getState.php HTTP/1.1\r\nHost: x\r\n\r\n"; }

class ServiceFrontTest : public ::testing::Test {
protected:
    TempFolder temp;
};

// Each head is answered without a body byte sent; the connection is then closed and nothing
// reached the store.
TEST_F(ServiceFrontTest, HeadsAreRefusedAtOnce) {
    RunningService service(temp.path());
    // The head is left open here; each case that uses it appends its own length field and the
    // closing blank line.
    const std::string tag = "POST /v2/getAFPTag.php HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        const char* what;
        std::string head;
        int status;
    };
    // A well-formed length that is too large is 413, even the 10^23 that fits no 64-bit integer,
    // while anything but one plain run of digits is 400. The first oversized head never ends, so
    // the server has to refuse it by counting bytes rather than by waiting for the blank line.
    const Case cases[] = {
        {"PUT", "PUT /v2/getAFPTag.php HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 405},
        {"PATCH", "PATCH /v2/getState.php HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 405},
        {"TRACE", "TRACE /v2/getState.php HTTP/1.1\r\n\r\n", 405},
        {"CONNECT", "CONNECT 127.0.0.1:80 HTTP/1.1\r\n\r\n", 405},
        {"DELETE", "DELETE /v2/cache/x HTTP/1.1\r\n\r\n", 405},
        {"100 MB body", tag + "Content-Length: 104857600\r\n\r\n", 413},
        {"body just over the limit", tag + "Content-Length: " + std::to_string(kMaxRequestBody + 1) + "\r\n\r\n", 413},
        {"10^23 bytes", tag + "Content-Length: 100000000000000000000000\r\n\r\n", 413},
        {"negative length", tag + "Content-Length: -5\r\n\r\n", 400},
        {"signed length", tag + "Content-Length: +5\r\n\r\n", 400},
        {"length list", tag + "Content-Length: 5, 5\r\n\r\n", 400},
        {"two lengths", tag + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        {"hex length", tag + "Content-Length: 0x10\r\n\r\n", 400},
        {"chunked body", tag + "Transfer-Encoding: chunked\r\n\r\n", 411},
        {"not HTTP", "HELLO\r\n\r\n", 400},
        {"HTTP/2 request line", "GET /v2/getState.php HTTP/2.0\r\n\r\n", 400},
        {"field without colon", "GET /v2/getState.php HTTP/1.1\r\nHost x\r\n\r\n", 400},
        {"head too large", "GET /v2/getState.php HTTP/1.1\r\nX: " + std::string(kMaxRequestHead + 10, 'a'), 431},
        {"head too large, ended", "GET /v2/getState.php HTTP/1.1\r\nX: " + std::string(kMaxRequestHead + 10, 'a') + "\r\n\r\n", 431},
    };
    // Every case needs a connection of its own, because the refusal closes it.
    for (const Case& c : cases) {
        RawClient client(service.port());
        ASSERT_TRUE(client.connected()) << c.what;
        ASSERT_TRUE(client.Send(c.head)) << c.what;
        // Receive, not ReceiveAnswer: it reads on after the answer, and only so can closed() below
        // become true.
        const std::string answer = client.Receive(3000);
        EXPECT_EQ(StatusOf(answer), c.status) << c.what << ": " << answer.substr(0, 60);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
        // HTTP requires a 405 answer to name the methods that are allowed.
        if (c.status == 405) {
            EXPECT_NE(answer.find("Allow: GET, HEAD, POST"), std::string::npos) << c.what;
        }
        EXPECT_TRUE(client.closed()) << c.what;
    }
    EXPECT_EQ(service.store().FingerprintCount(), 0);
}

TEST_F(ServiceFrontTest, KeptAliveConnectionAnswersSeveralRequestsAndHeadHasNoBody) {
    RunningService service(temp.path());
    RawClient client(service.port());
    // All three requests go out in one send, so bytes behind the first head must be kept and read
    // as the next request. The HEAD stands in the middle so that a body wrongly sent for it would
    // show up between the other two answers.
    ASSERT_TRUE(client.Send(StateRequest() + "HEAD /v2/getState.php HTTP/1.1\r\n\r\n" + StateRequest()));
    // The connection stays open, so this returns after a second of silence and not on a close.
    const std::string answers = client.Receive(1000);
    std::size_t count = 0;
    for (std::size_t at = answers.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = answers.find("HTTP/1.1 200 OK", at + 1))
        ++count;
    EXPECT_EQ(count, 3u) << answers;
    // Two bodies: the HEAD answer announces its length but carries none.
    std::size_t bodies = 0;
    for (std::size_t at = answers.find("<apistate>"); at != std::string::npos; at = answers.find("<apistate>", at + 1))
        ++bodies;
    EXPECT_EQ(bodies, 2u);
    EXPECT_FALSE(client.closed());
}

// Far more idle and trickling connections than workers: ordinary requests are still answered
// well within the client's time-out (the header time-out is long here, so only a front that
// ties no worker to a waiting connection passes).
TEST_F(ServiceFrontTest, IdleAndTricklingConnectionsDoNotStarveRequests) {
    THttpSettings http;
    http.workers = 2;
    http.headerTimeoutMs = 60000;
    http.maxConnectionsPerClient = 1000;
    RunningService service(temp.path(), TServiceOptions(), http);
    // Held by pointer because the destructor closes the socket: a vector of plain RawClient
    // objects would copy them when it grows, and the destroyed originals would close descriptors
    // still in use.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<RawClient>(service.port()));
        ASSERT_TRUE(idle.back()->connected());
        // The 64 connections split three ways: 32 send a complete head but 5 of 100 body bytes, 16
        // stop in the middle of the request line, and the 16 with i % 4 == 2 send nothing at all.
        if (i % 2 == 1) {
            idle.back()->Send("POST /v2/getAFPTag.php HTTP/1.1\r\nContent-Length: 100\r\n\r\n<remo");
        } else if (i % 4 == 0) {
            idle.back()->Send("GET /v2/getSt");
        }
    }
    // The client's time-outs belong to no object but to the whole process, so they are saved here
    // and put back for the tests that follow.
    const TWebRequestTimeouts saved = GetWebRequestTimeouts();
    SetWebRequestTimeouts({3000, 3000, 3000});
    for (int round = 0; round < 3; ++round) {
        // The step of 4 picks exactly the connections with an unfinished request line. After the
        // first round they have sent "GET /v2/getSta", still without a line end, so they stay
        // waiting.
        for (int i = 0; i < 64; i += 4) idle[static_cast<std::size_t>(i)]->Send("a");   // trickle
        TWebAPI api;
        bool online = false;
        std::string de, en, minvers;
        EXPECT_TRUE(api.getState(online, de, en, minvers)) << round << " " << api.ErrorMessage();
        EXPECT_TRUE(ClientAdd(MakeFingerprint(static_cast<uint32_t>(round)), MakeTag("t")).ok) << round;
    }
    SetWebRequestTimeouts(saved);
}

TEST_F(ServiceFrontTest, SlowHeadsAndIdleConnectionsAreCutAtTheHeaderTimeout) {
    THttpSettings http;
    http.headerTimeoutMs = 300;
    RunningService service(temp.path(), TServiceOptions(), http);
    RawClient idle(service.port());
    RawClient trickling(service.port());
    RawClient slowBody(service.port());
    ASSERT_TRUE(slowBody.Send("POST /v2/getAFPTag.php HTTP/1.1\r\nContent-Length: 10\r\n\r\nab"));
    std::string trickled;
    // A byte goes out about every 100 ms, well inside the 300 ms limit, so a time-out restarted by
    // each byte would never fire. Twelve passes give roughly 1200 ms, four times the limit, and
    // the loop ends as soon as the close is seen.
    for (int i = 0; i < 12 && !trickling.closed(); ++i) {
        trickling.Send("G");
        trickled += trickling.Receive(100);
    }
    EXPECT_TRUE(trickling.closed());
    EXPECT_EQ(StatusOf(trickled), 408) << trickled;
    // A connection that never sent a byte is closed without any answer, whereas the one that had
    // begun a head gets a 408.
    EXPECT_EQ(idle.Receive(2000), "");
    EXPECT_TRUE(idle.closed());
    // The body has its own, longer time-out: the connection is still open.
    EXPECT_FALSE(slowBody.closed());
    // These eight bytes and the earlier "ab" make up the announced ten.
    ASSERT_TRUE(slowBody.Send("cdefghij"));
    EXPECT_EQ(StatusOf(slowBody.ReceiveAnswer(2000)), 400);   // "abcdefghij" is no XML
}

TEST_F(ServiceFrontTest, OneAddressHoldsOnlyAFewConnections) {
    THttpSettings http;
    http.maxConnectionsPerClient = 4;
    RunningService service(temp.path(), TServiceOptions(), http);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(service.port()));
        // The answered request proves that the service has accepted this connection and counts it;
        // a mere connect could still be waiting in the kernel's queue when the fifth arrives. The
        // connection stays open after the answer and keeps its place.
        ASSERT_TRUE(held.back()->Send(StateRequest()));
        EXPECT_EQ(StatusOf(held.back()->ReceiveAnswer(2000)), 200) << i;
    }
    // The fifth client sends nothing, so the 503 must come from the connection alone and not from
    // a request.
    RawClient fifth(service.port());
    const std::string refused = fifth.Receive(2000);
    EXPECT_EQ(StatusOf(refused), 503) << refused;
    EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos);
    EXPECT_TRUE(fifth.closed());
    held.pop_back();
    // The closed connection's place is free again (the server notices the close first).
    std::string answer;
    // The empty answer has status 0, so the loop runs at least once. A refused attempt closes its
    // own connection at the end of the pass, before the next try, and so takes no place from it.
    for (int attempt = 0; attempt < 50 && StatusOf(answer) != 200; ++attempt) {
        RawClient next(service.port());
        next.Send(StateRequest());
        answer = next.ReceiveAnswer(2000);
        if (StatusOf(answer) != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(StatusOf(answer), 200) << answer;
}

// Written by hand so that the test can choose X-Forwarded-For. The "R" function rates the given
// record up.
std::string RateRequest(const std::string& fguid, const std::string& tguid, const std::string& forwarded) {
    const std::string body = "<remoteapi><FUNCTION>R</FUNCTION><FGUID>" + fguid + "</FGUID><TGUID>" + tguid +
                             "</TGUID></remoteapi>";
    return "POST /v2/getAFPTag.php HTTP/1.1\r\nX-Forwarded-For: " + forwarded +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Votes count per client address: behind a trusted proxy that is the forwarded address, from
// any other peer the header is ignored.
TEST_F(ServiceFrontTest, ForwardedAddressCountsOnlyFromATrustedProxy) {
    const auto added = [&](RunningService& service) {
        (void)service;
        return ClientAdd(MakeFingerprint(5), MakeTag("gewählt"));
    };
    const auto rating = [](RunningService& service, const std::string& fguid) {
        TStoredTag best;
        EXPECT_TRUE(service.store().BestTag(fguid, best));
        return best.rating;
    };
    // Each pass has its own folder and service, so votes from the trusted run cannot count in the
    // other.
    for (const bool trusted : {true, false}) {
        TempFolder folder;
        THttpSettings http;
        if (trusted) http.trustedProxies = {"127.0.0.1"};
        RunningService service(folder.path(), TServiceOptions(), http);
        const auto entry = added(service);
        ASSERT_TRUE(entry.ok);
        for (const char* forwarded : {"192.0.2.1", "10.0.0.7, 192.0.2.2", "192.0.2.1", "2001:db8:1:2::5",
                                      "2001:db8:1:2:ffff::9"}) {
            RawClient client(service.port());
            client.Send(RateRequest(entry.fguid, entry.tguid, forwarded));
            // A repeated vote is still answered with 200; that it did not count shows only in the
            // rating below.
            EXPECT_EQ(StatusOf(client.ReceiveAnswer(2000)), 200) << forwarded;
        }
        // Trusted: 192.0.2.1, 192.0.2.2 and one /64 are three voters; otherwise one peer.
        EXPECT_EQ(rating(service, entry.fguid), trusted ? 3 : 1) << trusted;
    }
}

TEST(HttpRequestHeadTest, ParsesFieldsAndKeepAlive) {
    THttpRequestHead head;
    // The head is handed over without its closing blank line. An empty line before the request
    // line is skipped, field names are found whatever their case, and the blanks around "h" are
    // trimmed.
    ASSERT_TRUE(ParseRequestHead("\r\nPOST /v2/x?y=1 HTTP/1.0\r\nHost:  h \r\nConnection: Keep-Alive\r\n"
                                 "Content-Length: 12\r\nExpect: 100-continue",
                                 head));
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.target, "/v2/x?y=1");
    EXPECT_EQ(head.minorVersion, 0);
    EXPECT_EQ(head.Field("host"), "h");
    // The 100 is the body limit to judge against. Status 0 means that there is nothing to refuse,
    // as 12 bytes stay below it.
    const THeadVerdict verdict = JudgeRequestHead(head, 100);
    EXPECT_EQ(verdict.status, 0);
    EXPECT_EQ(verdict.bodyLength, 12u);
    // HTTP/1.0 closes by default, so this is true only because of the Connection field.
    EXPECT_TRUE(verdict.keepAlive);
    EXPECT_FALSE(verdict.expectContinue);   // HTTP/1.0 clients do not wait for it
    // A bare line feed is accepted as a line end. The same object is parsed into again, so the
    // Keep-Alive of the first head must not linger in it.
    ASSERT_TRUE(ParseRequestHead("GET / HTTP/1.1\nConnection: close", head));
    EXPECT_FALSE(JudgeRequestHead(head, 100).keepAlive);
    // A line that begins with a blank would continue the previous one; such folding is refused
    // instead of being joined.
    EXPECT_FALSE(ParseRequestHead("GET / HTTP/1.1\r\n folded: line", head));
    // The blank inside the target makes four parts where a request line has three.
    EXPECT_FALSE(ParseRequestHead("GET /a b HTTP/1.1", head));
}

}  // namespace
}  // namespace melvane
