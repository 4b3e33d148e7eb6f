/*
 * Makes real HTTP exchanges between TWebRequest and a local server and compares what the server
 * received with what the object reports afterwards. The stream call writes the answer body into a
 * stream of the caller; the XML call sends or fetches a document and parses the answer only if its
 * content type says XML. When no complete response arrives, the response code is -1 and the error
 * comes from the transfer; with an error status, code and error number both hold that status.
 * Results stay in the request object after the call, so tests read them there and mostly use a new
 * object for each case.
 */
#include "web/WebRequest_Unit.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/exception.h"
#include "test_http_server.h"
#include "web_test_support.h"

namespace melvane {
namespace {

using testing::HttpConnection;
using testing::HttpRequest;
using testing::TestHttpServer;

class WebRequestTest : public ::testing::Test {
protected:
    void SetUp() override { testing::ResetWebEnvironment(); }
    void TearDown() override { testing::ResetWebEnvironment(); }

    // A plain GET. The arguments after the address are the content type, the choice of POST, the
    // choice of waiting without a receive time-out, the stream to send, the stream to fill and the
    // content type received.
    bool Get(TWebRequest& request, const std::string& url, std::stringstream& body, std::string& type) {
        return request.WebRequest_stream(url, "", false, false, nullptr, &body, type);
    }
};

// A port on which nothing listens: bound once, then released.
int UnusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, which lets the system choose a free one; getsockname
    // then tells which it was.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

TEST_F(WebRequestTest, SuccessfulGetWritesBodyAndReportsFinished) {
    TestHttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(200, "text/plain", "hello world"); });
    TWebRequest request;
    std::vector<TWebRequestEventsStatus> finished;
    // The handler receives the object that raised the event, so its address is compared with that
    // of the request under test.
    request.SetOnReceiveFinished([&](TWebRequest* sender, TWebRequestEventsStatus status) {
        EXPECT_EQ(sender, &request);
        finished.push_back(status);
    });
    // The old text is longer than the answer, and writing replaces bytes from the put position on
    // without cutting the rest off. That is why only the first 11 characters are compared below.
    std::stringstream body("old content that is longer");
    body.seekp(0);
    std::string type = "stale";
    ASSERT_TRUE(Get(request, server.url("/file.txt"), body, type));
    EXPECT_EQ(request.ResponseCode(), 200);
    EXPECT_EQ(type, "text/plain");
    EXPECT_EQ(body.str().substr(0, 11), "hello world");
    // Both positions are back at the start, so the caller can read the body at once without
    // seeking.
    EXPECT_EQ(body.tellg(), 0);
    EXPECT_EQ(body.tellp(), 0);
    EXPECT_EQ(request.ReceivedBytes(), 11);
    EXPECT_GE(request.InquiryTime(), 0);
    // The error number repeats the status even on success, so neither it nor the message can serve
    // as a test for failure; the return value does that.
    EXPECT_EQ(request.ErrorNumber(), 200);
    EXPECT_EQ(request.ErrorMessage(), "http reponsecode:200 hello world");
    EXPECT_EQ(finished, std::vector<TWebRequestEventsStatus>{TWebRequestEventsStatus::StatusFinished});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/file.txt");
    EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(WebRequestTest, NotFoundKeepsBodyAndReportsStatusWithPageStart) {
    const std::string page = "<html><body>Die Seite gibt es nicht</body></html>";
    TestHttpServer server([&](const HttpRequest&, HttpConnection& c) { c.respond(404, "text/html", page); });
    TWebRequest request;
    std::stringstream body;
    std::string type;
    EXPECT_FALSE(Get(request, server.url("/missing"), body, type));
    EXPECT_EQ(request.ResponseCode(), 404);
    // An error page is delivered to the stream like any other body, and its beginning also becomes
    // part of the error message.
    EXPECT_EQ(body.str(), page);
    EXPECT_EQ(type, "text/html");
    EXPECT_EQ(request.ErrorNumber(), 404);
    EXPECT_EQ(request.ErrorMessage(), "http reponsecode:404 " + page);
    EXPECT_GE(request.InquiryTime(), 0);
}

TEST_F(WebRequestTest, ResponseTextIsCutAfter500Bytes) {
    struct Case {
        std::string body;
        std::string message;
    };
    // With 499 letters in front, the two-byte character starts at byte 500, so its second byte
    // falls beyond the limit and the message ends after 499.
    const std::string a499(499, 'a');
    const Case cases[] = {
        {std::string(500, 'x'), std::string(500, 'x')},
        {std::string(500, 'y') + "z", std::string(500, 'y')},
        {std::string(1000, 'q'), std::string(500, 'q')},
        {"", ""},
        // a character that the limit cuts in two is left out rather than half written
        {a499 + "\xC3\xA4" + "b", a499},
        // bytes that are no UTF-8 are read as windows-1252
        {"M\xFCller \x80", "M\xC3\xBCller \xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        TestHttpServer server([&](const HttpRequest&, HttpConnection& conn) { conn.respond(500, "text/plain", c.body); });
        TWebRequest request;
        std::stringstream body;
        std::string type;
        EXPECT_FALSE(Get(request, server.url("/"), body, type));
        // ResponseMsg holds the shortened text alone; ErrorMessage puts the status in front of it.
        EXPECT_EQ(request.ResponseMsg(), c.message) << c.body.size();
        EXPECT_EQ(request.ErrorMessage(), "http reponsecode:500 " + c.message);
        // The limit and the conversion to UTF-8 apply to the message only. The stream gets the
        // full body, byte for byte.
        EXPECT_EQ(body.str(), c.body);
    }
}

TEST_F(WebRequestTest, RefererAndContentTypeHeadersOnlyWhenGiven) {
    struct Case {
        bool post;
        std::string referer;
        std::string contentType;
    };
    const Case cases[] = {
        {false, "", ""},
        {true, "", ""},
        {false, "Melvane 1.00 64Bit", "text/xml"},
        {true, "Melvane 1.00 64Bit", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        TestHttpServer server([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "text/plain", "ok"); });
        TWebRequest request;
        request.SetReferer(c.referer);
        std::stringstream body;
        std::string type;
        ASSERT_TRUE(request.WebRequest_stream(server.url("/h"), c.contentType, c.post, false, nullptr, &body, type));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const HttpRequest& seen = requests[0];
        EXPECT_EQ(seen.method, c.post ? "POST" : "GET");
        // An empty setting must lead to no header at all, which the optional keeps apart from a
        // header with an empty value.
        EXPECT_EQ(seen.header("Referer"), c.referer.empty() ? std::nullopt : std::optional(c.referer));
        // Without a given type, libcurl would add its form type to a POST by itself, so the
        // absence of the header has to be brought about.
        EXPECT_EQ(seen.header("Content-Type"), c.contentType.empty() ? std::nullopt : std::optional(c.contentType));
        // libcurl may announce a POST with an Expect header and then wait for the server's
        // consent; the request must go out without it.
        EXPECT_FALSE(seen.header("Expect").has_value());
        EXPECT_FALSE(seen.header("Authorization").has_value());
        if (c.post) {
            // A POST without a request stream is still a complete request and states that its body
            // is empty.
            EXPECT_EQ(seen.header("Content-Length"), std::optional<std::string>("0"));
        }
    }
}

TEST_F(WebRequestTest, PostSendsWholeRequestStreamFromStart) {
    std::string payload;
    // Since 7 is odd, the values run through all 256 bytes, zeros included, and 70000 of them are
    // more than fits into 64 KiB.
    for (int i = 0; i < 70000; ++i) payload += static_cast<char>(i * 7 % 256);
    TestHttpServer server([](const HttpRequest& r, HttpConnection& c) { c.respond(200, "text/plain", r.body.substr(0, 10)); });
    TWebRequest request;
    std::stringstream requestBody(payload);
    requestBody.seekg(12345);  // the whole stream goes, whatever its position
    std::stringstream body;
    std::string type;
    ASSERT_TRUE(request.WebRequest_stream(server.url("/post"), "application/octet-stream", true, false, &requestBody,
                                          &body, type));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, payload);
    // The server echoes the first 10 bytes it received, so the answer also shows that sending
    // began at the start of the stream.
    EXPECT_EQ(body.str(), payload.substr(0, 10));
}

TEST_F(WebRequestTest, GetSendsNoBodyEvenWithRequestStream) {
    TestHttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(200, "text/plain", "x"); });
    TWebRequest request;
    std::stringstream requestBody("should not be sent");
    std::stringstream body;
    std::string type;
    ASSERT_TRUE(request.WebRequest_stream(server.url("/g"), "", false, false, &requestBody, &body, type));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_TRUE(requests[0].body.empty());
    // The stream is ignored altogether: there is not even a length header that would announce a
    // body.
    EXPECT_FALSE(requests[0].header("Content-Length").has_value());
}

