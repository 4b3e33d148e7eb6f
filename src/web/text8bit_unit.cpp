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

std::string XmlSafeText(std::string_view bytes) {
    const std::string text = BytesToText(bytes, false);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Step step = DecodeUtf8Step(text, pos);  // valid: BytesToText made it so
        const char32_t c = step.codePoint;
        const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
        if (allowed) out.append(text, pos, step.length);
        pos += step.length;
    }
    return out;
}

}  // namespace melvane
