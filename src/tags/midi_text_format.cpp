/*
 * Finds the texts at the start of a MIDI file's first track. ReadLeadingTextEvents walks the
 * chunks until it meets a track, then ReadTrackStart collects events from there. The results are
 * offsets into the caller's data, not copies, so they are meaningful only alongside that buffer.
 */
#include "tags/midi_text_format.h"

#include <cstring>
#include <optional>

#include "platform/file_helpers.h"
#include "tags/byteorder_unit.h"

namespace melvane::midi {
namespace {

constexpr char kTrackId[] = "MTrk";
constexpr size_t kChunkIdSize = 4;
// A variable-length quantity carries 7 bits a byte, the top bit marking that more follow; the
// format allows at most four bytes.
constexpr size_t kMaxQuantityBytes = 4;
constexpr uint8_t kMoreBytesFlag = 0x80;
constexpr uint8_t kQuantityBits = 0x7F;

struct Quantity {
    uint32_t value = 0;
    size_t size = 0;
};

// Bytes 81 48 give (1 << 7) | 72 = 200 with size 2. Running into end, or a fourth byte that still
// has the top bit set, gives nothing.
std::optional<Quantity> ReadQuantity(std::span<const uint8_t> data, size_t pos, size_t end) {
    Quantity q;
    while (q.size < kMaxQuantityBytes && pos + q.size < end) {
        uint8_t byte = data[pos + q.size++];
        q.value = (q.value << 7) | (byte & kQuantityBits);
        if (!(byte & kMoreBytesFlag)) return q;
    }
    return std::nullopt;
}

void ReadTrackStart(std::span<const uint8_t> data, size_t pos, size_t end,
                    std::vector<TextEvent>& events) {
    // Requiring pos + 3 < end guarantees at least one length byte after the type.
    while (pos + 3 < end && data[pos] == kZeroDelta && data[pos + 1] == kMetaEvent) {
        uint8_t type = data[pos + 2];
        std::optional<Quantity> length = ReadQuantity(data, pos + 3, end);
        if (!length) return;
        size_t text = pos + 3 + length->size;
        // ReadQuantity stayed below end, so text cannot exceed it and the subtraction cannot wrap.
        // Events gathered so far are kept.
        if (length->value > end - text) return;
        if (type <= kLastTextType && length->value > 0)
            events.push_back({type, text, length->value});
        pos = text + length->value;
    }
}

}  // namespace

std::vector<TextEvent> ReadLeadingTextEvents(std::span<const uint8_t> data) {
    std::vector<TextEvent> events;
    size_t offset = 0;
    while (data.size() >= kChunkHeaderSize && offset <= data.size() - kChunkHeaderSize) {
        const uint8_t* header = data.data() + offset;
        uint32_t length = ReadUInt31BE(header + kChunkIdSize);
        // A chunk of length zero ends the search, even if it is a track.
        if (length == 0) break;
        size_t start = offset + kChunkHeaderSize;
        if (std::memcmp(header, kTrackId, kChunkIdSize) == 0) {
            // A track that claims more than is present is cut to the data, so its opening texts
            // can still be read.
            size_t end = length < data.size() - start ? start + length : data.size();
            ReadTrackStart(data, start, end, events);
            break;
        }
        offset = start + length;
    }
    return events;
}

}  // namespace melvane::midi
