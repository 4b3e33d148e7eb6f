// Bad requests: each answers an HTTP error and leaves store and cache files as they were.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "service_fixture.h"
#include "web/base64_unit.h"
#include "webservice/fingerprint_identity.h"

#include <pugixml.hpp>
#include <filesystem>

namespace melvane {
namespace {

using servicetest::MakeFingerprint;
using servicetest::MakeTag;
using servicetest::TempFolder;
using servicetest::UploadBytes;

// Both arguments go into the XML unescaped and unchecked, so a test can pass broken Base64 or a
// function name the service does not know.
std::string AddBody(const std::string& afpPartBase64, const std::string& function = "A") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><remoteapi><FUNCTION>" + function +
           "</FUNCTION><AFPPART>" + afpPartBase64 + "</AFPPART><TITLE>t</TITLE></remoteapi>";
}

std::string Base64(const std::string& bytes) { return EncodeBase64(bytes); }

// Works on its own copy, so the caller's record stays intact for the next case. The position is
// not checked and must lie inside the string.
std::string WithByte(std::string bytes, std::size_t at, uint8_t value) {
    bytes[at] = static_cast<char>(value);
    return bytes;
}

// The values climb from base to base + span and start over, in both sequences alike: Flat(300, 40,
// 19) runs from 40 to 59, Flat(300, 40, 20) from 40 to 60. The length must be greater than span
// for the full range to occur, and base + span must stay within 255 or the values wrap.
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

// Every refusal is checked against both stores.
class BadInputTest : public ::testing::TestWithParam<servicetest::StoreKind> {
protected:
    // Builds the state that ExpectUnchanged compares with: one fingerprint, one tag with rating 0
    // and the published list. A skip here leaves store and service null, and GoogleTest then does
    // not run the test body.
    void SetUp() override {
        if (!db.available()) GTEST_SKIP() << "no PostgreSQL test cluster (run the tests through ctest)";
        store = db.Open();
        service = std::make_unique<TMelvaneService>(*store, temp / "data", TServiceOptions{true, "", "", "", "http://h/v2/"});
        service->Open();
        // One entry and one published file, so that changes would show.
        TAfpCacheRecord record;
        const std::string bytes = UploadBytes(MakeFingerprint(1));
        ASSERT_EQ(CheckUploadedRecord(std::vector<uint8_t>(bytes.begin(), bytes.end()), record), TUploadCheck::kUploadOk);
        known = service->AddFingerprint(record, MakeTag("known")).answer;
        // The list request itself publishes entries that are in no file yet, so the entry has to
        // be added before it. The second request then takes the list as the baseline.
        ASSERT_EQ(service->HandleRequest("GET", "/v2/getAFPCacheInf.php", "").status, 200);
        listBefore = service->HandleRequest("GET", "/v2/getAFPCacheInf.php", "").body;
    }
    // Checks the store directly and the list through the service. As asking for the list publishes
    // new entries, a fingerprint stored by mistake would show in both. The ASSERT leaves only this
    // helper, not the calling test.
    void ExpectUnchanged(const std::string& what) {
        EXPECT_EQ(store->FingerprintCount(), 1) << what;
        EXPECT_EQ(store->TagCount(), 1) << what;
        TStoredTag best;
        ASSERT_TRUE(store->BestTag(known.fguid, best)) << what;
        EXPECT_EQ(best.rating, 0) << what;
        EXPECT_EQ(service->HandleRequest("GET", "/v2/getAFPCacheInf.php", "").body, listBefore) << what;
    }

