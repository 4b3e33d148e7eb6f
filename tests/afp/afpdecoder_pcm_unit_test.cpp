/*
 * Runs the PCM reader on small files written to a temporary folder and compares the samples it
 * hands out with values worked out by hand or by an independent model. The reader takes a file as
 * raw bytes from position 0, so a WAV header comes out as samples too, and it works through the
 * file piece by piece. The tests pass channels, rate and width in a separately built header
 * record, collect the output through a callback, and then look at the samples, the return value
 * and the error text. Much of the checking concerns piece borders: where a piece stops, and how
 * many failing pieces are tolerated before the decode reports failure.
 */
#include "afp/afpdecoder_pcm_unit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "afp/afppcmwalk_unit.h"
#include "afp_test_helpers.h"
#include "platform/exception.h"

namespace melvane {
namespace {

using afptest::TempFolder;

struct Collector {
    std::vector<int16_t> samples;
    std::vector<int32_t> rates;
    void operator()(int16_t s, int32_t r) {
        samples.push_back(s);
        // Stores a rate only when it differs from the one before, so a file with one constant rate
        // leaves exactly one entry, however many samples arrive.
        if (rates.empty() || rates.back() != r) rates.push_back(r);
    }
};

// Describes the stream to the decoder independently of the file's bytes, which lets a test decode
// data that has no WAV header at all.
RHeaderinf Header(uint16_t channels, uint32_t rate, uint16_t bits) {
    RHeaderinf hi;
    hi.Format = RHeaderInfFormat::HIF_WAV;
    hi.FormatReadOk = true;
    hi.Wave.WaveFormatEx.wFormatTag = 1;
    hi.Wave.WaveFormatEx.nChannels = channels;
    hi.Wave.WaveFormatEx.nSamplesPerSec = rate;
    hi.Wave.WaveFormatEx.wBitsPerSample = bits;
    return hi;
}

// What the reader must deliver for one piece, written out position by position.
std::vector<int16_t> ExpectedPiece(const std::vector<uint8_t>& bytes, std::size_t step, int bits) {
    std::vector<int16_t> out;
    // For 84 bytes at 16 bits the limit is 84 - 2 - 1 = 81, so with step 4 the last position read
    // is 80. The arithmetic is signed because a one-byte file gives -2, which would wrap to a huge
    // value in an unsigned type.
    const int64_t limit = static_cast<int64_t>(bytes.size()) - bits / 8 - 1;
    std::size_t pos = 0;
    // The test comes after the body, so the first sample is delivered even when the limit is zero
    // or negative. The bytes must not be empty, since position 0 is read unconditionally.
    do {
        const uint8_t lo = bytes[pos];
        const uint8_t hi = pos + 1 < bytes.size() ? bytes[pos + 1] : 0;
        out.push_back(bits == 8 ? lo : static_cast<int16_t>(lo | (hi << 8)));
        pos += step;
    } while (static_cast<int64_t>(pos) < limit);
    return out;
}

class PcmReader : public ::testing::Test {
protected:
    // Must stay declared before the callback, whose initializer uses it: members are initialised
    // in declaration order.
    Collector collector;
    PcbSampleprocessing callback = PcbSampleprocessing::ForEachSample(collector);
    TAFPDecoder_pcm decoder;
    TempFolder tmp;
    // Starts out non-empty so that a test expecting "" proves the decoder cleared the text, not
    // merely left it alone.
    std::string lasterror = "stale";
};

TEST_F(PcmReader, EmptyFileDeliversNothing) {
    afptest::WriteFile(tmp.file("empty.wav"), {});
    EXPECT_TRUE(decoder.pcmdodecode(tmp.file("empty.wav"), Header(1, 44100, 16), callback, lasterror));
    EXPECT_TRUE(collector.samples.empty());
    EXPECT_EQ(lasterror, "");
}

TEST_F(PcmReader, Stereo16StartsAtByteZeroAndSkipsTheRightChannel) {
    std::vector<int16_t> left = {100, -200, 300, -400, 500, 600, 700, 800, 900, 1000};
    const auto bytes = afptest::WavBytes({1, 2, 44100, 16}, afptest::Samples16(afptest::Interleave(left, 2)));
    afptest::WriteFile(tmp.file("s.wav"), bytes);
    ASSERT_TRUE(decoder.pcmdodecode(tmp.file("s.wav"), Header(2, 44100, 16), callback, lasterror));
    ASSERT_EQ(collector.samples.size(), 21u);  // 44 header bytes = 11 samples, then 10
    // Little-endian: 'R' is 0x52 and 'I' is 0x49, giving 0x4952 = 18770.
    EXPECT_EQ(collector.samples[0], 18770);     // "RI"
    EXPECT_EQ(collector.samples, ExpectedPiece(bytes, 4, 16));
    EXPECT_EQ(std::vector<int16_t>(collector.samples.begin() + 11, collector.samples.end()), left);
    EXPECT_EQ(collector.rates, std::vector<int32_t>{44100});
}

TEST_F(PcmReader, Mono8BitIsUnsignedAndKeepsBackTheLastTwoBytes) {
    std::vector<uint8_t> data = {0, 1, 127, 128, 200, 255, 42, 43};
    const auto bytes = afptest::WavBytes({1, 1, 8000, 8}, data);
    afptest::WriteFile(tmp.file("m8.wav"), bytes);
    ASSERT_TRUE(decoder.pcmdodecode(tmp.file("m8.wav"), Header(1, 8000, 8), callback, lasterror));
    // One byte per sample and a limit of size - 1 - 1: the 52 bytes give 50 samples, and the final
    // 42 and 43 stay unread.
    ASSERT_EQ(collector.samples.size(), bytes.size() - 2);
    for (std::size_t i = 0; i < collector.samples.size(); ++i) {
        EXPECT_EQ(collector.samples[i], bytes[i]) << i;
    }
    EXPECT_EQ(collector.samples[44 + 5], 255);  // not -1: 8-bit samples are unsigned
}

TEST_F(PcmReader, IncompleteLastFrameIsNotRead) {
    // 16-bit stereo (step 4): 44 + 10 bytes. Positions below 54 - 3 = 51: 0, 4, ..., 48.
    std::vector<uint8_t> data = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0};
    const auto bytes = afptest::WavBytes({1, 2, 44100, 16}, data);
    afptest::WriteFile(tmp.file("odd.wav"), bytes);
    ASSERT_TRUE(decoder.pcmdodecode(tmp.file("odd.wav"), Header(2, 44100, 16), callback, lasterror));
    EXPECT_EQ(collector.samples, ExpectedPiece(bytes, 4, 16));
    EXPECT_EQ(collector.samples.size(), 13u);
    // Position 48 holds data bytes 3, 0. The 5, 0 at position 52 is a left sample without its
    // right partner.
    EXPECT_EQ(collector.samples.back(), 3);
}

TEST_F(PcmReader, TinyFilesDeliverOnlyTheirFirstSample) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint16_t bits;
        std::vector<int16_t> expected;
    };
    const std::vector<Case> cases = {
        {{0x34}, 16, {0x34}},          // completed with a zero byte
        {{0x34, 0x12}, 16, {0x1234}},
        {{0x34, 0x12, 0x56}, 16, {0x1234}},
        {{0xF0}, 8, {0xF0}},
        {{1, 2}, 8, {1}},
    };
    for (const auto& c : cases) {
        // A fresh collector for each case, because samples accumulate across decodes.
        Collector local;
        afptest::WriteFile(tmp.file("tiny.wav"), c.bytes);
        ASSERT_TRUE(decoder.pcmdodecode(tmp.file("tiny.wav"), Header(1, 100, c.bits),
                                        PcbSampleprocessing::ForEachSample(local), lasterror));
        EXPECT_EQ(local.samples, c.expected) << c.bytes.size();
    }
}

