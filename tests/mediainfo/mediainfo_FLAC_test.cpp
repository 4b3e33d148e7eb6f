/*
 * Checks the FLAC header reader on streams built in memory and on files written to a temporary
 * folder. For the memory tests, readFlac runs the reader, checks its return value and hands back
 * the filled RHeaderinf for closer checks. The return value and FormatReadOk are separate results:
 * data that is not FLAC still returns true, with the flag left false. Expected positions follow
 * the layout that makeFlac writes, so a change there moves them.
 */
#include "mediainfo/mediainfo_FLAC_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mediainfo_fixtures.h"
#include "tags/filetype_unit.h"

namespace melvane {
namespace {

using namespace melvane::testing;

// EXPECT_EQ is non-fatal, so info comes back even when the return value is wrong and the caller's
// own checks still run.
RHeaderinf readFlac(const Bytes& data, bool expected = true)
{
    RHeaderinf info;
    EXPECT_EQ(TMediaInfoFLAC::ReadFrameHeaderFLAC(data, info), expected);
    return info;
}

TEST(FlacHeader, ReadsStreamInformation)
{
    const RHeaderinf info = readFlac(makeFlac(FlacSpec{}));
    EXPECT_EQ(info.Format, RHeaderInfFormat::HIF_FLAC);
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_EQ(info.Flac.minBlockSize, 4096);
    EXPECT_EQ(info.Flac.maxBlockSize, 4096);
    EXPECT_EQ(info.Flac.minFrameSize, 14);
    EXPECT_EQ(info.Flac.maxFrameSize, 8000);
    EXPECT_EQ(info.Flac.samlingRate, 44100);
    EXPECT_EQ(info.Flac.channels, 2);
    EXPECT_EQ(info.Flac.bitsPerSample, 16);
    EXPECT_EQ(info.Flac.totalNumberOfSamples, 441000);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(info.Flac.md5AudioData[i], 0xA0 + i);
    EXPECT_DOUBLE_EQ(info.TimeSec, 10.0);
    // Marker, STREAMINFO header and body, padding header and body add up to 66, the offset of the
    // audio frame.
    EXPECT_EQ(info.Flac.datapos, 4 + 4 + 34 + 4 + 20);
    EXPECT_FALSE(info.isVBR);
    EXPECT_FALSE(info.isScan);
}

TEST(FlacHeader, FieldWidthsAtTheirLimits)
{
    FlacSpec spec;
    spec.minBlock = 16;
    spec.maxBlock = 65535;
    spec.minFrame = 0;
    spec.maxFrame = 0xFFFFFF;
    spec.sampleRate = 655350;  // the largest rate of 20 bits is 1048575
    // Stored as 7, the most that the three-bit channel field can hold.
    spec.channels = 8;
    spec.bitsPerSample = 24;
    spec.totalSamples = 0xFFFFFFFFFull;  // 36 bits
    const RHeaderinf info = readFlac(makeFlac(spec));
    EXPECT_EQ(info.Flac.minBlockSize, 16);
    EXPECT_EQ(info.Flac.maxBlockSize, 65535);
    EXPECT_EQ(info.Flac.maxFrameSize, 0xFFFFFF);
    EXPECT_EQ(info.Flac.samlingRate, 655350);
    EXPECT_EQ(info.Flac.channels, 8);
    EXPECT_EQ(info.Flac.bitsPerSample, 24);
    EXPECT_EQ(info.Flac.totalNumberOfSamples, 0xFFFFFFFFFll);
    // 0xFFFFFFFFF is 68719476735. A count cut to 32 bits would fail here as well as in the check
    // above.
    EXPECT_DOUBLE_EQ(info.TimeSec, 68719476735.0 / 655350);

    FlacSpec unknownLength;
    unknownLength.totalSamples = 0;
    const RHeaderinf noLength = readFlac(makeFlac(unknownLength));
    EXPECT_TRUE(noLength.FormatReadOk);
    EXPECT_EQ(noLength.TimeSec, 0);
}

TEST(FlacHeader, BlockWalkEndsAtAnAudioFrameOrInvalidType)
{
    // Without a last-block flag the walk stops at the audio frame's header.
    Bytes data;
    appendText(data, "fLaC");
    appendBlockHeader(data, 0, false, 34);
    const Bytes info = streamInfo(FlacSpec{});
    data.insert(data.end(), info.begin(), info.end());
    // This block starts at 42 and takes 4 + 10 bytes, so frameOffset becomes 56.
    appendBlockHeader(data, 4, false, 10);
    data.resize(data.size() + 10, 0);
    const std::size_t frameOffset = data.size();
    append(data, {0xFF, 0xF8, 0x69, 0x08});
    data.resize(200, 0x55);
    EXPECT_EQ(readFlac(data).Flac.datapos, static_cast<std::int64_t>(frameOffset));

    // Type 127 is invalid.
    data[frameOffset] = 0x7F;
    // The frame's 0xFF already reads as type 127 with the last-block bit set. 0x7F is the same
    // type without that bit, so the type alone has to stop the walk at 56.
    EXPECT_EQ(readFlac(data).Flac.datapos, static_cast<std::int64_t>(frameOffset));
    // A last block flag on the stream information block ends the walk after it.
    data[4] = 0x80;
    // 0x80 is type 0 plus the last-block flag. The walk ends at 4 + 4 + 34 = 42 and does not visit
    // the block that follows.
    const RHeaderinf last = readFlac(data);
    EXPECT_TRUE(last.FormatReadOk);
    EXPECT_EQ(last.Flac.datapos, 42);
}

TEST(FlacHeader, OtherFirstBlockLeavesTheFormatUnread)
{
    Bytes data;
    appendText(data, "fLaC");
    appendBlockHeader(data, 1, false, 34);  // padding first
    data.resize(data.size() + 34, 0);
    appendBlockHeader(data, 0, true, 34);
    const Bytes info = streamInfo(FlacSpec{});
    data.insert(data.end(), info.begin(), info.end());
    data.resize(150, 0);
    // The stream information here is well formed but comes second. The walk steps over it to 80
    // without taking its fields.
    const RHeaderinf result = readFlac(data);
    EXPECT_FALSE(result.FormatReadOk);
    EXPECT_EQ(result.Flac.samlingRate, 0);
    EXPECT_EQ(result.Flac.datapos, 4 + 38 + 38);

    // A stream information block of another length is not read either.
    Bytes odd = makeFlac(FlacSpec{});
    // Byte 7 is the low byte of the 24-bit block length, so 34 becomes 35.
    odd[7] = 35;
    EXPECT_FALSE(readFlac(odd).FormatReadOk);
}

TEST(FlacHeader, TruncatedAndForeignData)
{
    // A block length beyond the end of the file ends the walk there.
    Bytes cut = makeFlac(FlacSpec{}, 20);
    cut[42 + 1] = 0x10;  // the padding block claims 1 MiB
    cut[42] = 0x01;      // and is not the last one
    const RHeaderinf info = readFlac(cut);
    EXPECT_TRUE(info.FormatReadOk);
    // The length bytes 10 00 14 give 0x100014. The position is the plain sum and is not clamped to
    // the 270 bytes of the file.
    EXPECT_EQ(info.Flac.datapos, 42 + 4 + 0x100014);

    // Fewer than 100 bytes: false.
    Bytes small = makeFlac(FlacSpec{});
    small.resize(99);
    const RHeaderinf smallInfo = readFlac(small, false);
    EXPECT_FALSE(smallInfo.FormatReadOk);
    EXPECT_EQ(smallInfo.Format, RHeaderInfFormat::HIF_FLAC);
    // Growing back adds one zero byte. The stream information ends at 42, so only the total size
    // decides between false and true.
    small.resize(100);
    EXPECT_TRUE(readFlac(small).FormatReadOk);

    // Not FLAC: true, nothing read.
    const RHeaderinf foreign = readFlac(Bytes(200, 0x41));
    EXPECT_FALSE(foreign.FormatReadOk);
    EXPECT_EQ(foreign.Flac.datapos, 0);

    // A file of zero-length blocks up to its end.
    Bytes zeros;
    appendText(zeros, "fLaC");
    // The 3996 zeros form 999 headers of type 0 and length 0. Each moves the walk by 4 bytes, so
    // it ends at exactly 4000.
    zeros.resize(4000, 0);
    const RHeaderinf walked = readFlac(zeros);
    EXPECT_EQ(walked.Flac.datapos, 4000);
}

TEST(FlacHeader, FileForm)
{
    TempDir dir;
    InitFileTypes("", "", "");
    RHeaderinf info;
    const Bytes data = makeFlac(FlacSpec{});
    ASSERT_TRUE(TMediaInfoFLAC::ReadFrameHeaderFLAC(dir.write("a.flac", data), info));
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_EQ(info.Flac.samlingRate, 44100);

    // The same bytes under another extension are not read, yet the call returns true. info still
    // holds the earlier success, so the false flag also shows that the reader resets it.
    ASSERT_TRUE(TMediaInfoFLAC::ReadFrameHeaderFLAC(dir.write("a.ogg", data), info));
    EXPECT_FALSE(info.FormatReadOk);
    EXPECT_EQ(info.Format, RHeaderInfFormat::HIF_FLAC);
    ASSERT_TRUE(TMediaInfoFLAC::ReadFrameHeaderFLAC("", info));
    EXPECT_FALSE(TMediaInfoFLAC::ReadFrameHeaderFLAC(dir.path("missing.flac"), info));
    // A folder with a FLAC name cannot be read.
    ASSERT_EQ(mkdir(dir.path("folder.flac").c_str(), 0700), 0);
    EXPECT_FALSE(TMediaInfoFLAC::ReadFrameHeaderFLAC(dir.path("folder.flac"), info));
}

}  // namespace
}  // namespace melvane
