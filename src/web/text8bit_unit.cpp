#include "web/text8bit_unit.h"

#include <cstdint>

#include "platform/text_codec.h"

namespace melvane {

std::string BytesToText(std::string_view bytes, bool cut) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Step step = DecodeUtf8Step(bytes, pos);
        if (step.kind == Utf8Step::Kind::kValid) {
            out.append(bytes.substr(pos, step.length));
            pos += step.length;
        } else if (cut && step.kind == Utf8Step::Kind::kTruncated) {
            break;  // a character cut off by the length limit
        } else {
            AppendUtf8(out, Cp1252ToCodePoint(static_cast<std::uint8_t>(bytes[pos])));
            ++pos;
        }
    }
    return out;
}

namespace {

// Whether a character may stand in an XML document as text of a record.
bool KeepCodePoint(char32_t codePoint) {
    if (codePoint < 0x20) return codePoint == '\t' || codePoint == '\n' || codePoint == '\r';
    return codePoint != 0x7F && codePoint != 0xFFFE && codePoint != 0xFFFF;
}

}  // namespace

std::string XmlSafeText(std::string_view bytes) {
    // After BytesToText the text is valid UTF-8 (no surrogates, no overlong forms).
    std::string clean;
    ForEachCodePoint(BytesToText(bytes, false), Utf8Errors::kReplaceByte, [&](char32_t codePoint) {
        if (KeepCodePoint(codePoint)) AppendUtf8(clean, codePoint);
    });
    return clean;
}

}  // namespace melvane
