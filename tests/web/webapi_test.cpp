/*
 * Runs the TWebAPI calls, and a worker thread built on them, against an HTTP server whose answers
 * are lambdas in the test, and compares both the values that come back and the requests that went
 * out. A test normally starts its server through the fixture, which points the class-wide base
 * address at it, makes the call and then reads the recorded requests. Base address and referer are
 * static settings, so the fixture puts them back afterwards. Handlers run on another thread while
 * the caller waits, which is why counters and flags shared with them are atomic and declared
 * before the server.
 */
#include "web/webapi_unit.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "platform/exception.h"
#include "test_http_server.h"
#include "web/base64_unit.h"
#include "web_test_support.h"

namespace melvane {
namespace {

using testing::HttpConnection;
using testing::HttpRequest;
using testing::TestHttpServer;

// The settings saved here belong to the class, not to an object, so a value left behind by one
// test would reach the next one.
class WebAPITest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ResetWebEnvironment();
        savedBase_ = TWebAPI::GetBaseURL();
        savedReferer_ = TWebAPI::GetReferer();
    }
    void TearDown() override {
        TWebAPI::SetBaseURL(savedBase_);
        TWebAPI::SetReferer(savedReferer_);
        testing::ResetWebEnvironment();
    }
    // Starts a service whose every answer comes from `handler`, and points the base address at it.
    std::unique_ptr<TestHttpServer> Service(testing::HttpHandler handler) {
        // The server has to exist before its address can be asked for. The caller must keep the
        // returned pointer for as long as requests are made, and whatever the handler captures by
        // reference must live longer than the server.
        auto server = std::make_unique<TestHttpServer>(std::move(handler));
        // The closing slash is needed because script names follow it directly: getState reaches
        // the server as /v2/getState.php.
        TWebAPI::SetBaseURL(server->url("/v2/"));
        return server;
    }

private:
    std::string savedBase_;
    std::string savedReferer_;
};

// Text that is not XML makes LoadXMLDocument throw, so a damaged request body ends the test
// instead of passing as an empty document.
pugi::xml_document ParseBody(const std::string& body) {
    pugi::xml_document document;
    LoadXMLDocument(document, body);
    return document;
}

// A missing element and an empty one both give "", since pugixml answers on null nodes with empty
// text. A test that needs the element to be absent must look at the node itself, as the
// fingerprint test does.
std::string ChildText(const std::string& body, const char* name) {
    return ParseBody(body).child("remoteapi").child(name).text().get();
}

// --- service state ------------------------------------------------------------------------------

TEST_F(WebAPITest, GetStateReadsTheStateDocument) {
    auto server = Service([](const HttpRequest&, HttpConnection& c) {
        c.respond(200, "text/xml; charset=UTF-8",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ApiState><online>1</online>"
                  "<message_de>Zeile eins\\nZeile zwei\nbleibt</message_de><message_en>line</message_en>"
                  "<client_minvers>1.05</client_minvers></ApiState>");
    });
    TWebAPI api;
    bool online = false;
    std::string de, en, minvers;
    ASSERT_TRUE(api.getState(online, de, en, minvers));
    EXPECT_TRUE(online);
    // The message holds two kinds of break: the two characters backslash and n, which become CR
    // LF, and a real line feed, which stays as it is.
    EXPECT_EQ(de, "Zeile eins\r\nZeile zwei\nbleibt");
    EXPECT_EQ(en, "line");
    EXPECT_EQ(minvers, "1.05");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v2/getState.php");
}

TEST_F(WebAPITest, GetStateFailuresClearTheOutputs) {
    struct Case {
        const char* name;
        int status;
        const char* contentType;
        const char* body;
    };
    // Each entry breaks one thing: the first has a good type and status but another root, the
    // second the right root under a type that is not XML, the third only a bad status.
    const Case cases[] = {
        {"other document element", 200, "text/xml", "<state><online>1</online></state>"},
        {"not XML", 200, "text/html", "<apistate><online>1</online></apistate>"},
        {"error status", 500, "text/xml", "<apistate><online>1</online></apistate>"},
    };
    for (const Case& c : cases) {
        auto server = Service([&](const HttpRequest&, HttpConnection& conn) { conn.respond(c.status, c.contentType, c.body); });
        TWebAPI api;
        // The outputs start with values a failure must not leave behind, so a call that merely
        // returned false without clearing them would be caught.
        bool online = true;
        std::string de = "a", en = "b", minvers = "c";
        EXPECT_FALSE(api.getState(online, de, en, minvers)) << c.name;
        EXPECT_FALSE(online) << c.name;
        EXPECT_TRUE(de.empty() && en.empty() && minvers.empty()) << c.name;
    }
}