// /hop/N answers with a redirect to /hop/N-1; /hop/0 with the page.
void RedirectChain(const HttpRequest& r, HttpConnection& c, int port) {
    const std::string prefix = "/hop/";
    // The number after the prefix is the count of redirects still to come; /hop/3 leads over 2 and
    // 1 to /hop/0.
    const int n = std::stoi(r.target.substr(prefix.size()));
    if (n == 0) {
        c.respond(200, "text/plain", "arrived");
        return;
    }
    // Redirect answers carry a body of their own, so a client that let it through to the caller's
    // stream would be noticed.
    c.respond(302, "text/html", "<html>moved " + std::to_string(n) + "</html>",
              {"Location: http://127.0.0.1:" + std::to_string(port) + "/hop/" + std::to_string(n - 1)});
}

TEST_F(WebRequestTest, FollowsThreeRedirectsAndRefusesTheFourth) {
    // The handler needs the port for its Location header, but the port is known only once the
    // server runs. It is therefore captured by reference and filled in before the first request.
    int port = 0;
    TestHttpServer server([&](const HttpRequest& r, HttpConnection& c) { RedirectChain(r, c, port); });
    port = server.port();
    {
        TWebRequest request;
        std::stringstream body;
        std::string type;
        ASSERT_TRUE(Get(request, server.url("/hop/3"), body, type));
        EXPECT_EQ(body.str(), "arrived");  // bodies of the redirect answers are not part of it
        EXPECT_EQ(request.ResponseMsg(), "arrived");
        EXPECT_EQ(request.ReceivedBytes(), 7);
        // Three redirects take four requests: /hop/3, /hop/2, /hop/1 and /hop/0.
        EXPECT_EQ(server.requestCount(), 4u);
    }
    {
        TWebRequest request;
        std::stringstream body;
        std::string type;
        EXPECT_FALSE(Get(request, server.url("/hop/4"), body, type));
        EXPECT_EQ(request.ResponseCode(), -1);
        EXPECT_EQ(request.ErrorNumber(), CURLE_TOO_MANY_REDIRECTS);
        EXPECT_EQ(request.InquiryTime(), 0);
        // The second chain also makes four requests, /hop/4 down to /hop/1. The answer to the last
        // one asks for a fourth redirect, which is not followed, so /hop/0 is not requested again.
        EXPECT_EQ(server.requestCount(), 4u + 4u);
    }
}

