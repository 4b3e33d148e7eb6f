/*
 * Checks how the 128-byte ID3v1 block at the end of a file is read, written, overwritten and
 * blanked. Blocks to be read are laid out byte by byte here, so reading is tested without the
 * writer, and saved files are mostly checked by their raw bytes and size. The fixture's one tag
 * object keeps its values between calls, so a test that saves several cases has to clean it up in
 * between. The file extension matters too, as the .ogg and .m4a cases show.
 */
#include <gtest/gtest.h>

#include "tags/filetype_unit.h"
#include "tags/tag_simple_unit.h"
#include "tags/tag_test_files.h"

namespace melvane {
namespace {

using namespace tagtest;

// ID3v1.1 block: "TAG" title30 artist30 album30 year4 comment28 0 track genre
Bytes block(const std::string& title, std::uint8_t track, std::uint8_t genre,
            const std::string& year = "", const std::string& comment = "")
{
    Bytes b(128, 0);
    std::copy_n("TAG", 3, b.begin());
    // Title starts at 3, year at 93 and comment at 97; artist (33) and album (63) stay zero.
    // Lengths are not checked: a comment over 28 bytes would run into the zero at 125, which marks
    // version 1.1.
    std::copy(title.begin(), title.end(), b.begin() + 3);
    std::copy(year.begin(), year.end(), b.begin() + 93);
    std::copy(comment.begin(), comment.end(), b.begin() + 97);
    b[126] = track;
    b[127] = genre;
    return b;
}

class Id3v1Test : public ::testing::Test {
protected:
    void SetUp() override { InitFileTypes("", "", ""); }
    TempDir dir;
    TSimpleTag tag;
    Bytes audio = audioBytes(1000);

