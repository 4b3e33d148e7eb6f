// Bad requests: each answers an HTTP error and leaves store and cache files as they were.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "service_fixture.h"
#include "web/base64_unit.h"
#include "webservice/fingerprint_identity.h"

namespace melvane {
namespace {

using servicetest::MakeFingerprint;
using servicetest::MakeTag;
using servicetest::TempFolder;
using servicetest::UploadBytes;

std::string AddBody(const std::string& afpPartBase64, const std::string& function = "A") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><remoteapi><FUNCTION>" + function +
           "</FUNCTION><AFPPART>" + afpPartBase64 + "</AFPPART><TITLE>t</TITLE></remoteapi>";
}

std::string Base64(const std::string& bytes) { return EncodeBase64(bytes); }

std::string WithByte(std::string bytes, std::size_t at, uint8_t value) {
    bytes[at] = static_cast<char>(value);
    return bytes;
}

RAFP Flat(std::size_t length, uint8_t base, uint8_t span) {
    std::vector<uint8_t> values(length);
    for (std::size_t i = 0; i < length; ++i) values[i] = static_cast<uint8_t>(base + i % (span + 1));
    RAFP afp;
    afp.p1 = RAFPValArray(values);
    afp.p2 = RAFPValArray(values);
    afp.typ = afpTypAudio;
    afp.loaded = true;
    return afp;
}

class BadInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<TSQLiteTitleStore>(temp / "titles.sqlite");
        service = std::make_unique<TMelvaneService>(*store, temp / "data", TServiceOptions{true, "", "", "", "http://h/v2/"});
        service->Open();
        // One entry and one published file, so that changes would show.
        TAfpCacheRecord record;
        const std::string bytes = UploadBytes(MakeFingerprint(1));
        ASSERT_EQ(CheckUploadedRecord(std::vector<uint8_t>(bytes.begin(), bytes.end()), record), TUploadCheck::kUploadOk);
        known = service->AddFingerprint(record, MakeTag("known")).answer;
        ASSERT_EQ(service->HandleRequest("GET", "/v2/getAFPCacheInf.php", "").status, 200);
        listBefore = service->HandleRequest("GET", "/v2/getAFPCacheInf.php", "").body;
    }
    void ExpectUnchanged(const std::string& what) {
        EXPECT_EQ(store->FingerprintCount(), 1) << what;
        EXPECT_EQ(store->TagCount(), 1) << what;
        TStoredTag best;
        ASSERT_TRUE(store->BestTag(known.fguid, best)) << what;
        EXPECT_EQ(best.rating, 0) << what;
        EXPECT_EQ(service->HandleRequest("GET", "/v2/getAFPCacheInf.php", "").body, listBefore) << what;
    }

    TempFolder temp;
    std::unique_ptr<TSQLiteTitleStore> store;
    std::unique_ptr<TMelvaneService> service;
    TStoredTag known;
    std::string listBefore;
};