TEST_F(WebRequestTest, OnlyHttpAndHttpsAreFetched) {
    TestHttpServer server([](const HttpRequest&, HttpConnection& c) {
        c.respond(302, "", "", {"Location: file:///etc/passwd"});
    });
    // The scheme has to be refused in both places, in the address given by the caller and in one
    // reached through a redirect.
    const std::string urls[] = {"file:///etc/passwd", server.url("/to-file")};
    for (const std::string& url : urls) {
        TWebRequest request;
        std::stringstream body;
        std::string type;
        EXPECT_FALSE(Get(request, url, body, type)) << url;
        EXPECT_EQ(request.ResponseCode(), -1);
        // A line of that system file starts with this text, so finding it would mean the file had
        // been read.
        EXPECT_EQ(body.str().find("root:"), std::string::npos);
    }
}

TEST_F(WebRequestTest, ConnectionRefusedReportsPlatformErrorUntilNextResponse) {
    TWebRequest request;
    std::vector<TWebRequestEventsStatus> finished;
    request.SetOnReceiveFinished([&](TWebRequest*, TWebRequestEventsStatus s) { finished.push_back(s); });
    std::stringstream body("untouched");
    std::string type;
    EXPECT_FALSE(Get(request, "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/x", body, type));
    EXPECT_EQ(request.ResponseCode(), -1);
    EXPECT_EQ(request.ErrorNumber(), CURLE_COULDNT_CONNECT);
    EXPECT_FALSE(request.ErrorMessage().empty());
    // No response came, so the message is the transfer's own text without the status prefix.
    EXPECT_EQ(request.ErrorMessage().find("http reponsecode"), std::string::npos);
    EXPECT_EQ(request.InquiryTime(), 0);
    // A connection that fails before any data arrives must not change the caller's stream.
    EXPECT_EQ(body.str(), "untouched");
    // The finished event comes after a failure too, exactly once and with the error status, so a
    // listener can rely on it to end its waiting state.
    EXPECT_EQ(finished, std::vector<TWebRequestEventsStatus>{TWebRequestEventsStatus::StatusError});

    // The next response that starts clears the error.
    TestHttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(404, "text/plain", "nope"); });
    // The same object is used again on purpose: the new status has to replace the connection error
    // left by the first call.
    EXPECT_FALSE(Get(request, server.url("/"), body, type));
    EXPECT_EQ(request.ErrorNumber(), 404);
    EXPECT_EQ(request.ErrorMessage(), "http reponsecode:404 nope");
}

