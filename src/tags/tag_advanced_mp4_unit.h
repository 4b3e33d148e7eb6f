#pragma once
// iTunes-style metadata of MP4-family files (.m4a, .m4b, .mp4: an "ftyp" box at offset 4), read
// and written through TagLib's MP4 support. An ID3v2 tag in front of the first box would make
// such a file invalid, so these files never get one.
//
// Items and fields: ©nam Title, ©ART Artist, ©alb Album, trkn Track ("n" or "n/total"), ©day
// Year, ©gen Genre, tmpo Bpm, ©cmt Comment, ©wrt Composer, cprt Copyright, ©too Encoder, covr the
// pictures; the fields without an item of their own are free-form items
// "----:com.apple.iTunes:<NAME>" (kMp4FreeForm*). Every other item is kept (frametype tt_mp4,
// framename its key) and stays in the file unless the caller removed it from the kept items.
//
// A save copies the file, lets TagLib edit the copy and puts the copy in the file's place
// (tag_file_replacement.h), so that a failed or killed save leaves the file as it was.
#include <string>
#include <string_view>

#include "tags/tag_advanced_datahandler_unit.h"
#include "tags/tag_definitions_unit.h"

namespace melvane {

inline constexpr std::string_view kMp4FreeFormPrefix = "----:com.apple.iTunes:";
inline constexpr std::string_view kMp4FreeFormOrgArtist = "ORIGINAL ARTIST";
inline constexpr std::string_view kMp4FreeFormUrl = "URL";
inline constexpr std::string_view kMp4FreeFormRating = "RATING";
inline constexpr std::string_view kMp4FreeFormGroups = "GROUPS";
inline constexpr std::string_view kMp4FreeFormSynchPos = "SYNCHPOS";

// True when the file begins like an MP4-family file: its first box is "ftyp".
bool HasMp4Signature(const std::string& filename);

class TAdvancedMP4 {
public:
    explicit TAdvancedMP4(TAdvancedDatahandler& dataHandler) : fDataHandler(&dataHandler) {}

    // True also when the file has no items. With readbinaryobjects false the pictures are not
    // read (and a following save writes none).
    bool loadfromfile_mp4(const std::string& filename, RTagtyp tagtyp_, bool readbinaryobjects);
    // Writes the fields, the pictures and the kept items; with keintag every item is removed.
    bool savetofile_mp4(const std::string& filename, bool keintag,
                        const PcbTagUserProcess& userprocesspointer);

private:
    TAdvancedDatahandler* fDataHandler;
};

}  // namespace melvane
