#pragma once
// Types shared by the tag formats and the facade: tag kinds, the field record, kept raw items,
// pictures, the progress callback, and the genre and picture type names.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tags/byteorder_unit.h"

namespace melvane {

enum class RTagtyp : std::uint8_t {
    tt_unsupported = 0,  // nothing read yet / no format
    tt_id3v1 = 1,
    tt_id3v2 = 2,
    tt_vorbis = 3,  // Vorbis comment in an Ogg stream
    tt_flac = 4,    // Vorbis comment and pictures in FLAC metadata
    tt_wma = 5,
    tt_midi = 6,
    tt_wav = 7,  // RIFF INFO list
    tt_mp4 = 8,  // iTunes-style items of an MP4-family file
    tt_opus = 9, // Vorbis comment in an Ogg Opus stream
};

// The facade's fields. Track, year and beats per minute are texts exactly as read.
struct RAdvancedTags {
    std::string Track;
    std::string Title;
    std::string Artist;
    std::string Album;
    std::string Year;
    std::string genre;
    std::string comment;
    std::string orgartist;
    std::string composer;
    std::string url;
    std::string copyright;
    std::string encoder;
    std::string bpm;
    std::string v_groups;
    std::int32_t v_rating = 0;    // 0 = no rating, 1 to 5 = stars
    std::int32_t v_synchpos = 0;  // milliseconds, 0 = none

    bool operator==(const RAdvancedTags&) const = default;
};

// A tag item that was read but not mapped to a field, kept so that a save writes it back.
struct RAdvancedRawTag {
    RTagtyp frametype = RTagtyp::tt_unsupported;  // tt_id3v2, tt_vorbis, tt_wma or tt_mp4
    std::string framename;   // frame ID, Vorbis field name or attribute name (upper-cased)
    TBytes frameflags;       // flag bytes as read (2 for ID3v2)
    bool frameiscompressedorencryped = false;
    TBytes framewertraw;     // data bytes exactly as stored
    std::string framewertString;
    std::int32_t DebugFrameOffset = 0;  // ID3v2: offset of the frame header in the file
    std::int32_t DebugFrameLen = 0;     // ID3v2: the frame's data length
    std::uint8_t frameversion = 0;      // ID3v2: major version of the tag it was read from
};
using RAdvancedRawTags = std::vector<RAdvancedRawTag>;

// An embedded picture. The stream holds the image file's bytes; absent or empty means none.
struct RCover {
    std::uint8_t CoverType = 0;  // ID3v2/FLAC picture type 0 to 20
    std::string CoverTypeText;
    std::shared_ptr<TBytes> CoverStream;
    std::string CoverMime;  // e.g. "image/jpeg"
};
using RCovers = std::vector<RCover>;

// Progress: ges = total, done = part done, inf = current step. May be empty.
using PcbTagUserProcess =
    std::function<void(std::int32_t ges, std::int32_t done, const std::string& inf)>;

// The ID3v1 genre list with the Winamp extensions, indices 0 to 147.
constexpr std::size_t kGenreCount = 148;
extern const std::array<std::string_view, kGenreCount> GenreNames;
// The name of a genre index; empty outside 0 to 147.
std::string GenreName(int index);

// The names of the picture types 0 to 20.
constexpr std::size_t kCoverTypeCount = 21;
extern const std::array<std::string_view, kCoverTypeCount> CoverTypeNames;
// The name of a picture type; "Other" for 21 to 255.
std::string CoverTypeName(std::uint8_t coverType);

}  // namespace melvane
