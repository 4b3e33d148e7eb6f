/*
 * Cleans values and folds case on UTF-8 text, and tests for digits. Malformed input goes through
 * the shared codec in its replace-byte mode, so both text routines accept any bytes.
 */
#include "store/dbtext.h"

#include <cstdint>

#include "platform/text_codec.h"
#include "store/dbdyngridbase_unit.h"

namespace melvane::dbtext {

namespace {

uint32_t LowerCodePoint(uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 32;
    if (cp < 0xC0) return cp;
    if (cp <= 0xDE) return cp == 0xD7 ? cp : cp + 32;
    // Here capitals are even and their small letters follow: 0x100 becomes 0x101, and 0x101 stays.
    // In the ranges from 0x139 and 0x179 capitals are odd, so those add 1 to odd codes.
    if (cp >= 0x100 && cp <= 0x137) return cp | 1;
    if (cp >= 0x139 && cp <= 0x148) return (cp & 1) ? cp + 1 : cp;
    if (cp >= 0x14A && cp <= 0x177) return cp | 1;
    if (cp == 0x178) return 0xFF;
    if (cp >= 0x179 && cp <= 0x17E) return (cp & 1) ? cp + 1 : cp;
    if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 32;
    if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
    if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
    return cp;
}

}  // namespace

std::string CleanValue(std::string_view utf8) {
    std::string out = ValidUtf8(utf8, Utf8Errors::kReplaceByte);
    for (char& c : out) {
        // Going byte by byte cannot damage a longer character, since all bytes of a multi-byte
        // UTF-8 sequence are 0x80 or above.
        if (IsReplacedByte(static_cast<unsigned char>(c))) c = ' ';
    }
    return out;
}

std::string ToLower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
            ++i;
            continue;
        }
        AppendUtf8(out, LowerCodePoint(NextCodePoint(utf8, i, Utf8Errors::kReplaceByte)));
    }
    return out;
}

bool IsDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace melvane::dbtext
