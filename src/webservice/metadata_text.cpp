#include "webservice/metadata_text.h"

#include <algorithm>

#include "web/text8bit_unit.h"

namespace melvane {

namespace {

// Whether the UTF-8 character at `pos` of valid UTF-8 text `text` (`length` bytes) may stand
// in an XML document and in the service's records.
bool KeepCharacter(std::string_view text, std::size_t pos, std::size_t length) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (length == 1) return lead >= 0x20 ? lead != 0x7F : (lead == '\t' || lead == '\n' || lead == '\r');
    // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are no XML characters; surrogates cannot occur in
    // valid UTF-8.
    return !(length == 3 && lead == 0xEF && static_cast<unsigned char>(text[pos + 1]) == 0xBF &&
             static_cast<unsigned char>(text[pos + 2]) >= 0xBE);
}

std::size_t Utf8Length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

}  // namespace

std::string CleanText(std::string_view text) {
    const std::string valid = BytesToText(text, false);
    std::string clean;
    clean.reserve(valid.size());
    for (std::size_t pos = 0; pos < valid.size();) {
        const std::size_t length = Utf8Length(static_cast<unsigned char>(valid[pos]));
        if (KeepCharacter(valid, pos, length)) clean.append(valid, pos, length);
        pos += length;
    }
    return clean;
}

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
