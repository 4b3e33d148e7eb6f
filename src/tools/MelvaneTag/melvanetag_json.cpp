/*
 * Copies the fields of a loaded tag object into JSON, with one builder for the advanced tag and
 * one for the simple tag, both naming the type through TagTypName. The result is an ordered_json,
 * so the output shows the fields in the order in which they are assigned here. Texts are stored
 * without a check for valid UTF-8, which leaves the handling of bad bytes to the caller's dump.
 */
#include "melvanetag_json.h"

namespace melvane {

// Without a default branch, a compiler that warns about unhandled enumerators can point to a new
// tag type; the return after the switch covers values that match no case.
std::string TagTypName(RTagtyp tagtyp)
{
    switch (tagtyp) {
    case RTagtyp::tt_unsupported: return "unsupported";
    case RTagtyp::tt_id3v1: return "id3v1";
    case RTagtyp::tt_id3v2: return "id3v2";
    case RTagtyp::tt_vorbis: return "vorbis";
    case RTagtyp::tt_flac: return "flac";
    case RTagtyp::tt_wma: return "wma";
    case RTagtyp::tt_midi: return "midi";
    case RTagtyp::tt_wav: return "wav";
    case RTagtyp::tt_mp4: return "mp4";
    case RTagtyp::tt_opus: return "opus";
    }
    return "unsupported";
}

nlohmann::ordered_json AdvancedTagJson(const std::string& file, const TAdvancedTag& tag)
{
    nlohmann::ordered_json out;
    out["file"] = file;
    out["TagTyp"] = TagTypName(tag.TagTyp());
    out["TagVers"] = tag.TagVers();
    out["TagSize"] = tag.TagSize();
    out["TagPresent"] = tag.TagPresent();
    out["Error"] = tag.Error();
    out["Track"] = tag.Track();
    out["Title"] = tag.Title();
    out["Artist"] = tag.Artist();
    out["Album"] = tag.Album();
    out["Year"] = tag.Year();
    out["Genre"] = tag.Genre();
    out["Comment"] = tag.Comment();
    out["OrgArtist"] = tag.OrgArtist();
    out["Composer"] = tag.Composer();
    out["Url"] = tag.Url();
    out["Copyright"] = tag.Copyright();
    out["Encoder"] = tag.Encoder();
    out["Bpm"] = tag.Bpm();
    out["v_groups"] = tag.v_groups();
    out["v_rating"] = tag.v_rating();
    out["v_synchpos"] = tag.v_synchpos();
    // Made an array from the start, so a tag without covers gives [] and not null.
    auto covers = nlohmann::ordered_json::array();
    for (const RCover& cover : tag.Covers()) {
        nlohmann::ordered_json item;
        item["CoverType"] = cover.CoverType;
        item["CoverTypeText"] = cover.CoverTypeText;
        item["CoverMime"] = cover.CoverMime;
        // Only the size of the picture is shown, not its bytes; a cover without a stream counts as
        // 0.
        item["Size"] = cover.CoverStream ? cover.CoverStream->size() : 0;
        covers.push_back(std::move(item));
    }
    out["Covers"] = std::move(covers);
    auto more = nlohmann::ordered_json::array();
    for (const RAdvancedRawTag& raw : tag.moretags()) {
        nlohmann::ordered_json item;
        item["frametype"] = TagTypName(raw.frametype);
        item["framename"] = raw.framename;
        item["framewertString"] = raw.framewertString;
        more.push_back(std::move(item));
    }
    out["moretags"] = std::move(more);
    return out;
}

nlohmann::ordered_json SimpleTagJson(const std::string& file, const TSimpleTag& tag)
{
    nlohmann::ordered_json out;
    out["file"] = file;
    out["TagTyp"] = TagTypName(tag.tagTyp());
    out["TagVers"] = tag.tagVers();
    out["TagSize"] = tag.tagSize();
    out["TagPresent"] = tag.tagPresent();
    out["Error"] = tag.error();
    out["Track"] = tag.Track();
    out["Title"] = tag.Title();
    out["Artist"] = tag.Artist();
    out["Album"] = tag.Album();
    out["Year"] = tag.Year();
    // The keys genre and comment are in lower case here but capitalised in AdvancedTagJson, so a
    // reader of both forms has to look for both spellings.
    out["genre"] = tag.genre();
    out["comment"] = tag.comment();
    return out;
}

}  // namespace melvane
