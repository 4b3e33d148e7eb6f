// Text meta events at the start of a standard MIDI file.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "tags/midi_text_format.h"

namespace melvane::midi {
namespace {

using Bytes = std::vector<uint8_t>;

void PutBE32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

void AppendChunk(Bytes& out, std::string_view id, const Bytes& data) {
    out.insert(out.end(), id.begin(), id.end());
    PutBE32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

void Meta(Bytes& track, uint8_t type, std::string_view text) {
    track.insert(track.end(), {0x00, 0xFF, type, uint8_t(text.size())});
    track.insert(track.end(), text.begin(), text.end());
}

Bytes Header() {
    Bytes h;
    AppendChunk(h, "MThd", {0, 1, 0, 2, 0, 96});
    return h;
}

std::vector<std::pair<int, std::string>> Texts(const Bytes& file) {
    std::vector<std::pair<int, std::string>> out;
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
    EXPECT_EQ(Texts(file), (Expected{{3, "Song"}, {2, "(c) Me"}}));
}

TEST(MidiTexts, AllTextTypesUpToTenAndEndOfTrack) {
    Bytes track;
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
    AppendChunk(stopped, "XFIH", Bytes{});
    AppendChunk(stopped, "MTrk", track);
    EXPECT_TRUE(Texts(stopped).empty());
}

TEST(MidiTexts, LengthsAreVariableLengthQuantities) {
    std::string longName(200, 'n');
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
    EXPECT_EQ(Texts(file), (Expected{{1, "After"}}));
}

TEST(MidiTexts, TextsRunningPastTrackOrDataAreNotRead) {
    Bytes track;
    Meta(track, 3, "Fits");
    track.insert(track.end(), {0x00, 0xFF, 0x01, 0x20, 'a', 'b'});
    Bytes file = Header();
    AppendChunk(file, "MTrk", track);
    EXPECT_EQ(Texts(file), (Expected{{3, "Fits"}}));
    // The track announces more than the data hold.
    Bytes cut = Header();
    AppendChunk(cut, "MTrk", track);
    cut.resize(cut.size() - 10);
    EXPECT_TRUE(Texts(cut).empty());
    // Unfinished length quantity.
    Bytes vlq = Header();
    AppendChunk(vlq, "MTrk", Bytes{0x00, 0xFF, 0x03, 0x81});
    EXPECT_TRUE(Texts(vlq).empty());
    EXPECT_TRUE(Texts(Bytes{'M', 'T', 'r', 'k'}).empty());
}

}  // namespace
}  // namespace melvane::midi
