#pragma once
// The mapping between the facade's fields and ID3v2 frames, as one table that drives both
// reading (which frames fill a field) and writing (which frame a save builds from it, in the
// order of the table).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tags/byteorder_unit.h"
#include "tags/tag_definitions_unit.h"

namespace melvane::id3 {

// A frame as the reader found it.
struct FrameRead {
    std::string id;
    std::span<const std::uint8_t> raw;
    TBytes flags;
    bool compressedOrEncrypted = false;
    std::string text;
    std::int64_t headerOffset = 0;  // in the file
};

// How a save writes texts: code page and encoding byte.
struct TextEncoding {
    int codePage = 0;
    std::uint8_t encodingByte = 0;
    bool unicode = false;
};
TextEncoding TextEncodingOf(bool writeunicode);

struct FieldFrame {
    std::string_view written;             // the frame ID a save writes
    std::array<std::string_view, 3> read;  // the frame IDs that fill the field ("" unused)
    std::string RAdvancedTags::*text;      // the field of text rows; nullptr for the others
    // Puts the frame into the fields; false when it does not hold what the row reads.
    bool (*apply)(const FieldFrame& row, RAdvancedTags& tags, const FrameRead& frame);
    // The data of the frame a save writes; empty: no frame.
    TBytes (*build)(const FieldFrame& row, const RAdvancedTags& tags, const TextEncoding& encoding);
};

// The rows in the order a save writes their frames.
std::span<const FieldFrame> FieldFrames();
// The row that reads the frame ID; nullptr when none does.
const FieldFrame* FieldFrameReading(std::string_view id);
// True when a save writes the frame ID from a field, so that a kept frame of that ID would stand
// beside it (and maybe contradict it). Private frames are the exception: there may be many.
bool FieldFrameReplacing(std::string_view id);

}  // namespace melvane::id3