// --- cache list and download --------------------------------------------------------------------

TEST_F(WebAPITest, GetCacheInfReadsMixedCaseListInOrder) {
    auto server = Service([](const HttpRequest& r, HttpConnection& c) {
        // A request for another script gets 404, which makes getCacheInf fail, so the assertion on
        // the result also checks the address. The cast gives both paths of the lambda the return
        // type void.
        if (r.target != "/v2/getAFPCacheInf.php") return (void)c.respond(404, "text/plain", "wrong file");
        c.respond(200, "text/xml",
                  "<AFPCACHE><AfpCacheFile size=\"12\">http://h/c/afp1.afpbin</AfpCacheFile>"
                  "<other>x</other><afpcachefile>http://h/c/afp2.afpbin</afpcachefile></AFPCACHE>");
    });
    TWebAPI api;
    TWebAPI_CacheFiles files;
    // This entry has to disappear: the count of 2 below holds only if the list is emptied before
    // the answer is read into it.
    files.Add("stale", "1");
    ASSERT_TRUE(api.getCacheInf(files));
    ASSERT_EQ(files.Count(), 2);
    // The address becomes the name and the size attribute the value. The second element has no
    // size and so ends in a bare equals sign, and the element called other is skipped.
    EXPECT_EQ(files.Strings(0), "http://h/c/afp1.afpbin=12");
    EXPECT_EQ(files.Strings(1), "http://h/c/afp2.afpbin=");
}

TEST_F(WebAPITest, GetCacheInfFailsOnWrongRootOrTransfer) {
    // With 200 only the root afpfiles can be the reason for refusing the list; with 404 the
    // transfer itself fails. Both must leave the list empty, not with its old entry.
    for (int status : {200, 404}) {
        auto server = Service([&](const HttpRequest&, HttpConnection& c) {
            c.respond(status, "text/xml", "<afpfiles><afpcachefile size=\"1\">u</afpcachefile></afpfiles>");
        });
        TWebAPI api;
        TWebAPI_CacheFiles files;
        files.Add("stale", "1");
        EXPECT_FALSE(api.getCacheInf(files)) << status;
        EXPECT_EQ(files.Count(), 0) << status;
    }
}

