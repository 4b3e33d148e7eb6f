/*
 * Holds the name tables for genres and picture types, with a bounds-checked lookup for each. The
 * position in a table is the number stored in files, so entries must not be moved, removed or
 * inserted in between. The lookups differ for numbers outside their table: a genre gives an empty
 * text, a picture type falls back to the first name.
 */
#include "tags/tag_definitions_unit.h"

namespace melvane {

// Spelled as the published list spells them ("Psychadelic", "Bebob", "Rhytmic Soul", ...):
// files written by other programs store the index, and the name is compared as text.
const std::array<std::string_view, kGenreCount> GenreNames = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop",  // 0
    "Jazz", "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap",  // 8
    "Reggae", "Rock", "Techno", "Industrial", "Alternative", "Ska", "Death Metal",  // 16
    "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal",  // 23
    "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House",  // 29
    "Game", "Sound Clip", "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk",  // 36
    "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic",  // 44
    "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk",  // 49
    "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40",  // 54
    "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret",  // 61
    "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal",  // 66
    "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll",  // 73
    "Hard Rock", "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion",  // 79
    "Bebob", "Latin", "Revival", "Celtic", "Bluegrass", "Avantgarde",  // 85
    "Gothic Rock", "Progressive Rock", "Psychedelic Rock", "Symphonic Rock",  // 91
    "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour",  // 95
    "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony",  // 101
    "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club", "Tango",  // 107
    "Samba", "Folklore", "Ballad", "Power Ballad", "Rhytmic Soul", "Freestyle",  // 114
    "Duet", "Punk Rock", "Drum Solo", "A capella", "Euro-House", "Dance Hall",  // 120
    "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror", "Indie", "BritPop",  // 126
    "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal",  // 133
    "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock",  // 138
    "Merengue", "Salsa", "Thrash Metal", "Anime", "Jpop", "Synthpop",  // 142
};

// Entry 3 is "Cover (front)" and entry 20 the last. The array size is fixed by kCoverTypeCount: a
// missing entry would compile and leave an empty name at the end.
const std::array<std::string_view, kCoverTypeCount> CoverTypeNames = {
    "Other",
    "32x32 pixels file icon",
    "Other file icon",
    "Cover (front)",
    "Cover (back)",
    "Leaflet page",
    "Media (e.g. label side of CD)",
    "Lead artist/lead performer/soloist",
    "Artist/performer",
    "Conductor",
    "Band/Orchestra",
    "Composer",
    "Lyricist/text writer",
    "Recording Location",
    "During recording",
    "During performance",
    "Movie/video screen capture",
    "A bright coloured fish",
    "Illustration",
    "Band/artist logotype",
    "Publisher/Studio logotype",
};

// 17 gives "Rock" and 147 "Synthpop"; -1 and 148 give an empty text, which a caller can tell from
// every real name.
std::string GenreName(int index)
{
    // The count is cast to int so that both sides of the comparison are signed.
    if (index < 0 || index >= static_cast<int>(kGenreCount))
        return {};
    return std::string(GenreNames[static_cast<std::size_t>(index)]);
}

// The result is never empty: 4 gives "Cover (back)", 21 gives "Other". A caller therefore cannot
// tell an unknown type from type 0 by the name.
std::string CoverTypeName(std::uint8_t coverType)
{
    // The parameter is unsigned, so the upper bound is the only one to check.
    if (coverType >= kCoverTypeCount)
        return std::string(CoverTypeNames[0]);
    return std::string(CoverTypeNames[coverType]);
}

}  // namespace melvane
