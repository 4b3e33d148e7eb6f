#pragma once
// Byte layout of a Vorbis comment and of the Ogg pages that carry it in an Ogg Vorbis file.
// Pure functions over byte buffers; the file handling and the field mapping live in
// tag_advanced_vorbis_unit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace melvane::vorbis {

using Bytes = std::vector<uint8_t>;

// Vorbis comment (all numbers 32-bit little-endian, read with the top bit dropped):
//   vendor length n | n bytes vendor (UTF-8) | item count c | c x (length m | m bytes "NAME=value")
inline constexpr size_t kLengthFieldSize = 4;
inline constexpr uint32_t kMinItemCount = 1;
inline constexpr uint32_t kMaxItemCount = 250;
inline constexpr uint32_t kMaxItemLength = 1048575;

// Vendor text this library writes.
inline constexpr std::string_view kVendor = "reference tag_advanced_vorbis";

struct ByteRange {
    size_t offset = 0;
    size_t length = 0;
};

struct CommentItems {
    ByteRange vendor;              // the vendor text
    std::vector<ByteRange> items;  // each item's "NAME=value" bytes, relative to the comment
    int32_t tagSize = 0;           // length + 4 summed over every item read
    bool whole = true;             // false when items of the comment were left unread
    size_t end = 0;                // where the items read end
};

// The items of a comment. Nothing is read when the vendor does not fit or the item count is not
// 1 to 250 (a count of 0 is an empty comment, read whole); an item of length 0, one above
// 1,048,575 or one that runs past the comment ends the list.
CommentItems ReadCommentItems(std::span<const uint8_t> comment);

struct ItemParts {
    bool hasEquals = false;
    std::string name;   // text before the first "=", trimmed, a-z upper-cased
    std::string value;  // text after it, trimmed
};
ItemParts SplitItem(std::string_view text);

// A whole comment: vendor, item count and the items, each prefixed with its length.
Bytes BuildComment(std::string_view vendor, const std::vector<Bytes>& items);

// Pictures as items (Ogg Opus, Ogg Vorbis): the name, then the Base64 of a FLAC picture block.
inline constexpr std::string_view kPictureItem = "METADATA_BLOCK_PICTURE";
// The picture block of an item's value; empty when the value is no Base64.
Bytes DecodePictureItem(std::string_view value);
// The whole item "METADATA_BLOCK_PICTURE=<Base64>" of a picture block.
Bytes EncodePictureItem(std::span<const uint8_t> blockData);

// Vorbis header packets begin with their type byte and "vorbis".
inline constexpr uint8_t kIdentificationHeaderType = 1;
inline constexpr uint8_t kCommentHeaderType = 3;
inline constexpr size_t kHeaderPrefixSize = 7;
// A first page with a single segment puts the identification header's type byte here.
inline constexpr size_t kFirstPacketTypeOffset = 28;

// The Vorbis comment (the bytes after "\x03vorbis") found in the first bytes of an Ogg Vorbis
// file, or nothing when the data do not begin with a Vorbis identification page or hold no
// comment header.
std::optional<Bytes> FindOggComment(std::span<const uint8_t> data);

}  // namespace melvane::vorbis
