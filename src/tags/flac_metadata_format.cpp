/*
 * Decodes and builds the metadata part of a FLAC file in memory. WalkBlocks steps from header to
 * header using each block's length and records where the walk ended, and ParsePicture and
 * BuildPictureData read and write the contents of a picture block. The walk gets its bytes through
 * a callback, so the same loop serves a file or a buffer. HasMarker is a separate test: the walk
 * skips the marker's bytes without looking at them.
 */
#include "tags/flac_metadata_format.h"

#include <algorithm>
#include <cstring>

#include "platform/file_helpers.h"

namespace melvane::flac {
namespace {

constexpr uint32_t kTopBitCleared = 0x7FFFFFFFu;
constexpr uint32_t kTopBit = 0x80000000u;
constexpr size_t kNumberSize = 4;
// width, height, colour depth, number of colours
constexpr size_t kGeometryNumbers = 4;

uint32_t ReadBE32(std::span<const uint8_t> data, size_t offset) { return ReadU32BE(data.data() + offset); }

void AppendBE32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

// Comparing against size - offset, after offset is known to be in range, avoids the overflow that
// offset + length could have.
bool Fits(size_t size, size_t offset, size_t length) {
    return offset <= size && length <= size - offset;
}

}  // namespace

BlockHeader DecodeBlockHeader(std::span<const uint8_t, kBlockHeaderSize> header) {
    BlockHeader result;
    // For example, 84 00 00 28 is the last block, of type 4, with 40 data bytes.
    result.last = (header[0] & kLastBlockFlag) != 0;
    result.type = header[0] & kBlockTypeMask;
    result.length = ReadU24BE(header.data() + 1);
    return result;
}

std::array<uint8_t, kBlockHeaderSize> EncodeBlockHeader(uint8_t type, bool last,
                                                        uint32_t length) {
    // Only the low 24 bits of the length are stored, so callers must keep it within
    // kMaxBlockLength.
    return {uint8_t((type & kBlockTypeMask) | (last ? kLastBlockFlag : 0)), uint8_t(length >> 16),
            uint8_t(length >> 8), uint8_t(length)};
}

bool LooksLikeFrameSync(std::span<const uint8_t, kBlockHeaderSize> header) {
    return header[0] == 0xFF && header[1] >= 0xF8 && header[1] <= 0xFB;
}

bool HasMarker(std::span<const uint8_t> data) {
    return data.size() >= kMarkerSize && std::memcmp(data.data(), kMarker.data(), kMarkerSize) == 0;
}

BlockWalk WalkBlocks(uint64_t size, const HeaderReader& read) {
    BlockWalk walk;
    uint64_t offset = kMarkerSize;
    std::array<uint8_t, kBlockHeaderSize> bytes{};
    // A block may claim more than the data hold and push offset past size. Testing that first
    // keeps the unsigned subtraction from wrapping.
    while (offset <= size && size - offset >= kBlockHeaderSize && read(offset, bytes)) {
        BlockHeader header = DecodeBlockHeader(bytes);
        // Leaving before the push keeps offset at this header, so audioStart points at the frame
        // itself.
        if (header.type == kBlockInvalid || LooksLikeFrameSync(bytes)) break;
        walk.blocks.push_back({offset, header});
        offset = walk.blocks.back().end();
        if (header.last) break;
    }
    // With no blocks this is 4, and it can lie beyond size when the final block's length runs past
    // the end.
    walk.audioStart = offset;
    return walk;
}

BlockWalk WalkBlocks(std::span<const uint8_t> data) {
    return WalkBlocks(data.size(), [data](uint64_t offset, std::span<uint8_t, kBlockHeaderSize> out) {
        if (!Fits(data.size(), offset, kBlockHeaderSize)) return false;
        std::copy_n(data.begin() + offset, kBlockHeaderSize, out.begin());
        return true;
    });
}

std::optional<PictureFields> ParsePicture(std::span<const uint8_t> block) {
    PictureFields picture;
    size_t pos = 0;
    if (!Fits(block.size(), pos, 2 * kNumberSize)) return std::nullopt;
    picture.type = uint8_t(ReadBE32(block, pos));
    // Clearing the top bit keeps the length below 2^31; the Fits check then rejects one that is
    // still too large for the block.
    size_t mimeLength = ReadBE32(block, pos + kNumberSize) & kTopBitCleared;
    pos += 2 * kNumberSize;
    if (!Fits(block.size(), pos, mimeLength)) return std::nullopt;
    picture.mime.assign(block.begin() + pos, block.begin() + pos + mimeLength);
    pos += mimeLength;
    if (!Fits(block.size(), pos, kNumberSize)) return std::nullopt;
    size_t descriptionLength = ReadBE32(block, pos) & kTopBitCleared;
    pos += kNumberSize;
    if (!Fits(block.size(), pos, descriptionLength)) return std::nullopt;
    // The description and the four geometry numbers are skipped unread; the next Fits check also
    // covers the skipped range.
    pos += descriptionLength + kGeometryNumbers * kNumberSize;
    if (!Fits(block.size(), pos, kNumberSize)) return std::nullopt;
    uint32_t dataLength = ReadBE32(block, pos);
    // Unlike the two text lengths, a data length with its top bit set counts as zero, and so the
    // picture is refused.
    if (dataLength & kTopBit) dataLength = 0;
    pos += kNumberSize;
    if (dataLength == 0 || !Fits(block.size(), pos, dataLength)) return std::nullopt;
    picture.dataOffset = pos;
    picture.dataLength = dataLength;
    return picture;
}

Bytes BuildPictureData(uint8_t type, std::span<const uint8_t> mime, PictureGeometry geometry,
                       std::span<const uint8_t> picture) {
    Bytes out;
    // The fixed part is eight 32-bit numbers, 32 bytes, so the buffer does not grow while being
    // filled.
    out.reserve(kPictureFixedSize + mime.size() + picture.size());
    AppendBE32(out, type);
    AppendBE32(out, uint32_t(mime.size()));
    out.insert(out.end(), mime.begin(), mime.end());
    AppendBE32(out, 0);  // description length
    AppendBE32(out, geometry.width);
    AppendBE32(out, geometry.height);
    AppendBE32(out, geometry.depth);
    AppendBE32(out, 0);  // number of colours
    AppendBE32(out, uint32_t(picture.size()));
    out.insert(out.end(), picture.begin(), picture.end());
    return out;
}

Bytes BuildLastPaddingBlock() {
    auto header = EncodeBlockHeader(kBlockPadding, true, kPaddingLength);
    Bytes out(header.begin(), header.end());
    // The encoded length leaves out the header, so the whole block takes 4 + 256 = 260 bytes.
    out.resize(kBlockHeaderSize + kPaddingLength, 0);
    return out;
}

}  // namespace melvane::flac
