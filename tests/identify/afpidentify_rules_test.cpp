/*
 * Pins down the tag side of identification: whether remote metadata tells anything the local tags
 * lack, how tag text turns into integers, and how the two tag formats of one file merge into a
 * single record. The decision cases start from one filled tag and alter it, so each expected
 * verdict follows from that alteration. The merge runs on a file built byte by byte on disk, with
 * values placed so that each result shows which tag it came from.
 */
#include "identify/afpidentify_unit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tags/tag_advanced_unit.h"
#include "tags/tag_simple_unit.h"

using namespace melvane;
namespace fs = std::filesystem;

namespace {

// Text is non-empty and numbers are above zero in each field the cases alter, so clearing one is a
// real change and the untouched fields stay equal.
TWebAPI_Tag FullLocal() {
    TWebAPI_Tag t;
    t.Title = "Song";
    t.Artist = "Band";
    t.Album = "Record";
    t.Track = 3;
    t.Year = 1999;
    t.Genre = "Rock";
    t.BPM = 120;
    t.SynPos = 1500;
    return t;
}

struct NewDataCase {
    const char* name;
    void (*change)(TWebAPI_Tag& remote);
    bool expected;
};

// A remote value counts only if it is set and differs: track 4 against 3 is new, track 0 is not.
// Year -5 differs from 1999 too, yet a negative number counts as unset.
const NewDataCase kNewDataCases[] = {
    {"identical", [](TWebAPI_Tag&) {}, false},
    {"title differs in case only", [](TWebAPI_Tag& r) { r.Title = "song"; }, true},
    {"empty remote title", [](TWebAPI_Tag& r) { r.Title.clear(); }, false},
    {"artist differs", [](TWebAPI_Tag& r) { r.Artist = "Other"; }, true},
    {"album differs", [](TWebAPI_Tag& r) { r.Album = "Other"; }, true},
    {"track differs", [](TWebAPI_Tag& r) { r.Track = 4; }, true},
    {"remote track 0", [](TWebAPI_Tag& r) { r.Track = 0; }, false},
    {"remote year 0 and empty genre", [](TWebAPI_Tag& r) { r.Year = 0; r.Genre.clear(); }, false},
    {"year differs", [](TWebAPI_Tag& r) { r.Year = 2000; }, true},
    {"negative year", [](TWebAPI_Tag& r) { r.Year = -5; }, false},
    {"genre differs", [](TWebAPI_Tag& r) { r.Genre = "Pop"; }, true},
    {"bpm differs", [](TWebAPI_Tag& r) { r.BPM = 121; }, true},
    {"bpm 0", [](TWebAPI_Tag& r) { r.BPM = 0; }, false},
    {"synpos differs", [](TWebAPI_Tag& r) { r.SynPos = 1; }, true},
    {"synpos 0", [](TWebAPI_Tag& r) { r.SynPos = 0; }, false},
};

}  // namespace

TEST(IdentifyDecision, RemoteMetadataCountsOnlyWhenSetAndDifferent) {
    for (const auto& c : kNewDataCases) {
        TWebAPI_Tag remote = FullLocal();
        c.change(remote);
        EXPECT_EQ(TAFPIdentify::RemoteHasNewData(FullLocal(), remote), c.expected) << c.name;
    }
}

TEST(IdentifyDecision, EmptyLocalAgainstFilledRemoteIsNewData) {
    // The arguments are local, then remote. Swapping them turns the answer round, because an empty
    // remote tag has nothing to offer.
    EXPECT_TRUE(TAFPIdentify::RemoteHasNewData(TWebAPI_Tag{}, FullLocal()));
    EXPECT_FALSE(TAFPIdentify::RemoteHasNewData(FullLocal(), TWebAPI_Tag{}));
}

TEST(IdentifyDecision, TagTextsBecomeNumbersOrZero) {
    // The whole text must be a number: leading blanks pass, but a trailing blank or "3/12" gives
    // 0. "$1F" is hexadecimal, 1 * 16 + 15 = 31. Values beyond 32 bits give 0 instead of being
    // clamped.
    const std::pair<const char*, int32_t> cases[] = {
        {"7", 7},   {"  12", 12}, {"-3", -3},      {"+4", 4},  {"$1F", 31}, {"0x10", 16},
        {"3/12", 0}, {"12 ", 0},  {"abc", 0},      {"", 0},    {"-", 0},    {"99999999999", 0},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(TAFPIdentify::TagTextToInt(text), value) << text;
}

namespace {

// A file with an ID3v2.3 tag holding TIT2 (blanks only) and TPE1, and an ID3v1 block.
std::string TaggedFile(const fs::path& path) {
    auto frame = [](const std::string& id, const std::string& text) {
        std::string body = std::string(1, '\0') + text;  // ISO-8859-1
        std::string f = id;
        // The size counts the encoding byte but not the ten header bytes: "V2 Artist" gives 1 + 9
        // = 10, stored high byte first.
        uint32_t size = static_cast<uint32_t>(body.size());
        f += static_cast<char>(size >> 24);
        f += static_cast<char>(size >> 16);
        f += static_cast<char>(size >> 8);
        f += static_cast<char>(size);
        f += std::string(2, '\0');
        return f + body;
    };
    // ID3v1 has no tempo field, so a BPM of 128 can only come from this tag.
    std::string frames = frame("TIT2", "   ") + frame("TPE1", "V2 Artist") + frame("TBPM", "128");
    std::string header = "ID3";
    header += '\x03';
    header += '\0';
    header += '\0';
    // The tag size leaves out the ten-byte header and uses seven bits per byte. The frames take 14
    // + 20 + 14 = 48 bytes, so only the last size byte is non-zero.
    uint32_t size = static_cast<uint32_t>(frames.size());
    header += static_cast<char>((size >> 21) & 0x7F);
    header += static_cast<char>((size >> 14) & 0x7F);
    header += static_cast<char>((size >> 7) & 0x7F);
    header += static_cast<char>(size & 0x7F);
    std::string audio(4000, '\0');
    std::string v1(128, '\0');
    v1.replace(0, 3, "TAG");
    v1.replace(3, 8, "V1 Title");
    v1.replace(33, 9, "V1 Artist");
    v1.replace(63, 8, "V1 Album");
    v1.replace(93, 4, "1987");
    // With byte 125 left zero, byte 126 is read as the track number, as ID3v1.1 lays down.
    v1[126] = 5;
    v1[127] = static_cast<char>(17);  // Rock
    std::ofstream(path, std::ios::binary) << header << frames << audio << v1;
    return path.string();
}

}  // namespace

TEST(IdentifyLocalTags, Id3v1FirstThenTheFacadeOverridesNonBlankValues) {
    fs::path file = fs::temp_directory_path() / ("melvane_identify_tags_" + std::to_string(::getpid()) + ".mp3");
    TaggedFile(file);
    TSimpleTag simple;
    TAdvancedTag advanced;
    TWebAPI_Tag local = TAFPIdentify::ReadLocalTags(file.string(), simple, advanced);
    // Removed before the checks, so a failed expectation leaves no file behind.
    fs::remove(file);
    EXPECT_EQ(local.Title, "V1 Title");    // the ID3v2 title holds only blanks
    EXPECT_EQ(local.Artist, "V2 Artist");  // the ID3v2 value wins
    EXPECT_EQ(local.Album, "V1 Album");
    EXPECT_EQ(local.Year, 1987);
    EXPECT_EQ(local.Track, 5);
    EXPECT_EQ(local.BPM, 128);
    EXPECT_EQ(local.SynPos, 0);
}
