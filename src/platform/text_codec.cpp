/*
 * Converts text between UTF-8, UTF-16 and the single-byte sets Windows-1252 and Latin-1. Code
 * points are the common middle step: a decoder produces them one at a time and an encoder appends
 * them to the output. Malformed input does not stop a conversion but turns into U+FFFD, and for
 * UTF-8 input the caller's error mode decides how many bytes each replacement covers.
 */
#include "platform/text_codec.h"

#include <array>

namespace melvane {

namespace {

constexpr std::uint8_t kCp1252HighFirst = 0x80;
constexpr std::uint8_t kCp1252HighLast = 0x9F;

// Windows-1252 bytes 0x80 to 0x9F; the unassigned ones hold the C1 control of the same value.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// Continuation bytes have the form 10xxxxxx, 0x80 to 0xBF.
bool IsContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
template <typename UnitAt>
std::string Utf16UnitsToUtf8(std::size_t count, UnitAt unitAt) {
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t unit = unitAt(i);
        // The bounds test must come before unitAt(i + 1) is read. If the next unit is not a low
        // surrogate, just this one is replaced and the next is examined on its own.
        if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(unitAt(i + 1))) {
            const char32_t low = unitAt(++i);
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendUtf8(out, kReplacementCharacter);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Single-byte code pages

char32_t Cp1252ToCodePoint(std::uint8_t byte) {
    if (byte >= kCp1252HighFirst && byte <= kCp1252HighLast) {
        return kCp1252High[byte - kCp1252HighFirst];
    }
    // Outside 0x80 to 0x9F the byte value equals the code point.
    return byte;
}

std::optional<std::uint8_t> CodePointToCp1252(char32_t codePoint) {
    // Code points U+0080 to U+009F must go through the table, because most of those byte values
    // stand for other characters: U+0081 is found there, U+0080 is not and gives no result.
    if (codePoint < kCp1252HighFirst || (codePoint > kCp1252HighLast && codePoint <= 0xFF)) {
        return static_cast<std::uint8_t>(codePoint);
    }
    for (std::size_t i = 0; i < kCp1252High.size(); ++i) {
        // The index is the distance from 0x80: U+2019 sits at index 18 and gives byte 0x92.
        if (kCp1252High[i] == codePoint) return static_cast<std::uint8_t>(kCp1252HighFirst + i);
    }
    return std::nullopt;
}

std::string Cp1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // The cast keeps bytes from 0x80 up positive where char is signed.
    for (char c : bytes) AppendUtf8(out, Cp1252ToCodePoint(static_cast<std::uint8_t>(c)));
    return out;
}

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Bytes 0x80 to 0x9F stay control characters here: 0x80 becomes U+0080, not the euro sign as
    // in Windows-1252.
    for (char c : bytes) AppendUtf8(out, static_cast<std::uint8_t>(c));
    return out;
}

// ---------------------------------------------------------------------------------------------
// UTF-8

void AppendUtf8(std::string& out, char32_t codePoint) {
    // Expects a valid code point. Surrogates and values above U+10FFFF are not filtered here, so
    // callers must replace them first.
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        // Example: U+20AC splits into 2, 02 and 2C (hex) and gives E2 82 AC.
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Needs pos below text.size(). The returned length is the number of bytes that belong together, at
// least 1 even for bad input, so a loop that adds it always advances.
Utf8Step DecodeUtf8Step(std::string_view text, std::size_t pos) {
    using Kind = Utf8Step::Kind;
    const auto lead = static_cast<std::uint8_t>(text[pos]);
    if (lead < 0x80) return {Kind::kValid, lead, 1};
    std::size_t length;
    char32_t codePoint;
    // The second byte's range rules out overlong forms, surrogates and values above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of values below 0x80.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        // E0 80 to E0 9F would encode values below 0x800, which fit in two bytes.
        if (lead == 0xE0) low = 0xA0;
        // ED A0 80 would be U+D800, the first surrogate.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        // F0 80 to F0 8F would encode values below 0x10000, which fit in three bytes.
        if (lead == 0xF0) low = 0x90;
        // F4 90 80 80 would be 0x110000, just past the last code point.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {Kind::kInvalid, kReplacementCharacter, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        // Reached only if the bytes so far fit, so E2 82 at the end of the text is truncated, not
        // invalid, with length 2.
        if (pos + i >= text.size()) return {Kind::kTruncated, kReplacementCharacter, i};
        const auto byte = static_cast<std::uint8_t>(text[pos + i]);
        const bool fits = i == 1 ? (byte >= low && byte <= high) : IsContinuation(byte);
        // The byte that does not fit is left for the next step: E2 82 41 reports length 2, and 41
        // is then read as "A".
        if (!fits) return {Kind::kInvalid, kReplacementCharacter, i};
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    return {Kind::kValid, codePoint, length};
}

char32_t NextCodePoint(std::string_view text, std::size_t& pos, Utf8Errors errors) {
    const Utf8Step step = DecodeUtf8Step(text, pos);
    const bool valid = step.kind == Utf8Step::Kind::kValid;
    // For E2 82 41, replacing the sequence skips two bytes and gives one U+FFFD. Otherwise one
    // byte is skipped, and the stray 82 gives a second U+FFFD on the next call.
    pos += valid || errors == Utf8Errors::kReplaceSequence ? step.length : 1;
    return step.codePoint;
}

bool IsValidUtf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = DecodeUtf8Step(text, pos);
        if (step.kind != Utf8Step::Kind::kValid) return false;
        pos += step.length;
    }
    return true;
}

