#pragma once
// The one object through which callers load, change, save and remove the tags of any supported
// file. The file's extension picks the format; all format classes share one data handler.
#include <cstdint>
#include <memory>
#include <string>

#include "tags/tag_advanced_datahandler_unit.h"
#include "tags/tag_definitions_unit.h"

namespace melvane {

class TAdvancedID3;
class TAdvancedMIDI;
class TAdvancedMP4;
class TAdvancedVORBIS;
class TAdvancedWav;
class TAdvancedWMA;

class TAdvancedTag {
public:
    // Raises when the ASF attribute editor exists but cannot be created.
    TAdvancedTag();
    ~TAdvancedTag();
    TAdvancedTag(const TAdvancedTag&) = delete;
    TAdvancedTag& operator=(const TAdvancedTag&) = delete;

    // Capabilities of the file's type.
    static void tagsupport(const std::string& filename, bool& supportread, bool& supportwrite,
                           bool& supportcover, bool& supportrating);

    // True when the file exists and its type's reader succeeded or the type has no reader.
    bool loadfromfile(const std::string& filename, bool readbinaryobjects);
    // True when the type's writer succeeded; false for types without a writer (Error empty).
    bool savetofile(const std::string& filename, const PcbTagUserProcess& userprocesspointer,
                    bool writeunicode);
    bool kill(const std::string& filename, const PcbTagUserProcess& userprocesspointer);
    void cleanup(bool keepmoretags);

    void ClearCovers();
    std::unique_ptr<TCoverPicture> GetNewCoverInstance(std::int32_t iCoverIndex) const;
    bool SetCoverFromFile(const std::string& CoverFile, std::uint8_t CoverType);

    const std::string& Error() const { return fDataHandler->fError; }
    RTagtyp TagTyp() const { return fDataHandler->ftagtyp; }
    std::uint8_t TagVers() const { return fDataHandler->ftagvers; }
    std::int32_t TagSize() const { return fDataHandler->ftagsize; }
    bool TagPresent() const { return fDataHandler->ftagpresent; }
    // False when the last load could not read the whole tag (Error says why); such a tag is
    // never saved, since what was not read would be lost. kill still removes it.
    bool TagReadWhole() const { return fDataHandler->fIncomplete.empty(); }
    const RCovers& Covers() const { return fDataHandler->fCovers; }
    const RAdvancedRawTags& moretags() const { return fDataHandler->fMoreTags; }
    RAdvancedTags supportedtags() const { return fDataHandler->fTags; }
    void setsupportedtags(const RAdvancedTags& tags) { fDataHandler->fTags = tags; }

    const std::string& Track() const { return tags().Track; }
    const std::string& Title() const { return tags().Title; }
    const std::string& Artist() const { return tags().Artist; }
    const std::string& Album() const { return tags().Album; }
    const std::string& Year() const { return tags().Year; }
    const std::string& Genre() const { return tags().genre; }
    const std::string& Comment() const { return tags().comment; }
    const std::string& OrgArtist() const { return tags().orgartist; }
    const std::string& Composer() const { return tags().composer; }
    const std::string& Url() const { return tags().url; }
    const std::string& Copyright() const { return tags().copyright; }
    const std::string& Encoder() const { return tags().encoder; }
    const std::string& Bpm() const { return tags().bpm; }
    const std::string& v_groups() const { return tags().v_groups; }
    std::int32_t v_rating() const { return tags().v_rating; }
    std::int32_t v_synchpos() const { return tags().v_synchpos; }

    void setTrack(const std::string& value) { tags().Track = value; }
    void setTitle(const std::string& value) { tags().Title = value; }
    void setArtist(const std::string& value) { tags().Artist = value; }
    void setAlbum(const std::string& value) { tags().Album = value; }
    void setYear(const std::string& value) { tags().Year = value; }
    void setGenre(const std::string& value) { tags().genre = value; }
    void setComment(const std::string& value) { tags().comment = value; }
    void setOrgArtist(const std::string& value) { tags().orgartist = value; }
    void setComposer(const std::string& value) { tags().composer = value; }
    void setUrl(const std::string& value) { tags().url = value; }
    void setCopyright(const std::string& value) { tags().copyright = value; }
    void setEncoder(const std::string& value) { tags().encoder = value; }
    void setBpm(const std::string& value) { tags().bpm = value; }
    void setv_groups(const std::string& value) { tags().v_groups = value; }
    void setv_rating(std::int32_t value) { tags().v_rating = value; }
    void setv_synchpos(std::int32_t value) { tags().v_synchpos = value; }

    // The shared state, for callers that work on it directly.
    TAdvancedDatahandler& dataHandler() { return *fDataHandler; }

private:
    // Saves of this folder that were killed leave temporary files; they go at every load.
    void removeStaleTemporaryFiles(const std::string& filename);

    RAdvancedTags& tags() { return fDataHandler->fTags; }
    const RAdvancedTags& tags() const { return fDataHandler->fTags; }

    std::unique_ptr<TAdvancedDatahandler> fDataHandler;
    std::unique_ptr<TAdvancedID3> fID3;
    std::unique_ptr<TAdvancedMIDI> fMIDI;
    std::unique_ptr<TAdvancedVORBIS> fVORBIS;
    std::unique_ptr<TAdvancedWav> fWAV;
    std::unique_ptr<TAdvancedWMA> fWMA;
    std::unique_ptr<TAdvancedMP4> fMP4;
};

}  // namespace melvane
