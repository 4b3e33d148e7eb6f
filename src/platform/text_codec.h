#pragma once
// Text conversions shared by every folder. Texts inside the program are UTF-8 std::strings; files
// and the wire also carry windows-1252, ISO 8859-1 and UTF-16, and some rules count UTF-16 code
// units. Pure functions, safe from any thread.
//
// Malformed UTF-8 (stray continuation bytes, overlong forms, encoded surrogates, values above
// U+10FFFF, a sequence cut short) never fails a conversion: it becomes U+FFFD, either once per
// maximal invalid subsequence or once per byte, as the caller's format demands (Utf8Errors).
// An unpaired UTF-16 surrogate becomes U+FFFD.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace melvane {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// ---------------------------------------------------------------------------------------------
// Single-byte code pages

// The code point of a windows-1252 byte. The five bytes the code page leaves unassigned (81, 8D,
// 8F, 90, 9D) give the C1 control of the same value, as the Windows conversion does, so every
// byte survives a round trip through CodePointToCp1252.
char32_t Cp1252ToCodePoint(std::uint8_t byte);
// The windows-1252 byte of a code point; none when the code page lacks the character.
std::optional<std::uint8_t> CodePointToCp1252(char32_t codePoint);
// Every byte read as windows-1252, in UTF-8.
std::string Cp1252ToUtf8(std::string_view bytes);
// Every byte read as ISO 8859-1 (the byte is the code point), in UTF-8.
std::string Latin1ToUtf8(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// UTF-8

// Appends the UTF-8 form of a code point (one to four bytes).
void AppendUtf8(std::string& out, char32_t codePoint);

// What an invalid UTF-8 sequence turns into.
enum class Utf8Errors {
    // One U+FFFD for each maximal invalid subsequence: the lead byte and the continuation bytes
    // it still allowed (the practice Unicode recommends; the tag formats use it).
    kReplaceSequence,
    // One U+FFFD for the lead byte alone; decoding resumes at the byte after it.
    kReplaceByte,
};

// One step of a UTF-8 decoder.
struct Utf8Step {
    enum class Kind {
        kValid,
        kInvalid,
        // A lead byte whose continuation bytes all fit but the text ends before the sequence does.
        kTruncated,
    };
    Kind kind;
    char32_t codePoint;  // U+FFFD unless valid
    // Bytes of the sequence; for an invalid one, of its maximal invalid subsequence (at least 1).
    std::size_t length;
};

// The sequence that starts at text[pos]; pos must lie inside the text.
Utf8Step DecodeUtf8Step(std::string_view text, std::size_t pos);

// The code point at text[pos] (U+FFFD for an invalid sequence); advances pos past what it used.
char32_t NextCodePoint(std::string_view text, std::size_t& pos, Utf8Errors errors);

// Calls sink(char32_t) for every code point of the text.
template <typename Sink>
void ForEachCodePoint(std::string_view text, Utf8Errors errors, Sink sink) {
    std::size_t pos = 0;
    while (pos < text.size()) sink(NextCodePoint(text, pos, errors));
}

bool IsValidUtf8(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD; valid text comes back unchanged.
std::string ValidUtf8(std::string_view text, Utf8Errors errors);

// ---------------------------------------------------------------------------------------------
// UTF-16

inline constexpr bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline constexpr bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Calls sink(char16_t) with the one or two UTF-16 code units of a code point.
template <typename Sink>
void ForEachUtf16Unit(char32_t codePoint, Sink sink) {
    if (codePoint < 0x10000) {
        sink(static_cast<char16_t>(codePoint));
    } else {
        codePoint -= 0x10000;
        sink(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
        sink(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    }
}

std::u16string Utf8ToUtf16(std::string_view text, Utf8Errors errors);
std::string Utf16ToUtf8(std::u16string_view units);
// Bytes of UTF-16 (no byte-order mark expected) in UTF-8; a trailing odd byte is half a code unit
// and is ignored.
std::string Utf16BytesToUtf8(std::span<const std::uint8_t> bytes, bool bigEndian);
// The UTF-16 bytes of a text, without byte-order mark.
std::vector<std::uint8_t> Utf8ToUtf16Bytes(std::string_view text, bool bigEndian,
                                           Utf8Errors errors);
// Number of UTF-16 code units of a text.
std::size_t Utf16Length(std::string_view text, Utf8Errors errors);
// One byte per UTF-16 code unit of a text: its low eight bits.
std::string Utf16LowBytes(std::string_view text, Utf8Errors errors);

}  // namespace melvane
