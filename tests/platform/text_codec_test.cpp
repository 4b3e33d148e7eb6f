/*
 * Pins down the conversions between windows-1252, Latin-1, UTF-8 and UTF-16, including what
 * becomes of broken input. DecodeUtf8Step reports the kind and length of one step, and the
 * whole-text functions are held to the same division. Utf8Errors chooses between one U+FFFD for a
 * broken sequence and one for each of its bytes, which also changes lengths and positions. Small
 * ranges are tested in full, and hand-written byte strings guard against mistakes that an encoder
 * and its decoder might share.
 */
#include "platform/text_codec.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace melvane {
namespace {

using Kind = Utf8Step::Kind;

// --- windows-1252 ----------------------------------------------------------------------------

// The code page's own mapping of 0x80..0x9F; 0 marks the five bytes it leaves unassigned.
constexpr char32_t kAssigned[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop. Byte
// 0x80 expects U+20AC from the table; 0x81 has a 0 there and keeps its own value, U+0081. Encoding
// back must give the same byte, so no two bytes may share a character.
TEST(Cp1252, EveryByteDecodesAndEncodesBack) {
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        char32_t expected = byte;
        if (byte >= 0x80 && byte <= 0x9F && kAssigned[byte - 0x80] != 0)
            expected = kAssigned[byte - 0x80];
        EXPECT_EQ(Cp1252ToCodePoint(byte), expected) << "byte " << b;
        EXPECT_EQ(CodePointToCp1252(expected), std::optional<std::uint8_t>(byte)) << "byte " << b;
    }
}

TEST(Cp1252, UnassignedBytesAreTheirC1Controls) {
    for (std::uint8_t byte : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
        EXPECT_EQ(Cp1252ToCodePoint(byte), char32_t{byte});
        const std::string utf8 = Cp1252ToUtf8(std::string(1, static_cast<char>(byte)));
        // Code points U+0080 to U+00BF have the lead byte C2 and a second byte equal to their
        // value, so 0x81 becomes C2 81.
        EXPECT_EQ(utf8, std::string("\xC2") + static_cast<char>(byte));
    }
}

// Byte 0x8A stands for U+0160, so U+008A itself has no byte. U+20AD lies just after the euro sign,
// and U+1F3B5 must be refused, not cut down to its low byte B5.
TEST(Cp1252, CharactersOutsideTheCodePageHaveNoByte) {
    // C1 controls that the code page replaced by printable characters, and beyond Latin-1.
    for (char32_t cp : {0x80u, 0x9Fu, 0x8Au, 0x100u, 0x20ADu, 0xFFFDu, 0x1F3B5u}) {
        EXPECT_FALSE(CodePointToCp1252(cp).has_value()) << std::hex << uint32_t(cp);
    }
}

TEST(Cp1252, TextToUtf8) {
    EXPECT_EQ(Cp1252ToUtf8(""), "");
    // Byte 80 is U+20AC, so E2 82 AC; 9F is U+0178, so C5 B8; E4 and FF keep their values and
    // become C3 A4 and C3 BF.
    EXPECT_EQ(Cp1252ToUtf8("A\x80\x9F\xE4\xFF"), "A\xE2\x82\xAC\xC5\xB8\xC3\xA4\xC3\xBF");
    // The length is passed because the text starts with a NUL, at which a plain literal would end.
    EXPECT_EQ(Cp1252ToUtf8(std::string("\0\x7F", 2)), std::string("\0\x7F", 2));
}

TEST(Latin1, EveryByteIsItsCodePoint) {
    // The same bytes differ from windows-1252 here: 80 stays U+0080 and becomes C2 80, not the
    // euro sign.
    EXPECT_EQ(Latin1ToUtf8("a\x80\x9F\xE4"), "a\xC2\x80\xC2\x9F\xC3\xA4");
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // Going on to UTF-16 gives one unit per original byte, so index and value can be compared
    // directly.
    const std::u16string units = Utf8ToUtf16(Latin1ToUtf8(all), Utf8Errors::kReplaceSequence);
    ASSERT_EQ(units.size(), 256u);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(units[b], char16_t(b));
}

// --- UTF-8 -----------------------------------------------------------------------------------

TEST(Utf8, EveryScalarValueRoundTrips) {
    // ASSERT ends the loop at the first mismatch; with over a million values, EXPECT could flood
    // the log.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Jumps over D800 to DFFF, which UTF-8 must not encode and the decoder rejects.
        if (cp == 0xD800) cp = 0xE000;  // surrogates are no scalar values
        std::string text;
        AppendUtf8(text, cp);
        const std::size_t length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        ASSERT_EQ(text.size(), length) << std::hex << uint32_t(cp);
        const Utf8Step step = DecodeUtf8Step(text, 0);
        ASSERT_EQ(step.kind, Kind::kValid) << std::hex << uint32_t(cp);
        ASSERT_EQ(step.codePoint, cp);
        ASSERT_EQ(step.length, length);
    }
}

