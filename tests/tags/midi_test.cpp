// Text meta events at the start of a standard MIDI file.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "tag_test_files.h"
#include "tags/midi_text_format.h"
#include "tags/tag_advanced_midi_unit.h"

namespace melvane::midi {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the high byte first, as MIDI stores its numbers: 200 becomes 00 00 00 C8.
void PutBE32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// The length covers the data alone, without the eight bytes of id and length. The id has to be
// four characters, since nothing pads it here.
void AppendChunk(Bytes& out, std::string_view id, const Bytes& data) {
    out.insert(out.end(), id.begin(), id.end());
    PutBE32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

// Writes a delta time of zero, the meta marker FF, the type and a length of one byte. The text may
// thus have at most 127 bytes, because a set high bit would announce a further length byte.
void Meta(Bytes& track, uint8_t type, std::string_view text) {
    track.insert(track.end(), {0x00, 0xFF, type, uint8_t(text.size())});
    track.insert(track.end(), text.begin(), text.end());
}

// Format 1, two tracks, 96 ticks per quarter note. The track count is fixed, also for files that
// get just one track.
Bytes Header() {
    Bytes h;
    AppendChunk(h, "MThd", {0, 1, 0, 2, 0, 96});
    return h;
}

std::vector<std::pair<int, std::string>> Texts(const Bytes& file) {
    std::vector<std::pair<int, std::string>> out;
    // The events hold offset and length into the file rather than text, so the strings are cut out
    // here. A wrong offset shows up as wrong characters.
    for (const TextEvent& e : ReadLeadingTextEvents(file))
        out.emplace_back(e.type, std::string(file.begin() + e.offset,
                                             file.begin() + e.offset + e.length));
    return out;
}

using Expected = std::vector<std::pair<int, std::string>>;

TEST(MidiTexts, TextsBeforeTheFirstOtherEventOfTheFirstTrack) {
    Bytes track;
    Meta(track, 3, "Song");
    track.insert(track.end(), {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});  // tempo
    Meta(track, 2, "(c) Me");
    track.insert(track.end(), {0x00, 0x90, 0x3C, 0x40});  // note on ends the reading
    Meta(track, 1, "Too late");
    Bytes file = Header();
    AppendChunk(file, "MTrk", track);
    Bytes second;
    Meta(second, 9, "Second track");
    AppendChunk(file, "MTrk", second);
    // The tempo event is stepped over since it is a meta event too, while the note ends the
    // reading. The text of the second track is not reached.
    EXPECT_EQ(Texts(file), (Expected{{3, "Song"}, {2, "(c) Me"}}));
}

TEST(MidiTexts, AllTextTypesUpToTenAndEndOfTrack) {
    Bytes track;
    // Goes one type beyond the range: type 11 is written but not expected, which pins the upper
    // limit at 10.
    for (uint8_t type = 0; type <= 11; ++type) Meta(track, type, "t" + std::to_string(type));
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    Bytes file = Header();
    AppendChunk(file, "MTrk", track);
    Expected expected;
    for (int type = 0; type <= 10; ++type) expected.emplace_back(type, "t" + std::to_string(type));
    EXPECT_EQ(Texts(file), expected);
}

TEST(MidiTexts, UnknownChunksSkippedZeroLengthChunkEnds) {
    Bytes track;
    Meta(track, 3, "Name");
    Bytes file = Header();
    AppendChunk(file, "XFIH", Bytes(10, 0x55));
    AppendChunk(file, "MTrk", track);
    EXPECT_EQ(Texts(file), (Expected{{3, "Name"}}));
    Bytes stopped = Header();
    // A chunk of length zero stops the search, so the track behind it is not found although it is
    // intact.
    AppendChunk(stopped, "XFIH", Bytes{});
    AppendChunk(stopped, "MTrk", track);
    EXPECT_TRUE(Texts(stopped).empty());
}

TEST(MidiTexts, LengthsAreVariableLengthQuantities) {
    std::string longName(200, 'n');
    // Written by hand because Meta() has one length byte: 0x81 gives 1 * 128, 0x48 adds 72. The
    // event after it shows that the reader steps on by the right distance.
    Bytes track = {0x00, 0xFF, 0x03, 0x81, 0x48};  // 200 = 0x81 0x48
    std::copy(longName.begin(), longName.end(), std::back_inserter(track));
    Meta(track, 2, "Copy");
    Bytes file = Header();
    AppendChunk(file, "MTrk", track);
    EXPECT_EQ(Texts(file), (Expected{{3, longName}, {2, "Copy"}}));
}

TEST(MidiTexts, EmptyTextSteppedOver) {
    Bytes track;
    Meta(track, 3, "");
    Meta(track, 1, "After");
    Bytes file = Header();
    AppendChunk(file, "MTrk", track);
    // The empty name is not reported, but it does not end the reading either.
    EXPECT_EQ(Texts(file), (Expected{{1, "After"}}));
}

TEST(MidiTexts, TextsRunningPastTrackOrDataAreNotRead) {
    Bytes track;
    Meta(track, 3, "Fits");
    // Announces 32 bytes of text where two follow. The event before it is still reported.
    track.insert(track.end(), {0x00, 0xFF, 0x01, 0x20, 'a', 'b'});
    Bytes file = Header();
    AppendChunk(file, "MTrk", track);
    EXPECT_EQ(Texts(file), (Expected{{3, "Fits"}}));
    // The track announces more than the data hold.
    Bytes cut = Header();
    AppendChunk(cut, "MTrk", track);
    // Of the 14 track bytes 4 remain, the start of the first event without any of its text.
    cut.resize(cut.size() - 10);
    EXPECT_TRUE(Texts(cut).empty());
    // Unfinished length quantity.
    Bytes vlq = Header();
    // The high bit of 0x81 promises another length byte, but the track ends there.
    AppendChunk(vlq, "MTrk", Bytes{0x00, 0xFF, 0x03, 0x81});
    EXPECT_TRUE(Texts(vlq).empty());
    EXPECT_TRUE(Texts(Bytes{'M', 'T', 'r', 'k'}).empty());
}

// --- Reading MIDI files ---------------------------------------------------------------------------

struct MidiFixture : testing::Test {
    // The order matters: reader is constructed with handler, and name is formed from dir, so both
    // must come after what they use.
    tagtest::TempDir dir;
    TAdvancedDatahandler handler;
    TAdvancedMIDI reader{handler};
    std::string name = dir.file("song.mid");

    bool load(const Bytes& file) {
        tagtest::writeFile(name, file);
        // Clears the fields but not ftagpresent, so the reader has to set that flag itself in both
        // directions.
        handler.fTags = {};
        return reader.loadfromfile_midi(name, RTagtyp::tt_midi);
    }
};

// A format 1 file whose first track opens with the given bytes, padded with a second track of
// notes to more than 512 bytes.
Bytes MidiFile(const Bytes& firstTrack) {
    Bytes file = Header();
    AppendChunk(file, "MTrk", firstTrack);
    Bytes notes;
    // 150 notes of 4 bytes give 600, which takes the file past the refused 512 bytes whatever the
    // first track holds.
    for (int i = 0; i < 150; ++i) notes.insert(notes.end(), {0x10, 0x90, 0x3C, 0x40});
    AppendChunk(file, "MTrk", notes);
    return file;
}

TEST_F(MidiFixture, TrackNameAndCopyrightAroundATempoEvent) {
    Bytes track;
    Meta(track, 3, "Song");
    track.insert(track.end(), {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
    Meta(track, 2, "(c) 1999");
    track.insert(track.end(), {0x00, 0x90, 0x3C, 0x40});
    Meta(track, 9, "Too late");
    ASSERT_TRUE(load(MidiFile(track)));
    EXPECT_TRUE(handler.ftagpresent);
    EXPECT_EQ(handler.ftagtyp, RTagtyp::tt_midi);
    EXPECT_EQ(handler.fTags.Title, "Song");
    EXPECT_EQ(handler.fTags.copyright, "(c) 1999");
    EXPECT_EQ(handler.fTags.Artist, "");
}

TEST_F(MidiFixture, EachTextTypeFillsItsField) {
    Bytes track;
    Meta(track, 0, "seq");
    Meta(track, 1, "Text \xE4");  // one character per byte
    Meta(track, 4, "Piano");
    Meta(track, 8, "Program");
    Meta(track, 9, "Device");
    Meta(track, 10, "Ten");
    ASSERT_TRUE(load(MidiFile(track)));
    // The byte E4 counts as one Latin-1 character and arrives as two bytes of UTF-8.
    EXPECT_EQ(handler.fTags.comment, "Text \xC3\xA4");
    // With no track name of type 3 in the file, the program name of type 8 supplies the title.
    EXPECT_EQ(handler.fTags.Title, "Program");
    EXPECT_EQ(handler.fTags.Artist, "Device");
    EXPECT_EQ(handler.fTags.copyright, "Ten");
}

TEST_F(MidiFixture, OnlyAnInstrumentNameMarksTextsPresent) {
    Bytes track;
    Meta(track, 4, "Piano");
    ASSERT_TRUE(load(MidiFile(track)));
    EXPECT_TRUE(handler.ftagpresent);
    // Loads again with the same handler, where ftagpresent is still true, so the false below has
    // to come from this load.
    ASSERT_TRUE(load(MidiFile(Bytes{0x00, 0x90, 0x3C, 0x40})));
    EXPECT_FALSE(handler.ftagpresent);
}

TEST_F(MidiFixture, FilesOf512BytesAreRefused) {
    Bytes file = MidiFile(Bytes{0x00, 0x90, 0x3C, 0x40});
    // Cuts the file from 634 bytes to exactly 512, the largest size still refused.
    file.resize(512);
    EXPECT_FALSE(load(file));
    EXPECT_EQ(handler.fError, name + " < 512 (loadfromfile_midi)");
    EXPECT_FALSE(reader.loadfromfile_midi(dir.file("none.mid"), RTagtyp::tt_midi));
    // For a file that does not exist, only the method name at the end of the message is checked,
    // not the wording before it.
    EXPECT_NE(handler.fError.find(" (loadfromfile_midi)"), std::string::npos);
}

}  // namespace
}  // namespace melvane::midi
