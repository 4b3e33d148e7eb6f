// ID3v2.4 tags: their year, their frames in the 2.3 tag a save writes, and tags too large to keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tags/tag_advanced_id3_frames.h"
#include "tags/tag_advanced_id3_unit.h"
#include "tags/tag_advanced_id3_v24.h"
#include "tags/tag_test_files.h"

namespace melvane {
namespace {

using namespace tagtest;

// Puts the little-endian byte order mark in front, then each character as its byte and a zero,
// which is right for ASCII alone. An empty text still gives the mark.
Bytes Utf16(const std::string& ascii)
{
    Bytes out{0xFF, 0xFE};
    for (char c : ascii)
        out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
    return out;
}

TEST(Id3v24Conversion, FlagsAndTheBytesTheyAddTakeTheir23Places)
{
    struct Case {
        const char* what;
        Bytes flags, data;
        Bytes flags23, data23;
    };
    // Flags are a status byte and a format byte. In 0x4D, 2.4 marks group (0x40), compression
    // (0x08), encryption (0x04) and data length (0x01); 2.3 has the first three as 0x20, 0x80 and
    // 0x40, together 0xE0. The prefix bytes change order as well: group, method, length become
    // length, method, group. The length 02 2C is 2 * 128 + 44 = 300, written in 2.3 as the plain
    // number 01 2C.
    const Case cases[] = {
        {"plain", {0, 0}, {0, 'a'}, {0, 0}, {0, 'a'}},
        {"status flags move up one bit", {0x60, 0}, {0, 'a'}, {0xC0, 0}, {0, 'a'}},
        // group 7, method 9, data length 300 (synchsafe 02 2C), compressed payload
        {"group, encryption, data length", {0, 0x4D}, {7, 9, 0, 0, 2, 0x2C, 0x78, 0x9C},
         {0, 0xE0}, {0, 0, 1, 0x2C, 9, 7, 0x78, 0x9C}},
        {"data length of an uncompressed frame goes", {0, 0x01}, {0, 0, 0, 3, 0, 'a', 'b'}, {0, 0},
         {0, 'a', 'b'}},
        {"unsynchronisation undone", {0, 0x02}, {1, 0xFF, 0x00, 0xFE, 0xFF, 0x00}, {0, 0},
         {1, 0xFF, 0xFE, 0xFF}},
    };
    for (const Case& c : cases) {
        const auto frame = id3::ConvertFrameTo23("XYZW", c.flags, c.data);
        ASSERT_TRUE(frame) << c.what;
        EXPECT_EQ(Bytes(frame->flags.begin(), frame->flags.end()), c.flags23) << c.what;
        EXPECT_EQ(frame->data, c.data23) << c.what;
    }
    // 2.3 puts the unpacked size before compressed data, so without a data length the frame can't
    // be converted. Flags 0x45 call for 1 + 1 + 4 prefix bytes, and two are given.
    EXPECT_FALSE(id3::ConvertFrameTo23("XYZW", Bytes{0, 0x08}, Bytes{1, 2, 3})) << "compressed, no length";
    EXPECT_FALSE(id3::ConvertFrameTo23("XYZW", Bytes{0, 0x45}, Bytes{1, 2})) << "prefix cut short";
    // These have no 2.3 frame of the same ID. TDRC and TIPL reach the saved tag by another way, as
    // TDAT and TIME and as IPLS.
    for (const char* id : {"TSOP", "TDRC", "TIPL", "RVA2", "TDRL"})
        EXPECT_FALSE(id3::ConvertFrameTo23(id, Bytes{0, 0}, Bytes{0, 'a'})) << id;
}

TEST(Id3v24Conversion, TextsInEncodingsOf24OnlyOrWithSeveralValuesBecomeUtf16)
{
    struct Case {
        const char* id;
        Bytes data, data23;
    };
    // The first byte is the encoding: 0 Latin-1, 1 UTF-16 with a byte order mark, 2 UTF-16
    // big-endian without one, 3 UTF-8; 2.3 knows 0 and 1. Several values are joined with a slash,
    // and a closing zero adds no empty value. A description stays apart from the values, with its
    // own mark and a two-byte end, and the language code of USLT is copied as it is.
    const Case cases[] = {
        {"TPE2", Bytes{3} + bytesOf("B\xC3\xA4r"), Bytes{1, 0xFF, 0xFE, 'B', 0, 0xE4, 0, 'r', 0}},
        {"TPE2", Bytes{2, 0, 'a', 0, 'b'}, Bytes{1} + Utf16("ab")},
        {"TPE2", Bytes{0} + bytesOf("a") + Bytes{0} + bytesOf("b") + Bytes{0}, Bytes{1} + Utf16("a/b")},
        {"TXXX", Bytes{3} + bytesOf("desc") + Bytes{0} + bytesOf("v1") + Bytes{0} + bytesOf("v2"),
         Bytes{1} + Utf16("desc") + Bytes{0, 0} + Utf16("v1/v2")},
        {"USLT", Bytes{3} + bytesOf("deu") + Bytes{0} + bytesOf("la"), Bytes{1} + bytesOf("deu") +
                                                                           Utf16("") + Bytes{0, 0} + Utf16("la")},
        // single values in encodings 2.3 has stay as they are
        {"TPE2", Bytes{0} + bytesOf("x"), Bytes{0} + bytesOf("x")},
        {"TPE2", Bytes{1} + Utf16("x"), Bytes{1} + Utf16("x")},
        {"TXXX", Bytes{0} + bytesOf("d") + Bytes{0} + bytesOf("v"), Bytes{0} + bytesOf("d") + Bytes{0} + bytesOf("v")},
    };
    for (const Case& c : cases) {
        const auto frame = id3::ConvertFrameTo23(c.id, Bytes{0, 0}, c.data);
        ASSERT_TRUE(frame) << c.id;
        EXPECT_EQ(frame->data, c.data23) << c.id << " " << c.data.size();
    }
}

TEST(Id3v24Conversion, DatesOfTheRecordingTimeOnlyBesideItsOwnYear)
{
    auto ids = [](const std::vector<id3::Frame23>& frames) {
        std::vector<std::string> out;
        // Skips the encoding byte in front of the text.
        for (const auto& frame : frames)
            out.push_back(frame.id + "=" + std::string(frame.data.begin() + 1, frame.data.end()));
        return out;
    };
    // TDAT is day then month, so 05-03 becomes 0305; TIME is hour and minute, and the seconds are
    // dropped.
    EXPECT_EQ(ids(id3::DateFramesOf("2001-05-03T12:30:59", "2001")),
              (std::vector<std::string>{"TDAT=0305", "TIME=1230"}));
    EXPECT_EQ(ids(id3::DateFramesOf("2001-05-03", "2001")), (std::vector<std::string>{"TDAT=0305"}));
    // With another year the old day and time would make a false date, so none is given. Nor is
    // there one without a day, or when the year isn't made of digits.
    EXPECT_TRUE(id3::DateFramesOf("2001-05-03T12:30", "2020").empty());
    EXPECT_TRUE(id3::DateFramesOf("2001-05", "2001").empty());
    EXPECT_TRUE(id3::DateFramesOf("2001", "2001").empty());
    EXPECT_TRUE(id3::DateFramesOf("abcd-05-03", "abcd").empty());
    EXPECT_EQ(id3::YearOfTimestamp("1999-12-31"), "1999");
    EXPECT_EQ(id3::YearOfTimestamp("spring"), "spring");
    ASSERT_TRUE(id3::OriginalYearFrameOf("1987-02"));
    EXPECT_EQ(id3::OriginalYearFrameOf("1987-02")->data, Bytes{0} + bytesOf("1987"));
    EXPECT_FALSE(id3::OriginalYearFrameOf("87"));
}

class Id3v24Test : public ::testing::Test {
protected:
    TempDir dir;
    TAdvancedDatahandler handler;
    // The member has the same name as the namespace id3. Both can be used in the tests, because a
    // name before :: is not looked up among variables.
    TAdvancedID3 id3{handler};
    Bytes audio = audioBytes(2000);