TEST_F(WebAPITest, GetCacheFileWaitsThroughPausesButNotForAStalledService) {
    // Four pauses of 250 ms make the first download last about a second, beyond the limit of 400
    // ms, yet no single silence reaches it. The limit therefore has to count from the last data
    // received, not from the start.
    testing::ShortenReceiveTimeout(400);
    std::atomic<bool> stall{false};
    auto server = Service([&](const HttpRequest&, HttpConnection& c) {
        // The length is that of head, mid and tail! together: 4 + 3 + 5 = 12. In the stalled run
        // only 7 bytes arrive, so the client still expects 5 more and cannot take the answer as
        // complete.
        c.respondHead(200, "application/octet-stream", 12);
        c.send("head");
        // Pauses shorter than the time-out, again and again: the whole takes longer than it.
        for (const char* piece : {"m", "i", "d"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            c.send(piece);
        }
        if (stall) {
            c.waitForClose(20000);  // the service sends nothing more
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        c.send("tail!");
    });
    TWebAPI api;
    std::stringstream file;
    // getCacheFile takes a full address and does not put the base address in front, so the target
    // seen below lacks /v2/.
    ASSERT_TRUE(api.getCacheFile(server->url("/files/afp1.afpbin"), &file));
    EXPECT_EQ(file.str(), "headmidtail!");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/files/afp1.afpbin");
    EXPECT_FALSE(requests[0].header("Content-Type").has_value());

    // The handler reads this flag on each request, so the same server and the same api object now
    // meet a service that goes silent after 7 bytes.
    stall = true;
    std::stringstream cut;
    EXPECT_FALSE(api.getCacheFile(server->url("/files/afp1.afpbin"), &cut));
    // The head with status 200 did arrive, but the response code is -1 because the body was never
    // completed.
    EXPECT_EQ(api.ResponseCode(), -1);
    EXPECT_EQ(api.ErrorNumber(), CURLE_OPERATION_TIMEDOUT);

    EXPECT_FALSE(api.getCacheFile(server->url("/files/afp2.afpbin"), nullptr));
    // The two requests are the good download and the stalled one, which also shows that a download
    // that timed out is not tried again, unlike a tag query.
    EXPECT_EQ(server->requestCount(), 2u);  // no request without a stream
}

// --- tag query and addition -----------------------------------------------------------------------

const char* kAnswer =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><remoteapi><TITLE>Service Titel</TITLE><ARTIST>S</ARTIST>"
    "<ALBUM>Alb</ALBUM><TRACK>7</TRACK><YEAR>1988</YEAR><GENRE>Rock</GENRE><BPM>120</BPM><SYNPOS></SYNPOS>"
    "<FGUID>F-RET</FGUID><TGUID>T-RET</TGUID><RATING>5</RATING></remoteapi>";

TEST_F(WebAPITest, UpdateSendsQueryAndReadsAnswer) {
    // The referer must be set before the TWebAPI object is created, because an object keeps the
    // value it found at that moment.
    TWebAPI::SetReferer("Melvane 1.00 64Bit");
    auto server = Service([](const HttpRequest&, HttpConnection& c) { c.respond(200, "text/xml", kAnswer); });
    for (bool highlight : {false, true}) {
        TWebAPI api;
        TWebAPI_Update update;
        update.FGUID = "F-1";
        update.Tag.Title = "Lokal";
        // Track 0 and BPM -1 both stand for a value that is not known and reach the service
        // without text, while the year 2003 is sent as digits.
        update.Tag.Track = 0;
        update.Tag.BPM = -1;
        update.Tag.Year = 2003;
        // A start value that differs from the 5 in the answer proves that the rating was really
        // read.
        update.retRating = 99;
        ASSERT_TRUE(api.getAFPTag_Update(update, highlight));
        EXPECT_EQ(update.Tag.Title, "Service Titel");
        EXPECT_EQ(update.Tag.Track, 7);
        EXPECT_EQ(update.Tag.Year, 1988);
        EXPECT_EQ(update.Tag.BPM, 120);
        // SYNPOS is empty in the answer, and empty text counts as 0 rather than as an error.
        EXPECT_EQ(update.Tag.SynPos, 0);
        EXPECT_EQ(update.retFGUID, "F-RET");
        EXPECT_EQ(update.retTGUID, "T-RET");
        EXPECT_EQ(update.retRating, 5);
        // The identifiers from the answer go into the ret fields; the one used for the query stays
        // untouched.
        EXPECT_EQ(update.FGUID, "F-1");

        // The server lives through both rounds, so the last recorded request is the one just made.
        // It is copied, so it does not depend on the list it came from.
        const HttpRequest sent = server->requests().back();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, "/v2/getAFPTag.php");
        EXPECT_EQ(sent.header("Content-Type"), std::optional<std::string>("text/xml"));
        EXPECT_EQ(sent.header("Referer"), std::optional<std::string>("Melvane 1.00 64Bit"));
        EXPECT_EQ(ChildText(sent.body, "FUNCTION"), highlight ? "U2" : "U");
        EXPECT_EQ(ChildText(sent.body, "FGUID"), "F-1");
        EXPECT_EQ(ChildText(sent.body, "TITLE"), "Lokal");
        EXPECT_EQ(ChildText(sent.body, "TRACK"), "");
        EXPECT_EQ(ChildText(sent.body, "BPM"), "");
        EXPECT_EQ(ChildText(sent.body, "YEAR"), "2003");
    }
}

// An error status is final, while a time-out or an answer that is not XML earns one more attempt,
// so no case here expects more than two posts.
TEST_F(WebAPITest, UpdateAttempts) {
    testing::ShortenReceiveTimeout(300);
    struct Case {
        const char* name;
        // The attempt number, counted from 0, lets one handler behave differently on the first and
        // the second request.
        std::function<void(int attempt, HttpConnection&)> answer;
        bool result;
        std::size_t posts;
        int responseCode;
    };
    const auto stall = [](HttpConnection& c) { c.waitForClose(20000); };
    const Case cases[] = {
        {"status 500 ends at once", [](int, HttpConnection& c) { c.respond(500, "text/html", "kaputt"); }, false, 1, 500},
        {"time-out is tried twice", [&](int, HttpConnection& c) { stall(c); }, false, 2, -1},
        {"non-XML answer is tried twice", [](int, HttpConnection& c) { c.respond(200, "text/html", kAnswer); }, false, 2, 200},
        {"second attempt succeeds",
         [&](int attempt, HttpConnection& c) {
             if (attempt == 0) return stall(c);
             c.respond(200, "text/xml", kAnswer);
         },
         true, 2, 200},
    };
    for (const Case& c : cases) {
        // Counted anew for each case; the post-increment below hands 0 to the first request and 1
        // to the second.
        std::atomic<int> attempt{0};
        auto server = Service([&](const HttpRequest&, HttpConnection& conn) { c.answer(attempt++, conn); });
        TWebAPI api;
        TWebAPI_Update update;
        update.FGUID = "F";
        EXPECT_EQ(api.getAFPTag_Update(update, false), c.result) << c.name;
        EXPECT_EQ(server->requestCount(), c.posts) << c.name;
        // The case with the wrong content type ends with 200 although the call failed, so the
        // response code alone does not tell whether a query succeeded.
        EXPECT_EQ(api.ResponseCode(), c.responseCode) << c.name;
        if (c.responseCode == 500) {
            EXPECT_EQ(api.ErrorMessage(), "http reponsecode:500 kaputt");
        }
        if (c.responseCode == -1) {
            EXPECT_EQ(api.ErrorNumber(), CURLE_OPERATION_TIMEDOUT);
        }
    }
}

TEST_F(WebAPITest, AnswerWithOtherDocumentElementRaises) {
    // Status and content type are right, so only the root element is wrong. That raises an
    // exception, where a wrong content type merely gives false.
    auto server = Service([](const HttpRequest&, HttpConnection& c) { c.respond(200, "text/xml", "<answer><TITLE>x</TITLE></answer>"); });
    TWebAPI api;
    TWebAPI_Update update;
    EXPECT_THROW(api.getAFPTag_Update(update, false), Exception);
    TWebAPI_Add add;
    EXPECT_THROW(api.getAFPTag_Add(add), Exception);
}

TEST_F(WebAPITest, AddSendsFingerprintInBase64Lines) {
    auto server = Service([](const HttpRequest&, HttpConnection& c) { c.respond(200, "text/xml", kAnswer); });
    std::string record = "skipped-";
    // As 13 is odd, the first 256 steps produce each byte value once, zero included, so the record
    // is real binary data that could not travel in XML unencoded.
    for (int i = 0; i < 300; ++i) record += static_cast<char>(i * 13 % 256);
    std::stringstream afp(record);
    afp.seekg(8);  // the record starts where the caller left the stream
    TWebAPI api;
    TWebAPI_Add add;
    add.AFPpart = &afp;
    add.Tag.Title = "Neu";
    add.Tag.Artist = "Band";
    ASSERT_TRUE(api.getAFPTag_Add(add));
    EXPECT_EQ(add.retFGUID, "F-RET");
    EXPECT_EQ(add.retTGUID, "T-RET");
    EXPECT_EQ(add.Tag.Title, "Service Titel");

    const HttpRequest sent = server->requests().back();
    EXPECT_EQ(ChildText(sent.body, "FUNCTION"), "A");
    EXPECT_EQ(ChildText(sent.body, "TITLE"), "Neu");
    EXPECT_EQ(ChildText(sent.body, "ARTIST"), "Band");
    // The node is checked here, because ChildText would give the same empty text for an empty
    // element.
    EXPECT_FALSE(ParseBody(sent.body).child("remoteapi").child("FGUID"));
    // On the wire the Base64 text keeps its CR LF line breaks.
    const std::size_t open = sent.body.find("<AFPPART>");
    // The raw body is searched because an XML parser turns CR LF into a single LF, which would
    // hide the line breaks.
    const std::size_t close = sent.body.find("</AFPPART>");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    // The 9 is the length of the opening tag.
    const std::string base64 = sent.body.substr(open + 9, close - open - 9);
    EXPECT_EQ(base64, EncodeBase64(record.substr(8)));
    // A Base64 line holds 76 characters, so the first break sits at offset 76. The 300 bytes give
    // 400 characters, which is five full lines and a rest of 20.
    EXPECT_EQ(base64.substr(76, 2), "\r\n");
    std::vector<uint8_t> decoded;
    // Here the text has been through the parser, so decoding must also cope with line breaks that
    // are a plain LF.
    ASSERT_TRUE(DecodeBase64(ChildText(sent.body, "AFPPART"), decoded));
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), record.substr(8));
}

