#include "afp/afpmpgsegments_unit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "afp/afpdecode_unit.h"
#include "afp/afpmpgdecode_unit.h"
#include "afp/afpmpgplan_unit.h"
#include "afp_test_helpers.h"
#include "platform/unique_fd.h"

namespace melvane {
namespace {

using afptest::TempFolder;

// Everything a decode delivered, with the number of Deliver calls, optionally refusing more
// after `limit` samples.
struct Received {
    std::vector<int16_t> samples;
    int32_t rate = 0;
    std::size_t limit = SIZE_MAX;
    int callsAfterRefusal = 0;
    bool refused = false;

    PcbSampleprocessing Callback() {
        return PcbSampleprocessing(
            this, [](void* o, int16_t s, int32_t r) { Block(o, &s, 1, r); }, &Block);
    }
    static bool Block(void* o, const int16_t* s, std::size_t n, int32_t r) {
        auto* self = static_cast<Received*>(o);
        if (self->refused) ++self->callsAfterRefusal;
        self->samples.insert(self->samples.end(), s, s + n);
        self->rate = r;
        self->refused = self->samples.size() >= self->limit;
        return !self->refused;
    }
};

struct Decoded {
    Received received;
    bool ok = false;
    std::string lasterror;
    bool segmented = false;
    TMp3SegmentedResult result;
};

Decoded Sequential(const std::string& path, std::size_t limit = SIZE_MAX) {
    Decoded d;
    d.received.limit = limit;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY));
    d.ok = DecodeMp3Sequential(fd.get(), d.received.Callback(), d.lasterror);
    return d;
}

Decoded Segmented(const std::string& path, unsigned workers, std::size_t limit = SIZE_MAX) {
    Decoded d;
    d.received.limit = limit;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY));
    d.segmented = DecodeMp3Segmented(fd.get(), workers, d.received.Callback(), d.lasterror, d.result);
    d.ok = d.result.ok;
    return d;
}

// The fingerprint the signal path makes of a sample sequence; false when it is too short.
bool FingerprintOf(const std::vector<int16_t>& samples, int32_t rate, RAFP& afp) {
    RAFPDecoderData data;
    RAFPDecoderTempData temp;
    ResetDecoderData(data, temp, true);
    ProcessSamples(data, temp, samples.data(), samples.size(), rate);
    FinishDecoderData(data);
    return CopyFingerprint(data, afp);
}

class Mp3Segments : public ::testing::Test {
protected:
    void SetUp() override {
        if (!afptest::HaveProgram("lame")) GTEST_SKIP() << "lame is needed";
    }
    // `seconds` of music-like stereo at 44100 Hz encoded by lame with `options`.
    std::string Mp3(const std::string& name, const std::string& options, double seconds = 30) {
        const std::string wav = tmp.file(name + ".wav");
        const std::string mp3 = tmp.file(name + ".mp3");
        afptest::WriteFile(wav, afptest::WavBytes({1, 2, 44100, 16},
                                                  afptest::Samples16(afptest::PannedStereo(
                                                      afptest::MusicLike(seconds, 44100, 21), 0.85))));
        const std::string cmd = "lame --quiet " + options + " \"" + wav + "\" \"" + mp3 + "\"";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return mp3;
    }
    TempFolder tmp;
};

struct Kind {
    const char* name;
    const char* options;
    double seconds;
    bool segmented;  // MPEG-1 long enough for two segments
};

