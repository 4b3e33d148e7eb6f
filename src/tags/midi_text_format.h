#pragma once
// Byte layout of a standard MIDI file as far as its texts are read: the chunks and the text
// meta events at the very start of the first track. Pure functions; the field mapping lives in
// tag_advanced_midi_unit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace melvane::midi {

// Chunk: 4-character ID | 32-bit big-endian length (top bit dropped) | data.
inline constexpr size_t kChunkHeaderSize = 8;

// Meta event at delta time 0: 00 | FF | type | length (variable-length quantity) | text.
inline constexpr uint8_t kZeroDelta = 0x00;
inline constexpr uint8_t kMetaEvent = 0xFF;
inline constexpr uint8_t kLastTextType = 10;

struct TextEvent {
    uint8_t type = 0;     // 0 to 10
    size_t offset = 0;    // text bytes within the data
    size_t length = 0;
};

// The text events (types 0 to 10, with at least one text byte) among the meta events that open
// the first "MTrk" chunk. Other meta types are stepped over; any other event ends the reading.
std::vector<TextEvent> ReadLeadingTextEvents(std::span<const uint8_t> data);

}  // namespace melvane::midi