    // The order of these members matters: db is built from the path of temp, and destruction runs
    // backwards, so the service goes before the store it works on, and the folder goes last.
    TempFolder temp;
    servicetest::TestStore db{GetParam(), temp.path()};
    std::unique_ptr<TTitleStore> store;
    std::unique_ptr<TMelvaneService> service;
    TStoredTag known;
    std::string listBefore;
};

TEST_P(BadInputTest, RefusedRequestsChangeNothing) {
    // Another seed than the stored entry's, so that wrongly accepting one of the altered records
    // would add to the counts.
    const std::string good = UploadBytes(MakeFingerprint(2));
    // A complete vote for the existing record. It is sent with the wrong method or to the wrong
    // path, so if it were carried out all the same, the rating would leave 0 and ExpectUnchanged
    // would notice.
    const std::string rateKnown = "<remoteapi><FUNCTION>R</FUNCTION><FGUID>" + known.fguid + "</FGUID><TGUID>" +
                                  known.tguid + "</TGUID></remoteapi>";
    struct Case {
        const char* what;
        const char* method;
        std::string path;
        std::string body;
        int status;
    };
    // The statuses follow how far a request gets: 400 if the XML, the Base64 or the function
    // cannot be used, 422 if the request can be read but its record is missing or rejected, 404
    // for a path or cache file not on offer, 405 for the wrong method and 413 for size. Altered
    // records change one thing in a good one, so that the refusal can be put down to it. "Base64
    // cut short" has 11 characters, which is no multiple of four.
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
        // A response can name a file to send instead of a body; a refusal must not name one, above
        // all for the cache paths that point outside the list.
        EXPECT_TRUE(response.filePath.empty()) << c.what;
        // Checked after each case and not once at the end, so that the first message names the
        // request that changed something.
        ExpectUnchanged(c.what);
    }
    // The flat fingerprint just above the limit is accepted: the border is where the client's is.
    EXPECT_EQ(service->HandleRequest("POST", "/v2/getAFPTag.php", AddBody(Base64(UploadBytes(Flat(300, 40, 20))))).status, 200);
}

TEST_P(BadInputTest, OfflineServiceRefusesTagRequests) {
    // The new service works on the same store and data folder and replaces the fixture's.
    // ExpectUnchanged below therefore asks the offline service, which shows that the list is still
    // served while tag requests get 503.
    service = std::make_unique<TMelvaneService>(*store, temp / "data", TServiceOptions{false, "Wartung", "", "", "http://h/v2/"});
    service->Open();
    const TServiceResponse response = service->HandleRequest("POST", "/v2/getAFPTag.php", AddBody(Base64(UploadBytes(MakeFingerprint(9)))));
    EXPECT_EQ(response.status, 503);
    ExpectUnchanged("offline");
    // The state is still answered when the service is offline, and here under a path with /api in
    // front of /v2.
    EXPECT_NE(service->HandleRequest("GET", "/api/v2/getState.php", "").body.find("<online>0</online>"), std::string::npos);
}

TEST_P(BadInputTest, ControlCharactersAndNegativeNumbersAreCleanedFromMetadata) {
    TWebAPI_Tag dirty;
    dirty.Title = std::string("Ti\x01tle\x7F\t\r\nend");
    dirty.Artist = "Ar\x1Btist";
    dirty.Track = -3;
    dirty.Year = -1;
    dirty.BPM = 90;
    // Calls the cleaning directly, without a request. The control characters 01, 1B and 7F are
    // dropped, while tab, carriage return and line feed stay because XML allows them. Negative
    // numbers become 0, and a valid one such as 90 is kept.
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
    // libcurl does not copy the data given by CURLOPT_POSTFIELDS, so this string has to live until
    // the transfer is over.
    const std::string body(kMaxRequestBody + 100, 'x');
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // Keeps a proxy set in the environment from taking the request to the local server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // The callback must report all bytes as taken: any other count makes libcurl fail with a write
    // error, and the check on rc below would then pass for the wrong reason. The plus turns the
    // lambda into the plain function pointer that a variadic call needs.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    const CURLcode rc = curl_easy_perform(curl);
    // Stays 0 if the connection ends before a response arrives; the check then rests on rc.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // The server answers 413 (or closes the connection while the body is still coming).
    EXPECT_TRUE(status == 413 || rc != CURLE_OK) << status << " " << rc;
    EXPECT_EQ(running.store().FingerprintCount(), 0);
}

}  // namespace
}  // namespace melvane

