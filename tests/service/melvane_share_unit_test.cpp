/*
 * Checks the XML documents exchanged with clients: how error and result documents are written,
 * byte for byte, and how the file name is read out of a request. Several tests send a text through
 * both directions, writing it with the create and save functions and reading it back, so that
 * escaping and encoding have to cancel out. Reading tells two failures apart: a message without a
 * root element gets a fixed text, a malformed one the parser's own message.
 */
#include "service/melvane_share_unit.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/exception.h"
#include "platform/text_codec.h"

namespace melvane {
namespace {

// Documents are compared as whole strings, so the declaration must match exactly, with no line
// break after it.
const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

std::string Request(const std::string& body) { return kDeclaration + body; }

TEST(ClientApiDocuments, ErrorResponseBytes) {
    EXPECT_EQ(SaveClientApiDocument(*CreateErrorResponse("Der lokale Server wird beendet")),
              kDeclaration + "<clientapi><ERROR>Der lokale Server wird beendet</ERROR></clientapi>");
    // An empty text gives an opening and a closing tag, not the short form <ERROR/>.
    EXPECT_EQ(SaveClientApiDocument(*CreateErrorResponse("")),
              kDeclaration + "<clientapi><ERROR></ERROR></clientapi>");
}

TEST(ClientApiDocuments, EmptyDocumentHoldsOnlyTheDeclaration) {
    EXPECT_EQ(SaveClientApiDocument(*CreateClientApiDocument()), kDeclaration);
}

TEST(ClientApiDocuments, ResultResponseHasNineElementsInFixedOrder) {
    // The arguments don't follow the document's order: genre is passed before track and year but
    // written after them. Different values in the fields make a swap visible.
    auto document = CreateResultResponse("/m/a.mp3", "T", "Ar", "Al", "Pop", 3, 1999, 120, 42);
    EXPECT_EQ(SaveClientApiDocument(*document),
              kDeclaration +
                  "<clientapi><FILENAME>/m/a.mp3</FILENAME><TITLE>T</TITLE><ARTIST>Ar</ARTIST>"
                  "<ALBUM>Al</ALBUM><TRACK>3</TRACK><YEAR>1999</YEAR><GENRE>Pop</GENRE>"
                  "<BPM>120</BPM><SYNPOS>42</SYNPOS></clientapi>");
}

// Numbers of zero or less are written as empty elements, and empty texts keep their element too,
// so a client finds the same nine elements in every case here.
TEST(ClientApiDocuments, ResultResponseKeepsEmptyAndNonPositiveFields) {
    auto document = CreateResultResponse("/m/b.mp3", "", "", "", "", 0, -1, 0, INT_MIN);
    EXPECT_EQ(SaveClientApiDocument(*document),
              kDeclaration +
                  "<clientapi><FILENAME>/m/b.mp3</FILENAME><TITLE></TITLE><ARTIST></ARTIST>"
                  "<ALBUM></ALBUM><TRACK></TRACK><YEAR></YEAR><GENRE></GENRE><BPM></BPM>"
                  "<SYNPOS></SYNPOS></clientapi>");
}

TEST(ClientApiDocuments, PositiveIntToText) {
    struct Case {
        int32_t value;
        const char* text;
    };
    // The bounds of the rule: 0 and below give an empty text, 1 is the first number written, and
    // INT_MIN must not be negated, as its positive value doesn't fit in an int32_t.
    const Case cases[] = {{0, ""},  {-1, ""},      {INT_MIN, ""},         {1, "1"},
                          {7, "7"}, {2024, "2024"}, {INT_MAX, "2147483647"}};
    for (const Case& c : cases) EXPECT_EQ(PositiveIntToText(c.value), c.text) << c.value;
}

TEST(ClientApiDocuments, MarkupCharactersAreEscapedAndComeBackUnchanged) {
    // Holds the markup characters, both kinds of quote and "]]>", the sequence that may not stand
    // unescaped in XML text.
    const std::string title = "Rock & <Roll> \"live\" 'at' ]]> & more";
    const std::string bytes =
        SaveClientApiDocument(*CreateResultResponse("/m/a&b<c>.mp3", title, "", "", "", 0, 0, 0, 0));
    // Just the start of the title is compared as bytes; how the quotes are written is left open,
    // since the parse below proves the full text.
    EXPECT_NE(bytes.find("<TITLE>Rock &amp; &lt;Roll&gt;"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("& <"), std::string::npos);
    pugi::xml_document parsed;
    ASSERT_TRUE(parsed.load_buffer(bytes.data(), bytes.size()));
    EXPECT_EQ(ElementText(parsed.document_element().child("TITLE")), title);
    // The reader looks for FILENAME below the root and ignores the other elements, so it can read
    // a result document as well as a request.
    EXPECT_EQ(ReadRequestFileName(bytes), "/m/a&b<c>.mp3");
}

TEST(ClientApiDocuments, NonAsciiFileNameTravelsAsUtf8AndComesBackByteIdentical) {
    // Covers UTF-8 sequences of two bytes (Ä), three (東) and four (🎵). Files are found by these
    // bytes, so they must not be normalised or recoded on the way.
    const std::string name = "/musik/Ärger – 東京 🎵/ça.flac";
    const std::string request = Request("<clientapi><FILENAME>" + name + "</FILENAME></clientapi>");
    const std::string read = ReadRequestFileName(request);
    EXPECT_EQ(read, name);
    const std::string reply =
        SaveClientApiDocument(*CreateResultResponse(read, "", "", "", "", 0, 0, 0, 0));
    EXPECT_NE(reply.find("<FILENAME>" + name + "</FILENAME>"), std::string::npos) << reply;
}

TEST(ClientApiDocuments, ReadRequestFileNameCases) {
    struct Case {
        const char* what;
        std::string message;
        std::string fileName;
    };
    // FILENAME counts when it is a direct child of the root, whatever the root is called; the
    // first one wins and its case matters. A root without it gives an empty name and no exception.
    // Blanks inside the element belong to the name, even when it holds nothing else. Names in
    // another declared encoding arrive as UTF-8: the single byte E4 becomes C3 A4.
    const Case cases[] = {
        {"plain request", Request("<clientapi><FILENAME>/m/a.mp3</FILENAME></clientapi>"),
         "/m/a.mp3"},
        {"no declaration", "<clientapi><FILENAME>/m/a.mp3</FILENAME></clientapi>", "/m/a.mp3"},
        {"root of another name", Request("<request><FILENAME>/m/a.mp3</FILENAME></request>"),
         "/m/a.mp3"},
        {"extra elements", Request("<clientapi><X>1</X><FILENAME>/a</FILENAME><Y/></clientapi>"),
         "/a"},
        {"first FILENAME wins",
         Request("<clientapi><FILENAME>/1</FILENAME><FILENAME>/2</FILENAME></clientapi>"), "/1"},
        {"missing FILENAME", Request("<clientapi><TITLE>x</TITLE></clientapi>"), ""},
        {"empty root", Request("<clientapi/>"), ""},
        {"FILENAME only deeper down",
         Request("<clientapi><A><FILENAME>/x</FILENAME></A></clientapi>"), ""},
        {"names are case-sensitive", Request("<clientapi><filename>/x</filename></clientapi>"), ""},
        {"blanks kept", Request("<clientapi><FILENAME>  /a b  </FILENAME></clientapi>"),
         "  /a b  "},
        {"only blanks", Request("<clientapi><FILENAME> </FILENAME></clientapi>"), " "},
        {"entities", Request("<clientapi><FILENAME>a&amp;b&lt;c&gt;d&#228;</FILENAME></clientapi>"),
         "a&b<c>d\xC3\xA4"},
        {"CDATA", Request("<clientapi><FILENAME>/a<![CDATA[<&>]]>b</FILENAME></clientapi>"),
         "/a<&>b"},
        {"indented", Request("\n<clientapi>\n  <FILENAME>/a</FILENAME>\n</clientapi>\n"), "/a"},
        {"UTF-8 byte-order mark",
         "\xEF\xBB\xBF" + Request("<clientapi><FILENAME>/\xC3\xA4</FILENAME></clientapi>"),
         "/\xC3\xA4"},
        {"ISO-8859-1 declared",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><clientapi><FILENAME>/\xE4\xFC"
         "</FILENAME></clientapi>",
         "/\xC3\xA4\xC3\xBC"},
        {"attributes ignored", Request("<clientapi a=\"1\"><FILENAME b=\"2\">/a</FILENAME></clientapi>"),
         "/a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadRequestFileName(c.message), c.fileName) << c.what;
    }
}

TEST(ClientApiDocuments, ReadRequestFileNameFromUtf16WithByteOrderMark) {
    const std::u16string text = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
                                u"<clientapi><FILENAME>/\u00E4\u6771.mp3</FILENAME></clientapi>";
    // FF FE is the byte-order mark for UTF-16 with the low byte first, so the loop writes each
    // unit in that order: U+6771 goes out as 71 67 and is expected back as the UTF-8 bytes E6 9D
    // B1.
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    EXPECT_EQ(ReadRequestFileName(bytes), "/\xC3\xA4\xE6\x9D\xB1.mp3");
}

TEST(ClientApiDocuments, RequestWithoutRootElementHasNoFileName) {
    // No bytes at all and nothing but white space count as the same case: there is no root to read
    // from.
    for (const std::string& message : {std::string(), std::string("  \r\n\t")}) {
        try {
            ReadRequestFileName(message);
            // Reached when nothing was thrown; FAIL records the failure and leaves the test.
            FAIL() << "no error for [" << message << "]";
        } catch (const Exception& error) {
            EXPECT_STREQ(error.what(), "Kein Dateiname in Request");
        }
    }
}

TEST(ClientApiDocuments, MalformedRequestRaisesTheParserMessage) {
    // A declaration without a root is treated as malformed, unlike the empty message above. The
    // last entry passes its length, 11 + 1 + 12 = 24 characters, because the string would
    // otherwise end at the zero byte in its middle.
    const std::string messages[] = {
        "not xml at all",
        Request("<clientapi><FILENAME>/a</FILENAME>"),
        Request("<clientapi><FILENAME>/a</clientapi>"),
        Request(""),
        "<clientapi><FILENAME a=>/a</FILENAME></clientapi>",
        std::string("<clientapi>\0</clientapi>", 24),
    };
    for (const std::string& message : messages) {
        try {
            ReadRequestFileName(message);
            FAIL() << "no error for [" << message << "]";
        } catch (const Exception& error) {
            // The parser's wording isn't fixed here; it must just be present and differ from the
            // text for a missing root.
            EXPECT_STRNE(error.what(), "Kein Dateiname in Request") << message;
            EXPECT_STRNE(error.what(), "") << message;
        }
    }
}

TEST(ClientApiDocuments, ElementTextCollectsNestedTextInOrder) {
    pugi::xml_document document;
    // Text is gathered depth first: "a", then "b" and "c" from the nested elements, then "d" and
    // the CDATA part "e". The sibling f stays out, and a missing element gives an empty text.
    ASSERT_TRUE(document.load_string("<r><e>a<x>b<y>c</y></x>d<![CDATA[e]]></e><f>no</f></r>"));
    EXPECT_EQ(ElementText(document.document_element().child("e")), "abcde");
    EXPECT_EQ(ElementText(document.document_element().child("missing")), "");
}

TEST(ClientApiDocuments, TextsThatAreNoUtf8OrNoXmlCharactersAreCleaned) {
    struct Case {
        const char* what;
        std::string text;
        std::string written;  // the element's content in the document
    };
    // Bytes that aren't valid UTF-8 make the text be read as windows-1252, so C0 80 becomes À and
    // €. Valid text keeps its characters except those dropped here: control characters other than
    // tab, line feed and carriage return, and the two noncharacters. Literals are split after \xfe
    // and \xbf so that a following letter isn't taken as another hex digit.
    const Case cases[] = {
        {"byte-order bytes", "A\xff\xfe" "B", "A\xc3\xbf\xc3\xbe" "B"},          // read as windows-1252: ÿþ
        {"overlong zero", "\xc0\x80", "\xc3\x80\xe2\x82\xac"},                     // À€
        {"encoded surrogate", "x\xed\xa0\x80", "x\xc3\xad\xc2\xa0\xe2\x82\xac"},  // í, no-break space, €
        {"noncharacters U+FFFF and U+FFFE", "a\xef\xbf\xbf" "b\xef\xbf\xbe", "ab"},
        {"control characters", std::string("a\x01\x1f\x7f") + '\0' + "b", "ab"},
        {"tab, line feed, carriage return stay", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"valid text stays", "Grö\xc3\x9f\xe2\x80\x94\xf0\x9f\x8e\xb5", "Grö\xc3\x9f\xe2\x80\x94\xf0\x9f\x8e\xb5"},
    };
    // The same text goes through a result and an error document, since both must clean what they
    // are given.
    for (const Case& c : cases) {
        const std::string result = SaveClientApiDocument(*CreateResultResponse("/f.mp3", c.text, "", "", "", 0, 0, 0, 0));
        const std::string expected = "<TITLE>" + c.written + "</TITLE>";
        EXPECT_NE(result.find(expected), std::string::npos) << c.what << ": " << result;
        EXPECT_TRUE(IsValidUtf8(result)) << c.what;
        const std::string error = SaveClientApiDocument(*CreateErrorResponse(c.text));
        EXPECT_NE(error.find("<ERROR>" + c.written + "</ERROR>"), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
}  // namespace melvane
