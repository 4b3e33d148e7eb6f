#pragma once
// Byte layout of Ogg pages: reading the pages and packets of a logical stream, building the pages
// of a packet, and renumbering pages. Pure functions over byte buffers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace melvane::ogg {

using Bytes = std::vector<uint8_t>;

// Page header (27 bytes, then the lacing values, then the page data; numbers little-endian):
//   0 "OggS" | 4 version | 5 header type | 6 granule position (8) | 14 serial number (4)
//   18 page sequence (4) | 22 CRC (4) | 26 segment count | 27 lacing values
inline constexpr size_t kPageHeaderSize = 27;
inline constexpr size_t kGranuleOffset = 6;
inline constexpr size_t kSerialOffset = 14;
inline constexpr size_t kSequenceOffset = 18;
inline constexpr size_t kCrcOffset = 22;
inline constexpr size_t kSegmentCountOffset = 26;
inline constexpr size_t kMaxSegments = 255;
inline constexpr uint8_t kLacingContinues = 255;
// Header type flags.
inline constexpr uint8_t kContinued = 0x01, kBeginOfStream = 0x02, kEndOfStream = 0x04;
// Granule position of a page on which no packet ends.
inline constexpr uint64_t kNoGranule = ~uint64_t{0};

struct Page {
    size_t offset = 0;  // of the page in the data
    uint8_t headerType = 0;
    uint64_t granule = 0;
    uint32_t serial = 0;
    uint32_t sequence = 0;
    std::span<const uint8_t> lacing;
    size_t dataOffset = 0;
    size_t dataLength = 0;  // as the lacing values announce it
    size_t end() const { return dataOffset + dataLength; }
    // True when the last packet that starts or goes on in this page goes on in the next one.
    bool lastPacketGoesOn() const { return !lacing.empty() && lacing.back() == kLacingContinues; }
};

// The page at offset, when its header and lacing values lie inside the data (its data may not).
std::optional<Page> ReadPage(std::span<const uint8_t> data, size_t offset);

struct Packet {
    Bytes data;
    bool complete = false;  // false when the bytes at hand ended inside the packet
    size_t endPage = 0;     // offset of the end of the page in which the packet ends
    size_t pagesOfStream = 0;  // pages of the stream up to and with that page
    bool endsItsPage = false;  // no other packet data follows it in that page
    bool otherStreamBefore = false;  // a page of another stream came before its end
};

// The first `maxPackets` packets of the logical stream that begins the data, assembled from its
// pages (pages of other streams are skipped). Stops at the first byte that is not a page.
std::vector<Packet> AssemblePackets(std::span<const uint8_t> data, size_t maxPackets);

// The CRC of Ogg pages: polynomial 0x04C11DB7, initial value 0, not reflected.
uint32_t Crc(std::span<const uint8_t> data);

// The pages of one packet: sequence numbers from firstSequence, granule position `granule` on
// the page where it ends and kNoGranule on the others, at most 255 segments a page.
std::vector<Bytes> PacketPages(std::span<const uint8_t> packet, uint32_t serial,
                               uint32_t firstSequence, uint64_t granule);

// Gives a whole page (header, lacing values and data) another sequence number, with its CRC.
void Renumber(std::span<uint8_t> page, uint32_t sequence);

}  // namespace melvane::ogg