TEST_F(WebRequestTest, AnswerCutShortIsNotCompleted) {
    TestHttpServer server([](const HttpRequest&, HttpConnection& c) {
        // The head promises 1000 bytes, but the handler returns after 400 and the connection ends,
        // so the client can tell that the answer is incomplete.
        c.respondHead(200, "application/octet-stream", 1000);
        c.send(std::string(400, 'p'));
    });
    TWebRequest request;
    std::stringstream body;
    std::string type;
    EXPECT_FALSE(Get(request, server.url("/cut"), body, type));
    // The status 200 in the head does not count, since the response was not received in full.
    EXPECT_EQ(request.ResponseCode(), -1);
    EXPECT_EQ(request.ErrorNumber(), CURLE_PARTIAL_FILE);
    EXPECT_EQ(body.str(), std::string(400, 'p'));  // what arrived stays in the stream
}

TEST_F(WebRequestTest, ServerThatStopsSendingTimesOut) {
    testing::ShortenReceiveTimeout(400);
    struct Case {
        const char* name;
        bool sendHead;
    };
    // The silence falls either before the head or after 10 of the 100 announced bytes, and the
    // limit must work in both phases.
    for (const Case c : {Case{"no answer at all", false}, Case{"stops in the body", true}}) {
        TestHttpServer server([&](const HttpRequest&, HttpConnection& conn) {
            if (c.sendHead) {
                conn.respondHead(200, "text/plain", 100);
                conn.send("0123456789");
            }
            // The connection is held open far beyond the client's limit, so the request ends
            // through its own time-out and not because the server closed.
            conn.waitForClose(20000);
        });
        TWebRequest request;
        std::vector<TWebRequestEventsStatus> finished;
        request.SetOnReceiveFinished([&](TWebRequest*, TWebRequestEventsStatus s) { finished.push_back(s); });
        std::stringstream body;
        std::string type;
        EXPECT_FALSE(Get(request, server.url("/stall"), body, type)) << c.name;
        EXPECT_EQ(request.ResponseCode(), -1) << c.name;
        EXPECT_EQ(request.ErrorNumber(), CURLE_OPERATION_TIMEDOUT) << c.name;
        // A time-out raises one finished event, like any other failed transfer.
        EXPECT_EQ(finished, std::vector<TWebRequestEventsStatus>{TWebRequestEventsStatus::StatusError}) << c.name;
    }
}

TEST_F(WebRequestTest, InfiniteRequestWaitsThroughPauses) {
    testing::ShortenReceiveTimeout(200);
    TestHttpServer server([](const HttpRequest&, HttpConnection& c) {
        c.respondHead(200, "application/octet-stream", 20);
        c.send("0123456789");
        // The pause is six times the limit of 200 ms, so the request would fail here if the limit
        // still applied.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        c.send("abcdefghij");
    });
    TWebRequest request;
    std::stringstream body;
    std::string type;
    // The fourth argument, true here, is what lifts the receive time-out.
    ASSERT_TRUE(request.WebRequest_stream(server.url("/slow"), "", false, true, nullptr, &body, type));
    EXPECT_EQ(body.str(), "0123456789abcdefghij");
}

