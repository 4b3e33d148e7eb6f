/*
 * Exercises the reading, writing and removal of ID3v2 tags on files that the tests build byte by
 * byte in a temporary folder. The reader puts its results into the handler, and the writer takes
 * fields, pictures and kept frames from that same handler. A typical test builds a file, loads it,
 * checks or changes the handler, saves, and then reloads or compares raw bytes. A load through the
 * fixture first empties these three stores, so values meant for a save must be set after it. The
 * last test covers the language code taken from the locale.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tags/tag_advanced_id3_frames.h"
#include "tags/tag_advanced_id3_unit.h"
#include "tags/textenc_unit.h"
#include "tags/tag_test_files.h"

namespace melvane {
namespace {

using namespace tagtest;

// Sets locale variables for one test and puts the old values back afterwards.
class LocaleScope {
public:
    // Leaves the three variables unset, so a test starts from no locale whatever the machine has,
    // and sets what it needs itself. The values are saved first, because unsetting would lose
    // them.
    LocaleScope()
    {
        // getenv returns null for a variable that is not set. Such a name gets no entry in saved_,
        // which is how the destructor knows to leave it unset.
        for (const char* name : kNames)
            if (const char* value = std::getenv(name))
                saved_.emplace_back(name, value);
        for (const char* name : kNames)
            unsetenv(name);
    }
    // Unsets the three names before restoring, so a variable the test set but that did not exist
    // earlier is gone again. The environment belongs to the whole process, so leftovers would
    // reach later tests.
    ~LocaleScope()
    {
        for (const char* name : kNames)
            unsetenv(name);
        for (const auto& [name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
    }

private:
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    // Holds copies of the values, since the pointer from getenv may become invalid once the
    // environment is changed.
    std::vector<std::pair<std::string, std::string>> saved_;
};

// googletest builds a new fixture for each test, so the handler and the folder start fresh. Tests
// that loop over cases reuse one handler and one path, and rely on load() to clear the previous
// case.
class Id3v2Test : public ::testing::Test {
protected:
    TempDir dir;
    // Must stay declared before id3, which is constructed with it; members are initialized in the
    // order of declaration.
    TAdvancedDatahandler handler;
    TAdvancedID3 id3{handler};
    // Stands for the sound data behind the tag. Its 2000 bytes also lift a file without a tag
    // above the size of 512 bytes that the reader refuses.
    Bytes audio = audioBytes(2000);

    // Writes the tag bytes directly followed by the audio; an empty tag gives a file of audio
    // alone. A second call with the same name replaces the file of the first.
    std::string mp3(const Bytes& tag, const std::string& name = "song.mp3")
    {
        const std::string path = dir.file(name);
        writeFile(path, tag + audio);
        return path;
    }
    bool load(const std::string& path, bool binary = true)
    {
        // Without these resets a field, picture or kept frame from an earlier load or from the
        // test itself could satisfy a check that the new file does not.
        handler.fTags = RAdvancedTags{};
        handler.ClearCovers();
        handler.fMoreTags.clear();
        return id3.loadfromfile_id3v2(path, RTagtyp::tt_id3v2, binary);
    }
    bool save(const std::string& path, bool unicode = true)
    {
        // The false asks for writing rather than removal, and the nullptr means no progress
        // callback. Tests that need either one call savetofile_id3v2 themselves.
        return id3.savetofile_id3v2(path, false, nullptr, unicode);
    }
    // Gives the first kept frame with this id, or nullptr if there is none. The pointer leads into
    // handler.fMoreTags, so it must not be used after the next load(), which clears that list.
    const RAdvancedRawTag* kept(const std::string& id) const
    {
        for (const auto& item : handler.fMoreTags)
            if (item.framename == id)
                return &item;
        return nullptr;
    }
    // The audio must survive every save unchanged, at the end of the file.
    void expectAudioAtEnd(const std::string& path)
    {
        const Bytes content = readFile(path);
        // Has to come before the comparison, because stepping back audio.size() bytes in a shorter
        // file would leave its range. A failed ASSERT ends this helper but not the calling test.
        ASSERT_GE(content.size(), audio.size());
        EXPECT_TRUE(std::equal(audio.begin(), audio.end(), content.end() - audio.size()));
    }
};

// Builds picture data of exactly the given size: four bytes that open a JPEG, then filler. The
// size must be at least 4, or the unsigned subtraction wraps round to a huge length.
Bytes picture(std::size_t size)
{
    Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0};
    const Bytes rest = audioBytes(size - jpeg.size(), 7);
    return jpeg + rest;
}

TEST_F(Id3v2Test, FileOf512BytesIsRefused)
{
    const std::string path = dir.file("small.mp3");
    // The tag takes 22 bytes: 10 for the tag header, 10 for the frame header, then the encoding
    // byte and one letter. Filling up by 512 - 22 lands exactly on the limit, which is still
    // refused.
    writeFile(path, id3Tag(3, frame23("TIT2", latin1Text("x"))) + Bytes(512 - 22, 0));
    ASSERT_EQ(readFile(path).size(), 512u);
    EXPECT_FALSE(load(path));
    EXPECT_EQ(handler.fError, path + " < 512 (loadfromfileid3v2)");
}

TEST_F(Id3v2Test, FileWithoutTagReadsAsNoTag)
{
    const std::string path = mp3({});
    // A missing tag is no error: the load succeeds, ftagpresent tells the difference, and the tag
    // type is set all the same.
    EXPECT_TRUE(load(path));
    EXPECT_FALSE(handler.ftagpresent);
    EXPECT_EQ(handler.ftagtyp, RTagtyp::tt_id3v2);
    EXPECT_EQ(handler.fTags, RAdvancedTags{});
}

TEST_F(Id3v2Test, ReadsTextFramesOfEveryEncoding)
{
    Bytes utf16be{2, 0x00, 'B', 0x00, 0xE4};              // "Bä"
    Bytes utf8{3, 'C', 0xC3, 0xB6};                       // "Cö"
    Bytes ansi{0, 'D', 0xE9};                             // "Dé" in Windows-1252
    // Little-endian mark, three letters and a closing zero unit. The expected title "Abc" shows
    // that neither the mark nor the terminator ends up in the text.
    Bytes utf16{1, 0xFF, 0xFE, 'A', 0, 'b', 0, 'c', 0, 0, 0};
    const std::string path = mp3(id3Tag(3, frame23("TIT2", utf16) + frame23("TPE1", utf16be) +
                                               frame23("TALB", utf8) + frame23("TCOM", ansi),
                                        0, 100));
    ASSERT_TRUE(load(path)) << handler.fError;
    EXPECT_TRUE(handler.ftagpresent);
    EXPECT_EQ(handler.ftagvers, 3);
    EXPECT_EQ(handler.fTags.Title, "Abc");
    EXPECT_EQ(handler.fTags.Artist, "B\xC3\xA4");
    EXPECT_EQ(handler.fTags.Album, "C\xC3\xB6");
    EXPECT_EQ(handler.fTags.composer, "D\xC3\xA9");
    // The two tens cancel out, so the expected size is the file without its audio. That counts the
    // 10-byte tag header, the frames and the 100 bytes of padding, here 10 + 63 + 100 = 173.
    EXPECT_EQ(handler.ftagsize, static_cast<std::int32_t>(10 + readFile(path).size() - audio.size() - 10));
}

TEST_F(Id3v2Test, Version22FramesAreReadButUnknownOnesNotKept)
{
    // Version 2.2 has three-letter frame ids. The two known ones fill the same fields as their
    // four-letter successors, while XYZ is dropped instead of going to the kept frames.
    const std::string path = mp3(id3Tag(2, frame22("TT2", latin1Text("Title22")) +
                                               frame22("TP1", latin1Text("Artist22")) +
                                               frame22("XYZ", latin1Text("other"))));
    ASSERT_TRUE(load(path));
    EXPECT_EQ(handler.fTags.Title, "Title22");
    EXPECT_EQ(handler.fTags.Artist, "Artist22");
    EXPECT_TRUE(handler.fMoreTags.empty());
}

TEST_F(Id3v2Test, GenreReferences)
{
    struct Case {
        std::string stored, read;
    };
    // A known number in brackets is replaced by its name, with or without the name behind it.
    // "(999)" names no genre and stays as stored, plain text passes through, and a bracket that is
    // not closed gives an empty genre. The blank after "(4)Disco " must not reach the field.
    const Case cases[] = {{"(17)", "Rock"}, {"(17)Rock", "Rock"}, {"(999)", "(999)"},
                          {"Pop", "Pop"},   {"(123x", ""},          {"(4)Disco ", "Disco"},
                          {"(9)", "(9)"}};
    for (const Case& c : cases) {
        const std::string path = mp3(id3Tag(3, frame23("TCON", latin1Text(c.stored))));
        ASSERT_TRUE(load(path));
        EXPECT_EQ(handler.fTags.genre, c.read) << c.stored;
    }
}

// "Hé" in each encoding, and a description "d" before it where the case has one.
TEST_F(Id3v2Test, CommentLayouts)
{
    struct Case {
        const char* what;
        Bytes data;
    };
    // The layout is an encoding byte, three letters of language, a description with its
    // terminator, then the text. The cases vary what may go astray there: a terminator that is
    // absent, marks that contradict the encoding byte or are left out, and a single zero byte in
    // front of UTF-16 text. Each of them has to give the same two characters.
    const Case cases[] = {
        {"Latin-1, empty description", Bytes{0, 'e', 'n', 'g', 0, 'H', 0xE9}},
        {"Latin-1, description", Bytes{0, 'e', 'n', 'g', 'd', 0, 'H', 0xE9}},
        {"Latin-1, no terminator", Bytes{0, 'e', 'n', 'g', 'H', 0xE9}},
        {"UTF-16 marks under encoding 0", Bytes{0, 'e', 'n', 'g', 0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 'H', 0, 0xE9, 0}},
        {"UTF-16, empty description of a mark", Bytes{1, 'e', 'n', 'g', 0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 'H', 0, 0xE9, 0}},
        {"UTF-16, empty description without a mark",
         Bytes{1, 'e', 'n', 'g', 0, 0, 0xFF, 0xFE, 'H', 0, 0xE9, 0}},
        {"UTF-16, text terminated", Bytes{1, 'e', 'n', 'g', 0, 0, 0xFF, 0xFE, 'H', 0, 0xE9, 0, 0, 0}},
        {"UTF-16, marked description", Bytes{1, 'e', 'n', 'g', 0xFF, 0xFE, 'd', 0, 0, 0, 0xFF, 0xFE, 'H', 0, 0xE9, 0}},
        {"UTF-16, big-endian marks", Bytes{1, 'e', 'n', 'g', 0xFE, 0xFF, 0, 'd', 0, 0, 0xFE, 0xFF, 0, 'H', 0, 0xE9}},
        {"UTF-16, no marks at all", Bytes{1, 'e', 'n', 'g', 0, 0, 'H', 0, 0xE9, 0}},
        {"this program's old form", Bytes{1, 'd', 'e', 'u', 0, 0xFF, 0xFE, 'H', 0, 0xE9, 0}},
        {"UTF-16BE, empty description", Bytes{2, 'e', 'n', 'g', 0, 0, 0, 'H', 0, 0xE9}},
        {"UTF-16BE, description", Bytes{2, 'e', 'n', 'g', 0, 'd', 0, 0, 0, 'H', 0, 0xE9}},
        // Not the old form: a big-endian description whose first unit has a zero high byte.
        {"UTF-16BE, description U+00FE U+FF21",
         Bytes{2, 'e', 'n', 'g', 0, 0xFE, 0xFF, 0x21, 0, 0, 0, 'H', 0, 0xE9}},
        {"UTF-8, empty description", Bytes{3, 'e', 'n', 'g', 0, 'H', 0xC3, 0xA9}},
        {"UTF-8, description", Bytes{3, 'e', 'n', 'g', 'd', 0, 'H', 0xC3, 0xA9}},
    };
    for (const Case& c : cases) {
        // Every case is put into a 2.3 tag, also those with encodings 2 and 3, which the standard
        // brought in with 2.4. The reader goes by the encoding byte here, not by the version.
        const std::string path = mp3(id3Tag(3, frame23("COMM", c.data)));
        ASSERT_TRUE(load(path));
        EXPECT_EQ(handler.fTags.comment, "H\xC3\xA9") << c.what;
    }
}

// A comment in the layout of encoders that leave the empty UTF-16 description without a mark is
// written back as its text, not as the bytes around it.
TEST_F(Id3v2Test, UnmarkedEmptyDescriptionSurvivesASave)
{
    const std::string path = mp3(id3Tag(3, frame23("COMM", Bytes{1, 'e', 'n', 'g', 0, 0, 0xFF, 0xFE, 'H', 0, 0xE9, 0})));
    ASSERT_TRUE(load(path));
    // Changing another field means the save has something new to write, while the comment goes
    // through the writer exactly as the reader left it.
    handler.fTags.Title = "T";
    ASSERT_TRUE(save(path, true)) << handler.fError;
    ASSERT_TRUE(load(path));
    EXPECT_EQ(handler.fTags.comment, "H\xC3\xA9");
    // The comment lives in its field. If the frame were kept as well, a save would have two
    // sources for the same comment.
    EXPECT_EQ(kept("COMM"), nullptr);
}

// A user URL follows its description in the frame's encoding; the URL itself is one byte a character.
TEST_F(Id3v2Test, UserUrlAfterItsDescription)
{
    // The last byte is é in Latin-1, so the field must hold it as the two UTF-8 bytes C3 A9, even
    // in the cases where the description is UTF-16.
    const Bytes url = bytesOf("http://x.de/\xE9");
    // The description ends with one zero byte in encodings 0 and 3, and with a zero unit of two
    // bytes in 1 and 2. That unit must be looked for at even steps: in 'd', 0, 0, 0 the first pair
    // of zeros starts inside the letter, and stopping there would leave a zero in front of the
    // URL.
    const Bytes cases[] = {
        Bytes{0, 0} + url,
        Bytes{0, 'd', 'e', 's', 'c', 0} + url,
        Bytes{1, 0xFF, 0xFE, 'd', 0, 0, 0} + url,
        Bytes{1, 0xFF, 0xFE, 0, 0} + url,
        Bytes{1, 0, 0} + url,
        Bytes{2, 0, 'd', 0, 0} + url,
        Bytes{3, 'd', 0xC3, 0xA9, 0} + url,
    };
    for (const Bytes& data : cases) {
        const std::string path = mp3(id3Tag(3, frame23("WXXX", data)));
        ASSERT_TRUE(load(path));
        EXPECT_EQ(handler.fTags.url, "http://x.de/\xC3\xA9") << "encoding " << int(data[0]) << ", " << data.size() << " bytes";
    }
}

// Kept frames with a description show each string decoded by its own mark, joined by a zero.
TEST_F(Id3v2Test, DescriptionsOfKeptFrames)
{
    struct Case {
        const char* id;
        Bytes data;
        std::string text;
    };
    // The length is given because the text contains a zero: d, the zero, H and the two bytes of é
    // make 5. Without it the string would end after "d".
    const std::string both("d\0H\xC3\xA9", 5);
    // The two strings of a frame may carry different marks, as in the big-endian description
    // before little-endian text, so one byte order cannot serve for both. With an empty
    // description the text stands alone, without a leading zero.
    const Case cases[] = {
        {"TXXX", Bytes{0, 'd', 0, 'H', 0xE9}, both},
        {"TXXX", Bytes{1, 0xFF, 0xFE, 'd', 0, 0, 0, 0xFF, 0xFE, 'H', 0, 0xE9, 0}, both},
        {"TXXX", Bytes{1, 0xFE, 0xFF, 0, 'd', 0, 0, 0xFF, 0xFE, 'H', 0, 0xE9, 0, 0, 0}, both},
        {"TXXX", Bytes{1, 0, 0, 0xFF, 0xFE, 'H', 0, 0xE9, 0}, "H\xC3\xA9"},
        {"TXXX", Bytes{1, 0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 'H', 0, 0xE9, 0}, "H\xC3\xA9"},
        {"TXXX", Bytes{2, 0, 'd', 0, 0, 0, 'H', 0, 0xE9}, both},
        {"TXXX", Bytes{3, 'd', 0, 'H', 0xC3, 0xA9}, both},
        {"USLT", Bytes{0, 'e', 'n', 'g', 'd', 0, 'H', 0xE9}, both},
        {"USLT", Bytes{1, 'e', 'n', 'g', 0xFF, 0xFE, 'd', 0, 0, 0, 0xFF, 0xFE, 'H', 0, 0xE9, 0}, both},
        {"USLT", Bytes{1, 'e', 'n', 'g', 0, 0, 0xFF, 0xFE, 'H', 0, 0xE9, 0}, "H\xC3\xA9"},
        {"USLT", Bytes{2, 'e', 'n', 'g', 0, 'd', 0, 0, 0, 'H', 0, 0xE9}, both},
        {"USLT", Bytes{3, 'e', 'n', 'g', 'd', 0, 'H', 0xC3, 0xA9}, both},
    };
    for (const Case& c : cases) {
        const Bytes frame = frame23(c.id, c.data);
        const std::string path = mp3(id3Tag(3, frame));
        ASSERT_TRUE(load(path));
        const RAdvancedRawTag* item = kept(c.id);
        ASSERT_NE(item, nullptr) << c.id;
        EXPECT_EQ(item->framewertString, c.text) << c.id << " encoding " << int(c.data[0]);
        handler.fTags.Title = "T";
        ASSERT_TRUE(save(path, true)) << handler.fError;
        const Bytes saved = readFile(path);
        // Searches for the whole frame including its header. The decoded string is for display, so
        // saving in Unicode mode must not re-encode the frame, even if it was stored as Latin-1.
        EXPECT_NE(std::search(saved.begin(), saved.end(), frame.begin(), frame.end()), saved.end())
            << c.id << " is written back byte for byte";
    }
}

TEST_F(Id3v2Test, RatingSynchPositionAndPrivateRecord)
{
    struct Case {
        Bytes frames;
        std::int32_t rating, synchpos;
        std::string groups;
    };
    // The address ends with a zero, and the rating byte follows it. The play counter behind the
    // rating may be absent, as the first two cases show.
    const Bytes email = bytesOf("x@y") + Bytes{0};
    // The rating byte maps to stars, 128 to 3 and 255 to 5, while 100 is expected to give none. A
    // position counts in format 2, milliseconds, where 0x2710 is 10000, but not in format 1, MPEG
    // frames. In the private record the byte A1 separates rating and groups; a rating that is no
    // number reads as 0 and leaves the groups intact.
    const Case cases[] = {
        {frame23("POPM", email + Bytes{128}), 3, 0, ""},
        {frame23("POPM", email + Bytes{100}), 0, 0, ""},
        {frame23("POPM", email + Bytes{255, 0, 0, 0, 9}), 5, 0, ""},
        {frame23("POSS", Bytes{2, 0, 0, 0x27, 0x10}), 0, 10000, ""},
        {frame23("POSS", Bytes{1, 0, 0, 0x27, 0x10}), 0, 0, ""},
        {frame23("PRIV", Bytes{0} + bytesOf("WENDRIX\xA1" "4\xA1" "A,B")), 4, 0, "A,B"},
        {frame23("PRIV", Bytes{0} + bytesOf("WENDRIX\xA1" "x\xA1" "G")), 0, 0, "G"},
    };
    for (const Case& c : cases) {
        const std::string path = mp3(id3Tag(3, c.frames));
        ASSERT_TRUE(load(path));
        EXPECT_EQ(handler.fTags.v_rating, c.rating);
        EXPECT_EQ(handler.fTags.v_synchpos, c.synchpos);
        EXPECT_EQ(handler.fTags.v_groups, c.groups);
    }
    // A frame no rule took is kept.
    const std::string path = mp3(id3Tag(3, frame23("POSS", Bytes{1, 0, 0, 0x27, 0x10})));
    ASSERT_TRUE(load(path));
    EXPECT_NE(kept("POSS"), nullptr);
}

TEST_F(Id3v2Test, BinaryFramesOnlyWhenAsked)
{
    const Bytes pic = picture(300);
    // Encoding, MIME type with its zero, picture type 3, description with its zero, then the
    // picture data up to the end of the frame.
    const Bytes apic = Bytes{0} + bytesOf("image/jpeg") + Bytes{0, 3} + bytesOf("desc") + Bytes{0} + pic;
    const Bytes geob = Bytes{0} + bytesOf("application/x-thing") + Bytes{0, 'f', 0, 'd', 0} + audioBytes(50, 3);
    const std::string path =
        mp3(id3Tag(3, frame23("TIT2", latin1Text("T")) + frame23("APIC", apic) + frame23("GEOB", geob)));

    // Without the binary flag the picture and the object are neither decoded nor kept, so a save
    // after such a load would have nothing to write them from.
    ASSERT_TRUE(load(path, false));
    EXPECT_TRUE(handler.fCovers.empty());
    EXPECT_EQ(kept("GEOB"), nullptr);
    EXPECT_EQ(kept("APIC"), nullptr);

    ASSERT_TRUE(load(path, true));
    ASSERT_EQ(handler.fCovers.size(), 1u);
    EXPECT_EQ(handler.fCovers[0].CoverType, 3);
    EXPECT_EQ(handler.fCovers[0].CoverTypeText, "Cover (front)");
    EXPECT_EQ(handler.fCovers[0].CoverMime, "image/jpeg");
    EXPECT_EQ(*handler.fCovers[0].CoverStream, pic);
    const RAdvancedRawTag* item = kept("GEOB");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->framewertraw, geob);
    // The offset points at the frame's header, counted from the start of the file: 10 for the tag
    // header, 12 for the title frame (10 + 2), 10 for the APIC header and then the APIC data.
    EXPECT_EQ(item->DebugFrameOffset, 10 + 12 + 10 + static_cast<std::int32_t>(apic.size()));

    // Written back: the GEOB frame byte for byte, the picture as a new frame.
    ASSERT_TRUE(save(path)) << handler.fError;
    const Bytes saved = readFile(path);
    const Bytes geobFrame = frame23("GEOB", geob);
    EXPECT_NE(std::search(saved.begin(), saved.end(), geobFrame.begin(), geobFrame.end()), saved.end());
    ASSERT_TRUE(load(path, true));
    ASSERT_EQ(handler.fCovers.size(), 1u);
    EXPECT_EQ(*handler.fCovers[0].CoverStream, pic);
    expectAudioAtEnd(path);
}

TEST_F(Id3v2Test, PictureWithUtf16DescriptionKeepsItsFirstByte)
{
    const Bytes pic = picture(200);
    // UTF-16 description "ab" with BOM, ended by two zero bytes.
    const Bytes apic = Bytes{1} + bytesOf("image/jpeg") + Bytes{0, 4, 0xFF, 0xFE, 'a', 0, 'b', 0, 0, 0} + pic;
    const std::string path = mp3(id3Tag(3, frame23("APIC", apic)));
    ASSERT_TRUE(load(path));
    ASSERT_EQ(handler.fCovers.size(), 1u);
    // The description ends in 'b', 0, 0, 0. A search for two zeros at any position would already
    // match at the high byte of "b", and the picture would then begin with a leftover zero instead
    // of FF.
    EXPECT_EQ(*handler.fCovers[0].CoverStream, pic);
    EXPECT_EQ(handler.fCovers[0].CoverType, 4);
}

TEST_F(Id3v2Test, SmallPictureFrameIsKeptNotParsed)
{
    // The frame data come to 33 bytes, 20 of them picture. Too small to be taken as a cover, the
    // frame still must not get lost, so it is expected among the kept ones.
    const Bytes apic = Bytes{0} + bytesOf("image/png") + Bytes{0, 3, 0} + Bytes(20, 0x55);
    const std::string path = mp3(id3Tag(3, frame23("APIC", apic)));
    ASSERT_TRUE(load(path));
    EXPECT_TRUE(handler.fCovers.empty());
    ASSERT_NE(kept("APIC"), nullptr);
}

TEST_F(Id3v2Test, Version24FrameSizesAreSynchsafe)
{
    // The length matters: sizes up to 127 look the same in both notations. The comment data are
    // 305 bytes, synchsafe 00 00 02 31 but plain 00 00 01 31. Read as synchsafe, the plain form
    // would give 177 and the walk would go on inside the comment. The title frame behind it proves
    // that the next frame is found.
    const std::string longComment(300, 'c');
    const Bytes comm = Bytes{0} + bytesOf("eng") + Bytes{0} + bytesOf(longComment);
    // Synchsafe sizes, as the standard says.
    std::string path = mp3(id3Tag(4, frame24("COMM", comm) + frame24("TIT2", latin1Text("After")), 0, 20));
    ASSERT_TRUE(load(path));
    EXPECT_EQ(handler.fTags.comment, longComment);
    EXPECT_EQ(handler.fTags.Title, "After");
    // Plain sizes, as some writers put them into 2.4 tags.
    path = mp3(id3Tag(4, frame24("COMM", comm, true) + frame24("TIT2", latin1Text("After"), true), 0, 20));
    ASSERT_TRUE(load(path));
    EXPECT_EQ(handler.fTags.comment, longComment);
    EXPECT_EQ(handler.fTags.Title, "After");
    // 2.3 sizes stay plain numbers.
    path = mp3(id3Tag(3, frame23("COMM", comm) + frame23("TIT2", latin1Text("After"))));
    ASSERT_TRUE(load(path));
    EXPECT_EQ(handler.fTags.comment, longComment);
    EXPECT_EQ(handler.fTags.Title, "After");
}

TEST_F(Id3v2Test, ExtendedHeaderIsSkipped)
{
    // The two versions count differently. In 2.3 the size leaves out its own four bytes, so 6
    // means 10 bytes in total; in 2.4 it includes them, so 6 is the whole header.
    const Bytes ext23 = be32(6) + Bytes{0, 0, 0, 0, 0, 0};
    const Bytes ext24 = synchsafe(6) + Bytes{1, 0};
    std::string path = mp3(id3Tag(3, ext23 + frame23("TIT2", latin1Text("T3")), 0x40));
    ASSERT_TRUE(load(path));
    EXPECT_EQ(handler.fTags.Title, "T3");
    // A reader that stepped over too few or too many bytes could take the remainder for a frame;
    // the empty list rules out that one was kept.
    EXPECT_TRUE(handler.fMoreTags.empty());
    path = mp3(id3Tag(4, ext24 + frame24("TIT2", latin1Text("T4")), 0x40));
    ASSERT_TRUE(load(path));
    EXPECT_EQ(handler.fTags.Title, "T4");
    EXPECT_TRUE(handler.fMoreTags.empty());
}

TEST_F(Id3v2Test, CompressedFramesAreKeptNotApplied)
{
    // The flag 0x80 in the second flag byte marks a compressed frame in version 2.3. Its bytes are
    // no readable text until unpacked, so the title stays empty and the frame is kept with its
    // flags.
    const std::string path = mp3(id3Tag(3, frame23("TIT2", latin1Text("zz"), 0, 0x80) +
                                               frame23("TPE1", latin1Text("A"))));
    ASSERT_TRUE(load(path));
    EXPECT_EQ(handler.fTags.Title, "");
    EXPECT_EQ(handler.fTags.Artist, "A");
    const RAdvancedRawTag* item = kept("TIT2");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->frameiscompressedorencryped);
    EXPECT_EQ(item->frameflags, (Bytes{0, 0x80}));
}

TEST_F(Id3v2Test, HeaderSizeErrors)
{
    // A header announcing a size of zero. The load fails, yet ftagpresent is true because the
    // identifier was found.
    std::string path = mp3(bytesOf("ID3") + Bytes{3, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(load(path));
    EXPECT_EQ(handler.fError, "id3v2 header len error [<10Bytes] (loadfromfileid3v2)");
    EXPECT_TRUE(handler.ftagpresent);

    // A size above the work buffer is cut and reported, reading goes on.
    path = dir.file("big.mp3");
    Bytes big = id3Tag(3, frame23("TIT2", latin1Text("Big")));
    // Overwrites the size field, bytes 6 to 9 of the header, with 6000000. The file itself is
    // extended to 5300000 bytes, so the claim exceeds the file as well. A load that succeeds can
    // thus still leave a message in fError.
    const Bytes size = synchsafe(6000000);
    std::copy(size.begin(), size.end(), big.begin() + 6);
    big.resize(5300000, 0);
    writeFile(path, big);
    EXPECT_TRUE(load(path));
    EXPECT_EQ(handler.fError, "ID3v2-Tag header len error [>buffer]");
    EXPECT_EQ(handler.ftagsize, 5241857);
    EXPECT_EQ(handler.fTags.Title, "Big");
}

TEST_F(Id3v2Test, GarbageFramesEndTheWalkSafely)
{
    // A frame claiming more than the tag holds, then garbage.
    const Bytes frames = frame23("TIT2", latin1Text("ok")) + bytesOf("TPE1") + be32(0x7FFFFFF0) +
                         Bytes{0, 0} + bytesOf("x");
    const std::string path = mp3(id3Tag(3, frames));
    // The artist frame claims 0x7FFFFFF0 bytes where one is left. The walk has to stop there
    // without an error and keep what it read before, so the title survives and the artist stays
    // empty.
    ASSERT_TRUE(load(path));
    EXPECT_EQ(handler.fTags.Title, "ok");
    EXPECT_EQ(handler.fTags.Artist, "");
}

// ---------------------------------------------------------------------------------------------
// Writing

RAdvancedTags allFields()
{
    // Fills the fields with distinct values, so a mix-up between two frames shows. The umlauts
    // exist in Windows-1252 too, which lets the same values survive a save without Unicode.
    RAdvancedTags tags;
    tags.Track = "3/12";
    tags.Title = "Titel \xC3\xA4\xC3\xB6\xC3\xBC";  // äöü
    tags.Artist = "Artist";
    tags.Album = "Album";
    tags.Year = "1999";
    tags.genre = "Rock";
    tags.comment = "Ein Kommentar";
    tags.orgartist = "Org";
    tags.composer = "Comp";
    tags.url = "http://example.org/a?b=c";
    tags.copyright = "(c) 1999";
    tags.encoder = "Enc";
    tags.bpm = "120";
    tags.v_groups = "G1,G2";
    tags.v_rating = 4;
    tags.v_synchpos = 12345;
    return tags;
}

TEST_F(Id3v2Test, AllFieldsRoundTripInBothEncodings)
{
    for (const bool unicode : {true, false}) {
        const std::string path = mp3(id3Tag(3, frame23("TXXX", latin1Text("keep\0me"))));
        ASSERT_TRUE(load(path));
        // Replaces the fields after the load but leaves the kept TXXX frame in the handler, so the
        // save has to write both kinds together.
        handler.fTags = allFields();
        ASSERT_TRUE(save(path, unicode)) << handler.fError;
        expectAudioAtEnd(path);
        ASSERT_TRUE(load(path));
        EXPECT_EQ(handler.fTags, allFields()) << "unicode " << unicode;
        EXPECT_EQ(handler.ftagvers, 3);
        ASSERT_NE(kept("TXXX"), nullptr);
        EXPECT_EQ(dir.names().size(), 1u) << "no temporary file stays behind";
    }
}

TEST_F(Id3v2Test, UrlIsWrittenAsLatin1EvenInUnicodeMode)
{
    const std::string path = mp3({});
    handler.fTags.url = "http://example.org/";
    handler.fTags.Title = "T";
    ASSERT_TRUE(save(path, true));
    const Bytes saved = readFile(path);
    // This frame has no encoding byte, so its data begin directly with the URL. Comparing the
    // complete frame also fixes the length in its header.
    const Bytes expected = frame23("WOAR", bytesOf("http://example.org/"));
    EXPECT_NE(std::search(saved.begin(), saved.end(), expected.begin(), expected.end()), saved.end());

    // Characters of ISO-8859-1 as their byte, others as "?".
    handler.fTags.url = "http://b\xC3\xBC" "cher.de/\xE2\x82\xAC";
    ASSERT_TRUE(save(path, true));
    const Bytes latin = readFile(path);
    const Bytes expectedLatin = frame23("WOAR", bytesOf("http://b\xFC" "cher.de/?"));
    EXPECT_NE(std::search(latin.begin(), latin.end(), expectedLatin.begin(), expectedLatin.end()), latin.end());
}

TEST_F(Id3v2Test, CommentIsWrittenWithTerminatedEmptyDescription)
{
    // Clears LC_ALL and LC_MESSAGES before LANG is set; an LC_ALL from the machine would win over
    // LANG and change the language in the frame.
    LocaleScope locale;
    setenv("LANG", "de_DE.UTF-8", 1);
    const std::string path = mp3({});
    handler.fTags.comment = "Hi";
    ASSERT_TRUE(save(path, true));
    const Bytes saved = readFile(path);
    // Description and text each get their own mark, and the empty description is closed by a zero
    // unit. The text runs to the end of the frame without a terminator.
    const Bytes unicodeFrame = frame23("COMM", Bytes{1, 'd', 'e', 'u', 0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 'H', 0, 'i', 0});
    EXPECT_NE(std::search(saved.begin(), saved.end(), unicodeFrame.begin(), unicodeFrame.end()), saved.end());
    ASSERT_TRUE(save(path, false));
    const Bytes ansi = readFile(path);
    const Bytes ansiFrame = frame23("COMM", Bytes{0, 'd', 'e', 'u', 0, 'H', 'i'});
    EXPECT_NE(std::search(ansi.begin(), ansi.end(), ansiFrame.begin(), ansiFrame.end()), ansi.end());
}

TEST_F(Id3v2Test, WrittenTagLayout)
{
    const std::string path = mp3({});
    handler.fTags.Title = "Ab";
    handler.fTags.v_rating = 2;
    ASSERT_TRUE(save(path, false));
    // Fixes the order of the frames and that empty fields produce none. Rating 2 is written twice:
    // as a digit in the private record, whose closing A1 is followed by no groups, and as 64 in
    // POPM, here without a play counter.
    const Bytes expectedFrames =
        frame23("TIT2", Bytes{0, 'A', 'b'}) +
        frame23("PRIV", Bytes{0} + bytesOf("WENDRIX\xA1" "2\xA1")) +
        frame23("POPM", bytesOf("Windows Media Player 9 Series") + Bytes{0, 64});
    // The 41 zero bytes are the padding the writer puts between the last frame and the audio.
    // Changing that amount breaks this test and the size check for the footer.
    const Bytes expected = id3Tag(3, expectedFrames, 0, 41) + audio;
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(Id3v2Test, SavingWithNothingRemovesTheTag)
{
    const std::string path = mp3(id3Tag(3, frame23("TIT2", latin1Text("T")), 0, 30));
    ASSERT_TRUE(load(path));
    handler.fTags = RAdvancedTags{};
    ASSERT_TRUE(save(path));
    // Neither an empty tag header nor the old padding may remain, only the audio.
    EXPECT_EQ(readFile(path), audio);
}

TEST_F(Id3v2Test, SavingTwiceGivesTheSameFile)
{
    const std::string path = mp3(id3Tag(4, frame24("TIT2", latin1Text("T")) + frame24("TDRC", latin1Text("2001"))));
    ASSERT_TRUE(load(path));
    handler.fTags = allFields();
    // Added after the load, since load() clears the covers.
    handler.fCovers.push_back(RCover{3, "Cover (front)", std::make_shared<TBytes>(picture(500)), "image/jpeg"});
    ASSERT_TRUE(save(path));
    const Bytes first = readFile(path);
    ASSERT_TRUE(load(path));
    ASSERT_TRUE(save(path));
    // Guards against drift between reading and writing. A frame that landed both in a field and
    // among the kept ones would be written twice, and padding that added up would let the file
    // grow with every save.
    EXPECT_EQ(readFile(path), first);
}

TEST_F(Id3v2Test, KillRemovesTagAndKeepsTaglessFileUntouched)
{
    std::string path = mp3(id3Tag(3, frame23("TIT2", latin1Text("T")), 0, 10));
    ASSERT_TRUE(id3.savetofile_id3v2(path, true, nullptr, false)) << handler.fError;
    EXPECT_EQ(readFile(path), audio);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_TRUE(id3.savetofile_id3v2(path, true, nullptr, false));
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // A rewrite that moves a new file over the old one would give the path another inode number,
    // which equal content alone would not reveal.
    EXPECT_EQ(before.st_ino, after.st_ino) << "a file without a tag is not rewritten";
}

TEST_F(Id3v2Test, FooterOfVersion24TagIsNotTakenForAudio)
{
    // The flag 0x10 announces a footer, a copy of the header with the identifier "3DI". The size
    // in the header does not count it, so the audio starts 10 bytes later than that size suggests.
    Bytes tag = id3Tag(4, frame24("TIT2", latin1Text("T")), 0x10);
    Bytes footer = tag;
    footer.resize(10);
    footer[0] = '3';
    footer[1] = 'D';
    footer[2] = 'I';
    const std::string path = mp3(tag + footer);
    ASSERT_TRUE(load(path));
    ASSERT_TRUE(save(path));
    ASSERT_TRUE(load(path));
    EXPECT_EQ(handler.fTags.Title, "T");
    const Bytes saved = readFile(path);
    // Taken for audio, the footer would be carried along and make the file 10 bytes longer.
    // Checking the end of the file alone would miss that.
    EXPECT_EQ(saved.size(), 10 + 15 + 41 + audio.size());  // TIT2 in UTF-16: 10 + 5
    expectAudioAtEnd(path);
}

TEST_F(Id3v2Test, TooLargeTagIsRefusedAndFileKept)
{
    const std::string path = mp3(id3Tag(3, frame23("TIT2", latin1Text("T"))));
    const Bytes original = readFile(path);
    ASSERT_TRUE(load(path));
    // The picture data alone are 5 MiB, and the frame and tag headers come on top. The save must
    // fail before the original is touched.
    handler.fCovers.push_back(RCover{3, "Cover (front)", std::make_shared<TBytes>(picture(5242880)), "image/jpeg"});
    EXPECT_FALSE(save(path));
    EXPECT_EQ(handler.fError, "savtofileid3v2: TagSize error APIC (createtagbuf)");
    EXPECT_EQ(readFile(path), original);
    EXPECT_EQ(dir.names().size(), 1u);
}

TEST_F(Id3v2Test, PicturesWithoutMimeOrDataAreSkipped)
{
    const std::string path = mp3({});
    // One cover lacks the MIME type, the other the data. As nothing else is set, no frame is left
    // to write and the file must stay plain audio.
    handler.fCovers.push_back(RCover{3, "Cover (front)", std::make_shared<TBytes>(picture(200)), ""});
    handler.fCovers.push_back(RCover{3, "Cover (front)", std::make_shared<TBytes>(), "image/png"});
    ASSERT_TRUE(save(path));
    EXPECT_EQ(readFile(path), audio);
}

TEST_F(Id3v2Test, ProgressSteps)
{
    const std::string path = mp3({});
    handler.fTags.Title = "T";
    std::vector<std::string> steps;
    ASSERT_TRUE(id3.savetofile_id3v2(
        path, false, [&](std::int32_t, std::int32_t, const std::string& inf) {
            // Repeated reports of the same step are folded into one, so the test fixes the order
            // of the steps and not how often each is reported.
            if (steps.empty() || steps.back() != inf)
                steps.push_back(inf);
        },
        true));
    EXPECT_EQ(steps, (std::vector<std::string>{"Preset", "tagcreate", "copydata", "(copy data)", "movefile"}));
}

TEST(Id3Language, LocaleGivesThreeLetters)
{
    struct Case {
        const char* lang;
        const char* code;
    };
    // The country, character set or modifier after the language does not matter. "C", an empty
    // value and an unknown language fall back to "eng".
    const Case cases[] = {{"de_DE.UTF-8", "deu"}, {"en_US", "eng"}, {"fr_FR@euro", "fra"},
                          {"C", "eng"},           {"", "eng"},      {"xx_YY", "eng"}};
    LocaleScope locale;
    for (const Case& c : cases) {
        setenv("LANG", c.lang, 1);
        EXPECT_EQ(SystemLanguageCode(), c.code) << c.lang;
    }
    // LANG still holds "xx_YY" from the last case, which alone would give "eng". The result "spa"
    // therefore shows that LC_ALL takes precedence.
    setenv("LC_ALL", "es_ES", 1);
    EXPECT_EQ(SystemLanguageCode(), "spa");
}

}  // namespace
}  // namespace melvane
