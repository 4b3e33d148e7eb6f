#pragma once
// Vorbis comments: read from Ogg Vorbis files; read and written, with the pictures, in the
// metadata blocks of FLAC files and in the comment header of Ogg Opus files (pictures as
// METADATA_BLOCK_PICTURE items there). A save rebuilds the metadata part through a temporary file
// and copies the audio unchanged (Ogg pages renumbered when the comment takes more or fewer
// pages than before).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tags/tag_advanced_datahandler_unit.h"
#include "tags/tag_definitions_unit.h"

namespace melvane {

class TAdvancedVORBIS {
public:
    // Largest part of a file searched for the Ogg comment / the FLAC metadata blocks.
    static constexpr std::int64_t kOggReadSize = 102400;
    static constexpr std::int64_t kFlacReadSize = 5241857;
    // Files of this size or smaller are refused.
    static constexpr std::int64_t kMinFileSize = 512;

    explicit TAdvancedVORBIS(TAdvancedDatahandler& dataHandler) : fDataHandler(&dataHandler) {}

    // tt_vorbis reads an Ogg Vorbis file, tt_flac a FLAC file, tt_opus an Ogg Opus file. True
    // also when the file has no comment.
    bool loadfromfile_vorbis(const std::string& filename, RTagtyp tagtyp_);
    // Writes the fields, the kept Vorbis items and the pictures into a FLAC file (tt_flac) or an
    // Ogg Opus file (tt_opus). With keintag the items and pictures are left out (the tags are
    // removed).
    bool savetofile_vorbis(const std::string& filename, bool keintag, RTagtyp tagtyp_,
                           const PcbTagUserProcess& userprocesspointer);

    // Fills fields and kept items from the bytes of a Vorbis comment; with picturesInItems,
    // METADATA_BLOCK_PICTURE items become pictures.
    void parseComment(std::span<const std::uint8_t> comment, bool picturesInItems = false);
    // Appends the picture of a FLAC picture block, if it holds one; false when it holds none.
    bool parsePicture(std::span<const std::uint8_t> blockData);
    // The comment block data that a save writes for the current fields and kept items; with
    // picturesInItems the pictures are items too.
    TBytes buildComment(std::string_view vendor, bool picturesInItems) const;
    TBytes buildComment() const;

private:
    void loadOgg(TTagFileStream& file);
    void loadFlac(TTagFileStream& file);
    void loadOpus(TTagFileStream& file);
    void saveFlac(const std::string& filename, bool keintag, const PcbTagUserProcess& progress);
    void saveOpus(const std::string& filename, bool keintag, const PcbTagUserProcess& progress);
    // The data of a FLAC picture block for picture i.
    TBytes pictureBlockData(std::size_t i) const;
    void writePictures(TTagFileStream& target) const;

    TAdvancedDatahandler* fDataHandler;
};

}  // namespace melvane
