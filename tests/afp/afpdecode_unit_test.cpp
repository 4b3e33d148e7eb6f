/*
 * Runs TAFPDecoder::AFPDecode on small files made on the spot and checks the fingerprint, the type
 * and the error text that come back. WAV files are built in a temporary folder, shell scripts
 * stand in for the external decoder and the image converter, and lame and ffmpeg are used only
 * where they are installed. Exact results are compared with Expected, which feeds the same samples
 * straight into the signal path; results of another codec or sample format are judged by Compare,
 * which allows a tolerance. The PCM reader starts at byte 0 of the file, so the WAV header takes
 * part as samples, and many of the expected numbers depend on that.
 */
#include "afp/afpdecode_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "afp_test_helpers.h"

namespace melvane {
namespace {

using afptest::TempFolder;
using afptest::WavFormat;

// Both placeholders stand in quotes so that paths with blanks survive the shell. The size limit of
// 50000000 bytes is well above the test signal: 60 s of 16-bit stereo at 44100 Hz are 10584000
// bytes.
constexpr const char* kFfmpegPreset =
    "\"/usr/bin/ffmpeg\" -loglevel quiet -i \"%i\" -f wav -fs 50000000 -y \"%o\"";

// The fingerprint of a sample sequence as the signal path computes it.
bool Expected(const std::vector<int16_t>& samples, int32_t rate, RAFP& afp) {
    // The order matters: the reset comes before the first sample, and FinishDecoderData before the
    // fingerprint is copied out. Callers here compare only p1 and p2 of the result.
    RAFPDecoderData data;
    RAFPDecoderTempData temp;
    ResetDecoderData(data, temp, true);
    for (int16_t s : samples) ProcessSample(data, temp, s, rate);
    FinishDecoderData(data);
    return CopyFingerprint(data, afp);
}

// What the PCM reader delivers for a file of this size that fits into one piece.
std::vector<int16_t> FirstChannelFromByteZero(const std::vector<uint8_t>& bytes, std::size_t step, int bits) {
    std::vector<int16_t> out;
    // The reader keeps back the end of the data: with 16 bits it stops 3 bytes before the end. A
    // mono file of 44 + 2n bytes has limit 41 + 2n, so positions 0, 2, ... 40 + 2n give 21 + n
    // samples. The lower bound of 1 means that position 0 is read even from a tiny input, so bytes
    // must hold at least one sample.
    const int64_t limit = std::max<int64_t>(static_cast<int64_t>(bytes.size()) - bits / 8 - 1, 1);
    for (std::size_t pos = 0; static_cast<int64_t>(pos) < limit; pos += step) {
        // An 8-bit sample is passed on as the plain byte 0 to 255, without moving it around zero.
        // A 16-bit one is put together from little-endian bytes.
        out.push_back(bits == 8 ? bytes[pos] : static_cast<int16_t>(bytes[pos] | (bytes[pos + 1] << 8)));
    }
    return out;
}

// With nothing to compare the shares stay 0, so an empty fingerprint fails the lower bounds set by
// the tests.
struct Closeness {
    double p1Share = 0, p2Share = 0;  // share of positions within the tolerance
    int p1Max = 0, p2Max = 0;
    std::size_t compared = 0;
};

// Compares position by position over the shorter p1. It indexes p2 with the same range, so p2 must
// be as long as p1 in both records. A difference in length does not lower the shares; a caller
// that cares checks it separately.
Closeness Compare(const RAFP& a, const RAFP& b, int tolerance = 20) {
    Closeness c;
    c.compared = std::min(a.p1.size(), b.p1.size());
    std::size_t in1 = 0, in2 = 0;
    for (std::size_t i = 0; i < c.compared; ++i) {
        // The bytes are promoted to int before the subtraction, so the difference can be negative
        // and does not wrap.
        const int d1 = std::abs(a.p1[i] - b.p1[i]);
        const int d2 = std::abs(a.p2[i] - b.p2[i]);
        in1 += d1 <= tolerance;
        in2 += d2 <= tolerance;
        c.p1Max = std::max(c.p1Max, d1);
        c.p2Max = std::max(c.p2Max, d2);
    }
    if (c.compared > 0) {
        c.p1Share = static_cast<double>(in1) / c.compared;
        c.p2Share = static_cast<double>(in2) / c.compared;
    }
    return c;
}

// The text names the default tolerance of 20, which the callers here all use; another tolerance
// would need another text. It stands in the namespace of Closeness so that argument-dependent
// lookup finds it.
std::ostream& operator<<(std::ostream& out, const Closeness& c) {
    return out << "positions " << c.compared << ", within 20: p1 " << c.p1Share * 100 << " %, p2 "
               << c.p2Share * 100 << " %, largest difference p1 " << c.p1Max << ", p2 " << c.p2Max;
}

// GoogleTest builds a new fixture for each test, so the folder, the decoder and the record start
// fresh. tmp is declared first and therefore destroyed last, after the decoder.
class AfpDecode : public ::testing::Test {
protected:
    TempFolder tmp;
    TAFPDecoder decoder;
    RAFP afp;

