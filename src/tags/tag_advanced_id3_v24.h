#pragma once
// Frames of a 2.4 tag in the 2.3 tag that a save writes: pure functions over frame data.
//
// 2.3 lacks some frames that 2.4 introduced; they are converted where 2.3 has an equivalent
// (TDRC -> TDAT/TIME beside the year written from the field, TDOR -> TORY, TIPL/TMCL -> IPLS)
// and dropped otherwise. Every other frame keeps its content, but its flags and the bytes they
// add take their 2.3 places, unsynchronisation is undone, and texts in the 2.4-only encodings
// (UTF-8, UTF-16BE) become UTF-16 with byte-order mark; several values become one, joined by "/".
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tags/byteorder_unit.h"

namespace melvane::id3 {

// A frame as a 2.3 tag stores it.
struct Frame23 {
    std::string id;
    std::array<std::uint8_t, 2> flags{};
    TBytes data;

    bool operator==(const Frame23&) const = default;
};

// Frames that 2.4 introduced (2.3 has none of them).
bool IsVersion24OnlyFrame(std::string_view id);

// The 2.3 form of a frame of a 2.4 tag (data as stored, flags as read); nothing when 2.3 cannot
// hold it (a 2.4-only frame, or a compressed frame without its data length).
std::optional<Frame23> ConvertFrameTo23(std::string_view id, std::span<const std::uint8_t> flags,
                                        std::span<const std::uint8_t> data);

// The day/month (TDAT) and time (TIME) of a 2.4 recording time ("yyyy-MM-ddTHH:mm:ss", any
// leading part of it) when its year is the year the save writes; nothing otherwise, so that an
// old date never stands beside a changed year.
std::vector<Frame23> DateFramesOf(std::string_view recordingTime, std::string_view yearWritten);

// TORY of a 2.4 original release time; nothing when it does not begin with a year.
std::optional<Frame23> OriginalYearFrameOf(std::string_view releaseTime);

// The texts of a text frame's data (encoding byte, then values separated by the encoding's
// terminator).
std::vector<std::string> TextValues(std::span<const std::uint8_t> data);

// IPLS with the involvement/person texts of TIPL and TMCL (UTF-16 with byte-order mark).
Frame23 InvolvedPeopleFrame(const std::vector<std::string>& texts);

// 2.4 unsynchronisation undone: every 0xFF 0x00 becomes 0xFF.
TBytes RemoveUnsynchronisation(std::span<const std::uint8_t> data);

// The year of a 2.4 time stamp: its first four characters when they are digits, else the text.
std::string YearOfTimestamp(std::string_view timestamp);

}  // namespace melvane::id3