    std::string file(const Bytes& content, const std::string& name = "song.mp3")
    {
        const std::string path = dir.file(name);
        writeFile(path, content);
        return path;
    }
    // Genre and track bytes written for the given texts.
    std::pair<int, int> written(const std::string& track, const std::string& genre)
    {
        // Starts from a file without a block, and cleanup() removes the values of the case before.
        // Genre is the last byte and track the one before it; as int they print as numbers when a
        // check fails.
        const std::string path = file(audio);
        tag.cleanup();
        tag.setTrack(track);
        tag.setgenre(genre);
        EXPECT_TRUE(tag.savetofile(path)) << tag.error();
        const Bytes content = readFile(path);
        return {content[content.size() - 2], content[content.size() - 1]};
    }
};

TEST_F(Id3v1Test, SizeLimit)
{
    std::string path = file(Bytes(200, 'x'));
    EXPECT_FALSE(tag.loadfromfile(path));
    EXPECT_EQ(tag.error(), path + " <= 200 Bytes! (loadfromfileid3v1)");
    // One byte above the limit is enough. A file without a block still loads with success:
    // tagPresent() tells the difference, while type, version and size are reported all the same.
    path = file(Bytes(201, 'x'));
    EXPECT_TRUE(tag.loadfromfile(path));
    EXPECT_FALSE(tag.tagPresent());
    EXPECT_EQ(tag.tagTyp(), RTagtyp::tt_id3v1);
    EXPECT_EQ(tag.tagVers(), 1);
    EXPECT_EQ(tag.tagSize(), 128);
    EXPECT_EQ(tag.supportedtags(), RSimpleTags{});
}

TEST_F(Id3v1Test, MissingFile)
{
    const std::string path = dir.file("none.mp3");
    EXPECT_FALSE(tag.loadfromfile(path));
    EXPECT_EQ(tag.error(), path + " Datei nicht gefunden");
    EXPECT_FALSE(tag.savetofile(path));
    EXPECT_EQ(tag.error(), path + " Datei nicht gefunden");
}

TEST_F(Id3v1Test, ReadsBlock)
{
    // The byte E4 is ä in Latin-1 and comes back as the UTF-8 pair C3 A4.
    const std::string path = file(audio + block("Title \xE4", 7, 17, "1987", "Note"));
    ASSERT_TRUE(tag.loadfromfile(path));
    EXPECT_TRUE(tag.tagPresent());
    EXPECT_EQ(tag.Title(), "Title \xC3\xA4");
    EXPECT_EQ(tag.Track(), "7");
    EXPECT_EQ(tag.genre(), "Rock");
    EXPECT_EQ(tag.Year(), "1987");
    EXPECT_EQ(tag.comment(), "Note");
    EXPECT_EQ(tag.Artist(), "");

    // Genre 200 has no name and gives an empty text, but track 0 is read as "0".
    ASSERT_TRUE(tag.loadfromfile(file(audio + block("T", 0, 200))));
    EXPECT_EQ(tag.genre(), "");
    EXPECT_EQ(tag.Track(), "0");
}

TEST_F(Id3v1Test, TypesWithoutBlockAreNotRead)
{
    const std::string path = file(audio + block("T", 1, 1), "song.ogg");
    EXPECT_TRUE(tag.loadfromfile(path));
    EXPECT_FALSE(tag.tagPresent());
    EXPECT_EQ(tag.Title(), "");
    // .m4a is an AAC file: it carries a block.
    EXPECT_TRUE(tag.loadfromfile(file(audio + block("T", 1, 1), "song.m4a")));
    EXPECT_EQ(tag.Title(), "T");
}

TEST_F(Id3v1Test, GenreAndTrackBytes)
{
    struct Case {
        std::string track, genre;
        int trackByte, genreByte;
    };
    // Genre names match without regard to case or outer spaces; an unknown name gives 255, an
    // empty one 0. A track takes the number before a slash, so 12/15 gives 12, while 300 doesn't
    // fit a byte and gives 0, as abc does. Psychadelic and A capella must keep these spellings to
    // match.
    const Case cases[] = {
        {"", "rock ", 0, 17},      {"", "No Such Genre", 0, 255}, {"", "", 0, 0},
        {"300", "", 0, 0},         {"12/15", "", 12, 0},          {" 5", "Synthpop", 5, 147},
        {"abc", "Psychadelic", 0, 67}, {"255", "A capella", 255, 123},
    };
    for (const Case& c : cases) {
        const auto [trackByte, genreByte] = written(c.track, c.genre);
        EXPECT_EQ(trackByte, c.trackByte) << c.track;
        EXPECT_EQ(genreByte, c.genreByte) << c.genre;
    }
}

TEST_F(Id3v1Test, LongTextsAreCut)
{
    const std::string path = file(audio);
    tag.setTitle(std::string(40, 'x'));
    tag.setYear("19999");
    ASSERT_TRUE(tag.savetofile(path));
    ASSERT_TRUE(tag.loadfromfile(path));
    EXPECT_EQ(tag.Title(), std::string(30, 'x'));
    EXPECT_EQ(tag.Year(), "1999");
}

TEST_F(Id3v1Test, AppendsOnceThenOverwrites)
{
    const std::string path = file(audio);
    tag.setTitle("One");
    ASSERT_TRUE(tag.savetofile(path));
    EXPECT_EQ(readFile(path).size(), audio.size() + 128);
    tag.setTitle("Two");
    // The second save finds the block of the first, so the size stays at 1000 + 128 = 1128 bytes.
    ASSERT_TRUE(tag.savetofile(path));
    const Bytes content = readFile(path);
    ASSERT_EQ(content.size(), audio.size() + 128);
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), content.begin()));
    ASSERT_TRUE(tag.loadfromfile(path));
    EXPECT_EQ(tag.Title(), "Two");

    // A trailing all-zero block is taken as an empty block and overwritten.
    const std::string zeros = file(audio + Bytes(128, 0), "zeros.mp3");
    ASSERT_TRUE(tag.savetofile(zeros));
    EXPECT_EQ(readFile(zeros).size(), audio.size() + 128);
}

TEST_F(Id3v1Test, Kill)
{
    const std::string path = file(audio + block("T", 3, 17));
    ASSERT_TRUE(tag.kill(path));
    const Bytes content = readFile(path);
    ASSERT_EQ(content.size(), audio.size() + 128);
    // Killing doesn't shorten the file: the block stays as "TAG" followed by 125 zeros.
    Bytes empty(128, 0);
    std::copy_n("TAG", 3, empty.begin());
    EXPECT_TRUE(std::equal(empty.begin(), empty.end(), content.end() - 128));

    const std::string ogg = file(audio + block("T", 3, 17), "song.ogg");
    const Bytes before = readFile(ogg);
    EXPECT_FALSE(tag.kill(ogg));
    EXPECT_EQ(readFile(ogg), before);
}

TEST_F(Id3v1Test, TagInFile)
{
    EXPECT_TRUE(TSimpleTag::taginfile(file(audio + block("T", 1, 1))));
    EXPECT_FALSE(TSimpleTag::taginfile(file(audio)));
    // 72 + 128 = 200 bytes, just at the limit that loading refuses, so the block doesn't count
    // although it is complete.
    EXPECT_FALSE(TSimpleTag::taginfile(file(Bytes(72, 0) + block("T", 1, 1), "short.mp3")));
    EXPECT_FALSE(TSimpleTag::taginfile(dir.file("missing.mp3")));
}

}  // namespace
}  // namespace melvane
