/*
 * Checks the XML messages exchanged between client and service, from both ends. Round-trip tests
 * build a message, save it to text, parse it again and compare what the reader returns with what
 * was put in. Other tests feed handwritten XML to the readers to pin down letter case, missing
 * elements, malformed numbers and wrong roots. The readers differ in how they refuse a document:
 * some return false, while the answer reader throws.
 */
#include "web/webapi_messages.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/exception.h"
#include "web/WebRequest_Unit.h"

namespace melvane {
namespace {

pugi::xml_document Parse(const std::string& text) {
    pugi::xml_document document;
    LoadXMLDocument(document, text);
    return document;
}

// Writes and re-reads a built document, as it travels between client and service.
pugi::xml_document Travel(const pugi::xml_document& built) { return Parse(SaveXMLDocument(built)); }

TEST(WebApiMessages, NumberReader) {
    // Blanks around the number and a single sign are accepted, but the rest must be decimal digits
    // that fit 32 bits. Anything else gives 0, not a partial or clamped value: "12a" is not 12,
    // and 2147483648, one above INT_MAX, is not INT_MAX.
    const std::pair<const char*, int32_t> cases[] = {
        {"12", 12},   {" 7 ", 7},           {"-3", -3},         {"+4", 4},          {"", 0},
        {"abc", 0},   {"12a", 0},           {"1 2", 0},         {"2147483647", INT_MAX},
        {"2147483648", 0}, {"-2147483648", INT_MIN}, {"0x10", 0}, {"+-1", 0},      {"-", 0},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(TextToNumber(text), value) << text;
}

TEST(WebApiMessages, MetadataBlockOrderAndEmptyNumbers) {
    TWebAPI_Tag tag;
    tag.Title = "T & <x>";
    tag.Artist = "Bj\xC3\xB6rk";
    tag.Album = "";
    // Track 0 and BPM -1 both stand for a number that is not set; the elements are still written,
    // but empty, as the expected list shows.
    tag.Track = 0;
    tag.Year = 1999;
    tag.Genre = "Pop";
    tag.BPM = -1;
    tag.SynPos = 42;
    const auto built = BuildUpdateRequest("U", "F-1", tag);
    const pugi::xml_document document = Travel(*built);
    const pugi::xml_node root = document.document_element();
    ASSERT_STREQ(root.name(), "remoteapi");
    std::vector<std::pair<std::string, std::string>> children;
    for (pugi::xml_node child : root.children()) children.emplace_back(child.name(), child.text().get());
    // The vectors are compared element by element, so a changed order of the children fails as
    // well as a changed value. The title is expected unescaped, because the document has been
    // through saving and parsing.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"FUNCTION", "U"},  {"FGUID", "F-1"}, {"TITLE", "T & <x>"}, {"ARTIST", "Bj\xC3\xB6rk"},
        {"ALBUM", ""},      {"TRACK", ""},    {"YEAR", "1999"},     {"GENRE", "Pop"},
        {"BPM", ""},        {"SYNPOS", "42"},
    };
    EXPECT_EQ(children, expected);
}

TEST(WebApiMessages, ApiStateReader) {
    struct Case {
        const char* name;
        std::string xml;
        bool result;
        TWebAPI_State state;
    };
    const Case cases[] = {
        {"online with escaped line break", "<apistate><online>1</online><message_de>Wartung\\nbis 12 Uhr</message_de>"
                                           "<message_en>a\nb</message_en><client_minvers>1.05</client_minvers></apistate>",
         true, {true, "Wartung\r\nbis 12 Uhr", "a\nb", "1.05"}},
        {"root in capitals", "<APIState><online>1</online></APIState>", true, {true, "", "", ""}},
        {"offline", "<apistate><online>0</online><message_de>weg</message_de></apistate>", true, {false, "weg", "", ""}},
        {"online not a number", "<apistate><online>yes</online></apistate>", true, {false, "", "", ""}},
        {"online 2", "<apistate><online>2</online></apistate>", true, {false, "", "", ""}},
        {"child names are exact", "<apistate><ONLINE>1</ONLINE></apistate>", true, {false, "", "", ""}},
        {"other root", "<state><online>1</online></state>", false, {false, "", "", ""}},
    };
    for (const Case& c : cases) {
        // Starts with every field filled, so the comparisons also prove that the reader clears
        // what the XML does not supply, even when it returns false for a foreign root.
        TWebAPI_State state{true, "x", "y", "z"};
        EXPECT_EQ(ReadApiState(Parse(c.xml), state), c.result) << c.name;
        EXPECT_EQ(state.Online, c.state.Online) << c.name;
        EXPECT_EQ(state.message_de, c.state.message_de) << c.name;
        EXPECT_EQ(state.message_en, c.state.message_en) << c.name;
        EXPECT_EQ(state.client_minvers, c.state.client_minvers) << c.name;
    }
}

TEST(WebApiMessages, ApiStateRoundTrip) {
    // The literal is split before the "e" because a hex escape takes in all hex digits that
    // follow; unsplit, \x9Fe would be read as one oversized character.
    const TWebAPI_State sent{true, "Gr\xC3\xBC\xC3\x9F" "e", "Hello", "2.01"};
    TWebAPI_State read;
    ASSERT_TRUE(ReadApiState(Travel(*BuildApiState(sent)), read));
    EXPECT_EQ(read.Online, true);
    EXPECT_EQ(read.message_de, sent.message_de);
    EXPECT_EQ(read.message_en, sent.message_en);
    EXPECT_EQ(read.client_minvers, sent.client_minvers);
}

TEST(WebApiMessages, CacheListReader) {
    // Entries count in any letter case and keep their order, while other elements such as note are
    // passed over.
    const std::string xml =
        "<AFPCache><AfpCacheFile size=\"100\">http://h/v2/c/afp1.afpbin</AfpCacheFile>"
        "<note>skip me</note>"
        "<afpcachefile>http://h/v2/c/afp2.afpbin</afpcachefile>"
        "<AFPCACHEFILE size=\"x\">http://h/v2/c/afp3.afpbin?v=2</AFPCACHEFILE></AFPCache>";
    TWebAPI_CacheFiles files;
    ASSERT_TRUE(ReadAFPCache(Parse(xml), files));
    ASSERT_EQ(files.Count(), 3);
    EXPECT_EQ(files.Names(0), "http://h/v2/c/afp1.afpbin");
    EXPECT_EQ(files.ValueFromIndex(0), "100");
    EXPECT_EQ(files.Names(1), "http://h/v2/c/afp2.afpbin");
    EXPECT_EQ(files.ValueFromIndex(1), "");  // no size attribute
    // The address itself contains "=", so name and size must not be separated at the first "=" of
    // the joined string. The size is handed on as text, which is why "x" survives.
    EXPECT_EQ(files.Names(2), "http://h/v2/c/afp3.afpbin?v=2");
    EXPECT_EQ(files.ValueFromIndex(2), "x");
    EXPECT_EQ(files.Strings(0), "http://h/v2/c/afp1.afpbin=100");

    TWebAPI_CacheFiles empty;
    // A list without entries is a valid answer; only a different root makes the reader return
    // false.
    EXPECT_TRUE(ReadAFPCache(Parse("<afpcache/>"), empty));
    EXPECT_EQ(empty.Count(), 0);
    TWebAPI_CacheFiles wrong;
    EXPECT_FALSE(ReadAFPCache(Parse("<cache><afpcachefile>u</afpcachefile></cache>"), wrong));
}

TEST(WebApiMessages, CacheListRoundTrip) {
    TWebAPI_CacheFiles sent;
    sent.Add("http://127.0.0.1:8080/v2/cache/afp0001.afpbin", "1048576");
    sent.Add("http://127.0.0.1:8080/v2/cache/afp0002.afpbin?rev=3", "17");
    TWebAPI_CacheFiles read;
    ASSERT_TRUE(ReadAFPCache(Travel(*BuildAFPCache(sent)), read));
    ASSERT_EQ(read.Count(), 2);
    // Strings() joins address and size, so one comparison covers both, here also for an address
    // with its own "=".
    for (int i = 0; i < 2; ++i) EXPECT_EQ(read.Strings(i), sent.Strings(i));
}

TEST(WebApiMessages, AddRequestRoundTrip) {
    std::string afp;
    // Runs through the byte values 0 to 250 almost four times, ending at 246. That includes zero
    // bytes and others that XML text cannot carry raw, so the part only survives if it is encoded
    // and decoded without loss.
    for (int i = 0; i < 1000; ++i) afp += static_cast<char>(i % 251);
    TWebAPI_Tag tag;
    tag.Title = "Neu";
    tag.Track = 3;
    TWebAPI_Request request;
    ASSERT_TRUE(ReadRemoteApiRequest(Travel(*BuildAddRequest(afp, tag)), request));
    EXPECT_EQ(request.Function, "A");
    EXPECT_EQ(std::string(request.AFPPart.begin(), request.AFPPart.end()), afp);
    // Compares the whole tag, so the fields left at their defaults must come back as defaults too.
    EXPECT_EQ(request.Tag, tag);
    EXPECT_TRUE(request.FGUID.empty());

    TWebAPI_Request rate;
    ASSERT_TRUE(ReadRemoteApiRequest(Travel(*BuildRateRequest("D", "F1", "T1")), rate));
    EXPECT_EQ(rate.Function, "D");
    EXPECT_EQ(rate.FGUID, "F1");
    EXPECT_EQ(rate.TGUID, "T1");
    EXPECT_TRUE(rate.AFPPart.empty());

    TWebAPI_Request bad;
    // A part that cannot be decoded makes the whole request fail. The next check shows that this
    // root name must match in exact case, unlike the one of the state message.
    EXPECT_FALSE(ReadRemoteApiRequest(Parse("<remoteapi><FUNCTION>A</FUNCTION><AFPPART>@@</AFPPART></remoteapi>"), bad));
    EXPECT_FALSE(ReadRemoteApiRequest(Parse("<RemoteApi><FUNCTION>A</FUNCTION></RemoteApi>"), bad));
}

TEST(WebApiMessages, AnswerRoundTripAndMissingChildren) {
    TWebAPI_Answer sent;
    sent.Tag.Title = "Titel";
    sent.Tag.Year = 2001;
    sent.FGUID = "F";
    sent.TGUID = "T";
    // A negative rating has to keep its value on the way, unlike a BPM of -1 in the metadata
    // block, which is written as empty.
    sent.Rating = -2;
    const TWebAPI_Answer read = ReadRemoteApiAnswer(Travel(*BuildRemoteApiAnswer(sent)));
    EXPECT_EQ(read.Tag, sent.Tag);
    EXPECT_EQ(read.FGUID, "F");
    EXPECT_EQ(read.TGUID, "T");
    EXPECT_EQ(read.Rating, -2);

    // Missing children leave empty strings and zeros instead of failing, and "abc" becomes 0 by
    // the same rule as in the number test.
    const TWebAPI_Answer sparse = ReadRemoteApiAnswer(Parse("<remoteapi><TITLE>x</TITLE><BPM>abc</BPM></remoteapi>"));
    EXPECT_EQ(sparse.Tag.Title, "x");
    EXPECT_EQ(sparse.Tag.BPM, 0);
    EXPECT_EQ(sparse.FGUID, "");
    EXPECT_EQ(sparse.Rating, 0);

    // A wrong root raises an exception here, because this reader returns the answer itself and has
    // no result flag. The second case differs from the accepted root only in its capitals.
    EXPECT_THROW(ReadRemoteApiAnswer(Parse("<answer><TITLE>x</TITLE></answer>")), Exception);
    EXPECT_THROW(ReadRemoteApiAnswer(Parse("<RemoteAPI/>")), Exception);
}

}  // namespace
}  // namespace melvane