std::string ValidUtf8(std::string_view text, Utf8Errors errors) {
    // Most texts are valid already: check before rebuilding.
    if (IsValidUtf8(text)) return std::string(text);
    std::string out;
    // U+FFFD takes three bytes and may replace a single one, so the result can be longer than the
    // input; the string grows if the extra room is not enough.
    out.reserve(text.size() + 8);
    ForEachCodePoint(text, errors, [&](char32_t codePoint) { AppendUtf8(out, codePoint); });
    return out;
}

// ---------------------------------------------------------------------------------------------
// UTF-16

std::u16string Utf8ToUtf16(std::string_view text, Utf8Errors errors) {
    std::u16string out;
    // Enough room, as UTF-16 never needs more units than UTF-8 has bytes: four bytes become two
    // units.
    out.reserve(text.size());
    ForEachCodePoint(text, errors, [&](char32_t codePoint) {
        ForEachUtf16Unit(codePoint, [&](char16_t unit) { out.push_back(unit); });
    });
    return out;
}

std::string Utf16ToUtf8(std::u16string_view units) {
    return Utf16UnitsToUtf8(units.size(), [&](std::size_t i) -> char32_t { return units[i]; });
}

std::string Utf16BytesToUtf8(std::span<const std::uint8_t> bytes, bool bigEndian) {
    // An odd last byte is dropped by the division. A byte-order mark is converted like other
    // characters, so the caller must choose bigEndian and skip the mark itself.
    return Utf16UnitsToUtf8(bytes.size() / 2, [&](std::size_t i) -> char32_t {
        const std::uint8_t first = bytes[2 * i];
        const std::uint8_t second = bytes[2 * i + 1];
        return bigEndian ? (char32_t{first} << 8) | second : (char32_t{second} << 8) | first;
    });
}

std::vector<std::uint8_t> Utf8ToUtf16Bytes(std::string_view text, bool bigEndian,
                                           Utf8Errors errors) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 2);
    ForEachCodePoint(text, errors, [&](char32_t codePoint) {
        ForEachUtf16Unit(codePoint, [&](char16_t unit) {
            const auto high = static_cast<std::uint8_t>(unit >> 8);
            const auto low = static_cast<std::uint8_t>(unit & 0xFF);
            out.push_back(bigEndian ? high : low);
            out.push_back(bigEndian ? low : high);
        });
    });
    return out;
}

std::size_t Utf16Length(std::string_view text, Utf8Errors errors) {
    std::size_t units = 0;
    ForEachCodePoint(text, errors,
                     [&](char32_t codePoint) { units += codePoint >= 0x10000 ? 2 : 1; });
    return units;
}

std::string Utf16LowBytes(std::string_view text, Utf8Errors errors) {
    std::string out;
    out.reserve(text.size());
    ForEachCodePoint(text, errors, [&](char32_t codePoint) {
        // The high byte is lost, so this is exact only up to U+00FF: U+00E4 gives byte E4, but
        // U+0141 gives 41, the same as "A". The result is a byte string, not UTF-8.
        ForEachUtf16Unit(codePoint, [&](char16_t unit) { out += static_cast<char>(unit & 0xFF); });
    });
    return out;
}

}  // namespace melvane