TEST_F(PcmReader, Mono16LosesTheLastSampleOfEachFullPiece) {
    // 10 MiB + 6 bytes of mono 16-bit data (counted from byte 0, no header needed).
    const std::size_t size = kPcmPieceSize + 6;
    std::vector<uint8_t> bytes(size);
    // Multiplying by 7 makes neighbouring bytes differ, so a sample taken from a shifted position
    // would not match.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    afptest::WriteFile(tmp.file("big.wav"), bytes);
    ASSERT_TRUE(decoder.pcmdodecode(tmp.file("big.wav"), Header(1, 44100, 16), callback, lasterror));
    // First piece: positions below 10 MiB - 3, i.e. every sample but the last. Second piece of
    // 6 bytes: positions 0 and 2.
    ASSERT_EQ(collector.samples.size(), kPcmPieceSize / 2 - 1 + 2);
    const std::vector<uint8_t> tail(bytes.end() - 6, bytes.end());
    const auto expectedTail = ExpectedPiece(tail, 2, 16);
    // The six tail bytes have limit 3, so position 4 is not delivered. The size assertion above
    // also guarantees that two elements exist to step back over.
    EXPECT_EQ(std::vector<int16_t>(collector.samples.end() - 2, collector.samples.end()), expectedTail);
    const auto lastOfFirst = static_cast<int16_t>(bytes[kPcmPieceSize - 4] | (bytes[kPcmPieceSize - 3] << 8));
    // The sample at the piece's last two bytes is left out, so the one before it, at size - 4, has
    // index size / 2 - 2 and is directly followed by the second piece's samples.
    EXPECT_EQ(collector.samples[kPcmPieceSize / 2 - 2], lastOfFirst);
}