// Each pair sits on either side of a length change, such as U+07FF with two bytes and U+0800 with
// three. The bytes are written out by hand, since a round trip alone would also pass if both
// directions were wrong in the same way.
TEST(Utf8, EncodesTheBoundaries) {
    const struct {
        char32_t cp;
        const char* utf8;
    } cases[] = {
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        std::string text;
        AppendUtf8(text, c.cp);
        EXPECT_EQ(text, c.utf8) << std::hex << uint32_t(c.cp);
    }
}

// One broken input with the result of its first step and of both replacement rules. The two texts
// differ only where a step covers more than one byte: E2 82 followed by "!" is one step of length
// 2, so it gives one U+FFFD by sequence and two by byte.
struct InvalidCase {
    const char* name;
    std::string bytes;
    Kind kind;               // of the first step
    std::size_t length;      // of the first step
    std::string bySequence;  // ValidUtf8 with kReplaceSequence
    std::string byByte;      // ValidUtf8 with kReplaceByte
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, InvalidFormsBecomeReplacementCharacters) {
    const InvalidCase cases[] = {
        {"stray continuation", "\x80!", Kind::kInvalid, 1, R + "!", R + "!"},
        {"overlong two bytes", "\xC0\x80", Kind::kInvalid, 1, R + R, R + R},
        {"overlong three bytes", "\xE0\x80\x80", Kind::kInvalid, 1, R + R + R, R + R + R},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", Kind::kInvalid, 1, R + R + R + R,
         R + R + R + R},
        {"encoded surrogate", "\xED\xA0\x80", Kind::kInvalid, 1, R + R + R, R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", Kind::kInvalid, 1, R + R + R + R, R + R + R + R},
        {"lead F5", "\xF5\x80", Kind::kInvalid, 1, R + R, R + R},
        {"lead FF", "\xFF", Kind::kInvalid, 1, R, R},
        {"broken after two bytes", "\xE2\x82!", Kind::kInvalid, 2, R + "!", R + R + "!"},
        {"broken after three bytes", "\xF0\x9F\x8E!", Kind::kInvalid, 3, R + "!", R + R + R + "!"},
        {"cut short at the end", "\xE2\x82", Kind::kTruncated, 2, R, R + R},
        {"lead alone at the end", "\xF0", Kind::kTruncated, 1, R, R},
        {"cut lead then valid", "\xC3\xC3\xA4", Kind::kInvalid, 1, R + "\xC3\xA4", R + "\xC3\xA4"},
    };
    // A step ends before the first byte that cannot continue it. In E0 80 80 the first 80 is
    // already not allowed after E0, so the length is 1 and each 80 is then an error of its own. In
    // C3 C3 A4 the second C3 is not swallowed and still forms a valid character with A4. Input
    // that ends while a sequence could still go on is kTruncated, not kInvalid.
    for (const InvalidCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Utf8Step step = DecodeUtf8Step(c.bytes, 0);
        EXPECT_EQ(step.kind, c.kind);
        EXPECT_EQ(step.length, c.length);
        EXPECT_EQ(step.codePoint, kReplacementCharacter);
        EXPECT_FALSE(IsValidUtf8(c.bytes));
        EXPECT_EQ(ValidUtf8(c.bytes, Utf8Errors::kReplaceSequence), c.bySequence);
        EXPECT_EQ(ValidUtf8(c.bytes, Utf8Errors::kReplaceByte), c.byByte);
    }
}

TEST(Utf8, ValidTextIsKeptAsItIs) {
    // Holds an embedded NUL, U+D7FF and U+E000 on both sides of the surrogates, and a real U+FFFD,
    // which is valid text and must not be taken for an error.
    const std::string text =
        std::string("a\0b", 3) + "\xC3\xA4\xED\x9F\xBF\xEE\x80\x80\xF0\x9F\x8E\xB5" + R;
    EXPECT_TRUE(IsValidUtf8(text));
    EXPECT_EQ(ValidUtf8(text, Utf8Errors::kReplaceSequence), text);
    EXPECT_EQ(ValidUtf8(text, Utf8Errors::kReplaceByte), text);
    EXPECT_TRUE(IsValidUtf8(""));
}