    std::string Wav(const std::string& name, const WavFormat& f, const std::vector<uint8_t>& data) {
        const std::string path = tmp.file(name);
        afptest::WriteFile(path, afptest::WavBytes(f, data));
        return path;
    }
    std::string Mono16(const std::string& name, uint32_t rate, const std::vector<int16_t>& s) {
        return Wav(name, {1, 1, rate, 16}, afptest::Samples16(s));
    }
    // The file needs its execute bits because the commands start it by its path.
    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = tmp.file(name);
        afptest::WriteText(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // loaded is set beforehand to prove that a failing decode resets it. An empty text means a
    // failure without a message. afp keeps the type found, which callers check afterwards.
    void ExpectFailure(const std::string& file, const std::string& text) {
        afp.loaded = true;
        EXPECT_FALSE(decoder.AFPDecode(file, afp)) << file;
        EXPECT_EQ(decoder.LastError(), text) << file;
        EXPECT_FALSE(afp.loaded);
        EXPECT_TRUE(afp.p1.empty());
    }
};

TEST_F(AfpDecode, SilenceHasNoFingerprint) {
    // Silence is reported as a result that is too short, not as a read error, and the type is set
    // from the name all the same.
    ExpectFailure(Mono16("silence.wav", 44100, std::vector<int16_t>(44100 * 30, 0)),
                  "decode result fehler (length)");
    EXPECT_EQ(afp.typ, u'A');
}

TEST_F(AfpDecode, FileNamesWithoutFingerprintAndWithoutText) {
    struct Case {
        std::string file;
        char16_t typ;
    };
    // None of these files is created. A missing .mp3 gives a file system message further down, so
    // the empty text here shows that the name alone decided. Upper-case extensions count too.
    const Case cases[] = {{"", u' '}, {tmp.file("song.mid"), u'A'}, {tmp.file("x.KAR"), u'A'},
                          {tmp.file("picture.png"), u' '}};
    for (const auto& c : cases) {
        ExpectFailure(c.file, "");
        EXPECT_EQ(afp.typ, c.typ) << c.file;
    }
}

TEST_F(AfpDecode, ExactlySeventyFiveFramesGive59Values) {
    // 400 Hz, mono 16-bit: 100 samples a frame. The 22 header samples count (the first, "RI",
    // is loud, so the frames start at byte 0); the last sample of the file is kept back.
    // Samples delivered: 21 + data samples.
    struct Case {
        std::size_t dataSamples;
        bool ok;
        std::size_t values;
    };
    // 7479 + 21 = 7500 samples just complete the 75th frame, and 7478 leaves only 74. The other
    // two rows give 7550 and 7450 samples, whose last 50 make no frame. 75 frames give 75 - 16 =
    // 59 values.
    const Case cases[] = {{7529, true, 59}, {7479, true, 59}, {7478, false, 0}, {7429, false, 0}};
    for (const auto& c : cases) {
        const std::string file = Mono16("f.wav", 400, std::vector<int16_t>(c.dataSamples, 1000));
        EXPECT_EQ(decoder.AFPDecode(file, afp), c.ok) << c.dataSamples;
        // The record is reused between the rows, so 0 also shows that a failure removes the values
        // of the row before.
        EXPECT_EQ(afp.p1.size(), c.values) << c.dataSamples;
        EXPECT_EQ(afp.p2.size(), c.values) << c.dataSamples;
        if (!c.ok) {
            EXPECT_EQ(decoder.LastError(), "decode result fehler (length)");
        }
    }
}

TEST_F(AfpDecode, ThirtyMinutesGiveAtMost4784Values) {
    const std::string file = Mono16("long.wav", 400, std::vector<int16_t>(400 * 60 * 30, 1000));
    ASSERT_TRUE(decoder.AFPDecode(file, afp)) << decoder.LastError();
    // 30 minutes would be 7200 frames of a quarter second. 4784 + 16 = 4800 frames, so only the
    // first 20 minutes count.
    EXPECT_EQ(afp.p1.size(), 4784u);
    EXPECT_EQ(afp.p2.size(), 4784u);
    EXPECT_TRUE(afp.loaded);
    EXPECT_EQ(afp.typ, u'A');
}

TEST_F(AfpDecode, ConstantLevelGives64) {
    const std::string file = Mono16("dc.wav", 44100, std::vector<int16_t>(44100 * 30, 1000));
    ASSERT_TRUE(decoder.AFPDecode(file, afp)) << decoder.LastError();
    // 30 s at 4 frames a second are 120 frames, and the values number 16 fewer than the frames.
    ASSERT_EQ(afp.p1.size(), 120u - 16u);
    for (uint8_t v : afp.p1) EXPECT_EQ(v, 64);
}

TEST_F(AfpDecode, TrailingSilenceIsTrimmed) {
    std::vector<int16_t> s(44100 * 20, 1000);
    s.insert(s.end(), 44100 * 10, 0);
    ASSERT_TRUE(decoder.AFPDecode(Mono16("tail.wav", 44100, s), afp)) << decoder.LastError();
    // 80 loud frames remain of 120: 80 - 16 values.
    ASSERT_EQ(afp.p1.size(), 64u);
    // The same level gave 64 when it filled the whole file, so a value depends on the rest of the
    // recording too, the trimmed tail included.
    for (uint8_t v : afp.p1) EXPECT_EQ(v, 95);
}

TEST_F(AfpDecode, EightBitSamplesAreUnsignedBytesFromByteZero) {
    const auto music = afptest::MusicLike(25, 8000, 3);
    std::vector<uint8_t> data;
    // WAV stores 8-bit samples unsigned: the high byte -128 to 127 moves to 0 to 255.
    for (int16_t v : music) data.push_back(static_cast<uint8_t>((v >> 8) + 128));
    const std::string file = Wav("m8.wav", {1, 1, 8000, 8}, data);
    RAFP expected;
    ASSERT_TRUE(Expected(FirstChannelFromByteZero(afptest::ReadFileBytes(file), 1, 8), 8000, expected));
    ASSERT_TRUE(decoder.AFPDecode(file, afp)) << decoder.LastError();
    EXPECT_EQ(afp.p1, expected.p1);
    EXPECT_EQ(afp.p2, expected.p2);
}

TEST_F(AfpDecode, SixteenBitStereoUsesTheFirstChannelOnly) {
    const auto music = afptest::MusicLike(25, 22050, 4);
    // Interleave gives the second channel the inverted signal at half level, so a reader that
    // mixed the channels or took the wrong one would get another fingerprint.
    const std::string file =
        Wav("s16.wav", {1, 2, 22050, 16}, afptest::Samples16(afptest::Interleave(music, 2)));
    const auto bytes = afptest::ReadFileBytes(file);
    const auto delivered = FirstChannelFromByteZero(bytes, 4, 16);
    // The 44 header bytes make 11 steps of 4 bytes. Stopping 3 bytes before the end still includes
    // the last step, which starts 4 bytes before it.
    ASSERT_EQ(delivered.size(), 11 + music.size());
    RAFP expected;
    ASSERT_TRUE(Expected(delivered, 22050, expected));
    ASSERT_TRUE(decoder.AFPDecode(file, afp)) << decoder.LastError();
    EXPECT_EQ(afp.p1, expected.p1);
    EXPECT_EQ(afp.p2, expected.p2);
    EXPECT_GT(afp.p1.size(), 59u);
    for (uint8_t v : afp.p1) EXPECT_LE(v, 127);
}

TEST_F(AfpDecode, TwentyFourBitPcmDeliversNothing) {
    // 20 s of data would make 80 frames, enough for a fingerprint, so the length error can only
    // come from samples that were not delivered.
    std::vector<uint8_t> data(44100 * 3 * 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
    ExpectFailure(Wav("w24.wav", {1, 1, 44100, 24}, data), "decode result fehler (length)");
}

TEST_F(AfpDecode, SameFileTwiceGivesTheSameFingerprint) {
    const std::string a = Mono16("a.wav", 11025, afptest::MusicLike(30, 11025, 5));
    const std::string b = Mono16("b.wav", 11025, afptest::MusicLike(30, 11025, 6));
    RAFP first, second, other;
    ASSERT_TRUE(decoder.AFPDecode(a, first));
    ASSERT_TRUE(decoder.AFPDecode(b, other));
    // The second decode of a follows that of b on the same decoder, so anything left over from b
    // would show as a difference.
    ASSERT_TRUE(decoder.AFPDecode(a, second));
    EXPECT_EQ(first, second);
    EXPECT_NE(first.p1, other.p1);
    EXPECT_EQ(decoder.LastError(), "");
}

TEST_F(AfpDecode, CodecLayerRefusesOtherTypes) {
    // The files exist, so the refusal is about the type and not about a missing file.
    afptest::WriteText(tmp.file("x.ogg"), std::string(500, 'x'));
    afptest::WriteText(tmp.file("x.flac"), std::string(500, 'x'));
    ExpectFailure(tmp.file("x.ogg"), "acm decode init error");
    ExpectFailure(tmp.file("x.flac"), "acm decode init error");
    decoder.SetDecodertype(static_cast<RAfpDecodertype>(7));
    ExpectFailure(tmp.file("x.flac"), "invalid FDecodertype");
}

TEST_F(AfpDecode, MissingFileReportsTheFileSystem) {
    ExpectFailure(tmp.file("missing.mp3").c_str(),
                  "Cannot open file \"" + tmp.file("missing.mp3") + "\". No such file or directory");
}

TEST_F(AfpDecode, FloatWavGoesThroughTheCodecLayer) {
    const auto music = afptest::MusicLike(30, 44100, 7);
    std::vector<uint8_t> floats;
    for (int16_t v : music) {
        // Full scale becomes -1 up to just below 1. The bit pattern is copied with memcpy because
        // PutLE writes integers.
        const float f = static_cast<float>(v) / 32768.0f;
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        afptest::PutLE(floats, bits, 4);
    }
    RAFP pcm;
    ASSERT_TRUE(decoder.AFPDecode(Mono16("pcm.wav", 44100, music), pcm));
    // Format tag 3 with 32 bits means IEEE float samples. Equal values are not asked for: 99
    // percent of the positions within 20 are enough.
    ASSERT_TRUE(decoder.AFPDecode(Wav("float.wav", {3, 1, 44100, 32}, floats), afp)) << decoder.LastError();
    const Closeness c = Compare(pcm, afp);
    std::cout << "float WAV against 16-bit WAV: " << c << '\n';
    EXPECT_GE(c.p1Share, 0.99);
    EXPECT_GE(c.p2Share, 0.99);
}

TEST_F(AfpDecode, WavWithoutReadableFormatIsTakenAsStereo16BitFromByteZero) {
    // No RIFF header at all: the codec layer takes the bytes as 16-bit stereo at 44100 Hz.
    const auto music = afptest::MusicLike(25, 44100, 8);
    const auto raw = afptest::Samples16(afptest::Interleave(music, 2));
    afptest::WriteFile(tmp.file("raw.wav"), raw);
    RAFP expected;
    // There is no header here, so the expected samples are the first channel alone, without the 11
    // header steps of a stereo WAV.
    ASSERT_TRUE(Expected(music, 44100, expected));
    ASSERT_TRUE(decoder.AFPDecode(tmp.file("raw.wav"), afp)) << decoder.LastError();
    EXPECT_EQ(afp.p1, expected.p1);
    EXPECT_EQ(afp.p2, expected.p2);
}

TEST_F(AfpDecode, ExternalDecoderFailures) {
    decoder.SetDecodertype(dtExtFile);
    decoder.SetTempDir(tmp.path());
    decoder.SetExtDecodercmd("\"" + Script("fail.sh", "exit 1") + "\" \"%i\" \"%o\"");
    afptest::WriteText(tmp.file("in.ogg"), "x");
    ExpectFailure(tmp.file("in.ogg"), "ext decode error (filemode,decode)");
    // Without %o the program runs but writes nothing: nothing to read.
    decoder.SetExtDecodercmd("\"" + Script("ok.sh", "exit 0") + "\" \"%i\"");
    // The script ends with 0, so the decoder step passes and the failure only shows when the
    // result is read.
    ExpectFailure(tmp.file("in.ogg"), "decode result fehler (length)");
    decoder.SetDecodertype(dtExtPipe);
    decoder.SetExtDecodercmd("\"" + Script("fail.sh", "exit 1") + "\" \"%i\" %o");
    ExpectFailure(tmp.file("in.ogg"), "ext decode error (pipemode)");
}

TEST_F(AfpDecode, ExternalFileModeReadsAndDeletesTheTemporaryFile) {
    const auto music = afptest::MusicLike(25, 22050, 9);
    const std::string source = Mono16("source.wav", 22050, music);
    RAFP direct;
    ASSERT_TRUE(decoder.AFPDecode(source, direct));
    decoder.SetDecodertype(dtExtFile);
    decoder.SetTempDir(tmp.path());
    const std::string log = tmp.file("out-name");
    // The script notes the output name it was given, then copies the ready WAV there, so the
    // result must equal the direct decode of source.wav.
    decoder.SetExtDecodercmd("\"" + Script("conv.sh", "echo \"$2\" > \"" + log + "\"; cp \"" + source +
                                                          "\" \"$2\"") + "\" \"%i\" \"%o\"");
    afptest::WriteText(tmp.file("in.ogg"), "x");
    ASSERT_TRUE(decoder.AFPDecode(tmp.file("in.ogg"), afp)) << decoder.LastError();
    EXPECT_EQ(afp, direct);
    const auto name = afptest::ReadFileBytes(log);
    // echo ends the name with a line feed, which is dropped here.
    const std::string written(name.begin(), name.end() - 1);
    EXPECT_EQ(std::filesystem::path(written).parent_path(), tmp.path());
    EXPECT_FALSE(std::filesystem::exists(written));
}

TEST_F(AfpDecode, ImageThroughTheConverter) {
    const std::string bmp = tmp.file("out.bmp");
    std::vector<uint8_t> b = {'B', 'M'};
    // A row of 15 pixels at 3 bytes is 45 bytes, padded to 48 as BMP rows are multiples of 4. That
    // makes 48 * 15 = 720 bytes of pixels after 54 bytes of header.
    afptest::PutLE(b, 54 + 48 * 15, 4);
    afptest::PutLE(b, 0, 4);
    afptest::PutLE(b, 54, 4);
    afptest::PutLE(b, 40, 4);
    afptest::PutLE(b, 15, 4);
    afptest::PutLE(b, 15, 4);
    b.resize(54, 0);
    for (int i = 0; i < 48 * 15; ++i) b.push_back(static_cast<uint8_t>(i * 37));
    afptest::WriteFile(bmp, b);
    // The script ignores its arguments and writes the ready bitmap to standard output, so
    // photo.JPG need not exist. 15 * 15 pixels give the 225 values.
    Script("Pixconv", "cat \"" + bmp + "\"");
    decoder.SetPixconvDir(tmp.path());
    ASSERT_TRUE(decoder.AFPDecode(tmp.file("photo.JPG"), afp)) << decoder.LastError();
    EXPECT_EQ(afp.typ, u'I');
    EXPECT_EQ(afp.p1.size(), 225u);
    Script("Pixconv", "exit 4");
    ExpectFailure(tmp.file("photo.jpg"), "img decode error");
    EXPECT_EQ(afp.typ, u'I');
}

// The same audio as 16-bit WAV, as MP3 at 128 kbit/s and as FLAC through the external decoder.
class AfpDecodeFormats : public AfpDecode {
protected:
    void SetUp() override {
        if (!afptest::HaveProgram("lame") || !afptest::HaveProgram("/usr/bin/ffmpeg")) {
            // Skipping in SetUp keeps the test body from running, so the members below may stay
            // empty.
            GTEST_SKIP() << "lame and ffmpeg are needed";
        }
        wav = Wav("music.wav", {1, 2, 44100, 16},
                  afptest::Samples16(afptest::PannedStereo(afptest::MusicLike(60, 44100, 11), 0.85)));
        mp3 = tmp.file("music.mp3");
        flac = tmp.file("music.flac");
        ASSERT_EQ(std::system(("lame --quiet -b 128 \"" + wav + "\" \"" + mp3 + "\"").c_str()), 0);
        ASSERT_EQ(std::system(("/usr/bin/ffmpeg -loglevel quiet -y -i \"" + wav + "\" \"" + flac + "\"").c_str()), 0);
        ASSERT_TRUE(decoder.AFPDecode(wav, fromWav)) << decoder.LastError();
    }
    std::string wav, mp3, flac;
    RAFP fromWav;
};

TEST_F(AfpDecodeFormats, Mp3AgreesWithWav) {
    ASSERT_TRUE(decoder.AFPDecode(mp3, afp)) << decoder.LastError();
    const Closeness c = Compare(fromWav, afp);
    std::cout << "MP3 128 kbit/s against WAV: " << c << " (lengths " << fromWav.p1.size() << ", "
              << afp.p1.size() << ")\n";
    EXPECT_GE(c.p1Share, 0.9);
    EXPECT_GE(c.p2Share, 0.9);
    // The cast to long comes before the subtraction, since a difference of two unsigned sizes
    // would wrap below zero.
    EXPECT_LE(std::abs(static_cast<long>(afp.p1.size()) - static_cast<long>(fromWav.p1.size())), 1);
}

TEST_F(AfpDecodeFormats, FlacThroughTheExternalDecoderAgreesWithWav) {
    for (RAfpDecodertype kind : {dtExtPipe, dtExtFile}) {
        decoder.SetDecodertype(kind);
        // The same template serves both modes: %o becomes pipe:1 in pipe mode and the name of a
        // temporary file in file mode.
        decoder.SetExtDecodercmd(kFfmpegPreset);
        decoder.SetExtDecoderPipeOutParam("pipe:1");
        decoder.SetTempDir(tmp.path());
        ASSERT_TRUE(decoder.AFPDecode(flac, afp)) << decoder.LastError();
        const Closeness c = Compare(fromWav, afp);
        std::cout << (kind == dtExtPipe ? "FLAC pipe mode" : "FLAC file mode") << " against WAV: " << c
                  << '\n';
        EXPECT_GE(c.p1Share, 0.9);
        EXPECT_GE(c.p2Share, 0.9);
    }
}

}  // namespace
}  // namespace melvane
