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

}  // namespace melvane