namespace melvane {
namespace {

// Whether `bytes` is a document an XML parser must accept: valid UTF-8 (no overlong forms, no
// surrogates), only characters XML allows, and well-formed for pugixml.
bool IsWellFormedXml(const std::string& bytes) {
    // Takes one whole sequence per round. Each round either moves pos behind a complete, allowed
    // character or returns false.
    for (std::size_t pos = 0; pos < bytes.size();) {
        const auto lead = static_cast<uint8_t>(bytes[pos]);
        uint32_t cp = 0;
        std::size_t length = 0;
        // The lead byte gives the length and the first payload bits. 80 to BF are continuation
        // bytes and cannot lead, C0 and C1 could only begin overlong forms, and anything from F5
        // up would lie beyond U+10FFFF.
        if (lead < 0x80) cp = lead, length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF) cp = lead & 0x1F, length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) cp = lead & 0x0F, length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4) cp = lead & 0x07, length = 4;
        else return false;
        // Must come before the loop below, which reads the continuation bytes without a check of
        // its own.
        if (pos + length > bytes.size()) return false;
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<uint8_t>(bytes[pos + i]);
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. E0 80 80
        // decodes to 0, which is below 0x800, and is refused as overlong; ED A0 80 decodes to
        // 0xD800 and is refused as a surrogate.
        const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        const bool xmlChar = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
        if (!xmlChar) return false;
        pos += length;
    }
    // Character references to characters XML does not allow are not well-formed either.
    for (const char* ref : {"&#0;", "&#x0;", "&#xFFFF;", "&#xFFFE;", "&#xD800;"})
        if (bytes.find(ref) != std::string::npos) return false;
    // The byte checks above come first because they are stricter than the parser about characters;
    // pugixml is left to judge the structure.
    pugi::xml_document document;
    return static_cast<bool>(document.load_buffer(bytes.data(), bytes.size()));
}

// The result of the parse is not looked at: pugixml returns empty nodes for a missing path, so a
// broken answer gives an empty string and fails the comparison with the expected title.
std::string TitleOf(const std::string& answer) {
    pugi::xml_document document;
    document.load_buffer(answer.data(), answer.size());
    return document.child("remoteapi").child("TITLE").text().get();
}

TEST_P(BadInputTest, TextsThatAreNotValidXmlCharactersAreCleanedOnInput) {
    struct Case {
        const char* what;
        std::string raw;        // bytes inside <TITLE> as the client sent them
        std::string stored;     // the text stored and answered
    };
    // Bytes that form no valid UTF-8 are expected as windows-1252 characters: in "cut sequence",
    // E2 becomes U+00E2 and 82 becomes U+201A, written as C3 A2 and E2 80 9A. The surrogate
    // reference gives the same text as the raw bytes ED A0 80. A reference to NUL ends the text,
    // so the b after it is lost. Literals are split before b because it is a hex digit and would
    // be read as part of the escape.
    const Case cases[] = {
        {"bytes FF FE", "a\xff\xfe" "b", "a\xC3\xBF\xC3\xBE" "b"},                       // as windows-1252: ÿþ
        {"overlong NUL", "a\xc0\x80" "b", "a\xC3\x80\xE2\x82\xAC" "b"},                   // À€
        {"encoded surrogate", "a\xed\xa0\x80" "b", "a\xC3\xAD\xC2\xA0\xE2\x82\xAC" "b"},  // í, no-break space, €
        {"cut sequence", "a\xe2\x82", "a\xC3\xA2\xE2\x80\x9A"},                            // â‚
        {"reference to U+FFFF", "a&#xFFFF;b", "ab"},
        {"reference to U+FFFE", "a&#xFFFE;b", "ab"},
        {"reference to a surrogate", "a&#xD800;b", "a\xC3\xAD\xC2\xA0\xE2\x82\xAC" "b"},
        {"reference to NUL", "a&#0;b", "a"},
        {"reference to a control", "a&#x1B;b", "ab"},
        {"valid text stays", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8E\xB5", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8E\xB5"},
    };
    // Each case uploads a fingerprint with a seed of its own, so that it gets its own entry; a
    // match with an earlier one could answer that entry's title.
    uint32_t seed = 300;
    for (const Case& c : cases) {
        // The raw text is put in without escaping, so that bytes and character references reach
        // the service's parser exactly as listed.
        const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><remoteapi><FUNCTION>A</FUNCTION><AFPPART>" +
                                  Base64(UploadBytes(MakeFingerprint(seed++))) + "</AFPPART><TITLE>" + c.raw +
                                  "</TITLE></remoteapi>";
        const TServiceResponse added = service->HandleRequest("POST", "/v2/getAFPTag.php", body);
        ASSERT_EQ(added.status, 200) << c.what;
        EXPECT_TRUE(IsWellFormedXml(added.body)) << c.what;
        EXPECT_EQ(TitleOf(added.body), c.stored) << c.what;
        pugi::xml_document document;
        document.load_buffer(added.body.data(), added.body.size());
        const std::string fguid = document.child("remoteapi").child("FGUID").text().get();
        TStoredTag best;
        // Looks past the answer into the store: the text must be cleaned before it is saved, not
        // just when it is sent.
        ASSERT_TRUE(store->BestTag(fguid, best)) << c.what;
        EXPECT_EQ(best.tag.Title, c.stored) << c.what;
        // An offered update with the same text is cleaned too, and so is the answer to "U".
        const std::string update = "<remoteapi><FUNCTION>U2</FUNCTION><FGUID>" + fguid + "</FGUID><ARTIST>" + c.raw +
                                   "</ARTIST></remoteapi>";
        const TServiceResponse updated = service->HandleRequest("POST", "/v2/getAFPTag.php", update);
        ASSERT_EQ(updated.status, 200) << c.what;
        EXPECT_TRUE(IsWellFormedXml(updated.body)) << c.what;
    }
}

