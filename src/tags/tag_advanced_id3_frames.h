#pragma once
// Byte layout of ID3v2 tags and frames: pure functions over byte buffers. The file handling and
// the mapping onto fields live in tag_advanced_id3_unit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tags/byteorder_unit.h"

namespace melvane::id3 {

// Tag header, 10 bytes at file offset 0:
//   "ID3" | major version (1) | revision (1) | flags (1) | size after the header (4, synchsafe)
inline constexpr std::size_t kTagHeaderSize = 10;
inline constexpr std::size_t kSizeOffset = 6;
inline constexpr std::uint8_t kFlagExtendedHeader = 0x40;
inline constexpr std::uint8_t kFlagFooter = 0x10;  // 2.4: a 10-byte copy of the header follows
inline constexpr std::size_t kFooterSize = 10;
inline constexpr std::uint8_t kVersionWritten = 3;

// Frame header of 2.2: ID (3) | size (3, big-endian). From 2.3: ID (4) | size (4) | flags (2).
inline constexpr std::size_t kFrameHeaderSize22 = 6;
inline constexpr std::size_t kFrameHeaderSize = 10;

// Second flag byte: 2.3 %ijk00000 (compression, encryption, grouping),
//                   2.4 %0h00kmnp (grouping, compression, encryption, unsync, length indicator).
inline constexpr std::uint8_t kFlag23Compressed = 0x80, kFlag23Encrypted = 0x40;
inline constexpr std::uint8_t kFlag24Compressed = 0x08, kFlag24Encrypted = 0x04;

// Limits of this library: a tag is parsed and built in the data handler's work buffer.
inline constexpr std::int64_t kMaxTagSizeRead = 5241857;
inline constexpr std::int64_t kMaxTagSizeWritten = 5242880;
inline constexpr std::int64_t kMaxFrameDataSize = 104857600;
inline constexpr std::int64_t kMinFileSize = 512;  // a file of this size or less is refused
inline constexpr std::size_t kPaddingWritten = 41;
inline constexpr std::size_t kMaxPicturesWritten = 99;
inline constexpr std::size_t kMaxKeptFramesWritten = 798;
// Frames kept for writing back: no more than a save writes, in no more bytes (with their headers)
// than a tag can hold. Past either, the tag counts as not read whole and is never saved.
inline constexpr std::size_t kMaxKeptFrames = kMaxKeptFramesWritten;
inline constexpr std::int64_t kMaxKeptFrameBytes =
    kMaxTagSizeWritten - static_cast<std::int64_t>(kTagHeaderSize + kPaddingWritten);

// Text encodings (first data byte of text frames).
inline constexpr std::uint8_t kEncodingLatin1 = 0, kEncodingUtf16 = 1, kEncodingUtf16BE = 2,
                              kEncodingUtf8 = 3;

// POPM: e-mail (zero-terminated) | rating byte [| play counter]
inline constexpr char kPopmEmail[] = "Windows Media Player 9 Series";
// POSS: time stamp format (2 = milliseconds) | position (4, big-endian)
inline constexpr std::uint8_t kPossMilliseconds = 2;
inline constexpr std::size_t kPossSize = 5;
// PRIV record of rating and groups: 0 | "WENDRIX" 0xA1 rating 0xA1 groups (one byte a character)
inline constexpr char kPrivateRecordMark[] = "WENDRIX";
inline constexpr char16_t kPrivateRecordSeparator = u'\u00A1';
// APIC: encoding | MIME (zero-terminated) | picture type | description (terminated) | picture
inline constexpr std::size_t kMinPictureFrameSize = 100;

// Frames that hold no text; they are read only when binary objects are asked for.
bool IsBinaryFrame(const std::string& id);

// The size of the extended header that starts the frame data (2.3: 4-byte size excluding
// itself; 2.4: synchsafe size including itself); 0 without one. May exceed the data.
std::uint64_t ExtendedHeaderLength(std::uint8_t version, std::uint8_t flags,
                                   std::span<const std::uint8_t> data);

// The data size of the frame whose header starts at headerPos. 2.4 sizes are synchsafe; some
// writers put plain numbers there, so a synchsafe reading that does not end on a frame, on
// padding or at the end falls back to the plain number when that does.
std::uint32_t FrameSize(std::uint8_t version, std::span<const std::uint8_t> data,
                        std::size_t headerPos);

// The frame ID: one character per byte, trimmed and upper-cased (a-z only).
std::string FrameId(std::span<const std::uint8_t> data, std::size_t pos, std::size_t length);

// One string of a frame in the frame's encoding. Each UTF-16 string carries its own byte-order
// mark, or none: then encoding 1 reads little-endian (what writers without a mark put there) and
// encoding 2 big-endian. ISO-8859-1 for encoding 0 and any unknown byte.
std::string DecodeFrameString(std::span<const std::uint8_t> bytes, std::uint8_t encoding);

// The strings of frame data, split at the encoding's terminator: one zero byte, or two on a
// code-unit boundary for UTF-16. Terminators at the end give no empty strings.
std::vector<std::string> SplitFrameStrings(std::span<const std::uint8_t> bytes, std::uint8_t encoding);

// Bytes of the frame data before the text, less the encoding byte: for WXXX/WXX the description
// with its terminator, 3 for USLT/ULT (the language), for COMM/COM the language and the
// description with its terminator (an empty UTF-16 description may be a byte-order mark,
// nothing, or the single zero byte this program's older versions wrote), 0 otherwise.
std::size_t TextSkip(const std::string& id, std::span<const std::uint8_t> raw);

// The frame data as text by its encoding byte (a WXXX/WXX URL by one byte a character), trimmed; genre references resolved for TCON/TCO.
// Several UTF-16 strings are decoded one by one and joined by a zero character, as the one-byte
// encodings keep their terminators.
std::string FrameText(const std::string& id, std::span<const std::uint8_t> raw, std::size_t skip);

// "(17)" -> "Rock"; "(17)Rock" -> "Rock"; any other text unchanged.
std::string ResolveGenreReference(const std::string& text);

// POPM rating byte <-> 1 to 5 stars (any other byte reads as 0).
std::int32_t RatingFromPopm(std::uint8_t value);
std::uint8_t PopmFromRating(std::int32_t rating);

struct Picture {
    std::uint8_t type = 0;
    std::string mime;
    std::size_t dataOffset = 0;  // in the frame data
};
// The picture of an APIC frame; none when the data end before the picture starts.
std::optional<Picture> ParsePicture(std::span<const std::uint8_t> raw);

// ISO-8859-1 bytes of a text, "?" for characters outside it (URL frames hold nothing else).
TBytes Latin1Bytes(const std::string& text);

// PRIV record "WENDRIX¡<rating>¡<groups>" (text from the byte after the leading zero).
struct PrivateRecord {
    std::optional<std::int32_t> rating;
    std::optional<std::string> groups;
};
std::optional<PrivateRecord> ParsePrivateRecord(const std::string& text);
TBytes BuildPrivateRecord(std::int32_t rating, const std::string& groups);

}  // namespace melvane::id3