TEST_F(WebRequestTest, AbortFromAnotherThreadEndsALongDownload) {
    TestHttpServer server([](const HttpRequest&, HttpConnection& c) {
        c.respondHead(200, "application/octet-stream", 1LL << 40);
        const std::string piece(4096, 'd');
        while (!c.stopping() && c.send(piece)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    TWebRequest request;
    std::stringstream body;
    std::string type;
    // Lets the other thread leave its loop if the request ends before 100000 bytes have come;
    // without it the join below could wait forever.
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point abortedAt;
    std::thread aborter([&] {
        while (request.ReceivedBytes() < 100000 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Written before the join and read only after it, so this plain variable needs no lock.
        abortedAt = std::chrono::steady_clock::now();
        request.AbortRequest();
    });
    const bool ok = request.WebRequest_stream(server.url("/endless"), "", false, true, nullptr, &body, type);
    // Taken before the join, so that waiting for the other thread is not counted as time the
    // request needed to stop.
    const auto returnedAt = std::chrono::steady_clock::now();
    done = true;
    aborter.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(request.ResponseCode(), -1);
    // An abort has its own error number, so a caller can tell it from a time-out or a lost
    // connection.
    EXPECT_EQ(request.ErrorNumber(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_GE(body.str().size(), 100000u);
    // "About a second" with room for a loaded machine; a request that ignores the flag runs forever.
    EXPECT_LT(returnedAt - abortedAt, std::chrono::seconds(5));
}

TEST_F(WebRequestTest, ProgressOnlyAfterMoreThanFiveMebibytes) {
    struct Case {
        long long size;
        std::vector<int64_t> events;
    };
    // Five mebibytes are 5 * 1048576 = 5242880 bytes. Exactly that many raise no event; one byte
    // more raises one that carries the full count.
    const Case cases[] = {
        {5242880, {}},
        {5242881, {5242881}},
        {100, {}},
    };
    for (const Case& c : cases) {
        TestHttpServer server([&](const HttpRequest&, HttpConnection& conn) {
            conn.respondHead(200, "application/octet-stream", c.size);
            const std::string piece(65536, 'b');
            // The last piece is cut to what is left: 80 pieces of 65536 bytes make 5242880, so for
            // 5242881 one more piece of a single byte follows.
            for (long long sent = 0; sent < c.size; sent += static_cast<long long>(piece.size()))
                conn.send(std::string_view(piece).substr(0, static_cast<std::size_t>(std::min<long long>(piece.size(), c.size - sent))));
        });
        TWebRequest request;
        std::vector<int64_t> events;
        request.SetOnReceive([&](int64_t received, bool isBytes) {
            EXPECT_TRUE(isBytes);
            events.push_back(received);
        });
        std::stringstream body;
        std::string type;
        // Waiting without a time-out is chosen so that a slow machine cannot fail the test while
        // the data is on its way.
        ASSERT_TRUE(request.WebRequest_stream(server.url("/big"), "", false, true, nullptr, &body, type));
        EXPECT_EQ(static_cast<long long>(body.str().size()), c.size);
        EXPECT_EQ(request.ReceivedBytes(), c.size);
        EXPECT_EQ(events, c.events) << c.size;
    }
}

TEST_F(WebRequestTest, ProgressRepeatsEveryFiveMebibytes) {
    // This gives 15728650 bytes, three full steps and 10 more.
    const long long size = 3 * 5242880LL + 10;
    TestHttpServer server([&](const HttpRequest&, HttpConnection& conn) {
        conn.respondHead(200, "application/octet-stream", size);
        const std::string piece(100000, 'b');
        for (long long sent = 0; sent < size; sent += static_cast<long long>(piece.size()))
            conn.send(std::string_view(piece).substr(0, static_cast<std::size_t>(std::min<long long>(piece.size(), size - sent))));
    });
    TWebRequest request;
    std::vector<int64_t> events;
    request.SetOnReceive([&](int64_t received, bool) { events.push_back(received); });
    std::stringstream body;
    std::string type;
    ASSERT_TRUE(request.WebRequest_stream(server.url("/big"), "", false, true, nullptr, &body, type));
    // Events come with the blocks received, so each may overshoot its mark. A third needs at least
    // 3 * 5242881 = 15728643 bytes and fits only if the first two overshot by no more than 7 bytes
    // in all; hence two or three.
    ASSERT_GE(events.size(), 2u);
    ASSERT_LE(events.size(), 3u);
    EXPECT_GT(events[0], 5242880);
    // The next step is measured from the last reported count, not from fixed multiples of five
    // mebibytes.
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i], events[i - 1] + 5242880);
}

TEST_F(WebRequestTest, ExceptionInProgressHandlerEndsTheRequest) {
    // The smallest size that raises a progress event, so the handler is called once, near the end
    // of the transfer.
    const long long size = 5242881;
    TestHttpServer server([&](const HttpRequest&, HttpConnection& conn) {
        conn.respondHead(200, "application/octet-stream", size);
        conn.send(std::string(static_cast<std::size_t>(size), 'e'));
    });
    TWebRequest request;
    // The handler runs in the middle of the transfer. Its exception must stop the request but not
    // leave the call, which returns false and keeps the text as its error message.
    request.SetOnReceive([](int64_t, bool) { throw Exception("Fenster geschlossen"); });
    std::stringstream body;
    std::string type;
    EXPECT_FALSE(request.WebRequest_stream(server.url("/big"), "", false, true, nullptr, &body, type));
    EXPECT_EQ(request.ResponseCode(), -1);
    EXPECT_EQ(request.ErrorMessage(), "Fenster geschlossen");
}

TEST_F(WebRequestTest, StreamThatCannotBeWrittenFailsTheRequest) {
    TestHttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(200, "text/plain", "data"); });
    TWebRequest request;
    std::ofstream closed;  // never opened: every write fails
    std::string type;
    EXPECT_FALSE(request.WebRequest_stream(server.url("/"), "", false, false, nullptr, &closed, type));
    EXPECT_EQ(request.ResponseCode(), -1);
    // The server answered correctly; it is the failed write that stops the transfer and decides
    // the result.
    EXPECT_EQ(request.ErrorNumber(), CURLE_WRITE_ERROR);
}

TEST_F(WebRequestTest, BodyGoesIntoAFileStream) {
    const std::string content(300000, 'f');
    TestHttpServer server([&](const HttpRequest&, HttpConnection& c) { c.respond(200, "application/octet-stream", content); });
    const std::string path = ::testing::TempDir() + "webrequest_body.bin";
    {
        // The file must be closed before it is read back, as the end of the content may still sit
        // in its buffer. The inner block sees to that.
        TWebRequest request;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        std::string type;
        ASSERT_TRUE(request.WebRequest_stream(server.url("/f"), "", false, true, nullptr, &file, type));
    }
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, content);
    std::remove(path.c_str());
}

// --- XML exchange ------------------------------------------------------------------------------

struct XmlCase {
    const char* name;
    int status;
    std::string contentType;
    std::string body;
    bool result;
    // Kept apart from the result, because a call can succeed without delivering a document.
    bool assigned;
    std::string rootText;  // text of <r> when assigned
};

TEST_F(WebRequestTest, XmlAnswerIsParsedOnlyForXmlContentTypes) {
    // An answer that is not XML still counts as success but leaves the document untouched, so a
    // caller must look at both. The UTF-16 text contains zero bytes, so its length of 18 is given
    // explicitly: 2 for the mark and 8 characters of 2 bytes.
    const XmlCase cases[] = {
        {"text/xml", 200, "text/xml", "<r>eins</r>", true, true, "eins"},
        {"mixed case with charset", 200, "Text/XML; charset=ISO-8859-1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>M\xFCller</r>", true, true, "M\xC3\xBCller"},
        {"application/xml", 200, "application/xml", "<r>zwei</r>", true, true, "zwei"},
        {"html", 200, "text/html", "<r>drei</r>", true, false, ""},
        {"no content type", 200, "", "<r>vier</r>", true, false, ""},
        {"error status", 404, "text/xml", "<r>fuenf</r>", false, false, ""},
        {"utf-16 with byte-order mark", 200, "text/xml",
         std::string("\xFF\xFE<\0r\0>\0\xE4\0<\0/\0r\0>\0", 18), true, true, "\xC3\xA4"},
        {"windows-1252", 200, "text/xml", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>\x80</r>", true, true,
         "\xE2\x82\xAC"},
        {"utf-8 with byte-order mark", 200, "text/xml", "\xEF\xBB\xBF<r>\xC3\xBC</r>", true, true, "\xC3\xBC"},
    };
    for (const XmlCase& c : cases) {
        TestHttpServer server([&](const HttpRequest&, HttpConnection& conn) { conn.respond(c.status, c.contentType, c.body); });
        TWebRequest request;
        // The caller's pointer starts with a document in it. Its address shows afterwards whether
        // it was kept or replaced by a new one.
        auto previous = std::make_unique<pugi::xml_document>();
        pugi::xml_document* previousAddress = previous.get();
        std::unique_ptr<pugi::xml_document> answer = std::move(previous);
        EXPECT_EQ(request.WebRequest_xml(server.url("/x"), false, nullptr, answer), c.result) << c.name;
        ASSERT_TRUE(answer) << c.name;
        if (c.assigned) {
            EXPECT_NE(answer.get(), previousAddress) << c.name;
            EXPECT_EQ(std::string(answer->child("r").text().get()), c.rootText) << c.name;
        } else {
            EXPECT_EQ(answer.get(), previousAddress) << c.name;
        }
    }
}

TEST_F(WebRequestTest, ContentTypeHeaderNameInAnyCase) {
    TestHttpServer server([](const HttpRequest&, HttpConnection& c) {
        // The whole response is written by hand so that the header name stays in small letters.
        // The length 10 covers the 9 characters of the element and the line feed.
        c.send("HTTP/1.1 200 OK\r\ncontent-type: text/xml\r\nContent-Length: 10\r\nConnection: close\r\n\r\n<r>ok</r>\n");
    });
    TWebRequest request;
    std::unique_ptr<pugi::xml_document> answer;
    EXPECT_TRUE(request.WebRequest_xml(server.url("/x"), false, nullptr, answer));
    ASSERT_TRUE(answer);
    EXPECT_STREQ(answer->child("r").text().get(), "ok");
}

TEST_F(WebRequestTest, XmlAnswerThatDoesNotParseRaises) {
    TestHttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(200, "text/xml", "<r><unclosed></r>"); });
    TWebRequest request;
    std::unique_ptr<pugi::xml_document> answer;
    // The content type promises XML, so text that cannot be parsed is raised as an exception
    // instead of being reported as false.
    EXPECT_THROW(request.WebRequest_xml(server.url("/x"), false, nullptr, answer), Exception);
    // The pointer is set only after parsing has worked, so it is still empty here.
    EXPECT_FALSE(answer);
}

