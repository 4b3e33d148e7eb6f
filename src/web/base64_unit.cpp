/*
 * Converts bytes to Base64 text and back. Encoding packs three bytes into a 24-bit group, cuts it
 * into four sextets and passes each character through a line writer that inserts the breaks.
 * Decoding classifies each character with a table built at compile time, collects sextets into the
 * same kind of group, and empties the output on failure, so callers never see a partial result.
 */
#include "web/base64_unit.h"

#include <array>

namespace melvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
// Both markers are negative, so they can't collide with the sextet values 0 to 63.
constexpr int8_t kSkip = -2;
constexpr int8_t kInvalid = -1;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& value : table) value = kInvalid;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    for (char blank : {'\r', '\n', ' ', '\t'}) table[static_cast<uint8_t>(blank)] = kSkip;
    return table;
}
constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

// Appends one character and starts a new line once the current one is full.
class LineWriter {
public:
    explicit LineWriter(std::string& out) : out_(out) {}
    void put(char c) {
        // The break is written just before the next character, so text that ends exactly at a full
        // line gets none: 57 bytes give 76 characters and no CR LF, 58 bytes give 80 characters
        // and one.
        if (column_ == kBase64LineLength) {
            out_ += "\r\n";
            column_ = 0;
        }
        out_ += c;
        ++column_;
    }

private:
    std::string& out_;
    std::size_t column_ = 0;
};

}  // namespace

std::string EncodeBase64(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string out;
    const std::size_t chars = (size + 2) / 3 * 4;
    out.reserve(chars + chars / kBase64LineLength * 2);
    LineWriter writer(out);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        writer.put(kAlphabet[(group >> 18) & 63]);
        writer.put(kAlphabet[(group >> 12) & 63]);
        writer.put(kAlphabet[(group >> 6) & 63]);
        writer.put(kAlphabet[group & 63]);
    }
    const std::size_t rest = size - i;
    if (rest > 0) {
        // One leftover byte becomes two characters and two pads: 0x4D yields sextets 19 and 16,
        // hence "TQ==".
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
        writer.put(kAlphabet[(group >> 18) & 63]);
        writer.put(kAlphabet[(group >> 12) & 63]);
        writer.put(rest == 2 ? kAlphabet[(group >> 6) & 63] : kPad);
        writer.put(kPad);
    }
    return out;
}

std::string EncodeBase64(std::string_view bytes) { return EncodeBase64(bytes.data(), bytes.size()); }

bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    int filled = 0;   // sextets in `group`
    int padding = 0;  // "=" seen; only blanks may follow the group they end
    for (char c : text) {
        const int8_t value = kDecodeTable[static_cast<uint8_t>(c)];
        if (value == kSkip) continue;
        // The pad is not in the alphabet, so the table marks it kInvalid; it must be handled
        // before that check.
        if (c == kPad) {
            // Padding may stand only in the third or fourth place of a group.
            if (filled + padding < 2) return out.clear(), false;
            ++padding;
            if (filled + padding > 4) return out.clear(), false;
            continue;
        }
        if (value == kInvalid || padding > 0) return out.clear(), false;
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++filled == 4) {
            out.push_back(static_cast<uint8_t>(group >> 16));
            out.push_back(static_cast<uint8_t>(group >> 8));
            out.push_back(static_cast<uint8_t>(group));
            group = 0;
            filled = 0;
        }
    }
    if (padding > 0) {
        if (filled + padding != 4) return out.clear(), false;
        // Moves the sextets to where a full group would have them. For "TQ==" the group is 1232,
        // and shifted by 12 bits its top byte is 77 again.
        group <<= 6 * padding;
        out.push_back(static_cast<uint8_t>(group >> 16));
        if (filled == 3) out.push_back(static_cast<uint8_t>(group >> 8));
        return true;
    }
    // Empty or all-blank text arrives here with nothing pending and succeeds with empty output.
    if (filled != 0) return out.clear(), false;
    return true;
}

}  // namespace melvane