// A database written before texts were cleaned may hold anything; answers are still
// well-formed.
TEST_P(BadInputTest, StoredTextsFromEarlierVersionsAreAnsweredWellFormed) {
    // Written straight to the store, which goes around the cleaning the service does on input. The
    // length is given explicitly and covers all nine bytes.
    TStoredTag dirty;
    dirty.fguid = known.fguid;
    dirty.tguid = "legacy";
    dirty.tag.Title = std::string("x\xff\xc0\x80\x01\xef\xbf\xbfy", 9);
    if (GetParam() == servicetest::StoreKind::kPostgres) {
        // A UTF-8 database refuses such text itself; nothing is stored.
        EXPECT_ANY_THROW(store->AddTag(dirty));
        ExpectUnchanged("text that is not UTF-8");
        return;
    }
    ASSERT_TRUE(store->AddTag(dirty));
    // The five points lift this record above the known one, which has rating 0, so that the answer
    // to "U" carries the text under test.
    ASSERT_EQ(store->Vote(known.fguid, "legacy", 5, "admin", 5), TVoteOutcome::kCounted);
    const TServiceResponse answer = service->HandleRequest(
        "POST", "/v2/getAFPTag.php", "<remoteapi><FUNCTION>U</FUNCTION><FGUID>" + known.fguid + "</FGUID></remoteapi>");
    ASSERT_EQ(answer.status, 200);
    EXPECT_TRUE(IsWellFormedXml(answer.body)) << answer.body;
    // FF, C0 and 80 are no valid UTF-8 and come out as windows-1252 characters. 01 is dropped, and
    // so is EF BF BF, which is valid UTF-8 but encodes U+FFFF, a character XML forbids.
    EXPECT_EQ(TitleOf(answer.body), "x\xC3\xBF\xC3\x80\xE2\x82\xACy");
}

