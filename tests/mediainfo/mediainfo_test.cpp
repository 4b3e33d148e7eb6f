/*
 * Checks which header reader TMediaInfo::ReadFrameHeader picks for a file extension and what it
 * leaves in the RHeaderinf passed to it. Tests write small generated files into the fixture's
 * folder, read them back, and look at the return value, Format and FormatReadOk separately,
 * because a true return does not mean that a header was read. The last test makes the same call on
 * files from command-line encoders and leaves out what is not installed.
 */
#include "mediainfo/mediainfo_unit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "mediainfo_fixtures.h"
#include "tags/filetype_unit.h"

namespace melvane {
namespace {

using namespace melvane::testing;

// GoogleTest builds a new fixture object for each test, so no test sees files that another wrote
// through dir, and InitFileTypes runs again before every body.
class MediaInfo : public ::testing::Test {
protected:
    void SetUp() override { InitFileTypes("", "", ""); }
    TempDir dir;
};

Bytes cbrFrames(int count)
{
    Bytes data;
    for (int i = 0; i < count; ++i)
        appendFrame128(data);
    return data;
}

TEST_F(MediaInfo, PicksTheReaderByExtension)
{
    // One record serves all three reads, so the later checks also show that values from the
    // previous format do not linger.
    RHeaderinf info;
    ASSERT_TRUE(TMediaInfo::ReadFrameHeader(dir.write("a.mp3", cbrFrames(12)), false, false, {}, info));
    EXPECT_EQ(info.Format, RHeaderInfFormat::HIF_MPEG);
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_EQ(info.Mpeg.bitrate, 128);

    ASSERT_TRUE(TMediaInfo::ReadFrameHeader(dir.write("b.wav", makeWav(WavSpec{})), false, false, {}, info));
    EXPECT_EQ(info.Format, RHeaderInfFormat::HIF_WAV);
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_EQ(info.Mpeg.headerposfirst, -1);  // reset before the read

    ASSERT_TRUE(TMediaInfo::ReadFrameHeader(dir.write("c.flac", makeFlac(FlacSpec{})), false, false, {}, info));
    EXPECT_EQ(info.Format, RHeaderInfFormat::HIF_FLAC);
    EXPECT_TRUE(info.FormatReadOk);
    // Must be 0 even though the record was last filled from a WAV file.
    EXPECT_EQ(info.Wave.datapos, 0);
}

TEST_F(MediaInfo, Mp2AndAacAreNotScanned)
{
    // The content is the same twelve frames that read successfully as .mp3, so only the extension
    // can explain why FormatReadOk stays false here while the call still returns true.
    for (const char* name : {"d.mp2", "e.aac", "f.m4a"}) {
        RHeaderinf info;
        ASSERT_TRUE(TMediaInfo::ReadFrameHeader(dir.write(name, cbrFrames(12)), false, false, {}, info))
            << name;
        EXPECT_EQ(info.Format, RHeaderInfFormat::HIF_MPEG) << name;
        EXPECT_FALSE(info.FormatReadOk) << name;
    }
}

TEST_F(MediaInfo, OtherTypesGiveFalse)
{
    RHeaderinf info;
    // Stale values go in first, so the checks below prove a reset rather than the defaults of a
    // new record.
    info.FormatReadOk = true;
    info.Format = RHeaderInfFormat::HIF_WAV;
    EXPECT_FALSE(TMediaInfo::ReadFrameHeader(dir.write("g.ogg", cbrFrames(12)), false, false, {}, info));
    EXPECT_EQ(info.Format, RHeaderInfFormat::HIF_UNKNOWN);
    EXPECT_FALSE(info.FormatReadOk);
    EXPECT_FALSE(TMediaInfo::ReadFrameHeader("", false, false, {}, info));
    EXPECT_FALSE(TMediaInfo::ReadFrameHeader(dir.path("noextension"), false, false, {}, info));
}

TEST_F(MediaInfo, MissingFilesByType)
{
    RHeaderinf info;
    // Nothing was written at these paths. A missing MP3 still returns true, with bitrate 0, so the
    // return value alone does not tell whether the file exists.
    EXPECT_TRUE(TMediaInfo::ReadFrameHeader(dir.path("x.mp3"), false, false, {}, info));
    EXPECT_TRUE(info.FormatReadOk);  // the MPEG summary is always written
    EXPECT_EQ(info.Mpeg.bitrate, 0);
    EXPECT_FALSE(TMediaInfo::ReadFrameHeader(dir.path("x.wav"), false, false, {}, info));
    EXPECT_FALSE(TMediaInfo::ReadFrameHeader(dir.path("x.flac"), false, false, {}, info));
}

// Files written by the usual encoders, when they are installed.
bool haveTool(const std::string& tool)
{
    // The shell's "command -v" exits with 0 when it finds the tool; its output is discarded and
    // only the status counts.
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

TEST_F(MediaInfo, FilesOfRealEncoders)
{
    // Every later step reads or converts this WAV, so without sox nothing can run; flac and lame
    // guard only their own blocks.
    if (!haveTool("sox"))
        GTEST_SKIP() << "sox not installed";
    const std::string wav = dir.path("tone.wav");
    ASSERT_TRUE(run("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 3 sine 440"));
    RHeaderinf info;
    ASSERT_TRUE(TMediaInfo::ReadFrameHeader(wav, false, false, {}, info));
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_EQ(info.Wave.WaveFormatEx.nSamplesPerSec, 44100u);
    EXPECT_EQ(info.Wave.WaveFormatEx.nChannels, 2);
    EXPECT_NEAR(info.TimeSec, 3.0, 0.001);

    if (haveTool("flac")) {
        const std::string flac16 = dir.path("tone16.flac");
        ASSERT_TRUE(run("flac -s -f -o '" + flac16 + "' '" + wav + "'"));
        ASSERT_TRUE(TMediaInfo::ReadFrameHeader(flac16, false, false, {}, info));
        EXPECT_TRUE(info.FormatReadOk);
        EXPECT_EQ(info.Flac.samlingRate, 44100);
        EXPECT_EQ(info.Flac.channels, 2);
        EXPECT_EQ(info.Flac.bitsPerSample, 16);
        // 3 s at 44100 Hz is 132300 samples per channel, a whole number, which allows the very
        // tight duration check below.
        EXPECT_EQ(info.Flac.totalNumberOfSamples, 132300);
        EXPECT_NEAR(info.TimeSec, 3.0, 1e-9);

        // Mono, 24 bits and 48000 Hz all differ from the first FLAC, so values left in info cannot
        // satisfy these checks.
        const std::string wav24 = dir.path("tone24.wav");
        const std::string flac24 = dir.path("tone24.flac");
        ASSERT_TRUE(run("sox -n -r 48000 -c 1 -b 24 '" + wav24 + "' synth 1 sine 440"));
        ASSERT_TRUE(run("flac -s -f -o '" + flac24 + "' '" + wav24 + "'"));
        ASSERT_TRUE(TMediaInfo::ReadFrameHeader(flac24, false, false, {}, info));
        EXPECT_EQ(info.Flac.bitsPerSample, 24);
        EXPECT_EQ(info.Flac.channels, 1);
        EXPECT_EQ(info.Flac.samlingRate, 48000);
    }

    if (haveTool("lame")) {
        const std::string mp3 = dir.path("tone.mp3");
        // The -t switch makes lame leave out its info frame, so no stored frame count is there to
        // give the duration.
        ASSERT_TRUE(run("lame --quiet -b 128 --cbr -t '" + wav + "' '" + mp3 + "'"));
        ASSERT_TRUE(TMediaInfo::ReadFrameHeader(mp3, false, false, {}, info));
        EXPECT_TRUE(info.FormatReadOk);
        EXPECT_FALSE(info.isVBR);
        EXPECT_EQ(info.Mpeg.bitrate, 128);
        EXPECT_EQ(info.Mpeg.samplingrate, 44100);
        EXPECT_EQ(info.Mpeg.channels, 2);
        EXPECT_EQ(info.Mpeg.vers, "1");
        EXPECT_EQ(info.Mpeg.layer, 3);
        EXPECT_NEAR(info.TimeSec, 3.0, 1.0);

        const std::string vbr = dir.path("vbr.mp3");
        ASSERT_TRUE(run("lame --quiet -V 2 '" + wav + "' '" + vbr + "'"));
        ASSERT_TRUE(TMediaInfo::ReadFrameHeader(vbr, false, false, {}, info));
        EXPECT_TRUE(info.FormatReadOk);
        EXPECT_EQ(info.Mpeg.samplingrate, 44100);
        // A Layer III frame at this rate holds 1152 samples: 132300 / 1152 is about 114.8.
        EXPECT_GT(info.Mpeg.headerreadcount, 100);  // about 115 frames in 3 s
        EXPECT_NEAR(info.TimeSec, 3.0, 0.1);
    }
}

}  // namespace
}  // namespace melvane