TEST_F(Mp3Segments, SameSamplesAndFingerprintAsTheSequentialDecode) {
    const Kind kinds[] = {
        {"cbr128", "-b 128", 30, true},
        {"cbr32", "-b 32 --resample 44.1", 30, true},
        {"vbr", "-V 2", 30, true},
        {"mono", "-m m -b 64", 30, true},
        {"crc", "-p -b 160", 30, true},
        {"id3v2", "-b 128 --add-id3v2 --pad-id3v2 --tt Title --ta Artist", 30, true},
        {"nolametag", "-t -b 128", 30, true},
        {"mpeg2", "-b 32 --resample 22.05", 30, false},
        {"mpeg25", "-b 8 --resample 11.025", 30, false},
        {"short", "-b 128", 5, false},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string mp3 = Mp3(kind.name, kind.options, kind.seconds);
        const Decoded reference = Sequential(mp3);
        ASSERT_TRUE(reference.ok) << reference.lasterror;
        ASSERT_GT(reference.received.samples.size(), 44100u);
        for (unsigned workers : {1u, 2u, 3u}) {
            SCOPED_TRACE(workers);
            const Decoded d = Segmented(mp3, workers);
            ASSERT_EQ(d.segmented, kind.segmented);
            if (!kind.segmented) {
                EXPECT_TRUE(d.received.samples.empty());
                continue;
            }
            EXPECT_TRUE(d.ok);
            EXPECT_EQ(d.lasterror, "");
            EXPECT_EQ(d.received.rate, reference.received.rate);
            EXPECT_EQ(d.received.samples, reference.received.samples);
            // The workers' output was used, not only the previous segment's handle.
            EXPECT_GE(d.result.segments, 2);
            EXPECT_EQ(d.result.accepted, d.result.segments - 1);
            EXPECT_FALSE(d.result.sequentialTail);
        }
        // What the fingerprint gets through the codec layer equals the sequential decode's.
        TAFPDecoder decoder;
        RAFP afp, expected;
        const bool longEnough = FingerprintOf(reference.received.samples, reference.received.rate, expected);
        EXPECT_EQ(longEnough, kind.seconds > 20);
        EXPECT_EQ(decoder.AFPDecode(mp3, afp), longEnough) << decoder.LastError();
        EXPECT_EQ(afp.p1, expected.p1);
        EXPECT_EQ(afp.p2, expected.p2);
    }
}

TEST_F(Mp3Segments, StopsWhenTheReceiverWantsNoMore) {
    const std::string mp3 = Mp3("stop", "-b 128");
    const Decoded full = Sequential(mp3);
    for (std::size_t limit : {std::size_t{1000}, std::size_t{400000}, std::size_t{1000000}}) {
        const Decoded d = Segmented(mp3, 2, limit);
        ASSERT_TRUE(d.segmented);
        EXPECT_TRUE(d.ok);
        EXPECT_TRUE(d.received.refused) << limit;
        EXPECT_EQ(d.received.callsAfterRefusal, 0) << limit;
        ASSERT_GE(d.received.samples.size(), limit);
        ASSERT_LT(d.received.samples.size(), full.received.samples.size());
        EXPECT_TRUE(std::equal(d.received.samples.begin(), d.received.samples.end(),
                               full.received.samples.begin()))
            << limit;
    }
}

TEST_F(Mp3Segments, SilenceAtASegmentStartIsDecodedByThePreviousHandle) {
    // Music, 8 s of digital silence over the first segment start (6.7 s), music again: the
    // comparison there proves nothing, so that segment comes from the running handle.
    const auto music = afptest::MusicLike(30, 44100, 22);
    std::vector<int16_t> signal(music);
    std::fill(signal.begin() + 44100 * 3, signal.begin() + 44100 * 11, 0);
    const std::string wav = tmp.file("gap.wav");
    afptest::WriteFile(wav, afptest::WavBytes({1, 1, 44100, 16}, afptest::Samples16(signal)));
    const std::string mp3 = tmp.file("gap.mp3");
    ASSERT_EQ(std::system(("lame --quiet -b 128 \"" + wav + "\" \"" + mp3 + "\"").c_str()), 0);
    const Decoded reference = Sequential(mp3);
    const Decoded d = Segmented(mp3, 2);
    ASSERT_TRUE(d.segmented);
    EXPECT_EQ(d.received.samples, reference.received.samples);
    EXPECT_GE(d.result.continued, 1);
    EXPECT_GE(d.result.accepted, 1);
}

