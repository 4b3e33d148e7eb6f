/*
 * Checks how a file name is matched against the global extension lists and how those lists are
 * filled, extended and emptied. A list is one upper-case string in which each entry ends with a
 * comma; a name's extension is trimmed, upper-cased and searched for as dot, extension and comma.
 * InitFileTypes rebuilds the lists from built-in text plus optional extras, and ClearFileTypes
 * empties them. Because the lists are shared by the whole process, they are rebuilt around each
 * test.
 */
#include "tags/filetype_unit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace melvane {
namespace {

// TearDown rebuilds the lists as well, since some tests add extras, overwrite a list or clear them
// all, and later tests in the same process would see that.
class FileTypes : public ::testing::Test {
protected:
    void SetUp() override { InitFileTypes("", "", ""); }
    void TearDown() override { InitFileTypes("", "", ""); }
};

// One name checked against one list. The list is held by pointer, so a case reads the global's
// content at the time of the call.
struct TypeCase {
    const char* name;
    const std::string* list;
    bool expected;
};

// The closing comma in the search text keeps short extensions from matching the start of longer
// ones: "x.i" looks for ".I," and misses ".IT,", while "x.it" finds it. ".MP3(D)" is an entry of
// its own. A name without a dot matches none of the filled lists, even when the whole name is
// "mp3".
TEST_F(FileTypes, IsFileTypeMatchesTheExtensionAfterTheLastDot)
{
    const std::vector<TypeCase> cases = {
        {"song.mp3", &FileTypeMP3, true},
        {"SONG.MP3(D)", &FileTypeMP3, true},
        {"song.Mp3(d)", &FileTypeMP3, true},
        {"/music/a.b/song.mp3", &FileTypeMP3, true},
        {"song.mp3.wav", &FileTypeMP3, false},
        {"song.mp3.wav", &FileTypeWAV, true},
        {"song.mp", &FileTypeMP3, false},           // ".MP," is not in the list
        {"song.p3", &FileTypeMP3, false},           // the needle starts with the dot
        {"song.mp3 ", &FileTypeMP3, true},          // trimmed
        {"song. mp3", &FileTypeMP3, true},
        {"song.", &FileTypeMP3, false},
        {"song", &FileTypeMP3, false},
        {"song", &FileTypeAudio, false},
        {"mp3", &FileTypeMP3, false},
        {"track.flac", &FileTypeFLAC, true},
        {"track.FLAC", &FileTypeAudio, true},
        {"clip.webm", &FileTypeVideo, true},
        {"x.m4a", &FileTypeAAC, true},
        {"x.mid", &FileTypeMIDI, true},
        {"x.midi", &FileTypeMID, false},
        {"x.rmi", &FileTypeMIDI, true},
        {"x.tif", &FileTypeImage, true},
        {"x.it", &FileTypeAudio, true},
        {"x.i", &FileTypeAudio, false},
        {"x.669", &FileTypeAudio, true},
        {"x.ogg", &FileTypeOGG, true},
        {"x.aiff", &FileTypeAIFF, true},
        {"x.aif", &FileTypeAIFF, false},
        {"x.wma", &FileTypeWMA, true},
        {"x.wmv", &FileTypeWMV, true},
        {"x.cue", &FileTypeCUE, true},
        {"x.mp2", &FileTypeMP2, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsFileType(c.name, *c.list), c.expected) << c.name << " in " << *c.list;
}

TEST_F(FileTypes, EmptyListAcceptsEveryName)
{
    // An empty list works as "no filter" and accepts even names without an extension or without
    // any text. The empty name is refused once the list has content.
    for (const char* name : {"song.mp3", "song", "", ".", "a.xyz"})
        EXPECT_TRUE(IsFileType(name, "")) << name;
    EXPECT_FALSE(IsFileType("", FileTypeMP3));
}

// The comma after the last entry is part of the content. Without it the last extension of a list
// could not be found, as the search text ends in a comma.
TEST_F(FileTypes, ListsHoldTheirBuiltInContent)
{
    EXPECT_EQ(FileTypeWAV, ".WAV,");
    EXPECT_EQ(FileTypeMP2, ".MP2,");
    EXPECT_EQ(FileTypeMP3, ".MP3,.MP3(D),");
    EXPECT_EQ(FileTypeOGG, ".OGG,");
    EXPECT_EQ(FileTypeAAC, ".AAC,.M4A,");
    EXPECT_EQ(FileTypeAIFF, ".AIFF,");
    EXPECT_EQ(FileTypeFLAC, ".FLAC,");
    EXPECT_EQ(FileTypeMID, ".MID,");
    EXPECT_EQ(FileTypeWMA, ".WMA,");
    EXPECT_EQ(FileTypeWMV, ".WMV,");
    EXPECT_EQ(FileTypeMIDI, ".MID,.MIDI,.RMI,.KAR,.MIZ,");
    EXPECT_EQ(FileTypeCUE, ".CUE,");
    EXPECT_EQ(FileTypeAudio,
              ".MP3,.MP3(D),.MP2,.MP1,.AAC,.APL,.WMA,.MID,.MIDI,.RMI,.KAR,.MIZ,.MOD,.MDZ,.NST,"
              ".STM,.STZ,.S3M,.S3Z,.IT,.ITZ,.XM,.XMZ,.MTM,.ULT,.669,.FAR,.AMF,.OKT,.PTM,.OGG,.MP4,"
              ".M4A,.M4B,.M4P,.CDA,.WAV,.VOC,.AU,.SND,.AIF,.AIFF,.NSA,.AVR,.CAF,.HTK,.IFF,.MAT,"
              ".PAF,.PVF,.RAW,.SD2,.SDS,.SF,.W64,.FLAC,.OPOS,");
    EXPECT_EQ(FileTypeVideo,
              ".NSV,.MPG,.MPEG,.M2V,.AVI,.ASF,.WMV,.DIVX,.VIDX,.MKV,.MP4,.M4V,.MOV,.FLV,.WEBM,");
    EXPECT_EQ(FileTypeImage, ".GIF,.PNG,.JPG,.JPEG,.BMP,.ICO,.EMF,.WMF,.TIF,.TIFF,");
}

// The extras go to the audio, video and image lists, in that order. Each call starts again from
// the built-in text, so extras do not pile up: ".PSD," from the first call is gone after the
// second.
TEST_F(FileTypes, InitFileTypesAppendsNormalisedExtraLists)
{
    InitFileTypes("", "", ".PSD,");
    EXPECT_TRUE(IsFileType("layer.psd", FileTypeImage));
    EXPECT_TRUE(IsFileType("scan.tiff", FileTypeImage));
    EXPECT_EQ(FileTypeImage, ".GIF,.PNG,.JPG,.JPEG,.BMP,.ICO,.EMF,.WMF,.TIF,.TIFF,.PSD,");

    // Trimmed, upper-cased, a missing comma added; blank extras leave the lists alone.
    InitFileTypes("  .opus,.ape ", "\t", ".webp");
    EXPECT_TRUE(IsFileType("a.OPUS", FileTypeAudio));
    EXPECT_TRUE(IsFileType("a.ape", FileTypeAudio));
    EXPECT_TRUE(FileTypeAudio.ends_with(".FLAC,.OPOS,.OPUS,.APE,"));
    EXPECT_EQ(FileTypeVideo,
              ".NSV,.MPG,.MPEG,.M2V,.AVI,.ASF,.WMV,.DIVX,.VIDX,.MKV,.MP4,.M4V,.MOV,.FLV,.WEBM,");
    EXPECT_TRUE(FileTypeImage.ends_with(".TIFF,.WEBP,"));
    EXPECT_FALSE(IsFileType("layer.psd", FileTypeImage));  // the earlier extra is gone

    // The other lists are reset as well.
    FileTypeMP3 = ".XYZ,";
    InitFileTypes("", "", "");
    EXPECT_EQ(FileTypeMP3, ".MP3,.MP3(D),");
}

TEST_F(FileTypes, ClearFileTypesEmptiesEveryList)
{
    // Since an empty list accepts every name, IsFileType returns true for any name against these
    // lists until InitFileTypes runs again.
    ClearFileTypes();
    for (const std::string* list :
         {&FileTypeWAV, &FileTypeMP2, &FileTypeMP3, &FileTypeOGG, &FileTypeAAC, &FileTypeAIFF,
          &FileTypeFLAC, &FileTypeMID, &FileTypeWMA, &FileTypeWMV, &FileTypeMIDI, &FileTypeCUE,
          &FileTypeAudio, &FileTypeVideo, &FileTypeImage})
        EXPECT_TRUE(list->empty());
}

}  // namespace
}  // namespace melvane
