#include "mediainfo/mediainfo_MP3_unit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mediainfo_fixtures.h"
#include "tags/filetype_unit.h"

namespace melvane {
namespace {

using namespace melvane::testing;

struct HeaderCase {
    std::vector<int> header;
    std::string vers;
    int layer;
    bool prot;
    int bitrate;
    int samplingrate;
    bool padding;
    int channels;
    std::string channelmode;
    std::string modeextension;
    bool copyright;
    bool original;
    std::string emphasis;
    int framegr;
};

TEST(MpegFrameHeader, DecodesValidHeaders)
{
    const std::vector<HeaderCase> cases = {
        {{0xFF, 0xFB, 0x90, 0x64}, "1", 3, false, 128, 44100, false, 2, "Joint stereo",
         "MS stereo", false, true, "-", 417},
        {{0xFF, 0xFB, 0x92, 0x64}, "1", 3, false, 128, 44100, true, 2, "Joint stereo",
         "MS stereo", false, true, "-", 418},
        {{0xFF, 0xFA, 0xA0, 0x00}, "1", 3, true, 160, 44100, false, 2, "Stereo", "-", false,
         false, "-", 522},
        // Layer I: four-byte slots, the padding counted as one slot.
        {{0xFF, 0xFF, 0x90, 0xC0}, "1", 1, false, 288, 44100, false, 1, "Single channel",
         "bands 4 - 31", false, false, "-", 312},
        {{0xFF, 0xFF, 0x92, 0xF1}, "1", 1, false, 288, 44100, true, 1, "Single channel",
         "bands 16 - 31", false, false, "50/12 ms", 316},
        // Layer II at 48 kHz, dual channel, copyright, emphasis CCIT J.17.
        {{0xFF, 0xFD, 0x94, 0x8B}, "1", 2, false, 160, 48000, false, 2, "Dual channel",
         "bands 4 - 31", true, false, "CCIT J.17", 480},
        {{0xFF, 0xFD, 0x98, 0x66}, "1", 2, false, 160, 32000, false, 2, "Joint stereo",
         "bands 12 - 31", false, true, "reversed", 720},
        // MPEG 2 and 2.5 use the lower-sampling-rate tables; the frame length formula is the
        // same for all versions.
        {{0xFF, 0xF3, 0x90, 0x54}, "2", 3, false, 80, 22050, false, 2, "Joint stereo",
         "Intensity stereo", false, true, "-", 522},
        {{0xFF, 0xE3, 0x84, 0x74}, "2.5", 3, false, 64, 12000, false, 2, "Joint stereo",
         "MS+Intensity stereo", false, true, "-", 768},
        {{0xFF, 0xF7, 0xE0, 0x00}, "2", 1, false, 256, 22050, false, 2, "Stereo",
         "bands 4 - 31", false, false, "-", 556},
        {{0xFF, 0xF5, 0xE8, 0x00}, "2", 2, false, 160, 16000, false, 2, "Stereo",
         "bands 4 - 31", false, false, "-", 1440},
    };
    for (const auto& c : cases) {
        const std::uint8_t header[4] = {std::uint8_t(c.header[0]), std::uint8_t(c.header[1]),
                                        std::uint8_t(c.header[2]), std::uint8_t(c.header[3])};
        RHeaderInfMpeg m;
        SCOPED_TRACE(std::to_string(c.header[1]) + " " + std::to_string(c.header[2]));
        ASSERT_TRUE(TMediaInfoMP3::DecodeFrameHeader(header, m));
        EXPECT_EQ(m.vers, c.vers);
        EXPECT_EQ(m.layer, c.layer);
        EXPECT_EQ(m.prot, c.prot);
        EXPECT_EQ(m.bitrate, c.bitrate);
        EXPECT_EQ(m.samplingrate, c.samplingrate);
        EXPECT_EQ(m.padding, c.padding);
        EXPECT_EQ(m.channels, c.channels);
        EXPECT_EQ(m.channelmode, c.channelmode);
        EXPECT_EQ(m.modeextension, c.modeextension);
        EXPECT_EQ(m.copyright, c.copyright);
        EXPECT_EQ(m.original, c.original);
        EXPECT_EQ(m.emphasis, c.emphasis);
        EXPECT_EQ(m.framegr, c.framegr);
        EXPECT_DOUBLE_EQ(m.framezeit, c.framegr / (c.bitrate * 1000.0) * 8);
    }
}

TEST(MpegFrameHeader, RejectsInvalidHeaders)
{
    const std::vector<std::vector<int>> rejected = {
        {0xFF, 0xF9, 0x90, 0x64},  // layer bits 00
        {0xFE, 0xFB, 0x90, 0x64},  // first byte FE
        {0xFF, 0xDB, 0x90, 0x64},  // second byte without three set top bits
        {0xFF, 0x1B, 0x90, 0x64},
        {0xFF, 0xEB, 0x90, 0x64},  // version bits 01
        {0xFF, 0xFB, 0xF0, 0x64},  // bit-rate index 15
        {0xFF, 0xFB, 0x9C, 0x64},  // sampling index 3
        {0x00, 0x00, 0x00, 0x00},
    };
    for (const auto& h : rejected) {
        const std::uint8_t header[4] = {std::uint8_t(h[0]), std::uint8_t(h[1]), std::uint8_t(h[2]),
                                        std::uint8_t(h[3])};
        RHeaderInfMpeg m;
        EXPECT_FALSE(TMediaInfoMP3::DecodeFrameHeader(header, m)) << h[0] << " " << h[1] << " " << h[2];
    }
}

TEST(MpegFrameHeader, FailedHeaderKeepsTheFieldsItAlreadyWrote)
{
    RHeaderInfMpeg m;
    const std::uint8_t valid[4] = {0xFF, 0xFB, 0x90, 0x64};
    ASSERT_TRUE(TMediaInfoMP3::DecodeFrameHeader(valid, m));
    // MPEG 2, layer II, index 9, then an invalid sampling index.
    const std::uint8_t broken[4] = {0xFF, 0xF5, 0x9C, 0x00};
    EXPECT_FALSE(TMediaInfoMP3::DecodeFrameHeader(broken, m));
    EXPECT_EQ(m.vers, "2");
    EXPECT_EQ(m.layer, 2);
    EXPECT_EQ(m.bitrate, 80);
    EXPECT_EQ(m.samplingrate, 44100);  // not reached
    EXPECT_EQ(m.channelmode, "Joint stereo");
    // Free format (bit rate 0): valid, frame length and duration untouched.
    const std::uint8_t freeFormat[4] = {0xFF, 0xFB, 0x00, 0x00};
    EXPECT_TRUE(TMediaInfoMP3::DecodeFrameHeader(freeFormat, m));
    EXPECT_EQ(m.bitrate, 0);
    EXPECT_EQ(m.framegr, 417);
}

Bytes cbrFile(std::size_t size)
{
    Bytes out;
    while (out.size() + 417 <= size)
        appendFrame128(out);
    out.resize(size, 0);
    return out;
}

RHeaderinf scan(const Bytes& data, bool always = false, bool donot = false,
                std::vector<std::string>* status = nullptr)
{
    RHeaderinf info;
    PcbStatus cb;
    if (status)
        cb = [status](const std::string& s) { status->push_back(s); };
    EXPECT_TRUE(TMediaInfoMP3::ReadFrameHeaderMP3(data, always, donot, cb, info));
    return info;
}

TEST(MpegScan, ConstantBitRateStopsAfterTenFrames)
{
    const RHeaderinf info = scan(cbrFile(4000000));
    EXPECT_EQ(info.Format, RHeaderInfFormat::HIF_MPEG);
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_FALSE(info.isVBR);
    EXPECT_FALSE(info.isScan);
    EXPECT_EQ(info.Mpeg.headerreadcount, 10);
    EXPECT_EQ(info.Mpeg.bitrate, 128);
    EXPECT_EQ(info.Mpeg.samplingrate, 44100);
    EXPECT_EQ(info.Mpeg.channels, 2);
    EXPECT_EQ(info.Mpeg.framegr, 417);
    // The first frame at offset 0 would record -3; the second (417) records 414.
    EXPECT_EQ(info.Mpeg.headerposfirst, 414);
    EXPECT_EQ(info.Mpeg.headerbuffirst, (RFrameHeaderBuf{0xFF, 0xFB, 0x90, 0x64}));
    EXPECT_EQ(info.Mpeg.headerbuflastread, (RFrameHeaderBuf{0xFF, 0xFB, 0x90, 0x64}));
    EXPECT_EQ(info.TimeSec, 250);  // round((4000000 - 414) * 8 / 128000)
}

TEST(MpegScan, FirstFrameAfterOffsetTwoIsRecordedItself)
{
    Bytes data(5, 0);
    for (int i = 0; i < 12; ++i)
        appendFrame128(data);
    const RHeaderinf info = scan(data);
    EXPECT_EQ(info.Mpeg.headerposfirst, 2);  // frame at 5, minus 3
    EXPECT_EQ(info.Mpeg.headerreadcount, 10);
    EXPECT_EQ(info.TimeSec, std::nearbyint((data.size() - 2) * 8 / 128000.0));
}

TEST(MpegScan, AlternatingBitRatesScanTheWholeFile)
{
    Bytes data;
    for (int i = 0; i < 20; ++i)
        (i % 2 == 0) ? appendFrame128(data) : appendFrame160(data);
    const RHeaderinf info = scan(data);
    EXPECT_TRUE(info.isVBR);
    EXPECT_FALSE(info.isScan);
    EXPECT_EQ(info.Mpeg.headerreadcount, 20);
    EXPECT_EQ(info.Mpeg.bitrate, 144);
    EXPECT_DOUBLE_EQ(info.TimeSec, 10 * (417 / 128000.0 * 8) + 10 * (522 / 160000.0 * 8));
    EXPECT_EQ(info.Mpeg.framegr, -1);
    EXPECT_EQ(info.Mpeg.framezeit, -1);
    // The other details describe the last frame.
    EXPECT_EQ(info.Mpeg.headerbuflastread, (RFrameHeaderBuf{0xFF, 0xFB, 0xA0, 0x64}));
    EXPECT_EQ(info.Mpeg.samplingrate, 44100);
}

TEST(MpegScan, BitRateIsTheMeanOfAllFrames)
{
    // 112, 128, 128, 160: 528 / 4 = 132.
    Bytes data;
    appendFrame(data, {0xFF, 0xFB, 0x80, 0x64}, 365);  // 112 kbit/s: 144000*112/44100 = 365.7
    appendFrame128(data);
    appendFrame128(data);
    appendFrame160(data);
    const RHeaderinf info = scan(data);
    EXPECT_TRUE(info.isVBR);
    EXPECT_EQ(info.Mpeg.headerreadcount, 4);
    EXPECT_EQ(info.Mpeg.bitrate, 132);
}

TEST(MpegScan, LowBitRateCountsAsVariable)
{
    Bytes data;
    for (int i = 0; i < 30; ++i)
        appendFrame(data, {0xFF, 0xFB, 0x50, 0x64}, 208);  // 64 kbit/s
    const RHeaderinf info = scan(data);
    EXPECT_TRUE(info.isVBR);
    EXPECT_EQ(info.Mpeg.headerreadcount, 30);
    EXPECT_EQ(info.Mpeg.bitrate, 64);
    EXPECT_NEAR(info.TimeSec, 30 * (208 / 64000.0 * 8), 1e-9);
}

TEST(MpegScan, DoNotFrameScanStopsVariableFilesAfterTenFrames)
{
    Bytes data;
    for (int i = 0; i < 40; ++i)
        (i % 2 == 0) ? appendFrame128(data) : appendFrame160(data);
    const RHeaderinf info = scan(data, false, true);
    EXPECT_TRUE(info.isVBR);
    EXPECT_EQ(info.Mpeg.headerreadcount, 10);
    EXPECT_DOUBLE_EQ(info.TimeSec, 5 * (417 / 128000.0 * 8) + 5 * (522 / 160000.0 * 8));
    // doalwaysframescan overrides it.
    const RHeaderinf all = scan(data, true, true);
    EXPECT_EQ(all.Mpeg.headerreadcount, 40);
    EXPECT_TRUE(all.isScan);
}

TEST(MpegScan, AlwaysScanReadsConstantFilesToTheEnd)
{
    Bytes data;
    for (int i = 0; i < 25; ++i)
        appendFrame128(data);
    const RHeaderinf info = scan(data, true);
    EXPECT_TRUE(info.isScan);
    EXPECT_FALSE(info.isVBR);
    EXPECT_EQ(info.Mpeg.headerreadcount, 25);
    EXPECT_EQ(info.Mpeg.bitrate, 128);
    EXPECT_DOUBLE_EQ(info.TimeSec, 25 * (417 / 128000.0 * 8));
    EXPECT_EQ(info.Mpeg.framegr, -1);
}

TEST(MpegScan, Id3v2TagIsSkipped)
{
    Bytes data;
    appendText(data, "ID3");
    append(data, {3, 0, 0, 0x00, 0x00, 0x20, 0x00});  // synchsafe 4096
    // Inside the tag: something that looks like frames with another bit rate.
    for (int i = 0; i < 9; ++i)
        appendFrame(data, {0xFF, 0xFB, 0xA0, 0x64}, 400);
    data.resize(4106, 0);
    for (int i = 0; i < 12; ++i)
        appendFrame128(data);
    const RHeaderinf info = scan(data);
    EXPECT_FALSE(info.isVBR);
    EXPECT_EQ(info.Mpeg.headerposfirst, 4106 - 3);
    EXPECT_EQ(info.Mpeg.headerreadcount, 10);
}

TEST(MpegScan, RiffFileStartsAt44)
{
    Bytes data;
    appendText(data, "RIFF");
    append(data, {0, 0, 0, 0});
    appendText(data, "WAVE");
    appendFrame(data, {0xFF, 0xFB, 0xA0, 0x64}, 20);  // at 12: must not be seen
    data.resize(44, 0);
    for (int i = 0; i < 12; ++i)
        appendFrame128(data);
    const RHeaderinf info = scan(data);
    EXPECT_FALSE(info.isVBR);
    EXPECT_EQ(info.Mpeg.headerposfirst, 41);
    EXPECT_EQ(info.Mpeg.headerbuffirst, (RFrameHeaderBuf{0xFF, 0xFB, 0x90, 0x64}));
}

TEST(MpegScan, ResyncLooksThreeToEightBytesBack)
{
    // Every frame after the first starts 5 bytes earlier than the frame lengths say. The scan
    // position keeps its own rhythm (417, 834, ...) and finds each frame 5 bytes before it.
    Bytes data;
    appendFrame128(data);
    data.resize(412);
    for (int i = 0; i < 12; ++i)
        appendFrame128(data);
    const RHeaderinf info = scan(data);
    EXPECT_EQ(info.Mpeg.headerposfirst, 414);  // the scan position 417, minus 3
    EXPECT_EQ(info.Mpeg.headerreadcount, 10);
    EXPECT_FALSE(info.isVBR);

    // Nine bytes back is too far: the byte-wise search has already passed that frame and finds
    // the next one (408 + 417 = 825).
    Bytes far;
    appendFrame128(far);
    far.resize(408);
    for (int i = 0; i < 12; ++i)
        appendFrame128(far);
    const RHeaderinf farInfo = scan(far);
    EXPECT_EQ(farInfo.Mpeg.headerposfirst, 822);
    EXPECT_EQ(farInfo.Mpeg.headerreadcount, 10);

    // Without a frame just before, nothing is looked for behind the scan position.
    Bytes lone(100, 0);
    appendFrame128(lone);
    lone.resize(lone.size() + 2000, 0);
    EXPECT_EQ(scan(lone).Mpeg.headerreadcount, 1);
}

TEST(MpegScan, FreeFormatFramesBehindTheScanPositionEndTheScan)
{
    // Two free-format headers (bit rate 0, no frame length): found again and again by the
    // search behind the scan position, they must not hold the scan in place.
    Bytes data(200, 0);
    const std::size_t at[] = {100, 107};
    for (std::size_t a : at) {
        data[a] = 0xFF;
        data[a + 1] = 0xFF;  // MPEG 1 layer I, bit-rate index 0
    }
    const RHeaderinf info = scan(data, true);
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_TRUE(info.isVBR);  // bit rate 0 means variable
    // 100, 107, and 100 once more from behind the scan position 108.
    EXPECT_EQ(info.Mpeg.headerreadcount, 3);
}

TEST(MpegScan, NoFramesGivesReadOkWithoutBitRate)
{
    Bytes data(50000, 0x20);
    const RHeaderinf info = scan(data);
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_EQ(info.Mpeg.headerreadcount, 0);
    EXPECT_EQ(info.Mpeg.headerposfirst, -1);
    EXPECT_EQ(info.Mpeg.bitrate, 0);
    EXPECT_EQ(info.Mpeg.samplingrate, 0);
    EXPECT_EQ(info.Mpeg.channels, 0);
    EXPECT_EQ(info.TimeSec, 0);
    EXPECT_FALSE(info.isVBR);

    // Candidates that fail part-way do not leave their fields behind.
    Bytes broken(50000, 0);
    for (std::size_t i = 0; i + 4 < broken.size(); i += 100) {
        broken[i] = 0xFF;
        broken[i + 1] = 0xFB;
        broken[i + 2] = 0x9C;  // sampling index 3
    }
    const RHeaderinf brokenInfo = scan(broken);
    EXPECT_EQ(brokenInfo.Mpeg.bitrate, 0);
    EXPECT_EQ(brokenInfo.Mpeg.vers, "");
}

TEST(MpegScan, FewFramesStillGiveTheirSummary)
{
    Bytes data(10, 0);
    for (int i = 0; i < 3; ++i)
        appendFrame128(data);
    data.resize(data.size() + 100, 0);
    const RHeaderinf info = scan(data);
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_EQ(info.Mpeg.headerreadcount, 3);
    EXPECT_EQ(info.Mpeg.bitrate, 128);
    EXPECT_EQ(info.Mpeg.headerposfirst, 7);
    EXPECT_EQ(info.TimeSec, std::nearbyint((data.size() - 7) * 8 / 128000.0));
}

TEST(MpegScan, ShortDataIsNotScanned)
{
    Bytes data;
    appendFrame(data, {0xFF, 0xFB, 0x90, 0x64}, 99);
    const RHeaderinf info = scan(data);
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_EQ(info.Mpeg.headerreadcount, 0);
    EXPECT_EQ(info.Mpeg.bitrate, 0);
    const RHeaderinf empty = scan(Bytes{});
    EXPECT_TRUE(empty.FormatReadOk);
}

TEST(MpegScan, Id3SizeBeyondTheFileEndsTheScan)
{
    Bytes data;
    appendText(data, "ID3");
    append(data, {3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F});
    for (int i = 0; i < 12; ++i)
        appendFrame128(data);
    const RHeaderinf info = scan(data);
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_EQ(info.Mpeg.headerreadcount, 0);
}

TEST(MpegScan, TooManyMissesEndTheScanAndProgressIsReported)
{
    // 3,000,000 bytes without a frame: the scan gives up in the first window that starts
    // beyond 512,000 bytes. Windows start at 0, 10240, 112640, 215040 (7 %), 317440 (11 %),
    // 419840 (14 %), 522240. A status reports the percentage recorded before.
    std::vector<std::string> status;
    const RHeaderinf info = scan(Bytes(3000000, 0), true, false, &status);
    EXPECT_EQ(status, (std::vector<std::string>{"Framescan: 0%", "Framescan: 7%"}));
    EXPECT_EQ(info.Mpeg.headerreadcount, 0);
    EXPECT_TRUE(info.FormatReadOk);
}

TEST(MpegScan, ProgressCoversAFullScan)
{
    Bytes data;
    while (data.size() < 1000000)
        appendFrame128(data);
    std::vector<std::string> status;
    const RHeaderinf info = scan(data, true, false, &status);
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.front(), "Framescan: 0%");
    EXPECT_EQ(info.Mpeg.headerreadcount, static_cast<std::int64_t>(data.size() / 417));
    // No callback given: the scan runs the same.
    EXPECT_EQ(scan(data, true).Mpeg.headerreadcount, info.Mpeg.headerreadcount);
}

TEST(MpegScan, FileFormsFollowTheMp3List)
{
    TempDir dir;
    InitFileTypes("", "", "");
    Bytes data;
    for (int i = 0; i < 12; ++i)
        appendFrame128(data);
    RHeaderinf info;
    ASSERT_TRUE(TMediaInfoMP3::ReadFrameHeaderMP3(dir.write("a.mp3", data), false, false, {}, info));
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_EQ(info.Mpeg.bitrate, 128);

    // Not in the MP3 list: nothing read.
    ASSERT_TRUE(TMediaInfoMP3::ReadFrameHeaderMP3(dir.write("a.mp2", data), false, false, {}, info));
    EXPECT_EQ(info.Format, RHeaderInfFormat::HIF_MPEG);
    EXPECT_FALSE(info.FormatReadOk);
    ASSERT_TRUE(TMediaInfoMP3::ReadFrameHeaderMP3("", false, false, {}, info));
    EXPECT_FALSE(info.FormatReadOk);

    // A listed file that cannot be read still ends with its summary.
    ASSERT_TRUE(TMediaInfoMP3::ReadFrameHeaderMP3(dir.path("missing.mp3"), false, false, {}, info));
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_EQ(info.Mpeg.bitrate, 0);
    EXPECT_EQ(info.Mpeg.headerposfirst, -1);
    ASSERT_TRUE(TMediaInfoMP3::ReadFrameHeaderMP3(dir.path(""), false, false, {}, info));
}

}  // namespace
}  // namespace melvane
