#pragma once
// Byte layout of the FLAC metadata part: the "fLaC" marker, the metadata block headers and the
// picture block. Pure functions; the file handling lives in tag_advanced_vorbis_unit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace melvane::flac {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kMarker = "fLaC";
inline constexpr size_t kMarkerSize = 4;

// Block header (4 bytes): byte 0 = last-block flag (bit 7) | block type (bits 0-6);
// bytes 1-3 = data length, big-endian.
inline constexpr size_t kBlockHeaderSize = 4;
inline constexpr uint8_t kLastBlockFlag = 0x80;
inline constexpr uint8_t kBlockTypeMask = 0x7F;
inline constexpr uint32_t kMaxBlockLength = 0xFFFFFF;

inline constexpr uint8_t kBlockStreamInfo = 0;
inline constexpr uint8_t kBlockPadding = 1;
inline constexpr uint8_t kBlockSeekTable = 3;
inline constexpr uint8_t kBlockVorbisComment = 4;
inline constexpr uint8_t kBlockPicture = 6;
inline constexpr uint8_t kBlockInvalid = 127;

// Padding block written after the pictures.
inline constexpr uint32_t kPaddingLength = 256;

struct BlockHeader {
    uint8_t type = 0;
    bool last = false;
    uint32_t length = 0;
};

BlockHeader DecodeBlockHeader(std::span<const uint8_t, kBlockHeaderSize> header);
std::array<uint8_t, kBlockHeaderSize> EncodeBlockHeader(uint8_t type, bool last, uint32_t length);

// First byte 0xFF and second 0xF8 to 0xFB: an audio frame begins here, not a metadata block.
bool LooksLikeFrameSync(std::span<const uint8_t, kBlockHeaderSize> header);

struct Block {
    uint64_t headerOffset = 0;
    BlockHeader header;
    uint64_t dataOffset() const { return headerOffset + kBlockHeaderSize; }
    uint64_t end() const { return dataOffset() + header.length; }
};

struct BlockWalk {
    std::vector<Block> blocks;
    uint64_t audioStart = 0;  // offset after the last block walked
};

// Reads the 4 header bytes at an offset; false when they are not all there.
using HeaderReader = std::function<bool(uint64_t offset, std::span<uint8_t, kBlockHeaderSize>)>;

// Walks the block headers from offset 4 (after the marker): stops at a header of type 127 or a
// frame sync (neither is part of the walk), after the block flagged last, or where no further
// header fits into `size` bytes.
BlockWalk WalkBlocks(uint64_t size, const HeaderReader& read);
BlockWalk WalkBlocks(std::span<const uint8_t> data);

bool HasMarker(std::span<const uint8_t> data);

// Picture block data (all numbers 32-bit big-endian): picture type | MIME length | MIME type |
// description length | description | width | height | colour depth | number of colours |
// data length | picture data.
inline constexpr size_t kPictureFixedSize = 32;

struct PictureFields {
    uint8_t type = 0;         // low byte of the picture type
    std::string mime;         // MIME bytes, one character per byte (not yet converted)
    size_t dataOffset = 0;    // picture data, relative to the block data
    size_t dataLength = 0;
};

// The picture of a block, or nothing when a field runs past the block or the data are empty.
std::optional<PictureFields> ParsePicture(std::span<const uint8_t> blockData);

struct PictureGeometry {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
};

// Block data of a picture with an empty description and no colour count.
Bytes BuildPictureData(uint8_t type, std::span<const uint8_t> mime, PictureGeometry geometry,
                       std::span<const uint8_t> picture);

// A whole padding block flagged last: header and kPaddingLength zero bytes.
Bytes BuildLastPaddingBlock();

}  // namespace melvane::flac
