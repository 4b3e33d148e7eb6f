/*
 * Checks the WAV header reader in its three forms: bytes in memory, an open stream and a file
 * name. The inputs come from makeWav, often with single bytes changed afterwards at fixed offsets:
 * form type at 8, fmt id at 12, fmt length at 16 to 19. The tests follow the chunk walk, which has
 * to meet fmt for the format and data for the start of the audio; the duration is the bytes from
 * that start to the end divided by the average byte rate. As with FLAC, a true return does not
 * mean that a format was read; FormatReadOk tells that.
 */
#include "mediainfo/mediainfo_WAV_unit.h"

#include <gtest/gtest.h>

#include <sstream>

#include "mediainfo_fixtures.h"
#include "tags/filetype_unit.h"

namespace melvane {
namespace {

using namespace melvane::testing;

// Starts from a fresh info on each call, so no field can be left over from another input.
RHeaderinf readWav(const Bytes& data, bool expected = true)
{
    RHeaderinf info;
    EXPECT_EQ(TMediaInfoWAV::ReadFrameHeaderWAV(data, info), expected);
    return info;
}

TEST(WavHeader, FmtAt12AndDataAt36)
{
    const Bytes data = makeWav(WavSpec{});
    const RHeaderinf info = readWav(data);
    EXPECT_EQ(info.Format, RHeaderInfFormat::HIF_WAV);
    EXPECT_TRUE(info.FormatReadOk);
    const TWaveFormatEx& f = info.Wave.WaveFormatEx;
    EXPECT_EQ(f.wFormatTag, 1);
    EXPECT_EQ(f.nChannels, 2);
    EXPECT_EQ(f.nSamplesPerSec, 44100u);
    EXPECT_EQ(f.nAvgBytesPerSec, 176400u);
    EXPECT_EQ(f.nBlockAlign, 4);
    EXPECT_EQ(f.wBitsPerSample, 16);
    EXPECT_EQ(f.cbSize, 0);
    EXPECT_EQ(info.Wave.datapos, 44);
    // 1044 bytes in all, less 44 of headers, leave 1000 bytes of audio at 176400 bytes per second.
    EXPECT_DOUBLE_EQ(info.TimeSec, (data.size() - 44) / 176400.0);
}

TEST(WavHeader, ChunksBeforeTheFormatAreWalked)
{
    Bytes list;
    appendText(list, "LIST");
    appendLE32(list, 27);  // odd length, no pad byte assumed
    list.resize(list.size() + 27, 'x');
    WavSpec spec;
    spec.channels = 1;
    spec.samplesPerSec = 22050;
    spec.bitsPerSample = 8;
    spec.dataBytes = 22050;
    const Bytes data = makeWav(spec, list);
    const RHeaderinf info = readWav(data);
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_EQ(info.Wave.WaveFormatEx.nAvgBytesPerSec, 22050u);
    // The LIST chunk takes 8 + 27 = 35 bytes, so fmt starts at the odd offset 47 and the audio at
    // 79. Rounding the length up to even would miss the fmt id by one byte.
    EXPECT_EQ(info.Wave.datapos, 12 + 35 + 24 + 8);
    EXPECT_DOUBLE_EQ(info.TimeSec, (data.size() - 79) / 22050.0);
}

TEST(WavHeader, FmtIdIsTrimmedAndLowerCased)
{
    Bytes data = makeWav(WavSpec{});
    data[12] = 'F';
    data[13] = 'M';
    data[14] = 'T';
    data[15] = 0;
    // The id is now "FMT" and a zero byte instead of "fmt" and a space, and it still matches. An X
    // in the last place is not trimmed, so that id fails below.
    EXPECT_TRUE(readWav(data).FormatReadOk);
    data[15] = 'X';
    EXPECT_FALSE(readWav(data).FormatReadOk);
}

TEST(WavHeader, ChunkNearTheEndIsNotRead)
{
    // After a LIST chunk that leaves fewer than 108 bytes, the fmt chunk is not looked at.
    Bytes list;
    appendText(list, "LIST");
    appendLE32(list, 40);
    list.resize(list.size() + 40, 0);
    WavSpec spec;
    spec.dataBytes = 50;  // fmt (24) + data header (8) + 50 = 82 bytes after the LIST chunk
    // The file has 12 + 48 + 82 = 142 bytes, so it is the space left after the LIST chunk that
    // matters, not the total size.
    const RHeaderinf info = readWav(makeWav(spec, list));
    EXPECT_FALSE(info.FormatReadOk);
    EXPECT_EQ(info.TimeSec, 0);

    spec.dataBytes = 76;  // 108 bytes from the fmt chunk on
    EXPECT_TRUE(readWav(makeWav(spec, list)).FormatReadOk);
}

TEST(WavHeader, DataBeforeFormatAndLengthTopBit)
{
    // A data chunk first: its length carries the walk past the end.
    Bytes data;
    appendText(data, "RIFF");
    appendLE32(data, 0);
    appendText(data, "WAVE");
    appendText(data, "data");
    appendLE32(data, 200);
    data.resize(data.size() + 200, 0);
    appendText(data, "fmt ");
    appendLE32(data, 16);
    data.resize(data.size() + 16, 1);
    const RHeaderinf info = readWav(data);
    EXPECT_FALSE(info.FormatReadOk);
    // 12 bytes of RIFF header and 8 of chunk header put the audio at 20. That position is kept
    // although no format was read.
    EXPECT_EQ(info.Wave.datapos, 20);

    // The top bit of a chunk length is dropped: 0x80000010 is 16.
    Bytes top = makeWav(WavSpec{});
    // Chunk lengths are little-endian, so byte 19 is the highest byte of the fmt length.
    top[19] = 0x80;
    const RHeaderinf topInfo = readWav(top);
    EXPECT_TRUE(topInfo.FormatReadOk);
    EXPECT_EQ(topInfo.Wave.datapos, 44);
}

TEST(WavHeader, HugeChunkLengthEndsTheWalk)
{
    Bytes data = makeWav(WavSpec{});
    for (int i = 16; i < 20; ++i)
        data[i] = 0xFF;  // fmt length 0x7FFFFFFF
    const RHeaderinf info = readWav(data);
    EXPECT_TRUE(info.FormatReadOk);  // the fmt chunk itself is read
    EXPECT_EQ(info.Wave.datapos, 0);
    // The data chunk is never reached and datapos stays 0, so the whole file, headers included,
    // counts as audio in the duration.
    EXPECT_DOUBLE_EQ(info.TimeSec, data.size() / 176400.0);
}

TEST(WavHeader, ShortForeignAndZeroRate)
{
    Bytes small = makeWav(WavSpec{});
    small.resize(99);
    EXPECT_FALSE(readWav(small, false).FormatReadOk);
    EXPECT_FALSE(readWav(Bytes{}, false).FormatReadOk);

    Bytes notWave = makeWav(WavSpec{});
    notWave[8] = 'A';
    const RHeaderinf foreign = readWav(notWave);
    EXPECT_EQ(foreign.Format, RHeaderInfFormat::HIF_WAV);
    EXPECT_FALSE(foreign.FormatReadOk);
    EXPECT_FALSE(readWav(Bytes(300, 0)).FormatReadOk);

    WavSpec zero;
    zero.samplesPerSec = 0;
    const RHeaderinf noRate = readWav(makeWav(zero));
    EXPECT_TRUE(noRate.FormatReadOk);
    // A sample rate of 0 makes the byte rate 0 too. The duration must then be 0, not the result of
    // a division by zero.
    EXPECT_EQ(noRate.TimeSec, 0);
}

TEST(WavHeader, StreamFormReadsFromTheCurrentPosition)
{
    const Bytes wav = makeWav(WavSpec{});
    std::string text(37, 'j');  // something in front of the WAV data
    text.append(wav.begin(), wav.end());
    std::istringstream stream(text);
    stream.seekg(37);
    RHeaderinf info;
    ASSERT_TRUE(TMediaInfoWAV::ReadFrameHeaderWAV(stream, info));
    EXPECT_TRUE(info.FormatReadOk);
    // The position counts from where the stream stood, so it is 44 and not 37 + 44 = 81.
    EXPECT_EQ(info.Wave.datapos, 44);
    EXPECT_DOUBLE_EQ(info.TimeSec, (wav.size() - 44) / 176400.0);

    std::istringstream tiny("RIFF");
    EXPECT_FALSE(TMediaInfoWAV::ReadFrameHeaderWAV(tiny, info));
}

TEST(WavHeader, FileForm)
{
    TempDir dir;
    InitFileTypes("", "", "");
    RHeaderinf info;
    const Bytes wav = makeWav(WavSpec{});
    ASSERT_TRUE(TMediaInfoWAV::ReadFrameHeaderWAV(dir.write("a.WAV", wav), info));
    EXPECT_TRUE(info.FormatReadOk);
    EXPECT_EQ(info.Wave.datapos, 44);

    ASSERT_TRUE(TMediaInfoWAV::ReadFrameHeaderWAV(dir.write("a.mp3", wav), info));
    EXPECT_FALSE(info.FormatReadOk);
    // An empty name fails here, while the FLAC reader returns true for it.
    EXPECT_FALSE(TMediaInfoWAV::ReadFrameHeaderWAV("", info));
    EXPECT_FALSE(TMediaInfoWAV::ReadFrameHeaderWAV(dir.path("missing.wav"), info));
}

}  // namespace
}  // namespace melvane
