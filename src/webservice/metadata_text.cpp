#include "webservice/metadata_text.h"

#include <algorithm>

#include "web/text8bit_unit.h"

namespace melvane {

std::string CleanText(std::string_view text) { return XmlSafeText(text); }

TWebAPI_Tag CleanTag(const TWebAPI_Tag& tag) {
    TWebAPI_Tag clean;
    clean.Title = CleanText(tag.Title);
    clean.Artist = CleanText(tag.Artist);
    clean.Album = CleanText(tag.Album);
    clean.Genre = CleanText(tag.Genre);
    clean.Track = std::max(0, tag.Track);
    clean.Year = std::max(0, tag.Year);
    clean.BPM = std::max(0, tag.BPM);
    clean.SynPos = std::max(0, tag.SynPos);
    return clean;
}

}  // namespace melvane