TEST_F(WebAPITest, AddRetriesLikeUpdate) {
    std::atomic<int> attempt{0};
    auto server = Service([&](const HttpRequest&, HttpConnection& c) {
        // The first answer is refused for its content type alone; the second request gets XML and
        // decides the result.
        if (attempt++ == 0) return c.respond(200, "text/plain", "busy"), void();
        c.respond(200, "text/xml", kAnswer);
    });
    std::stringstream afp("x");
    TWebAPI api;
    TWebAPI_Add add;
    add.AFPpart = &afp;
    EXPECT_TRUE(api.getAFPTag_Add(add));
    EXPECT_EQ(server->requestCount(), 2u);
}

TEST_F(WebAPITest, RateAndDegrate) {
    struct Case {
        bool rate;
        int status;
        const char* contentType;
        bool result;
    };
    const Case cases[] = {
        {true, 200, "text/xml", true},
        {false, 200, "text/plain", true},  // only the transfer counts, not the answer
        {true, 500, "text/xml", false},
        {false, 404, "text/xml", false},
    };
    for (const Case& c : cases) {
        auto server = Service([&](const HttpRequest&, HttpConnection& conn) { conn.respond(c.status, c.contentType, "<remoteapi/>"); });
        TWebAPI api;
        EXPECT_EQ(c.rate ? api.getAFPTag_rate("F-9", "T-9") : api.getAFPTag_degrate("F-9", "T-9"), c.result);
        const auto requests = server->requests();
        // One request even for 500 and 404: rating calls are not repeated.
        ASSERT_EQ(requests.size(), 1u);
        const pugi::xml_document sent = ParseBody(requests[0].body);
        std::vector<std::string> names;
        for (pugi::xml_node child : sent.child("remoteapi").children()) names.push_back(child.name());
        // Comparing the whole list of names fixes the order of the elements and shows that no tag
        // fields are sent along.
        EXPECT_EQ(names, (std::vector<std::string>{"FUNCTION", "FGUID", "TGUID"}));
        EXPECT_EQ(ChildText(requests[0].body, "FUNCTION"), c.rate ? "R" : "D");
        EXPECT_EQ(ChildText(requests[0].body, "FGUID"), "F-9");
        EXPECT_EQ(ChildText(requests[0].body, "TGUID"), "T-9");
    }
}