TEST_F(Mp3Segments, DamagedFilesGiveTheSequentialResult) {
    const std::string clean = Mp3("clean", "-b 128");
    const auto bytes = afptest::ReadFileBytes(clean);
    struct Damage {
        const char* name;
        std::vector<uint8_t> bytes;
        int segmented;  // 1 or 0: whether the frame structure still allows segments; -1: either
    };
    std::vector<Damage> damages;
    // Garbage in the main data of a few frames in the middle, their headers and side
    // information kept: the frame structure is intact, the audio is not.
    std::vector<uint8_t> garbled = bytes;
    std::size_t at = bytes.size() / 2;
    TMp3FrameHeader h;
    while (!(ParseMp3FrameHeader(&bytes[at], bytes.size() - at, h) && h.layer == 3 && h.frameBytes > 0 &&
             ParseMp3FrameHeader(&bytes[at + h.frameBytes], bytes.size() - at - h.frameBytes, h))) {
        ++at;
    }
    for (int frame = 0; frame < 4; ++frame) {
        ASSERT_TRUE(ParseMp3FrameHeader(&bytes[at], bytes.size() - at, h));
        for (int i = 4 + h.sideInfoBytes; i < h.frameBytes; ++i) garbled[at + i] = static_cast<uint8_t>(i * 131 + 7);
        at += h.frameBytes;
    }
    damages.push_back({"garbled", garbled, 1});
    // Bytes that are no frame between two frames: the decoder has to resync.
    std::vector<uint8_t> junk = bytes;
    junk.insert(junk.begin() + static_cast<long>(bytes.size() / 3), 300, 0x55);
    damages.push_back({"junk", junk, 0});
    // Cut in the middle of a frame.
    damages.push_back({"truncated", std::vector<uint8_t>(bytes.begin(), bytes.end() - 200), -1});
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        const std::string path = tmp.file(std::string(damage.name) + ".mp3");
        afptest::WriteFile(path, damage.bytes);
        const Decoded reference = Sequential(path);
        const Decoded d = Segmented(path, 3);
        if (damage.segmented >= 0) {
            EXPECT_EQ(d.segmented, damage.segmented == 1);
        }
        if (!d.segmented) continue;
        EXPECT_EQ(d.ok, reference.ok);
        EXPECT_EQ(d.lasterror, reference.lasterror);
        EXPECT_EQ(d.received.samples, reference.received.samples);
    }
}

// ---- the plan ----

// An MPEG-1 layer III frame header: 128 kbit/s, 44100 Hz, joint stereo, no CRC.
constexpr uint8_t kHeader128[] = {0xFF, 0xFB, 0x90, 0x64};

TEST(Mp3FrameHeader, FieldsOfValidHeaders) {
    struct Case {
        std::vector<uint8_t> bytes;
        int version, layer, kbps, rate, frameBytes, sideInfo;
        bool crc, mono;
    };
    const Case cases[] = {
        {{0xFF, 0xFB, 0x90, 0x64}, 1, 3, 128, 44100, 417, 32, false, false},
        {{0xFF, 0xFB, 0x92, 0x64}, 1, 3, 128, 44100, 418, 32, false, false},   // padding
        {{0xFF, 0xFA, 0x10, 0xC4}, 1, 3, 32, 44100, 104, 17, true, true},      // CRC, mono
        {{0xFF, 0xFB, 0xE4, 0x44}, 1, 3, 320, 48000, 960, 32, false, false},
        {{0xFF, 0xF3, 0x40, 0x44}, 2, 3, 32, 22050, 104, 17, false, false},
        {{0xFF, 0xE3, 0x10, 0xC4}, 25, 3, 8, 11025, 52, 9, false, true},
        {{0xFF, 0xFD, 0x90, 0x04}, 1, 2, 160, 44100, 522, 32, false, false},    // layer II
    };
    for (const Case& c : cases) {
        TMp3FrameHeader h;
        ASSERT_TRUE(ParseMp3FrameHeader(c.bytes.data(), c.bytes.size(), h));
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.layer, c.layer);
        EXPECT_EQ(h.bitrateKbps, c.kbps);
        EXPECT_EQ(h.rate, c.rate);
        EXPECT_EQ(h.frameBytes, c.frameBytes);
        EXPECT_EQ(h.sideInfoBytes, c.sideInfo);
        EXPECT_EQ(h.crc, c.crc);
        EXPECT_EQ(h.mono, c.mono);
    }
}

TEST(Mp3FrameHeader, InvalidHeadersAndShortInput) {
    const std::vector<std::vector<uint8_t>> invalid = {
        {0xFF, 0x7B, 0x90, 0x64},  // sync broken
        {0xFF, 0xEB, 0x90, 0x64},  // reserved version
        {0xFF, 0xF9, 0x90, 0x64},  // reserved layer
        {0xFF, 0xFB, 0xF0, 0x64},  // bitrate index 15
        {0xFF, 0xFB, 0x9C, 0x64},  // sample rate index 3
    };
    TMp3FrameHeader h;
    for (const auto& bytes : invalid) EXPECT_FALSE(ParseMp3FrameHeader(bytes.data(), bytes.size(), h));
    EXPECT_FALSE(ParseMp3FrameHeader(kHeader128, 3, h));
    const uint8_t freeFormat[] = {0xFF, 0xFB, 0x00, 0x64};
    ASSERT_TRUE(ParseMp3FrameHeader(freeFormat, 4, h));
    EXPECT_EQ(h.frameBytes, 0);
}

