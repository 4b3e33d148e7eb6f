/*
 * Drives TAdvancedTag over small files in a temporary folder: a load fills the fields in memory, a
 * save or kill changes the file, and the tests compare the bytes on disk, the fields and the error
 * text. The extension decides the reader, so the same filler bytes load as tt_vorbis under .ogg
 * and as tt_midi under .mid. The extension lists are global and have to be set up before a tag
 * object is used. One tag object serves all loads of a test, which exposes anything left over from
 * an earlier load.
 */
#include <gtest/gtest.h>

#include "tags/filetype_unit.h"
#include "tags/tag_advanced_unit.h"
#include "tags/tag_test_files.h"

namespace melvane {
namespace {

using namespace tagtest;

class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override { InitFileTypes("", "", ""); }
    TempDir dir;
    TAdvancedTag tag;
    Bytes audio = audioBytes(3000);

    std::string file(const std::string& name, const Bytes& content)
    {
        const std::string path = dir.file(name);
        writeFile(path, content);
        return path;
    }
};

Bytes pictureFrame()
{
    // An ID3v2.3 picture body: text encoding 0, the MIME type with its closing zero, picture type
    // 3, an empty description (just its zero) and 400 bytes of picture data.
    return frame23("APIC", Bytes{0} + bytesOf("image/jpeg") + Bytes{0, 3, 0} + audioBytes(400, 4));
}

TEST_F(FacadeTest, Capabilities)
{
    struct Case {
        const char* name;
        bool read, write, cover, rating;
    };
    const Case cases[] = {
        {"a.mp3", true, true, true, true},     {"a.MP2", true, true, true, true},
        {"a.m4a", true, true, true, true},     {"a.aac", true, true, true, true},
        {"a.m4b", true, true, true, true},     {"a.mp4", true, true, true, true},
        {"a.opus", true, true, true, false},
        {"a.wma", true, true, false, true},    {"a.wmv", true, true, false, true},
        {"a.ogg", true, false, false, false},  {"a.mid", true, false, false, false},
        {"a.wav", true, false, false, false},  {"a.flac", true, true, true, false},
        {"a.midi", false, false, false, false}, {"a.txt", false, false, false, false},
        {"noextension", false, false, false, false},
    };
    for (const Case& c : cases) {
        // All four flags start as true, so an expected false passes only if tagsupport really
        // cleared the flag.
        bool read = true, write = true, cover = true, rating = true;
        TAdvancedTag::tagsupport(c.name, read, write, cover, rating);
        EXPECT_EQ(read, c.read) << c.name;
        EXPECT_EQ(write, c.write) << c.name;
        EXPECT_EQ(cover, c.cover) << c.name;
        EXPECT_EQ(rating, c.rating) << c.name;
    }
}

TEST_F(FacadeTest, M4aIsReadAsId3v2)
{
    // The content is an ID3v2 tag followed by filler, with no MP4 structure, so the title can only
    // come from the ID3 tag in front.
    const std::string path = file("song.m4a", id3Tag(3, frame23("TIT2", latin1Text("In M4A"))) + audio);
    ASSERT_TRUE(tag.loadfromfile(path, false)) << tag.Error();
    EXPECT_EQ(tag.TagTyp(), RTagtyp::tt_id3v2);
    EXPECT_EQ(tag.Title(), "In M4A");
}

TEST_F(FacadeTest, MissingAndUnsupportedFiles)
{
    const std::string missing = dir.file("missing.mp3");
    EXPECT_FALSE(tag.loadfromfile(missing, true));
    EXPECT_EQ(tag.Error(), missing + " Datei wurde nicht gefunden");
    EXPECT_FALSE(tag.savetofile(missing, nullptr, true));
    EXPECT_EQ(tag.Error(), missing + " Datei wurde nicht gefunden");
    EXPECT_FALSE(tag.kill(missing, nullptr));

    const std::string text = file("notes.txt", audio);
    // An unknown extension is no load error: the call returns true and reports tt_unsupported with
    // default fields. The save then returns false with an empty error text, so a caller has to
    // check the result and not Error(). The empty text also shows that the message from the
    // missing file does not linger.
    ASSERT_TRUE(tag.loadfromfile(text, true));
    EXPECT_EQ(tag.TagTyp(), RTagtyp::tt_unsupported);
    EXPECT_EQ(tag.supportedtags(), RAdvancedTags{});
    tag.setTitle("x");
    EXPECT_FALSE(tag.savetofile(text, nullptr, true));
    EXPECT_EQ(tag.Error(), "");
    EXPECT_EQ(readFile(text), audio);

    // .midi and .kar files are other types for the facade: nothing is read.
    for (const char* name : {"a.midi", "a.kar"}) {
        ASSERT_TRUE(tag.loadfromfile(file(name, audio), true));
        EXPECT_EQ(tag.TagTyp(), RTagtyp::tt_unsupported);
    }
}

TEST_F(FacadeTest, ReadOnlyTypesAreNotWritten)
{
    const std::string ogg = file("song.ogg", audio);
    ASSERT_TRUE(tag.loadfromfile(ogg, true));
    EXPECT_EQ(tag.TagTyp(), RTagtyp::tt_vorbis);
    tag.setTitle("x");
    EXPECT_FALSE(tag.savetofile(ogg, nullptr, true));
    EXPECT_EQ(tag.Error(), "");
    EXPECT_FALSE(tag.kill(ogg, nullptr));
    EXPECT_EQ(readFile(ogg), audio);

    // A .mid file goes to the MIDI reader.
    const std::string mid = file("song.mid", audio);
    // The result is left unchecked because the filler is not MIDI data; what counts is the type
    // that the extension selects.
    tag.loadfromfile(mid, true);
    EXPECT_EQ(tag.TagTyp(), RTagtyp::tt_midi);
}

// The second argument of loadfromfile decides whether pictures are read. A save writes the tag
// from what is in memory, so loading with false and then saving drops the picture from the file,
// while the title stays. Load with true before any save that must keep pictures.
TEST_F(FacadeTest, PicturesSurviveOnlyWhenReadAsBinaryObjects)
{
    const Bytes content = id3Tag(3, frame23("TIT2", latin1Text("T")) + pictureFrame()) + audio;
    const std::string with = file("with.mp3", content);
    ASSERT_TRUE(tag.loadfromfile(with, true));
    ASSERT_EQ(tag.Covers().size(), 1u);
    ASSERT_TRUE(tag.savetofile(with, nullptr, true)) << tag.Error();
    ASSERT_TRUE(tag.loadfromfile(with, true));
    EXPECT_EQ(tag.Covers().size(), 1u);

    const std::string without = file("without.mp3", content);
    ASSERT_TRUE(tag.loadfromfile(without, false));
    EXPECT_TRUE(tag.Covers().empty());
    ASSERT_TRUE(tag.savetofile(without, nullptr, true));
    ASSERT_TRUE(tag.loadfromfile(without, true));
    EXPECT_TRUE(tag.Covers().empty());
    EXPECT_EQ(tag.Title(), "T");
}

TEST_F(FacadeTest, LoadStartsFromNothing)
{
    // The first file fills a title, an artist, a picture and, through TXXX, one raw item in
    // moretags. The second has only a title, so any other value seen after its load would be left
    // over from the first.
    const std::string first = file("first.mp3", id3Tag(3, frame23("TIT2", latin1Text("First")) +
                                                           frame23("TPE1", latin1Text("Artist")) +
                                                           frame23("TXXX", latin1Text("x")) + pictureFrame()) +
                                                    audio);
    const std::string second = file("second.mp3", id3Tag(3, frame23("TIT2", latin1Text("Second"))) + audio);
    ASSERT_TRUE(tag.loadfromfile(first, true));
    EXPECT_EQ(tag.moretags().size(), 1u);
    ASSERT_TRUE(tag.loadfromfile(second, true));
    EXPECT_EQ(tag.Title(), "Second");
    EXPECT_EQ(tag.Artist(), "");
    EXPECT_TRUE(tag.Covers().empty());
    EXPECT_TRUE(tag.moretags().empty());
}

TEST_F(FacadeTest, CleanupKeepsRawItemsOnlyWhenAsked)
{
    const std::string path = file("song.mp3", id3Tag(3, frame23("TIT2", latin1Text("T")) +
                                                         frame23("TXXX", latin1Text("x")) + pictureFrame()) +
                                                  audio);
    ASSERT_TRUE(tag.loadfromfile(path, true));
    tag.setv_rating(3);
    // Marks one byte of the shared read/write buffer, to show that cleanup zeroes it along with
    // the fields.
    tag.dataHandler().bufRW[100] = 7;
    // With true, the raw item survives while fields, covers, type and the present flag are reset;
    // the later call with false drops it too.
    tag.cleanup(true);
    EXPECT_EQ(tag.supportedtags(), RAdvancedTags{});
    EXPECT_TRUE(tag.Covers().empty());
    EXPECT_EQ(tag.moretags().size(), 1u);
    EXPECT_EQ(tag.TagTyp(), RTagtyp::tt_unsupported);
    EXPECT_FALSE(tag.TagPresent());
    EXPECT_EQ(tag.dataHandler().bufRW[100], 0);
    tag.cleanup(false);
    EXPECT_TRUE(tag.moretags().empty());
}

TEST_F(FacadeTest, SupportedTagsReplaceAllFields)
{
    // Comment is not set here, so its empty default must overwrite "old": the whole record is
    // replaced, not merged.
    RAdvancedTags fields;
    fields.Title = "T";
    fields.v_synchpos = 99;
    tag.setComment("old");
    tag.setsupportedtags(fields);
    EXPECT_EQ(tag.Comment(), "");
    EXPECT_EQ(tag.Title(), "T");
    EXPECT_EQ(tag.v_synchpos(), 99);
}

TEST_F(FacadeTest, KillRemovesId3v2TagAndKeepsId3v1Block)
{
    // An ID3v1 block is the last 128 bytes of a file and starts with "TAG". The kill must cut only
    // the ID3v2 part in front, leaving 3000 + 128 bytes, and must also clear the fields in memory.
    Bytes v1(128, 0);
    std::copy_n("TAG", 3, v1.begin());
    const std::string path =
        file("song.mp3", id3Tag(3, frame23("TIT2", latin1Text("T")) + pictureFrame(), 0, 50) + audio + v1);
    ASSERT_TRUE(tag.loadfromfile(path, true));
    ASSERT_TRUE(tag.kill(path, nullptr)) << tag.Error();
    EXPECT_EQ(readFile(path), audio + v1);
    EXPECT_EQ(tag.Title(), "");
}

TEST_F(FacadeTest, ReadOnlyFileIsWritable)
{
    const std::string path = file("song.mp3", audio);
    // Mode 0444 takes the write permission from everyone, yet the save has to succeed. The file
    // has no tag and was not loaded first, so the save also creates the tag.
    chmod(path.c_str(), 0444);
    tag.setTitle("T");
    ASSERT_TRUE(tag.savetofile(path, nullptr, true)) << tag.Error();
    ASSERT_TRUE(tag.loadfromfile(path, false));
    EXPECT_EQ(tag.Title(), "T");
}

}  // namespace
}  // namespace melvane