TEST_P(BadInputTest, SecondSequenceShorterThanTheFirstIsRefused) {
    RAFP afp = MakeFingerprint(40, 300);
    std::vector<uint8_t> p2 = afp.p2.values();
    // A single missing value is enough for the refusal, so the rule is tested right at its border:
    // equal lengths pass, one less does not.
    p2.pop_back();
    afp.p2 = RAFPValArray(std::move(p2));
    EXPECT_EQ(service->HandleRequest("POST", "/v2/getAFPTag.php", AddBody(Base64(UploadBytes(afp)))).status, 422);
    ExpectUnchanged("p2 shorter than p1");
    // A longer p2 is harmless to the comparison and accepted.
    RAFP longer = MakeFingerprint(41, 300);
    std::vector<uint8_t> p1 = longer.p1.values();
    p1.pop_back();
    longer.p1 = RAFPValArray(std::move(p1));
    EXPECT_EQ(service->HandleRequest("POST", "/v2/getAFPTag.php", AddBody(Base64(UploadBytes(longer)))).status, 200);
}

// Uses the HandleRequest overload that takes a whole request, because only there can the client
// address be set, and votes are counted by address.
TServiceResponse VoteAs(TMelvaneService& service, const TStoredTag& record, const char* function,
                        const std::string& client) {
    const std::string body = std::string("<remoteapi><FUNCTION>") + function + "</FUNCTION><FGUID>" + record.fguid +
                             "</FGUID><TGUID>" + record.tguid + "</TGUID></remoteapi>";
    return service.HandleRequest(TServiceRequest{"POST", "/v2/getAFPTag.php", body, client});
}

// Reads the rating of the best record, which is the voted one as long as the entry has just this
// record. EXPECT is used because ASSERT cannot leave a function that returns a value; without a
// record the default rating comes back.
int32_t RatingOf(TTitleStore& store, const std::string& fguid) {
    TStoredTag best;
    EXPECT_TRUE(store.BestTag(fguid, best));
    return best.rating;
}

TEST_P(BadInputTest, EachAddressVotesOncePerRecord) {
    struct Step {
        const char* function;
        std::string client;
        int32_t rating;   // after the step
    };
    const Step steps[] = {
        {"R", "192.0.2.1", 1},
        {"R", "192.0.2.1", 1},          // repeated: answered, not counted
        {"D", "192.0.2.1", 1},          // a degrade is a vote as well
        {"R", "::ffff:192.0.2.1", 1},   // the same address in IPv6 form
        {"D", "192.0.2.2", 0},
        {"R", "2001:db8:1:2::1", 1},
        {"R", "2001:db8:1:2:aaaa::2", 1},   // the same /64
        {"R", "2001:db8:1:3::1", 2},
    };
    for (const Step& step : steps) {
        const TServiceResponse answer = VoteAs(*service, known, step.function, step.client);
        // A vote that is not counted still gets 200, so only the rating shows whether it had an
        // effect.
        EXPECT_EQ(answer.status, 200) << step.function << " " << step.client;
        EXPECT_EQ(RatingOf(*store, known.fguid), step.rating) << step.function << " " << step.client;
    }
    // The entry exists but the record does not. The address has not voted before, so the 404
    // cannot come from a used-up vote.
    EXPECT_EQ(VoteAs(*service, TStoredTag{known.fguid, "no-such-record", {}, 0}, "R", "192.0.2.9").status, 404);
}