TEST(Mp3FrameIsEmpty, OnlyFramesWithoutAnyBits) {
    std::vector<uint8_t> frame(417, 0);
    std::copy(std::begin(kHeader128), std::end(kHeader128), frame.begin());
    frame[4] = 0x12;  // main_data_begin may be anything
    TMp3FrameHeader h;
    ASSERT_TRUE(ParseMp3FrameHeader(frame.data(), frame.size(), h));
    EXPECT_TRUE(Mp3FrameIsEmpty(frame.data(), frame.size(), h));
    // part2_3_length of the second granule's second channel: the last granule block starts
    // at bit 20 + 3 x 59 of the side information.
    std::vector<uint8_t> lastGranule = frame;
    const std::size_t bit = 20 + 3 * 59 + 11;
    lastGranule[4 + bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    EXPECT_FALSE(Mp3FrameIsEmpty(lastGranule.data(), lastGranule.size(), h));
    // scalefac_compress of the first granule.
    std::vector<uint8_t> scalefactors = frame;
    const std::size_t sfc = 20 + 12 + 9 + 8;
    scalefactors[4 + sfc / 8] |= static_cast<uint8_t>(0x80 >> (sfc % 8));
    EXPECT_FALSE(Mp3FrameIsEmpty(scalefactors.data(), scalefactors.size(), h));
    EXPECT_FALSE(Mp3FrameIsEmpty(frame.data(), 20, h));
}

// `count` frames of the 128 kbit/s header back to back, their offsets in `offsets`.
std::vector<uint8_t> FramesBackToBack(std::size_t count, std::vector<int64_t>& offsets) {
    std::vector<uint8_t> file;
    offsets.clear();
    for (std::size_t k = 0; k < count; ++k) {
        offsets.push_back(static_cast<int64_t>(file.size()));
        file.insert(file.end(), std::begin(kHeader128), std::end(kHeader128));
        file.resize(file.size() + 413, 0);
    }
    return file;
}

// Reads from a file held in memory.
TMp3ByteSource Bytes(const std::vector<uint8_t>& file) {
    return [&file](int64_t at, uint8_t* target, std::size_t n) {
        if (at < 0 || at + static_cast<int64_t>(n) > static_cast<int64_t>(file.size())) return false;
        std::copy_n(file.begin() + at, n, target);
        return true;
    };
}

bool Plan(const std::vector<uint8_t>& file, const std::vector<int64_t>& offsets, int64_t segmentFrames,
          TMp3SegmentPlan& plan) {
    return PlanMp3Segments(Bytes(file), static_cast<int64_t>(file.size()), offsets, segmentFrames, plan);
}

TEST(PlanMp3Segments, FixedStartsAndWarmupsOnThePhaseGrid) {
    std::vector<int64_t> offsets;
    const auto file = FramesBackToBack(1000, offsets);
    TMp3SegmentPlan plan;
    ASSERT_TRUE(Plan(file, offsets, 256, plan));
    EXPECT_EQ(plan.starts, (std::vector<int64_t>{0, 256, 512, 768}));
    // 381 bytes of main data a frame: two frames fill the 511-byte reservoir for the frame
    // four before the start; the next multiple of 16 below lies 16 frames before it.
    EXPECT_EQ(plan.warmups, (std::vector<int64_t>{0, 240, 496, 752}));
}

TEST(PlanMp3Segments, RefusedStreams) {
    std::vector<int64_t> offsets;
    TMp3SegmentPlan plan;
    const auto shortFile = FramesBackToBack(511, offsets);
    EXPECT_FALSE(Plan(shortFile, offsets, 256, plan));
    auto file = FramesBackToBack(600, offsets);
    ASSERT_TRUE(Plan(file, offsets, 256, plan));
    EXPECT_FALSE(Plan(file, offsets, 250, plan));  // off the phase grid
    // A gap between two frames.
    std::vector<int64_t> gap = offsets;
    for (std::size_t k = 300; k < gap.size(); ++k) gap[k] += 1;
    file.insert(file.begin() + offsets[300], 0);
    EXPECT_FALSE(Plan(file, gap, 256, plan));
    // An MPEG-2 stream.
    std::vector<uint8_t> mpeg2 = FramesBackToBack(600, offsets);
    for (int64_t at : offsets) mpeg2[static_cast<std::size_t>(at) + 1] = 0xF3;
    EXPECT_FALSE(Plan(mpeg2, offsets, 256, plan));
    // An offset past the end.
    auto beyond = FramesBackToBack(600, offsets);
    offsets.back() = static_cast<int64_t>(beyond.size()) + 10;
    EXPECT_FALSE(Plan(beyond, offsets, 256, plan));
}

}  // namespace
}  // namespace melvane
