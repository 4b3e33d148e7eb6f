#pragma once
// The ID3v1 block: 128 bytes at the end of MP3, MP2, AIFF and AAC files.
#include <cstdint>
#include <string>

#include "tags/tag_simple_base_unit.h"

namespace melvane {

struct RSimpleTags {
    std::string Track;
    std::string Title;
    std::string Artist;
    std::string Album;
    std::string Year;
    std::string genre;
    std::string comment;

    bool operator==(const RSimpleTags&) const = default;
};

class TSimpleTag : public TSimpleBaseTag {
public:
    TSimpleTag() { cleanup(); }
    ~TSimpleTag() override { cleanup(); }

    // Both true for the types that carry an ID3v1 block (not for an existing file of the MP4
    // family, whatever its name).
    static void tagsupport(const std::string& filename, bool& supportread, bool& supportwrite);
    // True when the file is longer than 200 bytes and its last 128 bytes begin with "TAG".
    static bool taginfile(const std::string& filename);

    bool loadfromfile(const std::string& filename);
    bool savetofile(const std::string& filename);
    // Overwrites the block with an empty one (appends one when there is none).
    bool kill(const std::string& filename);
    void cleanup();

    const std::string& Track() const { return fTags.Track; }
    const std::string& Title() const { return fTags.Title; }
    const std::string& Artist() const { return fTags.Artist; }
    const std::string& Album() const { return fTags.Album; }
    const std::string& Year() const { return fTags.Year; }
    const std::string& genre() const { return fTags.genre; }
    const std::string& comment() const { return fTags.comment; }
    void setTrack(const std::string& value) { fTags.Track = value; }
    void setTitle(const std::string& value) { fTags.Title = value; }
    void setArtist(const std::string& value) { fTags.Artist = value; }
    void setAlbum(const std::string& value) { fTags.Album = value; }
    void setYear(const std::string& value) { fTags.Year = value; }
    void setgenre(const std::string& value) { fTags.genre = value; }
    void setcomment(const std::string& value) { fTags.comment = value; }
    const RSimpleTags& supportedtags() const { return fTags; }
    void setsupportedtags(const RSimpleTags& tags) { fTags = tags; }

private:
    // The checks before every write: the file exists (else the error text) and its type takes
    // an ID3v1 block. A write-protected file stays so: the write then fails.
    bool prepareWrite(const std::string& filename);
    bool loadfromfileid3v1(const std::string& filename);

    RSimpleTags fTags;
};

}  // namespace melvane
