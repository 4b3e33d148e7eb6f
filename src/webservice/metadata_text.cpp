#include "webservice/metadata_text.h"

#include <algorithm>

#include "platform/text_codec.h"
#include "web/text8bit_unit.h"

namespace melvane {

namespace {

// Whether a character may stand in an XML document and in the service's records.
bool KeepCodePoint(char32_t codePoint) {
    if (codePoint < 0x20) return codePoint == '\t' || codePoint == '\n' || codePoint == '\r';
    return codePoint != 0x7F && codePoint != 0xFFFE && codePoint != 0xFFFF;
}

}  // namespace

std::string CleanText(std::string_view text) {
    // After BytesToText the text is valid UTF-8 (no surrogates, no overlong forms).
    std::string clean;
    ForEachCodePoint(BytesToText(text, false), Utf8Errors::kReplaceByte, [&](char32_t codePoint) {
        if (KeepCodePoint(codePoint)) AppendUtf8(clean, codePoint);
    });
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