TEST_F(PcmReader, UnknownWidthFailsOnlyAtTheFourthPiece) {
    // 24-bit: every piece raises "unknown bitspersample". Three pieces are skipped silently.
    const std::string small = tmp.file("small24.wav");
    afptest::WriteFile(small, afptest::WavBytes({1, 2, 44100, 24}, std::vector<uint8_t>(6000, 9)));
    EXPECT_TRUE(decoder.pcmdodecode(small, Header(2, 44100, 24), callback, lasterror));
    EXPECT_TRUE(collector.samples.empty());
    EXPECT_EQ(lasterror, "");

    const std::string three = tmp.file("three.wav");
    // The file is created first because resize_file works only on an existing file.
    afptest::WriteFile(three, {});
    std::filesystem::resize_file(three, 3 * kPcmPieceSize);  // sparse: zeros
    EXPECT_TRUE(decoder.pcmdodecode(three, Header(2, 44100, 24), callback, lasterror));

    const std::string four = tmp.file("four.wav");
    afptest::WriteFile(four, {});
    // A single extra byte is enough to make a fourth piece, and with it the fourth failure.
    std::filesystem::resize_file(four, 3 * kPcmPieceSize + 1);
    EXPECT_FALSE(decoder.pcmdodecode(four, Header(2, 44100, 24), callback, lasterror));
    EXPECT_EQ(lasterror, "pcm read error unknown bitspersample");
    EXPECT_TRUE(collector.samples.empty());
}

// The step between samples is derived from the channel count, so zero would never advance the
// position. The file is a single piece, and one failing piece still lets the decode return true.
TEST_F(PcmReader, ChannelCountZeroIsAnErrorNotAnEndlessLoop) {
    afptest::WriteFile(tmp.file("c0.wav"), afptest::WavBytes({1, 0, 44100, 16}, std::vector<uint8_t>(100, 1)));
    EXPECT_TRUE(decoder.pcmdodecode(tmp.file("c0.wav"), Header(0, 44100, 16), callback, lasterror));
    EXPECT_TRUE(collector.samples.empty());
}

// An exception from the receiver ends the current piece at its first sample and counts like a read
// error, so the fourth one makes the decode fail with the receiver's message behind the prefix.
TEST_F(PcmReader, ErrorsOfTheReceiverCountPerPiece) {
    struct Throwing {
        int calls = 0;
        void operator()(int16_t, int32_t) {
            ++calls;
            throw Exception("receiver failed");
        }
    } throwing;
    const std::string path = tmp.file("five.wav");
    afptest::WriteFile(path, {});
    std::filesystem::resize_file(path, 4 * kPcmPieceSize + 10);
    EXPECT_FALSE(decoder.pcmdodecode(path, Header(1, 44100, 16),
                                     PcbSampleprocessing::ForEachSample(throwing), lasterror));
    EXPECT_EQ(lasterror, "pcm read error receiver failed");
    EXPECT_EQ(throwing.calls, 4);  // one per piece; the fifth piece is never read
}

TEST_F(PcmReader, MissingFileRaises) {
    try {
        decoder.pcmdodecode(tmp.file("missing.wav"), Header(1, 44100, 16), callback, lasterror);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // rfind with position 0 matches only at the start, so this is a prefix test that leaves
        // the wording after the path open.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + tmp.file("missing.wav") + "\". ", 0), 0u)
            << e.what();
    }
}

TEST_F(PcmReader, ReceiverThatHasEnoughStopsTheReading) {
    struct Enough {
        std::size_t received = 0;
        static bool Block(void* o, const int16_t*, std::size_t count, int32_t) {
            static_cast<Enough*>(o)->received += count;
            return false;
        }
    } enough;
    // The per-sample function does nothing, so the count below covers only what arrives through
    // the block function.
    PcbSampleprocessing cb(&enough, [](void*, int16_t, int32_t) {}, &Enough::Block);
    const std::string path = tmp.file("long.wav");
    afptest::WriteFile(path, {});
    std::filesystem::resize_file(path, 3 * kPcmPieceSize);
    // Being told to stop is a normal end, not an error: the result is still true.
    EXPECT_TRUE(decoder.pcmdodecode(path, Header(1, 44100, 16), cb, lasterror));
    EXPECT_EQ(enough.received, 4096u);  // one block, then no more reading
}

}  // namespace
}  // namespace melvane
