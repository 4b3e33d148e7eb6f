/*
 * Splits Ogg data into pages and packets, and builds pages from a packet. ReadPage decodes one
 * header, and AssemblePackets calls it page after page to join the segments of the first stream it
 * meets. PacketPages goes the other way, and Renumber changes the sequence number of a finished
 * page. Both writers end by computing the checksum, which must come after every other change to
 * the page.
 */
#include "tags/ogg_page_format.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/file_helpers.h"

namespace melvane::ogg {

namespace {

constexpr std::string_view kCapture = "OggS";

bool Fits(size_t size, size_t offset, size_t length) { return offset <= size && length <= size - offset; }

uint64_t Le64(const uint8_t* p) { return uint64_t(ReadU32LE(p)) | uint64_t(ReadU32LE(p + 4)) << 32; }

void PutLe(uint8_t* out, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(value >> (8 * i));
}

// Each entry is the effect of one top byte shifted out bit by bit, highest bit first, so Crc can
// handle a byte per lookup.
constexpr std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i << 24;
        for (int bit = 0; bit < 8; ++bit) value = (value & 0x80000000u) ? (value << 1) ^ 0x04C11DB7u : value << 1;
        table[i] = value;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

// Gives nothing if the capture pattern is absent or the header or lacing table is cut short. The
// page body may still run past the data; callers have to check that. The lacing is a view into
// data, which must outlive the page.
std::optional<Page> ReadPage(std::span<const uint8_t> data, size_t offset)
{
    if (!Fits(data.size(), offset, kPageHeaderSize) ||
        !std::equal(kCapture.begin(), kCapture.end(), data.begin() + offset,
                    [](char c, uint8_t b) { return uint8_t(c) == b; }))
        return std::nullopt;
    Page page;
    const uint8_t* header = data.data() + offset;
    page.offset = offset;
    page.headerType = header[5];
    page.granule = Le64(header + kGranuleOffset);
    page.serial = ReadU32LE(header + kSerialOffset);
    page.sequence = ReadU32LE(header + kSequenceOffset);
    const size_t segments = header[kSegmentCountOffset];
    const size_t lacingOffset = offset + kPageHeaderSize;
    if (!Fits(data.size(), lacingOffset, segments)) return std::nullopt;
    page.lacing = data.subspan(lacingOffset, segments);
    page.dataOffset = lacingOffset + segments;
    for (uint8_t lacing : page.lacing) page.dataLength += lacing;
    return page;
}

std::vector<Packet> AssemblePackets(std::span<const uint8_t> data, size_t maxPackets)
{
    std::vector<Packet> packets;
    std::optional<Page> first = ReadPage(data, 0);
    if (!first || maxPackets == 0) return packets;
    // The first page chooses the stream; pages with another serial are skipped and only noted in
    // otherStream.
    const uint32_t serial = first->serial;
    Packet current;
    bool inPacket = false, otherStream = false;
    size_t offset = 0, pages = 0;
    while (std::optional<Page> page = ReadPage(data, offset)) {
        offset = page->end();
        if (page->serial != serial) {
            otherStream = true;
            continue;
        }
        ++pages;
        size_t pos = page->dataOffset;
        for (size_t i = 0; i < page->lacing.size(); ++i) {
            const uint8_t lacing = page->lacing[i];
            // The body was not checked by ReadPage, so the copy is limited to the bytes that
            // exist.
            const size_t take = std::min<size_t>(lacing, data.size() > pos ? data.size() - pos : 0);
            current.data.insert(current.data.end(), data.begin() + pos, data.begin() + pos + take);
            inPacket = true;
            // The cut packet is still returned, but without complete or the other end-of-packet
            // fields being set.
            if (take < lacing) {  // the data end inside this page
                packets.push_back(std::move(current));
                return packets;
            }
            pos += lacing;
            // A lacing value of 255 means the packet goes on, possibly in the stream's next page,
            // which is why current lives outside the page loop. A packet of 510 bytes is laced
            // 255, 255, 0.
            if (lacing < kLacingContinues) {
                current.complete = true;
                current.endPage = page->end();
                current.pagesOfStream = pages;
                current.endsItsPage = i + 1 == page->lacing.size();
                // The flag is not reset, so it covers foreign pages anywhere before this packet's
                // end.
                current.otherStreamBefore = otherStream;
                packets.push_back(std::move(current));
                // The moved-from packet is replaced so that no bytes or end fields carry over into
                // the next one.
                current = Packet{};
                inPacket = false;
                if (packets.size() >= maxPackets) return packets;
            }
        }
    }
    // The pages ran out after a 255 segment, so the unfinished packet is handed over without
    // complete being set.
    if (inPacket) packets.push_back(std::move(current));
    return packets;
}

uint32_t Crc(std::span<const uint8_t> data)
{
    uint32_t crc = 0;
    for (uint8_t byte : data) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ byte) & 0xFF];
    return crc;
}

void Renumber(std::span<uint8_t> page, uint32_t sequence)
{
    // The checksum is defined over the page with its own field zeroed, hence the order: number,
    // zero, compute. The span must be exactly one whole page, as Crc covers all of it.
    PutLe(page.data() + kSequenceOffset, sequence, 4);
    PutLe(page.data() + kCrcOffset, 0, 4);
    PutLe(page.data() + kCrcOffset, Crc(page), 4);
}

std::vector<Bytes> PacketPages(std::span<const uint8_t> packet, uint32_t serial, uint32_t firstSequence,
                               uint64_t granule)
{
    // A packet of n bytes takes n / 255 full segments and one shorter one (maybe empty) that ends it.
    const size_t segments = packet.size() / kLacingContinues + 1;
    std::vector<Bytes> pages;
    size_t segment = 0, pos = 0;
    while (segment < segments) {
        const size_t count = std::min(kMaxSegments, segments - segment);
        // Only the page where the packet ends carries the granule position; the earlier ones are
        // marked as having none.
        const bool ends = segment + count == segments;
        Bytes page(kPageHeaderSize + count, 0);
        std::copy(kCapture.begin(), kCapture.end(), page.begin());
        // Pages after the first are flagged as continuing a packet.
        page[5] = segment > 0 ? kContinued : 0;
        PutLe(page.data() + kGranuleOffset, ends ? granule : kNoGranule, 8);
        PutLe(page.data() + kSerialOffset, serial, 4);
        PutLe(page.data() + kSequenceOffset, firstSequence + uint32_t(pages.size()), 4);
        page[kSegmentCountOffset] = uint8_t(count);
        for (size_t i = 0; i < count; ++i) {
            // For 600 bytes the lengths are 255, 255 and 90. An exact multiple of 255, or an empty
            // packet, ends with a length of 0, which tells the reader that the packet is over.
            const size_t length = std::min<size_t>(kLacingContinues, packet.size() - pos);
            page[kPageHeaderSize + i] = uint8_t(length);
            page.insert(page.end(), packet.begin() + pos, packet.begin() + pos + length);
            pos += length;
        }
        segment += count;
        // The checksum field is still zero from the page's construction, as the calculation
        // requires.
        PutLe(page.data() + kCrcOffset, Crc(page), 4);
        pages.push_back(std::move(page));
    }
    return pages;
}

}  // namespace melvane::ogg
