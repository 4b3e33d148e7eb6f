#pragma once
// Vorbis comments: read from Ogg Vorbis files; read and written, with the pictures, in the
// metadata blocks of FLAC files. A FLAC save rebuilds the metadata part through a temporary file
// and copies the audio frames unchanged.
#include <cstdint>
#include <span>
#include <string>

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

    // tt_vorbis reads an Ogg file, tt_flac a FLAC file. True also when the file has no comment.
    bool loadfromfile_vorbis(const std::string& filename, RTagtyp tagtyp_);
    // Writes the fields, the kept Vorbis items and the pictures into a FLAC file. With keintag
    // the comment and the pictures are left out (the tags are removed).
    bool savetofile_vorbis(const std::string& filename, bool keintag, RTagtyp tagtyp_,
                           const PcbTagUserProcess& userprocesspointer);

    // Fills fields and kept items from the bytes of a Vorbis comment.
    void parseComment(std::span<const std::uint8_t> comment);
    // Appends the picture of a FLAC picture block, if it holds one.
    void parsePicture(std::span<const std::uint8_t> blockData);
    // The comment block data that a save writes for the current fields and kept items.
    TBytes buildComment() const;

private:
    void loadOgg(TTagFileStream& file);
    void loadFlac(TTagFileStream& file);
    void writePictures(TTagFileStream& target) const;

    TAdvancedDatahandler* fDataHandler;
};

}  // namespace melvane