TEST_F(WebRequestTest, XmlRequestIsPostedAsTextXmlWithDeclaration) {
    TestHttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(200, "text/xml", "<ok/>"); });
    TWebRequest request;
    auto document = TWebRequest::EmptyXMLDocument();
    document->append_child("remoteapi").append_child("FUNCTION").text().set("U");
    std::unique_ptr<pugi::xml_document> answer;
    // The caller names no content type; the XML call adds text/xml by itself whenever it sends a
    // document, as checked below.
    ASSERT_TRUE(request.WebRequest_xml(server.url("/getAFPTag.php"), true, document.get(), answer));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), std::optional<std::string>("text/xml"));
    // The text is compared as a whole, so neither line breaks nor indentation may appear between
    // the elements.
    EXPECT_EQ(requests[0].body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><remoteapi><FUNCTION>U</FUNCTION></remoteapi>");
}

TEST(WebRequestXml, EmptyDocumentHoldsOnlyTheDeclaration) {
    auto document = TWebRequest::EmptyXMLDocument();
    // The declaration is a node but not an element, so the document has no root until the caller
    // appends one.
    EXPECT_FALSE(document->document_element());
    EXPECT_EQ(SaveXMLDocument(*document), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

TEST(WebRequestXml, LoadRejectsTextThatIsNotXml) {
    // In turn: nothing at all, text without an element, wrong nesting, two roots, and a comment
    // without a root. pugixml alone accepts a second root, so the loader has to check that there
    // is exactly one.
    const std::string inputs[] = {"", "plain text", "<a><b></a>", "<a/><b/>", "<!-- only -->"};
    for (const std::string& input : inputs) {
        pugi::xml_document document;
        EXPECT_THROW(LoadXMLDocument(document, input), Exception) << input;
    }
}

}  // namespace
}  // namespace melvane
