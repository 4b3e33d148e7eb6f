#include "tags/vorbis_comment_format.h"

#include <algorithm>

namespace melvane::vorbis {
namespace {

constexpr std::string_view kVorbisWord = "vorbis";
constexpr std::string_view kOggCapture = "OggS";
constexpr uint32_t kTopBitCleared = 0x7FFFFFFFu;

bool Fits(size_t size, size_t offset, size_t length) {
    return offset <= size && length <= size - offset;
}

uint32_t ReadLength(std::span<const uint8_t> data, size_t offset) {
    uint32_t value = uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 |
                     uint32_t(data[offset + 2]) << 16 | uint32_t(data[offset + 3]) << 24;
    return value & kTopBitCleared;
}

void AppendLength(Bytes& out, size_t length) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(length >> shift));
}

bool HasAt(std::span<const uint8_t> data, size_t offset, std::string_view text) {
    if (!Fits(data.size(), offset, text.size())) return false;
    return std::equal(text.begin(), text.end(), data.begin() + offset,
                      [](char c, uint8_t b) { return uint8_t(c) == b; });
}

bool IsHeaderPacket(std::span<const uint8_t> data, size_t offset, uint8_t type) {
    return offset < data.size() && data[offset] == type && HasAt(data, offset + 1, kVorbisWord);
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && uint8_t(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && uint8_t(text.back()) <= ' ') text.remove_suffix(1);
    return text;
}

std::string AsciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

struct OggPage {
    uint32_t serial = 0;
    std::span<const uint8_t> lacing;
    size_t dataOffset = 0;
    size_t dataLength = 0;  // as the lacing values announce it
};

std::optional<OggPage> ReadOggPage(std::span<const uint8_t> data, size_t offset) {
    if (!HasAt(data, offset, kOggCapture) || !Fits(data.size(), offset, kOggPageHeaderSize))
        return std::nullopt;
    OggPage page;
    const uint8_t* serial = data.data() + offset + kOggSerialOffset;
    page.serial = uint32_t(serial[0]) | uint32_t(serial[1]) << 8 | uint32_t(serial[2]) << 16 |
                  uint32_t(serial[3]) << 24;
    size_t segments = data[offset + kOggSegmentCountOffset];
    size_t lacingOffset = offset + kOggPageHeaderSize;
    if (!Fits(data.size(), lacingOffset, segments)) return std::nullopt;
    page.lacing = data.subspan(lacingOffset, segments);
    page.dataOffset = lacingOffset + segments;
    for (uint8_t lacing : page.lacing) page.dataLength += lacing;
    return page;
}

// Fallback for streams whose pages cannot be followed: the comment header is
// searched as a byte pattern after the identification header and taken to run to the end of the
// data (minus the last byte).
std::optional<Bytes> SearchCommentPattern(std::span<const uint8_t> data) {
    constexpr size_t kSearchStart = kFirstPacketTypeOffset + kHeaderPrefixSize;
    for (size_t i = kSearchStart; i < data.size(); ++i) {
        if (!IsHeaderPacket(data, i, kCommentHeaderType)) continue;
        size_t start = i + kHeaderPrefixSize;
        size_t rest = data.size() - start;
        if (rest < 1) return Bytes{};
        return Bytes(data.begin() + start, data.begin() + start + rest - 1);
    }
    return std::nullopt;
}

}  // namespace

CommentItems ReadCommentItems(std::span<const uint8_t> comment) {
    CommentItems result;
    result.whole = false;
    size_t pos = 0;
    if (!Fits(comment.size(), pos, kLengthFieldSize)) return result;
    size_t vendorLength = ReadLength(comment, pos);
    pos += kLengthFieldSize;
    if (!Fits(comment.size(), pos, vendorLength)) return result;
    pos += vendorLength;
    if (!Fits(comment.size(), pos, kLengthFieldSize)) return result;
    uint32_t count = ReadLength(comment, pos);
    pos += kLengthFieldSize;
    if (count == 0) result.whole = true;
    if (count < kMinItemCount || count > kMaxItemCount) return result;
    for (uint32_t i = 0; i < count && pos < comment.size(); ++i) {
        if (!Fits(comment.size(), pos, kLengthFieldSize)) break;
        uint32_t length = ReadLength(comment, pos);
        if (length == 0 || length > kMaxItemLength) break;
        pos += kLengthFieldSize;
        if (!Fits(comment.size(), pos, length)) break;
        result.items.push_back({pos, length});
        result.tagSize += int32_t(length + kLengthFieldSize);
        pos += length;
    }
    result.whole = result.items.size() == count;
    return result;
}

ItemParts SplitItem(std::string_view text) {
    ItemParts parts;
    size_t equals = text.find('=');
    if (equals == std::string_view::npos) return parts;
    parts.hasEquals = true;
    parts.name = AsciiUpper(Trimmed(text.substr(0, equals)));
    parts.value = std::string(Trimmed(text.substr(equals + 1)));
    return parts;
}

Bytes BuildComment(std::string_view vendor, const std::vector<Bytes>& items) {
    Bytes out;
    AppendLength(out, vendor.size());
    out.insert(out.end(), vendor.begin(), vendor.end());
    AppendLength(out, items.size());
    for (const Bytes& item : items) {
        AppendLength(out, item.size());
        out.insert(out.end(), item.begin(), item.end());
    }
    return out;
}

std::vector<OggPacket> AssembleOggPackets(std::span<const uint8_t> data, size_t maxPackets) {
    std::vector<OggPacket> packets;
    std::optional<OggPage> first = ReadOggPage(data, 0);
    if (!first || maxPackets == 0) return packets;
    const uint32_t serial = first->serial;
    OggPacket current;
    bool inPacket = false;
    size_t offset = 0;
    while (std::optional<OggPage> page = ReadOggPage(data, offset)) {
        offset = page->dataOffset + page->dataLength;
        if (page->serial != serial) continue;
        size_t pos = page->dataOffset;
        for (uint8_t lacing : page->lacing) {
            size_t take = std::min<size_t>(lacing, data.size() > pos ? data.size() - pos : 0);
            current.data.insert(current.data.end(), data.begin() + pos, data.begin() + pos + take);
            inPacket = true;
            if (take < lacing) {  // the data end inside this page
                packets.push_back(std::move(current));
                return packets;
            }
            pos += lacing;
            if (lacing < kOggLacingContinues) {
                current.complete = true;
                packets.push_back(std::move(current));
                current = OggPacket{};
                inPacket = false;
                if (packets.size() >= maxPackets) return packets;
            }
        }
    }
    if (inPacket) packets.push_back(std::move(current));
    return packets;
}

std::optional<Bytes> FindOggComment(std::span<const uint8_t> data) {
    if (!HasAt(data, 0, kOggCapture) ||
        !IsHeaderPacket(data, kFirstPacketTypeOffset, kIdentificationHeaderType))
        return std::nullopt;
    std::vector<OggPacket> packets = AssembleOggPackets(data, 2);
    if (packets.size() >= 2 && IsHeaderPacket(packets[1].data, 0, kCommentHeaderType))
        return Bytes(packets[1].data.begin() + kHeaderPrefixSize, packets[1].data.end());
    return SearchCommentPattern(data);
}

}  // namespace melvane::vorbis
