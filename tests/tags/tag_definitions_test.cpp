/*
 * Pins down the numbers and texts that the tag code shares: the values of the tag kinds, the genre
 * table, the cover type names and the state of a new base tag. Each test compares against
 * literals, so renumbering a kind or correcting a spelling shows up as a failure. The lookups are
 * also called outside their tables, where genres and cover types answer differently.
 */
#include "tags/tag_definitions_unit.h"
#include "tags/tag_simple_base_unit.h"

#include <gtest/gtest.h>

#include <set>

namespace melvane {
namespace {

TEST(TagDefinitions, TagKindsHaveTheirStoredValues)
{
    EXPECT_EQ(static_cast<int>(RTagtyp::tt_unsupported), 0);
    EXPECT_EQ(static_cast<int>(RTagtyp::tt_id3v1), 1);
    EXPECT_EQ(static_cast<int>(RTagtyp::tt_id3v2), 2);
    EXPECT_EQ(static_cast<int>(RTagtyp::tt_vorbis), 3);
    EXPECT_EQ(static_cast<int>(RTagtyp::tt_flac), 4);
    EXPECT_EQ(static_cast<int>(RTagtyp::tt_wma), 5);
    EXPECT_EQ(static_cast<int>(RTagtyp::tt_midi), 6);
    EXPECT_EQ(static_cast<int>(RTagtyp::tt_wav), 7);
    // The type must keep its one-byte size as well as its values.
    EXPECT_EQ(sizeof(RTagtyp), 1u);
}

TEST(TagDefinitions, GenreTableSpelling)
{
    // Spellings such as "Psychadelic", "Bebob" and "Rhytmic Soul" are expected exactly like this.
    const std::vector<std::pair<int, const char*>> cases = {
        {0, "Blues"}, {1, "Classic Rock"}, {7, "Hip-Hop"}, {12, "Other"}, {14, "R&B"},
        {17, "Rock"}, {29, "Jazz+Funk"}, {40, "AlternRock"}, {60, "Top 40"}, {62, "Pop/Funk"},
        {67, "Psychadelic"}, {78, "Rock & Roll"}, {79, "Hard Rock"}, {80, "Folk"},
        {85, "Bebob"}, {93, "Psychedelic Rock"}, {100, "Humour"}, {109, "Porn Groove"},
        {113, "Tango"}, {118, "Rhytmic Soul"}, {123, "A capella"}, {125, "Dance Hall"},
        {127, "Drum & Bass"}, {128, "Club-House"}, {132, "BritPop"}, {134, "Polsk Punk"},
        {136, "Christian Gangsta Rap"}, {140, "Contemporary Christian"}, {145, "Anime"},
        {146, "Jpop"}, {147, "Synthpop"},
    };
    for (const auto& [index, name] : cases)
        EXPECT_EQ(GenreName(index), name) << index;
    // 147 is the last genre, so 148 is the first index outside; it gives an empty text, as do -1
    // and 255.
    EXPECT_EQ(GenreName(148), "");
    EXPECT_EQ(GenreName(-1), "");
    EXPECT_EQ(GenreName(255), "");

    std::set<std::string_view> distinct;
    for (const auto name : GenreNames) {
        EXPECT_FALSE(name.empty());
        distinct.insert(name);
    }
    // A genre listed twice would enter the set once and leave it smaller than kGenreCount.
    EXPECT_EQ(distinct.size(), kGenreCount);
}

TEST(TagDefinitions, CoverTypeNames)
{
    EXPECT_EQ(CoverTypeName(0), "Other");
    EXPECT_EQ(CoverTypeName(1), "32x32 pixels file icon");
    EXPECT_EQ(CoverTypeName(3), "Cover (front)");
    EXPECT_EQ(CoverTypeName(6), "Media (e.g. label side of CD)");
    EXPECT_EQ(CoverTypeName(7), "Lead artist/lead performer/soloist");
    EXPECT_EQ(CoverTypeName(13), "Recording Location");
    EXPECT_EQ(CoverTypeName(17), "A bright coloured fish");
    EXPECT_EQ(CoverTypeName(20), "Publisher/Studio logotype");
    // Unlike genres, cover types past 20 fall back to the name of type 0.
    EXPECT_EQ(CoverTypeName(21), "Other");
    EXPECT_EQ(CoverTypeName(255), "Other");
}

TEST(TagDefinitions, SimpleBaseTagStartsCleared)
{
    const TSimpleBaseTag tag;
    EXPECT_EQ(tag.error(), "");
    EXPECT_EQ(tag.tagTyp(), RTagtyp::tt_unsupported);
    EXPECT_EQ(tag.tagVers(), 0);
    EXPECT_EQ(tag.tagSize(), 0);
    EXPECT_FALSE(tag.tagPresent());
}

}  // namespace
}  // namespace melvane