TEST_F(BadInputTest, RefusedRequestsChangeNothing) {
    const std::string good = UploadBytes(MakeFingerprint(2));
    const std::string rateKnown = "<remoteapi><FUNCTION>R</FUNCTION><FGUID>" + known.fguid + "</FGUID><TGUID>" +
                                  known.tguid + "</TGUID></remoteapi>";
    struct Case {
        const char* what;
        const char* method;
        std::string path;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"empty body", "POST", "/v2/getAFPTag.php", "", 400},
        {"malformed XML", "POST", "/v2/getAFPTag.php", "<remoteapi><FUNCTION>A</FUNC", 400},
        {"not XML at all", "POST", "/v2/getAFPTag.php", "FUNCTION=A&AFPPART=xyz", 400},
        {"other root", "POST", "/v2/getAFPTag.php", "<remote><FUNCTION>A</FUNCTION></remote>", 400},
        {"bad Base64", "POST", "/v2/getAFPTag.php", AddBody("8A$$!!=="), 400},
        {"Base64 cut short", "POST", "/v2/getAFPTag.php", AddBody(Base64(good).substr(0, 10) + "a"), 400},
        {"no AFPPART", "POST", "/v2/getAFPTag.php", AddBody(""), 422},
        {"record cut short", "POST", "/v2/getAFPTag.php", AddBody(Base64(good.substr(0, good.size() - 5))), 422},
        {"record with trailing bytes", "POST", "/v2/getAFPTag.php", AddBody(Base64(good + "xx")), 422},
        {"two records", "POST", "/v2/getAFPTag.php", AddBody(Base64(good + good)), 422},
        {"wrong start marker", "POST", "/v2/getAFPTag.php", AddBody(Base64(WithByte(good, 0, 0xF1))), 422},
        {"wrong end marker", "POST", "/v2/getAFPTag.php", AddBody(Base64(WithByte(good, good.size() - 1, 0))), 422},
        {"field out of order", "POST", "/v2/getAFPTag.php", AddBody(Base64(WithByte(good, 34, 0xF9))), 422},
        {"old revision", "POST", "/v2/getAFPTag.php", AddBody(Base64(UploadBytes(MakeFingerprint(2), u'4'))), 422},
        {"kind blank", "POST", "/v2/getAFPTag.php", AddBody(Base64(WithByte(good, 37, ' '))), 422},
        {"kind unknown", "POST", "/v2/getAFPTag.php", AddBody(Base64(WithByte(good, 37, 'X'))), 422},
        {"flat fingerprint (span 19)", "POST", "/v2/getAFPTag.php", AddBody(Base64(UploadBytes(Flat(300, 40, 19)))), 422},
        {"unknown function", "POST", "/v2/getAFPTag.php", AddBody(Base64(good), "X"), 400},
        {"lower-case function", "POST", "/v2/getAFPTag.php", AddBody(Base64(good), "a"), 400},
        {"no function", "POST", "/v2/getAFPTag.php", "<remoteapi><FGUID>" + known.fguid + "</FGUID></remoteapi>", 400},
        {"tag request by GET", "GET", "/v2/getAFPTag.php", rateKnown, 405},
        {"state by POST", "POST", "/v2/getState.php", rateKnown, 405},
        {"unknown file", "POST", "/v2/setAFPTag.php", rateKnown, 404},
        {"no version prefix", "POST", "/getAFPTag.php", rateKnown, 404},
        {"cache file outside the list", "GET", "/v2/cache/titles.sqlite", "", 404},
        {"cache file by path", "GET", "/v2/cache/../titles.sqlite", "", 404},
        {"cache file by absolute path", "GET", "/v2/cache//etc/passwd", "", 404},
        {"body over the limit", "POST", "/v2/getAFPTag.php", std::string(kMaxRequestBody + 1, ' '), 413},
    };
    for (const Case& c : cases) {
        const TServiceResponse response = service->HandleRequest(c.method, c.path, c.body);
        EXPECT_EQ(response.status, c.status) << c.what << ": " << response.body;
        EXPECT_TRUE(response.filePath.empty()) << c.what;
        ExpectUnchanged(c.what);
    }
    // The flat fingerprint just above the limit is accepted: the border is where the client's is.
    EXPECT_EQ(service->HandleRequest("POST", "/v2/getAFPTag.php", AddBody(Base64(UploadBytes(Flat(300, 40, 20))))).status, 200);
}

TEST_F(BadInputTest, OfflineServiceRefusesTagRequests) {
    service = std::make_unique<TMelvaneService>(*store, temp / "data", TServiceOptions{false, "Wartung", "", "", "http://h/v2/"});
    service->Open();
    const TServiceResponse response = service->HandleRequest("POST", "/v2/getAFPTag.php", AddBody(Base64(UploadBytes(MakeFingerprint(9)))));
    EXPECT_EQ(response.status, 503);
    ExpectUnchanged("offline");
    EXPECT_NE(service->HandleRequest("GET", "/api/v2/getState.php", "").body.find("<online>0</online>"), std::string::npos);
}

TEST_F(BadInputTest, ControlCharactersAndNegativeNumbersAreCleanedFromMetadata) {
    TWebAPI_Tag dirty;
    dirty.Title = std::string("Ti\x01tle\x7F\t\r\nend");
    dirty.Artist = "Ar\x1Btist";
    dirty.Track = -3;
    dirty.Year = -1;
    dirty.BPM = 90;
    const TWebAPI_Tag clean = CleanTag(dirty);
    EXPECT_EQ(clean.Title, "Title\t\r\nend");
    EXPECT_EQ(clean.Artist, "Artist");
    EXPECT_EQ(clean.Track, 0);
    EXPECT_EQ(clean.Year, 0);
    EXPECT_EQ(clean.BPM, 90);
}

// Over HTTP the body limit holds before the handler sees the request.
TEST(BadInputHttpTest, OversizedBodyIsRefusedByTheServer) {
    TempFolder temp;
    servicetest::RunningService running(temp.path());
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    const std::string url = running.base() + "getAFPTag.php";
    const std::string body(kMaxRequestBody + 100, 'x');
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // The server answers 413 (or closes the connection while the body is still coming).
    EXPECT_TRUE(status == 413 || rc != CURLE_OK) << status << " " << rc;
    EXPECT_EQ(running.store().FingerprintCount(), 0);
}

}  // namespace
}  // namespace melvane
