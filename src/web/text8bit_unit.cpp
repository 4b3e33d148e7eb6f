#include "web/text8bit_unit.h"

#include <cstdint>

namespace melvane {
namespace {

// Code points of the bytes 0x80..0x9F in windows-1252; 0 marks the unassigned ones.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendCp1252(std::string& out, uint8_t byte) {
    uint32_t cp = byte;
    if (byte >= 0x80 && byte < 0xA0 && kCp1252High[byte - 0x80] != 0) cp = kCp1252High[byte - 0x80];
    AppendUtf8(out, cp);
}

// Length of the UTF-8 sequence led by `lead`, 0 when it cannot lead one.
std::size_t SequenceLength(uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether the continuation byte at index `i` (1-based within the sequence) fits the lead byte;
// rules out overlong forms, surrogates and code points above U+10FFFF.
bool ContinuationFits(uint8_t lead, std::size_t i, uint8_t byte) {
    if ((byte & 0xC0) != 0x80) return false;
    if (i != 1) return true;
    if (lead == 0xE0) return byte >= 0xA0;
    if (lead == 0xED) return byte < 0xA0;
    if (lead == 0xF0) return byte >= 0x90;
    if (lead == 0xF4) return byte < 0x90;
    return true;
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) AppendCp1252(out, static_cast<uint8_t>(c));
    return out;
}

std::string BytesToText(std::string_view bytes, bool cut) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto lead = static_cast<uint8_t>(bytes[pos]);
        const std::size_t length = SequenceLength(lead);
        std::size_t valid = length == 0 ? 0 : 1;
        while (valid > 0 && valid < length && pos + valid < bytes.size() &&
               ContinuationFits(lead, valid, static_cast<uint8_t>(bytes[pos + valid])))
            ++valid;
        if (length > 0 && valid == length) {
            out.append(bytes.substr(pos, length));
            pos += length;
        } else if (cut && length > 0 && pos + valid == bytes.size()) {
            break;  // a character cut off by the length limit
        } else {
            AppendCp1252(out, lead);
            ++pos;
        }
    }
    return out;
}

}  // namespace melvane