    std::string mp3(const Bytes& tag)
    {
        const std::string path = dir.file("song.mp3");
        writeFile(path, tag + audio);
        return path;
    }
    // Empties handler first, so that what the tests find there comes from this load.
    bool load(const std::string& path)
    {
        handler.fTags = RAdvancedTags{};
        handler.ClearCovers();
        handler.fMoreTags.clear();
        return id3.loadfromfile_id3v2(path, RTagtyp::tt_id3v2, true);
    }
    std::vector<std::string> keptIds() const
    {
        std::vector<std::string> ids;
        for (const auto& item : handler.fMoreTags)
            ids.push_back(item.framename);
        return ids;
    }
    std::string keptText(const std::string& id) const
    {
        for (const auto& item : handler.fMoreTags)
            if (item.framename == id)
                return item.framewertString;
        return "<none>";
    }
};

TEST_F(Id3v24Test, RecordingTimeGivesTheYear)
{
    std::string path = mp3(id3Tag(4, frame24("TDRC", latin1Text("2001"))));
    ASSERT_TRUE(load(path));
    EXPECT_EQ(handler.fTags.Year, "2001");
    EXPECT_TRUE(handler.fMoreTags.empty()) << "nothing more to keep";

    path = mp3(id3Tag(4, frame24("TDRC", Bytes{3} + bytesOf("2001-05-03T12:30"))));
    ASSERT_TRUE(load(path));
    EXPECT_EQ(handler.fTags.Year, "2001");
    EXPECT_EQ(keptText("TDRC"), "2001-05-03T12:30") << "kept for the date a save writes";
}

TEST_F(Id3v24Test, SavedAs23WithoutFramesOf24AndWithoutContradictions)
{
    // TDRC splits into year, TDAT and TIME, TDOR becomes TORY, and TIPL and TMCL merge into one
    // IPLS; TSOP and RVA2 are dropped. The second TIT2 is put together by hand for its flags 0x09,
    // compression and data length; its size 7 is 4 length bytes and 3 of payload.
    const Bytes tag = id3Tag(
        4, frame24("TIT2", Bytes{3} + bytesOf("Titel")) + frame24("TDRC", latin1Text("2001-05-03T12:30")) +
               frame24("TDOR", latin1Text("1987-01-02")) +
               frame24("TIPL", Bytes{3} + bytesOf("producer") + Bytes{0} + bytesOf("P")) +
               frame24("TMCL", Bytes{3} + bytesOf("piano") + Bytes{0} + bytesOf("M")) +
               frame24("TSOP", latin1Text("Sorted")) + frame24("RVA2", Bytes{0, 1, 2, 3}) +
               frame24("TPE2", Bytes{3} + bytesOf("Band \xC3\xA4")) +
               // a compressed title (with its data length) would stand beside the title written
               // from the field
               bytesOf("TIT2") + synchsafe(7) + Bytes{0, 0x09} + Bytes{0, 0, 0, 5, 0x78, 0x9C, 1});
    for (const bool sameYear : {true, false}) {
        const std::string path = mp3(tag);
        ASSERT_TRUE(load(path)) << handler.fError;
        EXPECT_EQ(handler.fTags.Year, "2001");
        // TDAT and TIME belong to the year read from the file, so a changed year must drop them
        // while TORY, the original year, stays.
        if (!sameYear)
            handler.fTags.Year = "2020";
        ASSERT_TRUE(id3.savetofile_id3v2(path, false, nullptr, true)) << handler.fError;

        ASSERT_TRUE(load(path));
        EXPECT_EQ(handler.ftagvers, 3);
        EXPECT_EQ(handler.fTags.Title, "Titel");
        EXPECT_EQ(handler.fTags.Year, sameYear ? "2001" : "2020");
        const std::vector<std::string> expected =
            sameYear ? std::vector<std::string>{"TDAT", "TIME", "TORY", "IPLS", "TPE2"}
                     : std::vector<std::string>{"TORY", "IPLS", "TPE2"};
        EXPECT_EQ(keptIds(), expected) << "year " << (sameYear ? "kept" : "changed");
        if (sameYear) {
            EXPECT_EQ(keptText("TDAT"), "0305");
            EXPECT_EQ(keptText("TIME"), "1230");
        }
        EXPECT_EQ(keptText("TORY"), "1987");
        EXPECT_EQ(keptText("TPE2"), "Band \xC3\xA4");
        for (const auto& item : handler.fMoreTags) {
            if (item.framename == "IPLS") {
                // The raw bytes are split into values, which shows that role and name still
                // alternate, with the pair from TIPL before the one from TMCL.
                EXPECT_EQ(id3::TextValues(item.framewertraw),
                          (std::vector<std::string>{"producer", "P", "piano", "M"}));
            }
        }
    }
}

TEST_F(Id3v24Test, KeptFramesOf23AreWrittenBackUnchanged)
{
    const Bytes geob = frame23("GEOB", Bytes{0} + bytesOf("a/b") + Bytes{0, 0, 0} + audioBytes(50, 2), 0x40, 0);
    // Two values in a 2.3 frame must not be joined with a slash, as those from 2.4 are. The
    // searches below compare whole frames, headers included.
    const Bytes txxx = frame23("TXXX", Bytes{0} + bytesOf("d") + Bytes{0} + bytesOf("v1") + Bytes{0} + bytesOf("v2"));
    const std::string path = mp3(id3Tag(3, frame23("TIT2", latin1Text("T")) + geob + txxx));
    ASSERT_TRUE(load(path));
    ASSERT_TRUE(id3.savetofile_id3v2(path, false, nullptr, true));
    const Bytes saved = readFile(path);
    EXPECT_NE(std::search(saved.begin(), saved.end(), geob.begin(), geob.end()), saved.end());
    EXPECT_NE(std::search(saved.begin(), saved.end(), txxx.begin(), txxx.end()), saved.end());
}

TEST_F(Id3v24Test, TooManyKeptFramesMakeTheTagNotReadWholeAndUnsaveable)
{
    Bytes frames;
    // 1000 frames are more than the cap allows, and the title stands behind them to show that
    // reading goes on past it.
    for (int i = 0; i < 1000; ++i)
        frames = frames + frame23("XYZ1", Bytes{static_cast<std::uint8_t>('a' + i % 26)});
    const std::string path = mp3(id3Tag(3, frames + frame23("TIT2", latin1Text("Behind"))));
    const Bytes original = readFile(path);
    ASSERT_TRUE(load(path));
    EXPECT_EQ(handler.fMoreTags.size(), id3::kMaxKeptFrames);
    EXPECT_EQ(handler.fTags.Title, "Behind") << "fields behind the cap are still read";
    EXPECT_EQ(handler.fError, "ID3v2-Tag frame count error [>798]");
    // The load itself succeeds; it is fIncomplete that carries the reason to the save, which then
    // refuses and quotes it.
    EXPECT_EQ(handler.fIncomplete, handler.fError);

    handler.fTags.Title = "Changed";
    EXPECT_FALSE(id3.savetofile_id3v2(path, false, nullptr, true));
    EXPECT_EQ(handler.fError,
              "savtofileid3v2: the tag was not read whole (ID3v2-Tag frame count error [>798]): saving it "
              "would lose what was not read");
    EXPECT_EQ(readFile(path), original);
    // One name in the folder means that the refused save left no temporary file behind.
    EXPECT_EQ(dir.names().size(), 1u);

    // Removing the tag loses nothing the user wants to keep: that stays possible.
    EXPECT_TRUE(id3.savetofile_id3v2(path, true, nullptr, false)) << handler.fError;
    EXPECT_EQ(readFile(path), audio);
}

TEST_F(Id3v24Test, TagLargerThanTheWorkBufferIsNotSaved)
{
    // A cover of 6 MB: the tag is cut where the work buffer ends.
    const Bytes cover = frame23("APIC", Bytes{0} + bytesOf("image/jpeg") + Bytes{0, 3, 0} + audioBytes(6000000, 9));
    const std::string path = mp3(id3Tag(3, frame23("TIT2", latin1Text("T")) + cover));
    const Bytes original = readFile(path);
    // Here too the load reports success although the tag was cut, so callers must look at fError
    // or fIncomplete. The cover that didn't fit is left out altogether, not given in part.
    ASSERT_TRUE(load(path));
    EXPECT_EQ(handler.fError, "ID3v2-Tag header len error [>buffer]");
    EXPECT_FALSE(handler.fIncomplete.empty());
    EXPECT_TRUE(handler.fCovers.empty());
    handler.fTags.Title = "Changed";
    EXPECT_FALSE(id3.savetofile_id3v2(path, false, nullptr, true));
    EXPECT_EQ(handler.fError.rfind("savtofileid3v2: the tag was not read whole", 0), 0u) << handler.fError;
    EXPECT_EQ(readFile(path), original);
    EXPECT_EQ(dir.names().size(), 1u);
}

}  // namespace
}  // namespace melvane
