/*
 * Converts fingerprints to and from text by shifting each value by afpCharBase, a lossless round
 * trip only for values up to afpCharMax, and supplies the shared storage behind RAFPValArray.
 */
#include "afp/afpconst_unit.h"

#include <algorithm>

#include "platform/text_codec.h"

namespace melvane {

namespace {

// One static vector stands in for every default-constructed array, so begin() and end(), which
// each call values(), give iterators of the same container.
const std::vector<uint8_t>& EmptyValues() {
    static const std::vector<uint8_t> empty;
    return empty;
}

std::string ValuesToText(const RAFPValArray& values) {
    std::string text;
    // Codes run from 48 to 248, so each takes at most two UTF-8 bytes.
    text.reserve(values.size() * 2);
    for (uint8_t v : values) {
        const int32_t limited = std::min<int32_t>(v, afpCharMax);
        AppendUtf8(text, static_cast<uint32_t>(afpCharBase + limited));
    }
    return text;
}

RAFPValArray TextToValues(const std::string& text) {
    // Each UTF-16 code unit is one character of its own; invalid bytes are one U+FFFD each.
    const std::string units = Utf16LowBytes(text, Utf8Errors::kReplaceByte);
    std::vector<uint8_t> values(units.size());
    std::transform(units.begin(), units.end(), values.begin(), [](char unit) {
        // The subtraction wraps modulo 256: "/" (47) gives 255, and U+FFFD, with low byte 253,
        // gives 205, so values read here can exceed afpCharMax.
        return static_cast<uint8_t>(static_cast<uint8_t>(unit) - afpCharBase);
    });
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
