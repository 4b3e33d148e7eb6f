/*
 * Checks the XML documents that requests and errors are sent as, and the reading of replies back
 * into values. The first tests compare serialised documents byte for byte and parse an error
 * document again with pugixml. The others pass text to ReadClientApiResponse and look at the
 * elements, the error state and the number conversion. No server or socket is involved, since
 * everything works on strings in memory.
 */
#include "clients/melvaneclient_share_unit.h"

#include <gtest/gtest.h>

#include "platform/exception.h"

namespace melvane::client {
namespace {

// The root element must follow the declaration directly; a line break or indentation from the
// serialiser would fail the byte comparisons.
const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

TEST(ClientDocuments, DocumentBytes) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // The cases fix a few details of the output. An empty file name is written with a start and an
    // end tag, not as a self-closing element. In text &, < and > are escaped while quotes stay,
    // and non-ASCII names remain plain UTF-8.
    const Case cases[] = {
        {SaveClientApiDocument(*CreateClientApiDocument()), kDeclaration},
        {SaveClientApiDocument(*CreateErrorResponse("CLIENTERR: Dateiparameter fehlt")),
         kDeclaration + "<clientapi><ERROR>CLIENTERR: Dateiparameter fehlt</ERROR></clientapi>"},
        {SaveClientApiDocument(*CreateRequestDocument("/m/a.mp3")),
         kDeclaration + "<clientapi><FILENAME>/m/a.mp3</FILENAME></clientapi>"},
        {SaveClientApiDocument(*CreateRequestDocument("")),
         kDeclaration + "<clientapi><FILENAME></FILENAME></clientapi>"},
        {SaveClientApiDocument(*CreateRequestDocument("/m/R&B <live> \"1\".mp3")),
         kDeclaration + "<clientapi><FILENAME>/m/R&amp;B &lt;live&gt; \"1\".mp3</FILENAME></clientapi>"},
        {SaveClientApiDocument(*CreateRequestDocument("/müsik/東京.ogg")),
         kDeclaration + "<clientapi><FILENAME>/müsik/東京.ogg</FILENAME></clientapi>"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.bytes, c.expected);
}

TEST(ClientDocuments, ErrorDocumentParsesBackToOneElement) {
    const std::string text = "CLIENTERR: Datei /a&b<c>.mp3 existiert nicht";
    const std::string bytes = SaveClientApiDocument(*CreateErrorResponse(text));
    pugi::xml_document parsed;
    ASSERT_TRUE(parsed.load_buffer(bytes.data(), bytes.size()));
    pugi::xml_node root = parsed.document_element();
    EXPECT_STREQ(root.name(), "clientapi");
    // The number of children guards against an unescaped <c> in the text turning into an element
    // of its own.
    EXPECT_EQ(std::distance(root.children().begin(), root.children().end()), 1);
    EXPECT_EQ(std::string(root.child("ERROR").text().get()), text);
}

}  // namespace
}  // namespace melvane::client

namespace melvane::client {
namespace {

const std::string kResult =
    R"(<?xml version="1.0" encoding="UTF-8"?><clientapi><FILENAME>/m/a&amp;b.mp3</FILENAME>)"
    "<TITLE>T &lt;1&gt;</TITLE><ARTIST></ARTIST><ALBUM>Al</ALBUM><TRACK>3</TRACK><YEAR></YEAR>"
    "<GENRE>Pop</GENRE><BPM>120</BPM><SYNPOS></SYNPOS></clientapi>";

TEST(ClientResponses, ResultElementsInDocumentOrder) {
    TClientApiResponse response = ReadClientApiResponse(kResult);
    EXPECT_FALSE(response.isError);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"FILENAME", "/m/a&b.mp3"}, {"TITLE", "T <1>"}, {"ARTIST", ""}, {"ALBUM", "Al"},
        {"TRACK", "3"},  {"YEAR", ""},  {"GENRE", "Pop"}, {"BPM", "120"}, {"SYNPOS", ""}};
    EXPECT_EQ(response.elements, expected);
    EXPECT_EQ(response.Text("TITLE"), "T <1>");
    // An absent element reads like an empty one, as "" or 0, so these accessors cannot tell the
    // two apart.
    EXPECT_EQ(response.Text("MISSING"), "");
    EXPECT_EQ(response.Number("TRACK"), 3);
    EXPECT_EQ(response.Number("YEAR"), 0);
    EXPECT_EQ(response.Number("MISSING"), 0);
}

TEST(ClientResponses, ErrorWinsOverEveryOtherElement) {
    // The error stands between two values to show that those before it are dropped as well as
    // those after it. The reply has no XML declaration and is still accepted.
    TClientApiResponse response = ReadClientApiResponse(
        "<clientapi><TITLE>x</TITLE><ERROR>Datei existiert nicht</ERROR><BPM>1</BPM></clientapi>");
    EXPECT_TRUE(response.isError);
    EXPECT_EQ(response.errorText, "Datei existiert nicht");
    EXPECT_TRUE(response.elements.empty());
}

TEST(ClientResponses, UnreadableReplyRaisesTheParserMessage) {
    // Three ways to be unreadable: no input, an element that is not closed, and text without any
    // element.
    for (const char* bytes : {"", "<clientapi><TITLE>x</clientapi>", "kein xml"}) {
        EXPECT_THROW(ReadClientApiResponse(bytes), Exception) << bytes;
    }
}

TEST(ClientResponses, DecimalTextToInt) {
    struct Case {
        const char* text;
        int32_t value;
    };
    // The whole text must be a number: "12a" gives 0, not 12, and a leading space is refused too.
    // 2147483647 is the largest int32_t; one more gives 0 instead of wrapping to a negative value.
    // A result of 0 can therefore mean zero or unusable text.
    const Case cases[] = {{"", 0},          {"0", 0},      {"7", 7},           {"-3", -3},
                          {"+12", 12},      {"12a", 0},    {" 12", 0},         {"1.5", 0},
                          {"2147483647", 2147483647},      {"2147483648", 0},  {"0x10", 0}};
    for (const Case& c : cases) EXPECT_EQ(DecimalTextToInt(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace melvane::client