TEST_P(BadInputTest, VoteSettingsAllowMoreVotesAndLimitTheRate) {
    TServiceOptions options{true, "", "", "", "http://h/v2/"};
    // Two different limits: how many votes of one address count for a record, and how many vote
    // requests it may send in a minute.
    options.votesPerRecord = 2;
    options.votesPerMinute = 3;
    service = std::make_unique<TMelvaneService>(*store, temp / "data", options);
    service->Open();
    int64_t now = 5000;
    // The lambda holds now by reference, so adding to the variable moves the service's clock
    // without waiting.
    service->SetClock([&] { return now; });
    EXPECT_EQ(VoteAs(*service, known, "R", "192.0.2.1").status, 200);
    EXPECT_EQ(VoteAs(*service, known, "R", "192.0.2.1").status, 200);
    // The third vote is over the limit per record, so it is answered but the rating stays at 2. It
    // still uses up the last of the three requests for this minute.
    EXPECT_EQ(VoteAs(*service, known, "R", "192.0.2.1").status, 200);
    EXPECT_EQ(RatingOf(*store, known.fguid), 2);
    now += 20;
    const TServiceResponse limited = VoteAs(*service, known, "D", "192.0.2.1");
    EXPECT_EQ(limited.status, 429);
    // All three requests came at 5000 and the clock is at 5020, so 60 - 20 = 40 seconds remain
    // until they no longer count.
    EXPECT_EQ(limited.retryAfterSeconds, 40);
    EXPECT_EQ(RatingOf(*store, known.fguid), 2);
    // Another address is not limited by the first one's votes.
    EXPECT_EQ(VoteAs(*service, known, "D", "192.0.2.2").status, 200);
    EXPECT_EQ(RatingOf(*store, known.fguid), 1);
    now += 40;
    EXPECT_EQ(VoteAs(*service, known, "D", "192.0.2.1").status, 200);
    EXPECT_EQ(RatingOf(*store, known.fguid), 1);   // allowed again, but its two votes are used
}

// A store whose operations fail with a detailed message, as a full disk or a broken database
// makes them fail.
class FailingStore : public TTitleStore {
public:
    // Keeps only a reference, so the wrapped store must outlive this object.
    explicit FailingStore(TTitleStore& inner) : fInner(inner) {}
    // Also the switch: while it is empty, calls go through to the wrapped store; any other text
    // makes them throw with that text.
    std::string failure;
    bool unavailable = false;

    TAddOutcome AddFingerprint(const std::string& hash, const std::string& fguid, const std::vector<uint8_t>& record,
                               const TStoredTag& first, int64_t seenId, const TAddRecheck& recheck) override {
        Fail();
        return fInner.AddFingerprint(hash, fguid, record, first, seenId, recheck);
    }
    // The comma runs Fail() first. If it throws, the wrapped store is not called, so a failing
    // operation leaves no trace in it.
    std::unique_ptr<TBulkAdd> BeginBulk() override { return Fail(), fInner.BeginBulk(); }
    std::unique_ptr<TPublicationLock> LockPublication() override { return Fail(), fInner.LockPublication(); }
    bool GetRecord(int64_t id, std::vector<uint8_t>& record) override { return Fail(), fInner.GetRecord(id, record); }
    void ForEachFingerprint(int64_t afterId, int64_t upToId,
                            const std::function<void(int64_t, const std::string&, const std::vector<uint8_t>&)>& visit)
        override {
        Fail();
        fInner.ForEachFingerprint(afterId, upToId, visit);
    }
    int64_t FingerprintCount() override { return Fail(), fInner.FingerprintCount(); }
    int64_t LastFingerprintId() override { return Fail(), fInner.LastFingerprintId(); }
    bool BestTag(const std::string& fguid, TStoredTag& best) override { return Fail(), fInner.BestTag(fguid, best); }
    bool AddTag(const TStoredTag& tag) override { return Fail(), fInner.AddTag(tag); }
    TVoteOutcome Vote(const std::string& fguid, const std::string& tguid, int32_t delta, const std::string& voter,
                      int32_t votes) override {
        return Fail(), fInner.Vote(fguid, tguid, delta, voter, votes);
    }
    int64_t TagCount() override { return Fail(), fInner.TagCount(); }
    std::vector<TPublishedFile> PublishedFiles() override { return Fail(), fInner.PublishedFiles(); }
    void RecordPublication(const std::vector<TPublishedFile>& added, const std::vector<std::string>& retire,
                           int64_t now) override {
        Fail();
        fInner.RecordPublication(added, retire, now);
    }
    void ForgetFile(const std::string& name) override { Fail(), fInner.ForgetFile(name); }

private:
    void Fail() const {
        if (failure.empty()) return;
        // The exception type decides the answer: TStoreUnavailable leads to 503 with a time to
        // retry, the general one to 500.
        if (unavailable) throw TStoreUnavailable(failure);
        throw Exception(failure);
    }
    TTitleStore& fInner;
};