// The position moves by the length of the step, not by a fixed amount: the broken E2 82 moves it
// by 2 with kReplaceSequence and by 1 with kReplaceByte, where 82 remains to be read as a further
// error.
TEST(Utf8, NextCodePointAdvancesByWhatItUsed) {
    const std::string text = "\xE2\x82!\xF0\x9F\x8E\xB5";
    std::size_t pos = 0;
    EXPECT_EQ(NextCodePoint(text, pos, Utf8Errors::kReplaceSequence), kReplacementCharacter);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(NextCodePoint(text, pos, Utf8Errors::kReplaceSequence), U'!');
    EXPECT_EQ(NextCodePoint(text, pos, Utf8Errors::kReplaceSequence), char32_t{0x1F3B5});
    EXPECT_EQ(pos, text.size());
    pos = 0;
    EXPECT_EQ(NextCodePoint(text, pos, Utf8Errors::kReplaceByte), kReplacementCharacter);
    EXPECT_EQ(pos, 1u);
}

// --- UTF-16 ----------------------------------------------------------------------------------

TEST(Utf16, SurrogatePairsBothWays) {
    const std::string music = "\xF0\x9F\x8E\xB5";  // U+1F3B5
    // U+1F3B5 minus 0x10000 is F3B5. Its upper ten bits, 3C, are added to D800 and its lower ten,
    // 3B5, to DC00, which gives D83C DFB5.
    EXPECT_EQ(Utf8ToUtf16("a" + music, Utf8Errors::kReplaceSequence),
              (std::u16string{u'a', 0xD83C, 0xDFB5}));
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD83C, 0xDFB5}), music);
    // Counts 16-bit units, not characters: one for the letter and two for the pair.
    EXPECT_EQ(Utf16Length("a" + music, Utf8Errors::kReplaceSequence), 3u);
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
    const struct {
        const char* name;
        std::u16string units;
        std::string utf8;
    } cases[] = {
        {"high alone", {0xD83C}, R},
        {"high then letter", {0xD83C, u'a'}, R + "a"},
        {"low alone", {0xDFB5}, R},
        {"low before high", {0xDFB5, 0xD83C}, R + R},
        {"two highs then low", {0xD83C, 0xD83C, 0xDFB5}, R + "\xF0\x9F\x8E\xB5"},
    };
    // A high surrogate pairs only with a low one directly after it. With two highs and a low, the
    // first high is replaced and the second still forms its pair, so the reader must not skip the
    // unit that broke the first.
    for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.units), c.utf8) << c.name;
}

TEST(Utf16, BytesInBothOrdersIgnoreAnOddLastByte) {
    // Four units make eight bytes; the ninth, 0x62, has no partner and is dropped without a
    // replacement character. Encoding cannot bring it back, so the comparisons below leave out the
    // last byte.
    const std::vector<std::uint8_t> little = {0x61, 0x00, 0x3C, 0xD8, 0xB5, 0xDF, 0xE4, 0x00, 0x62};
    const std::vector<std::uint8_t> big = {0x00, 0x61, 0xD8, 0x3C, 0xDF, 0xB5, 0x00, 0xE4, 0x62};
    const std::string text = "a\xF0\x9F\x8E\xB5\xC3\xA4";
    EXPECT_EQ(Utf16BytesToUtf8(little, false), text);
    EXPECT_EQ(Utf16BytesToUtf8(big, true), text);
    EXPECT_EQ(Utf8ToUtf16Bytes(text, false, Utf8Errors::kReplaceSequence),
              std::vector<std::uint8_t>(little.begin(), little.end() - 1));
    EXPECT_EQ(Utf8ToUtf16Bytes(text, true, Utf8Errors::kReplaceSequence),
              std::vector<std::uint8_t>(big.begin(), big.end() - 1));
}

TEST(Utf16, LowBytesAndLengthFollowTheErrorRule) {
    // U+1F3B5 is D83C DFB5; ä is 00E4; each broken byte alone is FFFD with kReplaceByte.
    const std::string text = "\xF0\x9F\x8E\xB5\xC3\xA4\xE2\x82";
    // Only the low byte of each unit is kept: D83C gives 3C, DFB5 gives B5, 00E4 gives E4 and FFFD
    // gives FD. The cut-off E2 82 at the end is one FFFD by sequence and two by byte, hence one FD
    // or two.
    EXPECT_EQ(Utf16LowBytes(text, Utf8Errors::kReplaceSequence), "\x3C\xB5\xE4\xFD");
    EXPECT_EQ(Utf16LowBytes(text, Utf8Errors::kReplaceByte), "\x3C\xB5\xE4\xFD\xFD");
    EXPECT_EQ(Utf16Length(text, Utf8Errors::kReplaceSequence), 4u);
    EXPECT_EQ(Utf16Length(text, Utf8Errors::kReplaceByte), 5u);
}

}  // namespace
}  // namespace melvane
