#include "afp/afpconst_unit.h"

#include <algorithm>

namespace melvane {

namespace {

const std::vector<uint8_t>& EmptyValues() {
    static const std::vector<uint8_t> empty;
    return empty;
}

void AppendUtf8(std::string& text, uint32_t code) {
    if (code < 0x80) {
        text.push_back(static_cast<char>(code));
    } else {
        // The text form never needs more than two bytes (codes up to 248).
        text.push_back(static_cast<char>(0xC0 | (code >> 6)));
        text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::string ValuesToText(const RAFPValArray& values) {
    std::string text;
    text.reserve(values.size() * 2);
    for (uint8_t v : values) {
        const int32_t limited = std::min<int32_t>(v, afpCharMax);
        AppendUtf8(text, static_cast<uint32_t>(afpCharBase + limited));
    }
    return text;
}

constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Decodes one UTF-8 sequence at text[pos]; advances pos. Invalid bytes give U+FFFD, one each.
uint32_t NextCodePoint(const std::string& text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length;
    uint32_t code;
    uint32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2; code = lead & 0x1F; minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3; code = lead & 0x0F; minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4; code = lead & 0x07; minimum = 0x10000;
    } else {
        ++pos;
        return kReplacementCharacter;
    }
    if (pos + length > text.size()) {
        ++pos;
        return kReplacementCharacter;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const uint8_t next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return kReplacementCharacter;
        }
        code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        ++pos;
        return kReplacementCharacter;
    }
    pos += length;
    return code;
}

uint8_t CharToValue(uint32_t unit) {
    return static_cast<uint8_t>(static_cast<uint8_t>(unit & 0xFF) - afpCharBase);
}

RAFPValArray TextToValues(const std::string& text) {
    std::vector<uint8_t> values;
    values.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const uint32_t code = NextCodePoint(text, pos);
        if (code >= 0x10000) {
            // Two UTF-16 code units, each one character of its own.
            const uint32_t v = code - 0x10000;
            values.push_back(CharToValue(0xD800 + (v >> 10)));
            values.push_back(CharToValue(0xDC00 + (v & 0x3FF)));
        } else {
            values.push_back(CharToValue(code));
        }
    }
    return RAFPValArray(std::move(values));
}

}  // namespace

RAFPValArray::RAFPValArray(std::vector<uint8_t> values)
    : values_(std::make_shared<const std::vector<uint8_t>>(std::move(values))) {}

RAFPValArray::RAFPValArray(std::initializer_list<uint8_t> values)
    : RAFPValArray(std::vector<uint8_t>(values)) {}

const std::vector<uint8_t>& RAFPValArray::values() const noexcept {
    return values_ ? *values_ : EmptyValues();
}

void AfpToStr(const RAFP& afp, char16_t& typ, std::string& text1, std::string& text2) {
    text1 = ValuesToText(afp.p1);
    text2 = ValuesToText(afp.p2);
    typ = afp.typ;
}

void StrToAfp(char16_t typ, const std::string& text1, const std::string& text2, RAFP& afp) {
    afp.typ = typ;
    afp.p1 = TextToValues(text1);
    afp.p2 = TextToValues(text2);
    afp.loaded = true;
    afp.internalRefCount = 0;
}

}  // namespace melvane
