#pragma once
// Texts (UTF-8 std::string inside the program) to and from the byte sequences that files store,
// in a given code page, and the plain text operations the tag formats use.
//
// Code page numbers:
//   0      encode: the system's ANSI code page (Windows-1252 here);
//          decode: the byte-order mark selects UTF-8 / UTF-16LE / UTF-16BE and is skipped,
//          without one the ANSI code page is used
//   1200   UTF-16 little-endian, BOM FF FE
//   1201   UTF-16 big-endian, BOM FE FF
//   1252   Windows-1252 (own table, no BOM)
//   65001  UTF-8, BOM EF BB BF
//   other  that Windows code page through iconv, no BOM
//
// Malformed input never fails a conversion:
//   - invalid UTF-8 in a text (stray continuation bytes, overlong forms, encoded surrogates,
//     values above U+10FFFF, a sequence cut short) becomes U+FFFD, one per maximal invalid
//     subsequence; in single-byte code pages U+FFFD, like every character the code page cannot
//     represent, is written as "?";
//   - an unpaired UTF-16 surrogate in the bytes becomes U+FFFD; a trailing odd byte of UTF-16
//     data is an incomplete code unit and is ignored;
//   - invalid UTF-8 bytes, and bytes that a code page converted by iconv does not define,
//     become U+FFFD.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/file_helpers.h"  // Trim, UpperCase, LowerCase, UpperCaseDE
#include "platform/text_codec.h"
#include "tags/byteorder_unit.h"

namespace melvane {

constexpr int CP_ACP = 0;
constexpr int CP_UTF16LE = 1200;
constexpr int CP_UTF16BE = 1201;
constexpr int CP_WINDOWS1252 = 1252;
constexpr int CP_UTF8 = 65001;
// The system's single-byte ANSI code page on the platforms this program serves.
constexpr int CP_ANSI = CP_WINDOWS1252;

// The encoded bytes, BOM first when withBOM is set and the code page has one; empty for an empty
// text and for a code page that the system cannot convert.
TBytes StringToBytes(std::string_view text, int codePage, bool withBOM);
// The decoded text; empty for empty bytes and for a code page that the system cannot convert.
std::string BytesToString(std::span<const std::uint8_t> bytes, int codePage);
// One byte per UTF-16 code unit of the text: its low eight bits.
TBytes StringToLowBytes(std::string_view text);

// The tag formats replace an invalid UTF-8 sequence by one U+FFFD for each maximal invalid
// subsequence; the conversions below are those of the platform's codec with that rule.
inline constexpr Utf8Errors kTagUtf8Errors = Utf8Errors::kReplaceSequence;

// UTF-8 <-> UTF-16 for the places that count UTF-16 code units (Utf16ToUtf8: the platform's).
inline std::u16string Utf8ToUtf16(std::string_view text) { return Utf8ToUtf16(text, kTagUtf8Errors); }
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
inline std::string ValidUtf8(std::string_view text) { return ValidUtf8(text, kTagUtf8Errors); }
// Windows-1252 of one byte / of one code point ('?' when the code page lacks it). The five bytes
// the code page leaves unassigned give their C1 control and back, as Windows converts them.
inline char32_t Windows1252ToCodePoint(std::uint8_t byte) { return Cp1252ToCodePoint(byte); }
inline std::uint8_t CodePointToWindows1252(char32_t codePoint)
{
    return CodePointToCp1252(codePoint).value_or('?');
}

}  // namespace melvane
