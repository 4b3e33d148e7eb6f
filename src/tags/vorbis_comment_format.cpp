/*
 * Reads and builds Vorbis comments held in memory, and locates the comment header in the first
 * bytes of an Ogg Vorbis stream. FindOggComment returns the bytes after the header prefix, and
 * ReadCommentItems turns such bytes into offset ranges, which mean something only together with
 * the buffer they were read from. SplitItem then separates the text of one item into name and
 * value. BuildComment goes the other way, from finished item bytes such as those EncodePictureItem
 * makes. No state is kept between calls.
 */
#include "tags/vorbis_comment_format.h"

#include <taglib/tbytevector.h>

#include "platform/file_helpers.h"
#include "tags/byteorder_unit.h"
#include "tags/ogg_page_format.h"

#include <algorithm>

namespace melvane::vorbis {
namespace {

constexpr std::string_view kVorbisWord = "vorbis";
constexpr std::string_view kOggCapture = "OggS";

// Subtracts instead of adding offset and length, so a huge length from the data cannot wrap around
// and pass. With size 10 and offset 8, length 2 fits and length 3 does not.
bool Fits(size_t size, size_t offset, size_t length) {
    return offset <= size && length <= size - offset;
}

// Does no bounds check itself; callers first make sure with Fits that four bytes remain at the
// offset.
uint32_t ReadLength(std::span<const uint8_t> data, size_t offset) { return ReadUInt31LE(data.data() + offset); }

// Writes the lowest byte first: 300 becomes 2C 01 00 00.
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

// Fallback for streams whose pages cannot be followed: the comment header is
// searched as a byte pattern after the identification header and taken to run to the end of the
// data (minus the last byte).
std::optional<Bytes> SearchCommentPattern(std::span<const uint8_t> data) {
    // 28 + 7 = 35, just behind the identification header's own prefix.
    constexpr size_t kSearchStart = kFirstPacketTypeOffset + kHeaderPrefixSize;
    for (size_t i = kSearchStart; i < data.size(); ++i) {
        if (!IsHeaderPacket(data, i, kCommentHeaderType)) continue;
        // A match means all seven prefix bytes lie inside the data, so start is at most
        // data.size() and the subtraction below cannot wrap.
        size_t start = i + kHeaderPrefixSize;
        size_t rest = data.size() - start;
        // A header that ends exactly with the data counts as found but empty, unlike the nullopt
        // of a failed search. It also keeps rest - 1 from going below zero.
        if (rest < 1) return Bytes{};
        return Bytes(data.begin() + start, data.begin() + start + rest - 1);
    }
    return std::nullopt;
}

}  // namespace

CommentItems ReadCommentItems(std::span<const uint8_t> comment) {
    CommentItems result;
    // Cleared up front so that each early return below reports an incomplete read.
    result.whole = false;
    size_t pos = 0;
    if (!Fits(comment.size(), pos, kLengthFieldSize)) return result;
    size_t vendorLength = ReadLength(comment, pos);
    pos += kLengthFieldSize;
    if (!Fits(comment.size(), pos, vendorLength)) return result;
    result.vendor = {pos, vendorLength};
    pos += vendorLength;
    if (!Fits(comment.size(), pos, kLengthFieldSize)) return result;
    uint32_t count = ReadLength(comment, pos);
    pos += kLengthFieldSize;
    result.end = pos;
    // The range check on the next line returns for a count of 0, so whole has to be set before it.
    if (count == 0) result.whole = true;
    if (count < kMinItemCount || count > kMaxItemCount) return result;
    for (uint32_t i = 0; i < count && pos < comment.size(); ++i) {
        if (!Fits(comment.size(), pos, kLengthFieldSize)) break;
        uint32_t length = ReadLength(comment, pos);
        if (length == 0 || length > kMaxItemLength) break;
        pos += kLengthFieldSize;
        if (!Fits(comment.size(), pos, length)) break;
        result.items.push_back({pos, length});
        // Counts the length field too: an item of 8 bytes such as "ARTIST=X" adds 12.
        result.tagSize += int32_t(length + kLengthFieldSize);
        pos += length;
        // Moves on only after an item is accepted, so a broken item leaves end at the start of its
        // length field.
        result.end = pos;
    }
    result.whole = result.items.size() == count;
    return result;
}

// Cuts at the first "=" only: "title = a=b" gives the name "TITLE" and the value "a=b". Without
// any "=" both strings stay empty, and hasEquals tells this apart from an item with an empty name
// and value.
ItemParts SplitItem(std::string_view text) {
    ItemParts parts;
    size_t equals = text.find('=');
    if (equals == std::string_view::npos) return parts;
    parts.hasEquals = true;
    parts.name = UpperCase(Trim(text.substr(0, equals)));
    parts.value = Trim(text.substr(equals + 1));
    return parts;
}

Bytes BuildComment(std::string_view vendor, const std::vector<Bytes>& items) {
    // The two fixed length fields are the vendor length and the item count.
    size_t size = 2 * kLengthFieldSize + vendor.size();
    for (const Bytes& item : items) size += kLengthFieldSize + item.size();
    Bytes out;
    out.reserve(size);
    AppendLength(out, vendor.size());
    out.insert(out.end(), vendor.begin(), vendor.end());
    AppendLength(out, items.size());
    for (const Bytes& item : items) {
        AppendLength(out, item.size());
        out.insert(out.end(), item.begin(), item.end());
    }
    return out;
}

Bytes DecodePictureItem(std::string_view value) {
    const TagLib::ByteVector decoded = TagLib::ByteVector::fromBase64(
        TagLib::ByteVector(value.data(), static_cast<unsigned int>(value.size())));
    return Bytes(decoded.begin(), decoded.end());
}

Bytes EncodePictureItem(std::span<const uint8_t> blockData) {
    const TagLib::ByteVector encoded =
        TagLib::ByteVector(reinterpret_cast<const char*>(blockData.data()),
                           static_cast<unsigned int>(blockData.size()))
            .toBase64();
    Bytes item(kPictureItem.begin(), kPictureItem.end());
    item.push_back('=');
    item.insert(item.end(), encoded.begin(), encoded.end());
    return item;
}

std::optional<Bytes> FindOggComment(std::span<const uint8_t> data) {
    if (!HasAt(data, 0, kOggCapture) ||
        !IsHeaderPacket(data, kFirstPacketTypeOffset, kIdentificationHeaderType))
        return std::nullopt;
    // Two packets are enough: the identification header and the comment header that follows it.
    std::vector<ogg::Packet> packets = ogg::AssemblePackets(data, 2);
    if (packets.size() >= 2 && IsHeaderPacket(packets[1].data, 0, kCommentHeaderType))
        return Bytes(packets[1].data.begin() + kHeaderPrefixSize, packets[1].data.end());
    return SearchCommentPattern(data);
}

}  // namespace melvane::vorbis