TEST_P(BadInputTest, FailuresAnswerFixedTextsAndLogTheDetails) {
    FailingStore failing(*store);
    TMelvaneService front(failing, temp / "data", TServiceOptions{true, "", "", "", "http://h/v2/"});
    // Opened while failure is still empty, so that the service starts normally and only the later
    // requests meet the failing store.
    front.Open();
    std::vector<std::string> log;
    front.SetLog([&](const std::string& line) { log.push_back(line); });
    // Contains a path, as real database messages may. The test requires that this text reaches the
    // log and that the client gets only the fixed sentence.
    const std::string detail = "SQLite step failed: database or disk is full in /srv/secret/titles.sqlite";
    const std::string update = "<remoteapi><FUNCTION>U</FUNCTION><FGUID>" + known.fguid + "</FGUID></remoteapi>";
    struct Case {
        bool unavailable;
        int status;
        std::string text;
        int retryAfter;
    };
    for (const Case& c : {Case{false, 500, "internal error\n", 0},
                          Case{true, 503, "database unavailable, please try again later\n", 5}}) {
        failing.failure = detail;
        failing.unavailable = c.unavailable;
        // Emptied for each case, so that the size check below proves exactly one line per failed
        // request.
        log.clear();
        const TServiceResponse answer = front.HandleRequest("POST", "/v2/getAFPTag.php", update);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.text);
        EXPECT_EQ(answer.retryAfterSeconds, c.retryAfter);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(detail), std::string::npos) << log[0];
    }
    failing.failure.clear();
    // The same service answers again once the store works, so a failure leaves no lasting state
    // behind.
    EXPECT_EQ(front.HandleRequest("POST", "/v2/getAFPTag.php", update).status, 200);
}

// With the disk full, the list keeps naming the files already published; the new file
// follows once there is room again.
TEST_P(BadInputTest, FullDiskKeepsTheListOfPublishedFiles) {
    std::vector<std::string> log;
    service->SetLog([&](const std::string& line) { log.push_back(line); });
    TAfpCacheRecord record;
    const std::string bytes = UploadBytes(MakeFingerprint(77));
    // The check also fills record from the uploaded bytes, so it has to succeed before the record
    // can be added.
    ASSERT_EQ(CheckUploadedRecord(std::vector<uint8_t>(bytes.begin(), bytes.end()), record), TUploadCheck::kUploadOk);
    service->AddFingerprint(record, MakeTag("neu"));
    // The next file's temporary name leads to a device that is always full.
    const std::string temporary = temp / ("data/" + CacheFileName(2, 2) + ".tmp");
    // Writing through this link fails with "no space left on device", which gives a full disk
    // without filling one. The link must be in place before the list is requested, as that request
    // starts the publication.
    ASSERT_EQ(::symlink("/dev/full", temporary.c_str()), 0);
    const TServiceResponse full = service->HandleRequest("GET", "/v2/getAFPCacheInf.php", "");
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, listBefore);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("cannot publish"), std::string::npos) << log.back();
    // The final name must not appear: a file that could not be written in full stays under its
    // temporary name and out of the list.
    EXPECT_FALSE(std::filesystem::exists(temp / ("data/" + CacheFileName(2, 2))));
    // Removes the link itself, not the device it points to, which makes room again.
    std::filesystem::remove(temporary);
    // Nothing has to start the publication anew: the next list request tries again by itself and
    // names the new file.
    const TServiceResponse room = service->HandleRequest("GET", "/v2/getAFPCacheInf.php", "");
    EXPECT_EQ(room.status, 200);
    EXPECT_NE(room.body.find(CacheFileName(2, 2)), std::string::npos) << room.body;
}

// Runs each TEST_P once per kind of store. Without a PostgreSQL cluster, SetUp skips that half and
// the SQLite half still runs.
INSTANTIATE_TEST_SUITE_P(Stores, BadInputTest,
                         ::testing::Values(servicetest::StoreKind::kSQLite, servicetest::StoreKind::kPostgres),
                         servicetest::StoreName);

}  // namespace
}  // namespace melvane