TEST_F(WebAPITest, RefererIsTakenWhenTheObjectIsCreated) {
    auto server = Service([](const HttpRequest&, HttpConnection& c) { c.respond(200, "text/plain", "x"); });
    TWebAPI::SetReferer("");
    // This object is created while the referer is empty and must keep that, although the setting
    // changes before its request goes out.
    TWebAPI before;
    TWebAPI::SetReferer("Melvane 2.00");
    TWebAPI after;
    std::stringstream file;
    ASSERT_TRUE(before.getCacheFile(server->url("/a"), &file));
    ASSERT_TRUE(after.getCacheFile(server->url("/b"), &file));
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    // An empty referer means no header at all, not a header without a value.
    EXPECT_FALSE(requests[0].header("Referer").has_value());
    EXPECT_EQ(requests[1].header("Referer"), std::optional<std::string>("Melvane 2.00"));
}

// --- settings ------------------------------------------------------------------------------------

TEST_F(WebAPITest, ApiInfoFollowsBaseAddress) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1:8080/v2/", "Remote"},
        {"http://localhost/api/v2/", "Lokal"},
        {"https://db.example.org/v2/", "Remote (TLS)"},
        {"https://localhost/api/v2/", "Lokal (TLS)"},
    };
    // Test mode would add its own mark to these texts, and it cannot be switched off again within
    // a process.
    ASSERT_FALSE(TWebAPI::GetTestMode());
    for (const auto& [base, info] : cases) {
        TWebAPI::SetBaseURL(base);
        EXPECT_EQ(TWebAPI::GetAPIInf(), info) << base;
    }
    // The last case left an https address behind, so the plain http address expected here shows
    // that local mode replaces the whole base address.
    TWebAPI::SetLocalMode();
    EXPECT_EQ(TWebAPI::GetBaseURL(), "http://localhost/api/v2/");
    EXPECT_EQ(TWebAPI::GetAPIInf(), "Lokal");
}

