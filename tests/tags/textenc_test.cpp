#include "tags/textenc_unit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace melvane {
namespace {

TBytes B(std::initializer_list<int> values)
{
    TBytes out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

struct EncodeCase {
    const char* text;
    int codePage;
    bool withBOM;
    TBytes expected;
};

TEST(StringToBytes, EncodesEachCodePageWithAndWithoutBom)
{
    const std::vector<EncodeCase> cases = {
        {"ab", 1200, true, B({0xFF, 0xFE, 0x61, 0x00, 0x62, 0x00})},
        {"ab", 1200, false, B({0x61, 0x00, 0x62, 0x00})},
        {"ab", 1201, true, B({0xFE, 0xFF, 0x00, 0x61, 0x00, 0x62})},
        {"ab", 65001, true, B({0xEF, 0xBB, 0xBF, 0x61, 0x62})},
        {"ab", 65001, false, B({0x61, 0x62})},
        {"ab", 1252, true, B({0x61, 0x62})},
        {"\xC3\xA4\xE2\x82\xAC", 0, true, B({0xE4, 0x80})},  // ä € in the ANSI code page
        {"\xC3\xA4", 1252, false, B({0xE4})},
        // U+1D11E (musical G clef) is a surrogate pair in UTF-16.
        {"\xF0\x9D\x84\x9E", 1200, false, B({0x34, 0xD8, 0x1E, 0xDD})},
        {"\xF0\x9D\x84\x9E", 1201, false, B({0xD8, 0x34, 0xDD, 0x1E})},
        // Code pages through iconv: no BOM even when asked for.
        {"\xD0\x96", 1251, true, B({0xC6})},       // Cyrillic Zhe
        {"\xC3\xA9", 28591, false, B({0xE9})},     // é in ISO-8859-1
        {"\xC3\xA4", 850, false, B({0x84})},       // ä in the DOS code page
        {"", 1200, true, B({})},
        {"", 65001, true, B({})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringToBytes(c.text, c.codePage, c.withBOM), c.expected)
            << "text " << c.text << " code page " << c.codePage;
}

TEST(StringToBytes, CharactersOutsideSingleByteCodePagesBecomeQuestionMarks)
{
    // Cyrillic, CJK and an emoji are not in Windows-1252.
    EXPECT_EQ(StringToBytes("a\xD0\x96" "b\xE4\xB8\xAD\xF0\x9F\x98\x80", 1252, false),
              B({'a', '?', 'b', '?', '?'}));
    EXPECT_EQ(StringToBytes("\xE4\xB8\xAD", 0, false), B({'?'}));
    // Through iconv as well.
    EXPECT_EQ(StringToBytes("x\xE4\xB8\xADy", 1251, false), B({'x', '?', 'y'}));
}

TEST(StringToBytes, UnknownOrNegativeCodePageGivesEmptyBytes)
{
    EXPECT_TRUE(StringToBytes("abc", 99999, false).empty());
    EXPECT_TRUE(StringToBytes("abc", -5, false).empty());
}

TEST(StringToBytes, InvalidUtf8BecomesReplacementCharacter)
{
    // A stray continuation byte, a cut sequence, an encoded surrogate, an overlong slash.
    EXPECT_EQ(StringToBytes("a\x80" "b", 1200, false), B({'a', 0, 0xFD, 0xFF, 'b', 0}));
    EXPECT_EQ(StringToBytes("a\xE2\x82", 65001, false), B({'a', 0xEF, 0xBF, 0xBD}));
    EXPECT_EQ(StringToBytes("\xED\xA0\x80", 65001, false),
              B({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}));
    EXPECT_EQ(StringToBytes("\xC0\xAF", 1252, false), B({'?', '?'}));
}

struct DecodeCase {
    TBytes bytes;
    int codePage;
    std::string expected;
};

TEST(BytesToString, DetectsTheByteOrderMarkOnlyForCodePageZero)
{
    const std::vector<DecodeCase> cases = {
        {B({0xFE, 0xFF, 0x00, 0x61}), 0, "a"},
        {B({0xFE, 0xFF, 0x00, 0x61}), 1201, "\xEF\xBB\xBF" "a"},  // U+FEFF stays
        {B({0xFF, 0xFE, 0x61, 0x00}), 0, "a"},
        {B({0xFF, 0xFE, 0x61, 0x00}), 1200, "\xEF\xBB\xBF" "a"},
        {B({0xEF, 0xBB, 0xBF, 0xC3, 0xA4}), 0, "\xC3\xA4"},
        {B({0xEF, 0xBB, 0xBF, 0x61}), 65001, "\xEF\xBB\xBF" "a"},
        {B({0xE4}), 0, "\xC3\xA4"},                       // no mark: Windows-1252
        {B({0xFF, 0x61}), 0, "\xC3\xBF" "a"},             // half a mark is text
        {B({0xFE, 0xFF}), 0, ""},                         // only the mark
        {B({0xC3, 0xA4}), 0, "\xC3\x83\xC2\xA4"},         // UTF-8 without mark is read as 1252
        {B({0xC6}), 1251, "\xD0\x96"},
        {B({0x84}), 850, "\xC3\xA4"},
        {B({}), 0, ""},
        {B({}), 1200, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BytesToString(c.bytes, c.codePage), c.expected) << "code page " << c.codePage;
}

TEST(BytesToString, Utf16OddByteCountsAndSurrogates)
{
    const std::vector<DecodeCase> cases = {
        // The trailing odd byte is half a code unit and is ignored.
        {B({0x61, 0x00, 0x62}), 1200, "a"},
        {B({0xFF, 0xFE, 0x61, 0x00, 0x62}), 0, "a"},
        {B({0x61}), 1200, ""},
        // A surrogate pair becomes one character.
        {B({0x34, 0xD8, 0x1E, 0xDD}), 1200, "\xF0\x9D\x84\x9E"},
        {B({0xD8, 0x34, 0xDD, 0x1E}), 1201, "\xF0\x9D\x84\x9E"},
        // Unpaired surrogates become U+FFFD: a lone high, a lone low, two highs.
        {B({0x34, 0xD8, 0x61, 0x00}), 1200, "\xEF\xBF\xBD" "a"},
        {B({0x1E, 0xDD}), 1200, "\xEF\xBF\xBD"},
        {B({0x34, 0xD8, 0x34, 0xD8, 0x1E, 0xDD}), 1200, "\xEF\xBF\xBD\xF0\x9D\x84\x9E"},
        {B({0x34, 0xD8}), 1200, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BytesToString(c.bytes, c.codePage), c.expected) << "code page " << c.codePage;
}

TEST(BytesToString, InvalidBytesBecomeReplacementCharacter)
{
    EXPECT_EQ(BytesToString(B({'a', 0xFF, 'b'}), 65001), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(BytesToString(B({0xE2, 0x82}), 65001), "\xEF\xBF\xBD");
    // A Shift-JIS lead byte at the end of the data.
    EXPECT_EQ(BytesToString(B({'a', 0x82}), 932), "a\xEF\xBF\xBD");
}

TEST(BytesToString, UnknownCodePageGivesEmptyText)
{
    EXPECT_EQ(BytesToString(B({0x61}), 99999), "");
}

TEST(Windows1252, EveryByteRoundTrips)
{
    TBytes all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<std::uint8_t>(b));
    const std::string text = BytesToString(all, 1252);
    EXPECT_EQ(StringToBytes(text, 1252, false), all);
    EXPECT_EQ(BytesToString(all, 0), text);  // the ANSI code page is 1252
}

TEST(Windows1252, HighRangeMapsAsWindowsDoes)
{
    const std::vector<std::pair<int, char32_t>> cases = {
        {0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160}, {0x8D, 0x008D}, {0x8F, 0x008F},
        {0x90, 0x0090}, {0x93, 0x201C}, {0x9D, 0x009D}, {0x9F, 0x0178}, {0xA0, 0x00A0},
        {0xDF, 0x00DF}, {0x41, 0x0041}, {0x00, 0x0000}, {0xFF, 0x00FF},
    };
    for (const auto& [byte, cp] : cases) {
        EXPECT_EQ(Windows1252ToCodePoint(static_cast<std::uint8_t>(byte)), cp) << byte;
        EXPECT_EQ(CodePointToWindows1252(cp), byte) << byte;
    }
    EXPECT_EQ(CodePointToWindows1252(0x0100), '?');
    EXPECT_EQ(CodePointToWindows1252(0x0082), '?');  // a C1 control that 1252 redefines
    EXPECT_EQ(CodePointToWindows1252(0xFFFD), '?');
}

TEST(StringToLowBytes, TakesLowEightBitsOfEachUtf16Unit)
{
    // A, ä (E4), € (20AC -> AC), G clef (D834 DD1E -> 34 1E)
    EXPECT_EQ(StringToLowBytes("A\xC3\xA4\xE2\x82\xAC\xF0\x9D\x84\x9E"),
              B({0x41, 0xE4, 0xAC, 0x34, 0x1E}));
    EXPECT_TRUE(StringToLowBytes("").empty());
}

TEST(Utf16, RoundTripAndReplacement)
{
    const std::string text = "a\xC3\xA4\xE2\x82\xAC\xF0\x9D\x84\x9E";
    EXPECT_EQ(Utf8ToUtf16(text), u"a\u00E4\u20AC\U0001D11E");
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
    EXPECT_EQ(ValidUtf8("ok\xF5x"), "ok\xEF\xBF\xBDx");
    EXPECT_EQ(ValidUtf8("\xF4\x90\x80\x80"),  // above U+10FFFF
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextOperations, TrimRemovesCodesUpTo32)
{
    EXPECT_EQ(Trim(std::string("\0\t  ab c \x01\x1f\0", 11)), "ab c");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim("\xC3\xA4 "), "\xC3\xA4");
}

TEST(TextOperations, CasingChangesOnlyAsciiLetters)
{
    EXPECT_EQ(UpperCase("mp3(d) \xC3\xA4\xC3\xB6"), "MP3(D) \xC3\xA4\xC3\xB6");
    EXPECT_EQ(LowerCase("TITLE \xC3\x84"), "title \xC3\x84");
}

TEST(TextOperations, UpperCaseDE)
{
    EXPECT_EQ(UpperCaseDE("stra\xC3\x9F" "e"), "STRA\xC3\x9F" "E");
    EXPECT_EQ(UpperCaseDE("\xC3\xBC" "bel"), "\xC3\x9C" "BEL");
    EXPECT_EQ(UpperCaseDE("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA9"), "\xC3\x84\xC3\x96\xC3\x9C\xC3\xA9");
}

}  // namespace
}  // namespace melvane
