#include "afp/afpmpgsegments_unit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// The segmented decode on two workers, checked sample for sample against the sequential one.
Decoded SegmentedAsSequential(const std::string& path) {
    const Decoded reference = Sequential(path);
    Decoded d = Segmented(path, 2);
    EXPECT_EQ(d.received.samples, reference.received.samples);
    return d;
}

class Mp3Segments : public ::testing::Test {
protected:
    void SetUp() override {
        if (!afptest::HaveProgram("lame")) GTEST_SKIP() << "lame is needed";
    }
    // `seconds` of music-like stereo at 44100 Hz encoded by lame with `options`.
    std::string Mp3(const std::string& name, const std::string& options, double seconds = 30) {
        return Encode(name, afptest::PannedStereo(afptest::MusicLike(seconds, 44100, 21), 0.85), 2, options);
    }
    // 44100 Hz samples of `channels` interleaved channels encoded by lame with `options`.
    std::string Encode(const std::string& name, const std::vector<int16_t>& samples, uint16_t channels,
                       const std::string& options) {
        const std::string wav = tmp.file(name + ".wav");
        const std::string mp3 = tmp.file(name + ".mp3");
        afptest::WriteFile(wav, afptest::WavBytes({1, channels, 44100, 16}, afptest::Samples16(samples)));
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

TEST_F(Mp3Segments, OnlyNearSilenceAtASegmentStartIsConfirmedByThePreviousHandle) {
    // Music, 8 s of something quieter over the first segment start (13.4 s), music again. Digital
    // silence proves nothing in the comparison at the start, so the running handle decodes on
    // until the music is back and the worker's output is used from there. Soft music (peaks
    // below 256) is compared directly.
    struct Case {
        const char* name;
        int divisor;  // 0: silence
        int64_t acceptedAfterQuiet;
    };
    const Case cases[] = {{"silence", 0, 1}, {"soft music", 160, 0}};
    const auto music = afptest::MusicLike(30, 44100, 22);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> signal(music);
        int peak = 0;
        for (std::size_t i = 44100 * 10; i < 44100 * 18; ++i) {
            signal[i] = static_cast<int16_t>(c.divisor == 0 ? 0 : signal[i] / c.divisor);
            peak = std::max(peak, std::abs(static_cast<int>(signal[i])));
        }
        ASSERT_LT(peak, 256);
        const std::string mp3 =
            Encode(std::string("quiet") + std::to_string(c.divisor), signal, 1, "-b 128");
        const Decoded d = SegmentedAsSequential(mp3);
        ASSERT_TRUE(d.segmented);
        EXPECT_EQ(d.result.acceptedAfterQuiet, c.acceptedAfterQuiet);
        EXPECT_EQ(d.result.accepted, d.result.segments - 1);
        EXPECT_EQ(d.result.continued, 0);
    }
}

TEST_F(Mp3Segments, FramesWithOneSilentChannelAreProvenWhole) {
    // The left channel (the one decoded) silent for 6 s around the first segment start while
    // the right one plays: those frames carry bits but give silence, so a probe decodes them
    // again; the right channel proves them whole and no segment is given up.
    const auto music = afptest::MusicLike(30, 44100, 23);
    std::vector<int16_t> stereo;
    for (std::size_t i = 0; i < music.size(); ++i) {
        const bool leftSilent = i >= 44100 * 11 && i < 44100 * 17;
        stereo.push_back(leftSilent ? 0 : music[i]);
        stereo.push_back(music[i]);
    }
    const std::string mp3 = Encode("onechannel", stereo, 2, "-m s -b 160");
    const Decoded d = SegmentedAsSequential(mp3);
    ASSERT_TRUE(d.segmented);
    EXPECT_GT(d.result.probedFrames, 100);
    EXPECT_EQ(d.result.rejectedSuspect, 0);
    EXPECT_EQ(d.result.accepted, d.result.segments - 1);
    EXPECT_FALSE(d.result.sequentialTail);
}

// The file with the second granule of frame `frame` (a libmpg123 frame number: the encoder's
// information frame is not counted) claiming more bits than the frame and its reservoir hold:
// libmpg123 gives up on that frame after its first granule, fills the rest with zeros and
// skips the synthesis filter for it.
std::vector<uint8_t> WithFailingFrame(const std::vector<uint8_t>& bytes, int frame) {
    std::vector<uint8_t> out = bytes;
    std::size_t at = 0;
    TMp3FrameHeader h;
    for (int k = -1; k < frame; ++k) {  // -1: the information frame
        EXPECT_TRUE(ParseMp3FrameHeader(&out[at], out.size() - at, h));
        at += static_cast<std::size_t>(h.frameBytes);
    }
    EXPECT_TRUE(ParseMp3FrameHeader(&out[at], out.size() - at, h));
    // part2_3_length of the second granule's first channel: after main_data_begin (9), private
    // bits (3) and scfsi (2 x 4) of a stereo frame without CRC come two granule blocks of 59.
    const std::size_t bit = 9 + 3 + 8 + 2 * 59;
    for (std::size_t b = bit; b < bit + 12; ++b) out[at + 4 + b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    return out;
}

TEST_F(Mp3Segments, AFailingFrameHandsTheRestToTheSequentialDecode) {
    // Frame 600 lies in the second of five segments. After it the sequential decode's synthesis
    // filter is out of phase with any decoder started later, so no later worker output may be used.
    const std::string clean = Mp3("failing", "-b 128", 60);
    const std::string path = tmp.file("failing_frame.mp3");
    afptest::WriteFile(path, WithFailingFrame(afptest::ReadFileBytes(clean), 600));
    const Decoded reference = Sequential(path);
    ASSERT_TRUE(reference.ok);
    // The frame does fail: its second granule is silence in the sequential decode (frame k
    // begins at k x 1152 - 1105, lame's delay and the decoder's).
    const auto failed = reference.received.samples.begin() + (600 * 1152 - 1105 + 576);
    EXPECT_TRUE(std::all_of(failed, failed + 576, [](int16_t v) { return v == 0; }));
    for (unsigned workers : {1u, 2u}) {
        SCOPED_TRACE(workers);
        const Decoded d = Segmented(path, workers);
        ASSERT_TRUE(d.segmented);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.received.samples, reference.received.samples);
        ASSERT_EQ(d.result.segments, 5);
        EXPECT_EQ(d.result.accepted, 1);  // the second segment, which holds the frame
        EXPECT_EQ(d.result.rejectedSuspect, 3);
        EXPECT_TRUE(d.result.sequentialTail);
    }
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
    // four before the start, so the decoder starts at least 7 frames early, on a multiple of 4.
    EXPECT_EQ(plan.warmups, (std::vector<int64_t>{0, 248, 504, 760}));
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

// Sets main_data_begin (9 bits after the header) of the frame at `at`.
void SetMainDataBegin(std::vector<uint8_t>& file, int64_t at, int value) {
    const auto p = static_cast<std::size_t>(at) + 4;
    file[p] = static_cast<uint8_t>(value >> 1);
    file[p + 1] = static_cast<uint8_t>((file[p + 1] & 0x7F) | ((value & 1) << 7));
}

TEST(PlanMp3Segments, OnlyAContiguousBitReservoir) {
    // 381 bytes of main data a frame. Frame 300 reaching back 381 bytes takes them from frame
    // 299; reaching back 500 needs what frame 299 itself reached back for (nothing here), so a
    // decoder would read stale buffer contents. The first frames may reach back further: the
    // decoder has counted no reservoir yet and decodes them as silence.
    struct Case {
        int64_t frame;
        int mainDataBegin;
        bool planned;
    };
    const Case cases[] = {{300, 381, true}, {300, 382, false}, {300, 500, false}, {0, 511, true}, {1, 400, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame << " " << c.mainDataBegin);
        std::vector<int64_t> offsets;
        auto file = FramesBackToBack(600, offsets);
        SetMainDataBegin(file, offsets[static_cast<std::size_t>(c.frame)], c.mainDataBegin);
        TMp3FrameHeader h;
        ASSERT_TRUE(ParseMp3FrameHeader(&file[static_cast<std::size_t>(offsets[c.frame])], 4, h));
        EXPECT_EQ(Mp3MainDataBegin(&file[static_cast<std::size_t>(offsets[c.frame])], 6, h), c.mainDataBegin);
        TMp3SegmentPlan plan;
        EXPECT_EQ(Plan(file, offsets, 256, plan), c.planned);
    }
    // A chain of frames that each reach back into the one before stays contiguous.
    std::vector<int64_t> offsets;
    auto file = FramesBackToBack(600, offsets);
    for (std::size_t k = 2; k < offsets.size(); ++k) SetMainDataBegin(file, offsets[k], 200 + static_cast<int>(k % 100));
    TMp3SegmentPlan plan;
    EXPECT_TRUE(Plan(file, offsets, 256, plan));
    EXPECT_EQ(plan.mainDataBytes.size(), offsets.size());
    EXPECT_EQ(Mp3ReservoirStart(plan, 300), 298);  // two frames of 381 bytes fill 511
    EXPECT_EQ(Mp3ReservoirStart(plan, 1), -1);
}

TEST(WalkMp3Frames, FollowsTheFramesOfOneStream) {
    std::vector<int64_t> offsets;
    const auto frames = FramesBackToBack(10, offsets);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int64_t first;
        std::size_t walked;
    };
    std::vector<Case> cases;
    cases.push_back({"whole", frames, 0, 10});
    cases.push_back({"from the third", frames, offsets[2], 8});
    auto tagged = frames;
    const uint8_t tag[] = {'T', 'A', 'G'};
    tagged.insert(tagged.end(), std::begin(tag), std::end(tag));
    tagged.resize(tagged.size() + 125, 0);
    cases.push_back({"ID3v1 tag after the frames", tagged, 0, 10});
    cases.push_back({"last frame cut", std::vector<uint8_t>(frames.begin(), frames.end() - 1), 0, 9});
    auto junk = frames;
    junk[static_cast<std::size_t>(offsets[6])] = 0x55;
    cases.push_back({"no header where frame 7 should be", junk, 0, 6});
    auto otherRate = frames;
    otherRate[static_cast<std::size_t>(offsets[4]) + 2] = 0x94;  // 128 kbit/s at 48000 Hz
    cases.push_back({"other sample rate", otherRate, 0, 4});
    auto mono = frames;
    mono[static_cast<std::size_t>(offsets[5]) + 3] = 0xC4;
    cases.push_back({"other channel mode", mono, 0, 5});
    cases.push_back({"not at a header", frames, 1, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int64_t> walked = WalkMp3Frames(Bytes(c.file), static_cast<int64_t>(c.file.size()), c.first);
        ASSERT_EQ(walked.size(), c.walked);
        const auto from = std::find(offsets.begin(), offsets.end(), c.first);
        if (c.walked > 0) {
            EXPECT_TRUE(std::equal(walked.begin(), walked.end(), from));
        }
    }
}

}  // namespace
}  // namespace melvane