TEST(WebAPITag, PrepareEmptiesTheRecord) {
    TWebAPI_Tag tag{"a", "b", "c", 1, 2, "d", 3, 4};
    TWebAPI::getAFPTag_Pepare(tag);
    EXPECT_EQ(tag, TWebAPI_Tag{});
    EXPECT_TRUE(tag.Title.empty() && tag.Genre.empty());
    // The numbers are also checked against zero, because equality with a default record alone
    // would hold whatever its defaults were.
    EXPECT_EQ(tag.Track + tag.Year + tag.BPM + tag.SynPos, 0);
}

// --- worker thread base ---------------------------------------------------------------------------

class DownloadThread : public TWebAPIRequestBaseThread {
public:
    explicit DownloadThread(std::string url) : url_(std::move(url)) {}
    // The wait must happen here and not in the base class: by the time a base destructor runs, the
    // members that Execute uses are already destroyed.
    ~DownloadThread() override { WaitFor(); }
    std::atomic<bool> result{true};
    std::atomic<bool> started{false};
    // Must be set before Start, since Execute looks at it only once, right after creating its api
    // object.
    std::atomic<bool> raise{false};

protected:
    // Between CreateWebAPI and FreeWebAPI the base class has an object to count bytes on and to
    // abort; outside that span ReceivedBytes is 0.
    void Execute() override {
        TWebAPI* api = CreateWebAPI();
        started = true;
        // The throw skips FreeWebAPI, yet the test for this path still expects a byte count of 0
        // after the thread has ended.
        if (raise) throw Exception("Datei kann nicht erstellt werden");
        std::stringstream sink;
        result = api->getCacheFile(url_, &sink);
        FreeWebAPI();
    }

private:
    std::string url_;
};

TEST_F(WebAPITest, WorkerThreadCanBeAbortedFromOutside) {
    TestHttpServer server([](const HttpRequest&, HttpConnection& c) {
        // The announced length of one tebibyte is never reached, so only the abort can end the
        // download.
        c.respondHead(200, "application/octet-stream", 1LL << 40);
        const std::string piece(8192, 'z');
        while (!c.stopping() && c.send(piece)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    // Declared after the server, so the thread is waited for and destroyed while the server still
    // exists.
    DownloadThread thread(server.url("/endless"));
    EXPECT_EQ(thread.ReceivedBytes(), 0);
    thread.AbortRequest();  // nothing running yet: no effect, no crash
    thread.Start();
    while (thread.ReceivedBytes() < 50000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    thread.AbortRequest();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
    EXPECT_FALSE(thread.result);
    EXPECT_EQ(thread.ReceivedBytes(), 0);  // the request object is gone
    // An abort is an ordinary failed download, not an exception, so no text is kept.
    EXPECT_EQ(thread.FatalException(), "");
}

TEST_F(WebAPITest, WorkerThreadKeepsTheExceptionThatEndedIt) {
    // Nothing is fetched from this address, because Execute throws before it gets to the download.
    DownloadThread thread("http://127.0.0.1:1/");
    thread.raise = true;
    thread.Start();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(thread.FatalException(), "Datei kann nicht erstellt werden");
    EXPECT_EQ(thread.ReceivedBytes(), 0);
}

}  // namespace
}  // namespace melvane
