/*
 * Tests the external decoder, from building the command line to reading the WAV data the program
 * writes. File mode is checked by the name and content of the output file, pipe mode by the
 * samples, the header and the error text. The tests of TPipeWavReader read each output twice:
 * ReadWholeOutput takes it in one go as the reference, ReadInChunks hands it over in pieces as a
 * pipe would, and ExpectSameOutcome compares the two. BlockRecord makes that comparison strict by
 * hashing where each block ends as well as its samples. The ffmpeg tests repeat it with a real
 * converter, up to the finished fingerprint.
 */
#include "afp/afpdecoder_ext_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <span>
#include <thread>

#include "afp/afpdecode_unit.h"
#include "afp/afpframes_unit.h"
#include "afp_test_helpers.h"
#include "mediainfo/mediainfo_WAV_unit.h"
#include "platform/os_api_unit.h"

namespace melvane {
namespace {

using afptest::TempFolder;

// Either case of the placeholder letter works, and each occurrence is replaced. Inserted text is
// not searched again, so a path that contains %o stays as it is. Unknown percent signs are kept.
TEST(ExtDecoderCommand, PlaceholderTable) {
    struct Case {
        std::string tmpl, input, output, expected;
    };
    const Case cases[] = {
        {"dec \"%i\" \"%o\"", "/a b.mp3", "/t/x.wav", "dec \"/a b.mp3\" \"/t/x.wav\""},
        {"dec \"%I\" -o \"%O\"", "/in.flac", "pipe:1", "dec \"/in.flac\" -o \"pipe:1\""},
        {"dec %i %i %o", "in", "out", "dec in in out"},
        {"dec \"%i\"", "in", "out", "dec \"in\""},              // no %o: nothing to replace
        {"dec \"%i\" %o", "/m/100%off.mp3", "x", "dec \"/m/100%off.mp3\" x"},  // %o in the path stays
        {"dec %x %% %", "in", "out", "dec %x %% %"},
        {"", "in", "out", ""},
    };
    for (const auto& c : cases) {
        // The old content shows that the call replaces the string, which matters most for the
        // empty template.
        std::string command = "stale";
        ASSERT_TRUE(BuildDecoderCommand(c.tmpl, c.input, c.output, command)) << c.tmpl;
        EXPECT_EQ(command, c.expected) << c.tmpl;
    }
    std::string command;
    // A double quote in the path would end the quoted argument early, so no command is built.
    EXPECT_FALSE(BuildDecoderCommand("dec \"%i\"", "/a\" -evil \".mp3", "x", command));
}

TEST(ExtDecoderCommand, ErrorTextTable) {
    struct Case {
        std::string errorOutput, text;
    };
    // CR LF, a single LF and a single CR each end a line, and each line is followed by one blank,
    // the last one too. The empty line in the final row therefore leaves two blanks in a row.
    const Case cases[] = {
        {"", "unknown error"},
        {"one\r\ntwo\r\n", "one two "},
        {"one\ntwo", "one two "},
        {"one\rtwo\n", "one two "},
        {"one\n\nthree\n", "one  three "},
    };
    for (const auto& c : cases) EXPECT_EQ(DecoderErrorText(c.errorOutput), c.text) << c.errorOutput;
}

TEST(ExtDecoderNames, ThreadIdUnderscoreAndUpperCaseUuid) {
    TAFPDecoder_ext a;
    TAFPDecoder_ext b;
    // regex_match must cover the whole name, so nothing may stand before the thread number or
    // after the last 12 digits.
    const std::regex form("[0-9]+_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(a.InstanceUniqueTmpName(), form)) << a.InstanceUniqueTmpName();
    EXPECT_NE(a.InstanceUniqueTmpName(), b.InstanceUniqueTmpName());
    const std::string thread = a.InstanceUniqueTmpName().substr(0, a.InstanceUniqueTmpName().find('_'));
    EXPECT_EQ(thread, b.InstanceUniqueTmpName().substr(0, b.InstanceUniqueTmpName().find('_')));
    std::string other;
    // The join comes before other is read. The main thread is still alive meanwhile, so the two
    // thread numbers cannot be the same.
    std::thread([&] { other = TAFPDecoder_ext().InstanceUniqueTmpName(); }).join();
    EXPECT_NE(other.substr(0, other.find('_')), thread);
}

// Takes samples one at a time and keeps them in order; rate holds the value that came with the
// last sample.
struct Collector {
    std::vector<int16_t> samples;
    int32_t rate = 0;
    void operator()(int16_t s, int32_t r) {
        samples.push_back(s);
        rate = r;
    }
};

class ExtDecoder : public ::testing::Test {
protected:
    TempFolder tmp;
    TAFPDecoder_ext decoder;
    Collector collector;
    // Built from collector, so it must be declared after it: members are initialised in the order
    // of declaration.
    PcbSampleprocessing callback = PcbSampleprocessing::ForEachSample(collector);
    // The old text shows whether a call really sets or clears lasterror.
    std::string lasterror = "stale";
    RHeaderinf hi;

    // A script standing in for the converter; its body gets $1 = input, $2 = output.
    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = tmp.file(name);
        afptest::WriteText(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // The left channel holds the given samples and the right one their inverted half, so samples
    // taken from the wrong channel would be noticed.
    std::string PcmWav(const std::string& name, const std::vector<int16_t>& left) {
        const std::string path = tmp.file(name);
        afptest::WriteFile(path, afptest::WavBytes({1, 2, 22050, 16},
                                                   afptest::Samples16(afptest::Interleave(left, 2))));
        return path;
    }
};

TEST_F(ExtDecoder, FileModeWritesTheTemporaryFileIntoTempDir) {
    const std::string source = PcmWav("source.wav", {1, 2, 3});
    const std::string script = Script("dec.sh", "cp \"$1\" \"$2\"");
    decoder.SetExtDecodercmd("\"" + script + "\" \"%I\" \"%O\"");
    decoder.SetTempDir(tmp.path());
    std::string out;
    ASSERT_TRUE(decoder.extdodecodetofile(source, out));
    // The file is still there after the call: extdodecodetofile leaves its removal to the caller.
    EXPECT_EQ(out, tmp.file(decoder.InstanceUniqueTmpName() + ".wav"));
    EXPECT_EQ(afptest::ReadFileBytes(out), afptest::ReadFileBytes(source));
}

TEST_F(ExtDecoder, FileModeWithAMissingTempDirUsesTheTemporaryFolder) {
    // The script writes nothing and still counts as a success, so the result rests on the exit
    // code and not on the file being there.
    const std::string script = Script("dec.sh", "exit 0");
    decoder.SetExtDecodercmd("\"" + script + "\" \"%i\" \"%o\"");
    // This folder is never created. The expected fallback is TMPDIR if it is set and not empty,
    // otherwise /tmp.
    decoder.SetTempDir(tmp.file("gone"));
    std::string out;
    ASSERT_TRUE(decoder.extdodecodetofile(tmp.file("in.mp3"), out));
    const char* env = std::getenv("TMPDIR");
    const std::string base = env && *env ? env : "/tmp";
    EXPECT_EQ(out, base + "/" + decoder.InstanceUniqueTmpName() + ".wav");
}

TEST_F(ExtDecoder, FileModeReportsTheExitCodeAndRefusesQuotes) {
    // The script leaves this file behind as proof that it was started, which tells a failing
    // program from one that never ran.
    const std::string marker = tmp.file("ran");
    const std::string script = Script("dec.sh", "touch \"" + marker + "\"; exit 3");
    decoder.SetExtDecodercmd("\"" + script + "\" \"%i\" \"%o\"");
    std::string out;
    EXPECT_FALSE(decoder.extdodecodetofile(tmp.file("in.mp3"), out));
    EXPECT_TRUE(std::filesystem::exists(marker));
    // Both traces of the first call are removed, so what is found afterwards comes from the second
    // one.
    std::filesystem::remove(marker);
    out.clear();
    EXPECT_FALSE(decoder.extdodecodetofile(tmp.file("a\"b.mp3"), out));
    EXPECT_FALSE(std::filesystem::exists(marker));  // never started
    EXPECT_FALSE(out.empty());                      // the name is handed back anyway
}

TEST_F(ExtDecoder, PipeModeFeedsTheCapturedOutputFromByteZero) {
    std::vector<int16_t> left(60);  // the header reader needs 100 bytes at least
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = static_cast<int16_t>(i * 97 - 3000);
    const std::string source = PcmWav("source.wav", left);
    // The script fails with code 9 unless the output parameter arrives as pipe:1, so a wrong
    // substitution shows up as a process error.
    const std::string script = Script("dec.sh", "test \"$2\" = pipe:1 || exit 9; cat \"$1\"");
    decoder.SetExtDecodercmd("\"" + script + "\" \"%i\" %o");
    decoder.SetExtDecoderPipeOutParam("pipe:1");
    ASSERT_TRUE(decoder.extdodecode(source, hi, callback, lasterror)) << lasterror;
    EXPECT_EQ(lasterror, "");
    EXPECT_EQ(hi.Wave.WaveFormatEx.nChannels, 2);
    // The output is walked from byte 0, so the 44 header bytes come first, as 11 steps of 4 bytes,
    // followed by the 60 samples.
    ASSERT_EQ(collector.samples.size(), 11u + 60u);
    // The header starts with R and I, read as a little-endian number: 0x49 * 256 + 0x52 = 18688 +
    // 82 = 18770.
    EXPECT_EQ(collector.samples[0], 18770);
    EXPECT_EQ(std::vector<int16_t>(collector.samples.begin() + 11, collector.samples.end()), left);
    EXPECT_EQ(collector.rate, 22050);
}

TEST_F(ExtDecoder, PipeModeFailureTexts) {
    const std::string floatWav = tmp.file("float.wav");
    afptest::WriteFile(floatWav, afptest::WavBytes({3, 1, 44100, 32}, std::vector<uint8_t>(400, 0)));
    const std::string garbage = tmp.file("garbage.bin");
    afptest::WriteText(garbage, "not a wave file at all");
    struct Case {
        std::string body, lasterror;
    };
    // An output that is empty, unreadable or not PCM fails although the program ended with 0. In
    // the row with two error lines the 21 bytes replaced are "first line of the dec", which leaves
    // "oder error". A signal gives 128 plus its number, so 9 becomes 137.
    const std::vector<Case> cases = {
        {"exit 0", "decoderoutputstream error (empty)"},
        {"cat \"" + floatWav + "\"", "decoderoutputstream error (not pcm)"},
        {"cat \"" + garbage + "\"", "decoderoutputstream error (read header)"},
        {"exit 1", "process exit code 1 "},
        // The runner's status line takes the place of the first 21 bytes of the error output.
        {"echo 'first line of the decoder error' >&2; echo 'second line' >&2; exit 1",
         "process exit code 1 oder error second line "},
        {"kill -9 $$", "process exit code 137 "},  // ended by a signal
    };
    for (const auto& c : cases) {
        const std::string script = Script("dec.sh", c.body);
        decoder.SetExtDecodercmd("\"" + script + "\" \"%i\" %o");
        // Set anew for each row, so a text left from the row before cannot pass for the right one.
        lasterror = "stale";
        EXPECT_FALSE(decoder.extdodecode(tmp.file("in.ogg"), hi, callback, lasterror)) << c.body;
        EXPECT_EQ(lasterror, c.lasterror) << c.body;
    }
    // Checked once for all rows: none of the failures may have delivered a sample.
    EXPECT_TRUE(collector.samples.empty());
}

TEST_F(ExtDecoder, PipeModeRefusesAQuoteInThePath) {
    const std::string marker = tmp.file("ran");
    const std::string script = Script("dec.sh", "touch \"" + marker + "\"");
    decoder.SetExtDecodercmd("\"" + script + "\" \"%i\" %o");
    // The quotes in this name would split the argument in two; the missing marker shows that the
    // program was not started.
    EXPECT_FALSE(decoder.extdodecode(tmp.file("x\" \"y.ogg"), hi, callback, lasterror));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ExtDecoder, PipeModeWithAnUnknownWidthDeliversNothing) {
    const std::string wav24 = tmp.file("w24.wav");
    // Format tag 1 lets the header pass as PCM, so the 24-bit width is only noticed when the
    // samples are walked.
    afptest::WriteFile(wav24, afptest::WavBytes({1, 2, 44100, 24}, std::vector<uint8_t>(600, 7)));
    const std::string script = Script("dec.sh", "cat \"" + wav24 + "\"");
    decoder.SetExtDecodercmd("\"" + script + "\" \"%i\" %o");
    EXPECT_FALSE(decoder.extdodecode(tmp.file("in.ogg"), hi, callback, lasterror));
    EXPECT_EQ(lasterror, "");  // one piece with an error is passed over silently
    EXPECT_TRUE(collector.samples.empty());
}


// --- reading the output as it arrives ----------------------------------------------------------

// Records what reaches the sample callback: a hash over every block (its length and samples),
// the number of samples, and the rate. Wants no more samples once `stopAfter` were delivered.
struct BlockRecord {
    // Both sides start from the same number; that is all the comparison needs.
    uint64_t hash = 1469598103934665603ull;
    std::size_t samples = 0;
    std::size_t blocks = 0;
    int32_t rate = 0;
    std::size_t stopAfter = SIZE_MAX;

    // The multiplication after each XOR makes the order count: the same values in another order
    // give another hash.
    void Mix(uint64_t value) { hash = (hash ^ value) * 1099511628211ull; }
    bool Block(const int16_t* s, std::size_t count, int32_t r) {
        // The length goes in before the samples, so the cuts count too: blocks of 2 and 3 samples
        // hash differently from one block of 5.
        Mix(count);
        for (std::size_t i = 0; i < count; ++i) Mix(static_cast<uint16_t>(s[i]));
        samples += count;
        ++blocks;
        rate = r;
        // The answer comes after the whole block is counted, so samples can end up above stopAfter
        // by part of a block.
        return samples < stopAfter;
    }
    PcbSampleprocessing Callback() {
        // The callback holds a plain pointer to this record, so the record must stay where it is
        // while the callback is used. The function for single samples is empty: samples that
        // arrived one by one would be missing from the record, and the comparison would show it.
        return PcbSampleprocessing(
            this, [](void*, int16_t, int32_t) {},
            [](void* o, const int16_t* s, std::size_t c, int32_t r) { return static_cast<BlockRecord*>(o)->Block(s, c, r); });
    }
    bool operator==(const BlockRecord&) const = default;
};

struct ReadOutcome {
    bool result = false;
    std::string lasterror;
    RHeaderinf hi;
    BlockRecord record;
};

// An RHeaderinf no reader would produce, to see whether hi was written.
RHeaderinf UntouchedHeader() {
    // A negative playing time and data position cannot come from a real header, so finding them
    // again proves that hi was not touched.
    RHeaderinf hi;
    hi.TimeSec = -42.5;
    hi.Wave.datapos = -7;
    return hi;
}

// Compares field by field, so a failure names the exact field together with the output and the
// chunk size in `what`.
void ExpectSameHeader(const RHeaderinf& a, const RHeaderinf& b, const std::string& what) {
    EXPECT_EQ(a.Format, b.Format) << what;
    EXPECT_EQ(a.FormatReadOk, b.FormatReadOk) << what;
    EXPECT_EQ(a.Wave.datapos, b.Wave.datapos) << what;
    EXPECT_EQ(a.TimeSec, b.TimeSec) << what;
    EXPECT_EQ(a.Wave.WaveFormatEx.wFormatTag, b.Wave.WaveFormatEx.wFormatTag) << what;
    EXPECT_EQ(a.Wave.WaveFormatEx.nChannels, b.Wave.WaveFormatEx.nChannels) << what;
    EXPECT_EQ(a.Wave.WaveFormatEx.nSamplesPerSec, b.Wave.WaveFormatEx.nSamplesPerSec) << what;
    EXPECT_EQ(a.Wave.WaveFormatEx.nAvgBytesPerSec, b.Wave.WaveFormatEx.nAvgBytesPerSec) << what;
    EXPECT_EQ(a.Wave.WaveFormatEx.wBitsPerSample, b.Wave.WaveFormatEx.wBitsPerSample) << what;
}

// The pipe mode's reading of a complete output, written out step by step: the header from the
// whole output, then the whole output from its byte 0 in pieces. What the streaming reader must
// match byte for byte.
ReadOutcome ReadWholeOutput(const std::vector<uint8_t>& output, std::size_t stopAfter = SIZE_MAX) {
    ReadOutcome o;
    o.hi = UntouchedHeader();
    o.record.stopAfter = stopAfter;
    if (output.empty()) {
        o.lasterror = "decoderoutputstream error (empty)";
        return o;
    }
    if (!TMediaInfoWAV::ReadFrameHeaderWAV(std::span<const uint8_t>(output), o.hi)) {
        o.lasterror = "decoderoutputstream error (read header)";
        return o;
    }
    // The format is judged after the header was read successfully, so the two errors stay apart:
    // float samples have a readable header but a tag other than 1.
    if (!o.hi.FormatReadOk || o.hi.Format != RHeaderInfFormat::HIF_WAV || o.hi.Wave.WaveFormatEx.wFormatTag != 1) {
        o.lasterror = "decoderoutputstream error (not pcm)";
        return o;
    }
    const PcbSampleprocessing callback = o.record.Callback();
    TPcmPieceWalker walker(PcmLayoutOf(o.hi.Wave.WaveFormatEx), callback);
    // The pieces are cut at multiples of kPcmPieceSize counted from the first header byte, not
    // from the start of the samples. A false from Piece ends the walk, as when the receiver has
    // enough.
    for (std::size_t pos = 0; pos < output.size(); pos += kPcmPieceSize) {
        if (!walker.Piece(output.data() + pos, std::min(kPcmPieceSize, output.size() - pos))) break;
    }
    if (walker.failed()) o.lasterror = walker.lasterror();
    // The result and the text are set independently: a single piece with an unknown sample width
    // gives false with an empty text.
    o.result = walker.anyPieceOk();
    return o;
}

// Hands the output over in reads of `chunk` bytes, the last one shorter. chunk must be above 0 or
// the loop would not advance. For an empty output Append is not called at all and Finish decides
// alone.
ReadOutcome ReadInChunks(const std::vector<uint8_t>& output, std::size_t chunk, std::size_t stopAfter = SIZE_MAX) {
    ReadOutcome o;
    o.hi = UntouchedHeader();
    o.record.stopAfter = stopAfter;
    const PcbSampleprocessing callback = o.record.Callback();
    TPipeWavReader reader(callback);
    for (std::size_t pos = 0; pos < output.size(); pos += chunk) {
        reader.Append(output.data() + pos, std::min(chunk, output.size() - pos));
    }
    // The result, the header and the error text are only available from Finish, after the last
    // read.
    o.result = reader.Finish(o.hi, o.lasterror);
    return o;
}

void ExpectSameOutcome(const ReadOutcome& streamed, const ReadOutcome& whole, const std::string& what) {
    EXPECT_EQ(streamed.result, whole.result) << what;
    EXPECT_EQ(streamed.lasterror, whole.lasterror) << what;
    ExpectSameHeader(streamed.hi, whole.hi, what);
    EXPECT_EQ(streamed.record.samples, whole.record.samples) << what;
    // The sample count alone would not show a different cut; the number of blocks and the hash do.
    EXPECT_EQ(streamed.record.blocks, whole.record.blocks) << what;
    EXPECT_EQ(streamed.record.hash, whole.record.hash) << what;
    EXPECT_EQ(streamed.record.rate, whole.record.rate) << what;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> PseudoRandomBytes(std::size_t n, unsigned seed) {
    // The output of mt19937 is fixed by the C++ standard, so a seed gives the same bytes with each
    // library.
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// A RIFF chunk: four-character id, little-endian length, data.
std::vector<uint8_t> Chunk(const std::string& id, const std::vector<uint8_t>& data, uint32_t length) {
    // The length is a separate argument so that it can be wrong or unknown, as in output written
    // to a pipe. No padding byte is added; chunks that have another one after them therefore need
    // data of even length.
    std::vector<uint8_t> out(id.begin(), id.end());
    afptest::PutLE(out, length, 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> FormatData(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    // The fields add up to 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes, the length the callers give to the
    // format chunk.
    std::vector<uint8_t> out;
    const uint16_t align = static_cast<uint16_t>(channels * (bits / 8));
    afptest::PutLE(out, tag, 2);
    afptest::PutLE(out, channels, 2);
    afptest::PutLE(out, rate, 4);
    afptest::PutLE(out, rate * align, 4);
    afptest::PutLE(out, align, 2);
    afptest::PutLE(out, bits, 2);
    return out;
}

// RIFF/WAVE around the given chunks (the RIFF length as a pipe writer leaves it: unknown).
std::vector<uint8_t> RiffWave(const std::vector<std::vector<uint8_t>>& chunks) {
    std::vector<uint8_t> out = Bytes("RIFF");
    // A program writing to a pipe cannot go back to fill in the length, so the field holds the
    // largest value.
    afptest::PutLE(out, 0xFFFFFFFFu, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E'});
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

struct OutputCase {
    std::string name;
    std::vector<uint8_t> output;
};

std::vector<OutputCase> SmallOutputs() {
    const auto pcm = FormatData(1, 2, 22050, 16);
    const auto samples = PseudoRandomBytes(4000, 7);
    // The two size cases lie on either side of the 100 bytes the header reader needs: 44 + 40 = 84
    // is too short, 44 + 56 = 100 is just enough. The others move or remove the data chunk, give
    // false lengths, or have a readable header around samples that cannot be used.
    return {
        {"empty", {}},
        {"canonical", afptest::WavBytes({1, 2, 22050, 16}, samples)},
        {"8 bit", afptest::WavBytes({1, 1, 8000, 8}, samples)},
        {"data length unknown", RiffWave({Chunk("fmt ", pcm, 16), Chunk("data", samples, 0xFFFFFFFFu)})},
        // The reader must see several times the first bytes before it finds the data chunk.
        {"long list chunk first",
         RiffWave({Chunk("fmt ", pcm, 16), Chunk("LIST", PseudoRandomBytes(2500, 3), 2500), Chunk("data", samples, 4000)})},
        {"junk before the format",
         RiffWave({Chunk("junk", std::vector<uint8_t>(250, 0), 250), Chunk("fmt ", pcm, 16), Chunk("data", samples, 4000)})},
        // No data chunk: the chunk walk runs through the samples until it leaves the output, so
        // only the whole output decides.
        {"format but no data chunk", RiffWave({Chunk("fmt ", pcm, 16), samples})},
        {"a chunk length beyond the end", RiffWave({Chunk("fmt ", pcm, 16), Chunk("LIST", samples, 0x7FFFFFF0u)})},
        {"data but no format", RiffWave({Chunk("data", samples, 4000)})},
        {"too short for a header", afptest::WavBytes({1, 2, 22050, 16}, std::vector<uint8_t>(40, 1))},
        {"exactly the probe size", afptest::WavBytes({1, 1, 22050, 16}, std::vector<uint8_t>(56, 1))},
        {"not a RIFF stream", PseudoRandomBytes(3000, 11)},
        {"RIFF but not WAVE", [] {
             auto b = afptest::WavBytes({1, 2, 22050, 16}, std::vector<uint8_t>(400, 3));
             // Bytes 8 to 11 hold the form name WAVE; replacing it leaves a proper RIFF stream of
             // another kind.
             std::copy_n("AVI ", 4, b.begin() + 8);
             return b;
         }()},
        {"float samples", afptest::WavBytes({3, 1, 44100, 32}, std::vector<uint8_t>(400, 0))},
        {"24 bit samples", afptest::WavBytes({1, 2, 44100, 24}, std::vector<uint8_t>(600, 7))},
        {"no channels", afptest::WavBytes({1, 0, 44100, 16}, std::vector<uint8_t>(600, 7))},
    };
}

TEST(PipeWavReader, SmallOutputsReadAsTheWholeOutputIsRead) {
    std::set<std::string> outcomes;
    for (const OutputCase& c : SmallOutputs()) {
        const ReadOutcome whole = ReadWholeOutput(c.output);
        // The key is "samples" for a success and otherwise the error text, which is empty for
        // outputs that fail silently.
        outcomes.insert(whole.result ? "samples" : whole.lasterror);
        // Single bytes stop at each possible boundary in the header; 37 and 1000 cut at uneven
        // places; 1 << 20 is larger than any output in the table, so all of it comes in one read.
        for (const std::size_t chunk : {std::size_t(1), std::size_t(37), std::size_t(1000), std::size_t(1) << 20}) {
            ExpectSameOutcome(ReadInChunks(c.output, chunk), whole, c.name + ", chunks of " + std::to_string(chunk));
        }
    }
    // Every outcome occurs in the table, so the comparison above cannot pass vacuously.
    const std::set<std::string> expected = {"samples", "", "decoderoutputstream error (empty)",
                                            "decoderoutputstream error (read header)",
                                            "decoderoutputstream error (not pcm)"};
    EXPECT_EQ(outcomes, expected);
}

TEST(PipeWavReader, EmptyOutputLeavesTheHeaderAlone) {
    // No bytes arrive, so Finish reports the empty output, and the two marker values in hi must
    // survive.
    const ReadOutcome o = ReadInChunks({}, 100);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.lasterror, "decoderoutputstream error (empty)");
    EXPECT_EQ(o.hi.TimeSec, -42.5);
    EXPECT_EQ(o.hi.Wave.datapos, -7);
    EXPECT_EQ(o.record.samples, 0u);
}

TEST(PipeWavReader, PlayingTimeCountsTheWholeOutput) {
    // The header is judged on the first bytes, the playing time still on all of them.
    const auto output = afptest::WavBytes({1, 1, 1000, 16}, std::vector<uint8_t>(6000, 5));
    // The first read holds only 128 - 44 = 84 bytes of samples, which would be 0.042 s if the time
    // were worked out there and then.
    const ReadOutcome o = ReadInChunks(output, 128);
    ASSERT_TRUE(o.result) << o.lasterror;
    EXPECT_EQ(o.hi.Wave.datapos, 44);
    // 6000 data bytes at 1000 samples a second with 2 bytes each are 3 seconds.
    EXPECT_DOUBLE_EQ(o.hi.TimeSec, 3.0);
}

// Outputs of more than one piece: the pieces must be cut at the same bytes whatever the reads.
TEST(PipeWavReader, LongOutputsAreWalkedInTheSamePieces) {
    const auto pcm = FormatData(1, 1, 44100, 16);
    // Two full pieces and a remainder, so the walk crosses two cuts and ends with a short piece.
    const std::size_t dataSize = 2 * kPcmPieceSize + 12345;
    const auto samples = PseudoRandomBytes(dataSize, 5);
    const std::vector<OutputCase> cases = {
        {"mono, two pieces and a bit", RiffWave({Chunk("fmt ", pcm, 16), Chunk("data", samples, 0xFFFFFFFFu)})},
        // Judged only at the end: the complete pieces kept meanwhile are walked then.
        {"format but no data chunk", RiffWave({Chunk("fmt ", pcm, 16), samples})},
        {"exactly two pieces", [&] {
             auto b = RiffWave({Chunk("fmt ", pcm, 16), Chunk("data", samples, 0xFFFFFFFFu)});
             // Cut to the exact size, so the output ends on a piece boundary and no short piece
             // follows.
             b.resize(2 * kPcmPieceSize);
             return b;
         }()},
    };
    for (const OutputCase& c : cases) {
        const ReadOutcome whole = ReadWholeOutput(c.output);
        // Without this check two equal failures would pass as a match.
        ASSERT_TRUE(whole.result) << c.name;
        // The first two sizes are odd, so reads end in the middle of 16-bit samples and drift
        // against the piece boundaries. The third gives the whole output in one read.
        for (const std::size_t chunk : {std::size_t(4093), (std::size_t(1) << 20) + 1, c.output.size()}) {
            ExpectSameOutcome(ReadInChunks(c.output, chunk), whole, c.name + ", chunks of " + std::to_string(chunk));
        }
    }
}

TEST(PipeWavReader, AReceiverWithEnoughStopsAtTheSameSample) {
    const auto output = RiffWave({Chunk("fmt ", FormatData(1, 1, 44100, 16), 16),
                                  Chunk("data", PseudoRandomBytes(3 * kPcmPieceSize, 9), 0xFFFFFFFFu)});
    // Enough within the first piece, and within the second one (walked while the third arrives).
    for (const std::size_t stopAfter : {std::size_t(10000), kPcmPieceSize / 2 + 5000}) {
        const ReadOutcome whole = ReadWholeOutput(output, stopAfter);
        // Makes sure that the receiver did stop early; otherwise the comparison would only repeat
        // the test of complete outputs.
        ASSERT_LT(whole.record.samples, output.size() / 2);
        ExpectSameOutcome(ReadInChunks(output, 65536, stopAfter), whole, "stop after " + std::to_string(stopAfter));
    }
}

TEST(PipeWavReader, ExceptionOfTheReceiverReachesTheCaller) {
    struct Thrower {
        std::size_t blocks = 0;
    } thrower;
    const PcbSampleprocessing callback(
        &thrower, [](void*, int16_t, int32_t) {},
        [](void* o, const int16_t*, std::size_t, int32_t) -> bool {
            // The exception comes in the third block, after two were accepted, so the walk is
            // already under way.
            if (++static_cast<Thrower*>(o)->blocks == 3) throw 17;  // not a std::exception
            return true;
        });
    const auto output = RiffWave({Chunk("fmt ", FormatData(1, 1, 44100, 16), 16),
                                  Chunk("data", PseudoRandomBytes(kPcmPieceSize + 100, 2), 0xFFFFFFFFu)});
    TPipeWavReader reader(callback);
    // Neither Append may throw: an exception from here would end the test. What the receiver
    // throws is kept until Finish passes it on to the caller.
    reader.Append(output.data(), output.size() / 2);
    reader.Append(output.data() + output.size() / 2, output.size() - output.size() / 2);
    RHeaderinf hi;
    std::string lasterror;
    // The int must arrive with its own type, so a reader that handled only std::exception would
    // not pass.
    EXPECT_THROW(reader.Finish(hi, lasterror), int);
    EXPECT_EQ(thrower.blocks, 3u);  // the remaining bytes were not walked after the throw
}

TEST_F(ExtDecoder, PipeModeFailureAfterOutputGivesTheErrorTextOnly) {
    const std::string source = PcmWav("source.wav", std::vector<int16_t>(3000, 1234));
    // The complete WAV is written before the failure, so there was a header and there were samples
    // to read. The 14 bytes of error output are fewer than the 21 that the status line replaces,
    // so "broken stream" does not appear in the text.
    const std::string script = Script("dec.sh", "cat \"$1\"; echo 'broken stream' >&2; exit 2");
    decoder.SetExtDecodercmd("\"" + script + "\" \"%i\" %o");
    hi = UntouchedHeader();
    EXPECT_FALSE(decoder.extdodecode(source, hi, callback, lasterror));
    EXPECT_EQ(lasterror, "process exit code 2 ");
    EXPECT_EQ(hi.TimeSec, -42.5);  // as when the header was never read
    EXPECT_EQ(hi.Wave.datapos, -7);
}

TEST_F(ExtDecoder, PipeModeCutsTheOutputAtTheLimit) {
    // A decoder that writes more than the limit: the output is cut at exactly the limit (a whole
    // number of pieces), what follows is read and dropped, and the process still ends normally.
    const std::string source = PcmWav("source.wav", std::vector<int16_t>(30, 99));
    // The header is copied from the source and followed by zeros, so the output is 44 + 4096 bytes
    // longer than the limit.
    const std::string script = Script("dec.sh", "{ head -c 44 \"$1\"; head -c " +
                                                   std::to_string(kExtDecoderOutputLimit + 4096) +
                                                   " /dev/zero; }");
    decoder.SetExtDecodercmd("\"" + script + "\" \"%i\" %o");
    std::size_t samples = 0;
    // The counter always asks for more, so only the limit can end the walk. It points to a local
    // variable, which outlives the call.
    const PcbSampleprocessing counter(&samples, [](void*, int16_t, int32_t) {},
                                      [](void* o, const int16_t*, std::size_t c, int32_t) {
                                          *static_cast<std::size_t*>(o) += c;
                                          return true;
                                      });
    ASSERT_TRUE(decoder.extdodecode(source, hi, counter, lasterror)) << lasterror;
    // Stereo 16 bit: one sample per 4 bytes, the last 3 bytes of each piece kept back.
    ASSERT_EQ(kExtDecoderOutputLimit % kPcmPieceSize, 0u);
    const std::size_t pieces = kExtDecoderOutputLimit / kPcmPieceSize;
    // Positions 0, 4, 8 and so on below kPcmPieceSize - 3 are read; adding 3 before dividing by 4
    // rounds their number up.
    EXPECT_EQ(samples, pieces * ((kPcmPieceSize - 3 + 3) / 4));
    // The copied header claims 30 * 4 = 120 data bytes, but the time follows the bytes received up
    // to the limit, at 22050 * 4 bytes a second.
    EXPECT_DOUBLE_EQ(hi.TimeSec, static_cast<double>(kExtDecoderOutputLimit - 44) / (22050 * 4));
}

// A real converter writing into the pipe: the same samples, header and fingerprint as reading
// its complete output afterwards.
class ExtDecoderWithFfmpeg : public ExtDecoder {
protected:
    void SetUp() override {
        // Skips before any file is made; the test bodies then do not run and flac stays empty.
        if (!afptest::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
        // A minute of stereo makes more than one piece of output.
        const auto left = afptest::MusicLike(61, 44100, 4);
        const std::string wav = tmp.file("music.wav");
        afptest::WriteFile(wav, afptest::WavBytes({1, 2, 44100, 16}, afptest::Samples16(afptest::PannedStereo(left, 0.6))));
        flac = tmp.file("music.flac");
        const std::string encode = "ffmpeg -loglevel quiet -y -i \"" + wav + "\" \"" + flac + "\"";
        ASSERT_EQ(std::system(encode.c_str()), 0);
    }
    std::string flac;
    // The same template serves the captured run and the decoder, so both sides start the converter
    // with the same options.
    const std::string kTemplate = "ffmpeg -loglevel quiet -i \"%i\" -f wav -y %o";
};

TEST_F(ExtDecoderWithFfmpeg, SameSamplesAsTheCompleteOutput) {
    std::string command;
    ASSERT_TRUE(BuildDecoderCommand(kTemplate, flac, "pipe:1", command));
    std::string output;
    std::string err;
    // The string holds binary data, zero bytes included, so it is used through its size below. The
    // output limit is the one pipe mode applies, so both sides would be cut at the same place.
    ASSERT_TRUE(ExecuteProcessCaptured(command, output, err, 60000, kExtDecoderOutputLimit)) << err;
    // With one piece or less the cuts between pieces would not be tested.
    ASSERT_GT(output.size(), kPcmPieceSize);
    const ReadOutcome whole = ReadWholeOutput(std::vector<uint8_t>(output.begin(), output.end()));
    ASSERT_TRUE(whole.result) << whole.lasterror;

    decoder.SetExtDecodercmd(kTemplate);
    decoder.SetExtDecoderPipeOutParam("pipe:1");
    ReadOutcome streamed;
    streamed.hi = UntouchedHeader();
    const PcbSampleprocessing blocks = streamed.record.Callback();
    streamed.result = decoder.extdodecode(flac, streamed.hi, blocks, streamed.lasterror);
    ExpectSameOutcome(streamed, whole, "ffmpeg pipe");
    EXPECT_EQ(streamed.hi.Wave.WaveFormatEx.nChannels, 2);
    EXPECT_EQ(streamed.hi.Wave.WaveFormatEx.nSamplesPerSec, 44100u);
}

TEST_F(ExtDecoderWithFfmpeg, SameFingerprintAsTheCompleteOutput) {
    std::string command;
    ASSERT_TRUE(BuildDecoderCommand(kTemplate, flac, "pipe:1", command));
    std::string output;
    std::string err;
    ASSERT_TRUE(ExecuteProcessCaptured(command, output, err, 60000, kExtDecoderOutputLimit)) << err;
    RHeaderinf wholeHi;
    // The pointer leads into output, which must stay unchanged until the walk below is done.
    const auto* bytes = reinterpret_cast<const uint8_t*>(output.data());
    ASSERT_TRUE(TMediaInfoWAV::ReadFrameHeaderWAV(std::span<const uint8_t>(bytes, output.size()), wholeHi));
    // The fingerprint of the complete output, walked piece by piece into the frame builder.
    struct Builder {
        RAFPDecoderData data;
        RAFPDecoderTempData temp;
    } builder;
    // The reset comes before the first sample and FinishDecoderData after the last one; only then
    // can the fingerprint be copied.
    ResetDecoderData(builder.data, builder.temp, true);
    const PcbSampleprocessing frames(
        &builder, [](void*, int16_t, int32_t) {},
        [](void* o, const int16_t* s, std::size_t c, int32_t r) {
            auto* b = static_cast<Builder*>(o);
            // The answer of ProcessSamples goes back to the walker, so the walk ends as soon as
            // the frame builder wants no more samples.
            return ProcessSamples(b->data, b->temp, s, c, r);
        });
    TPcmPieceWalker walker(PcmLayoutOf(wholeHi.Wave.WaveFormatEx), frames);
    for (std::size_t pos = 0; pos < output.size(); pos += kPcmPieceSize) {
        if (!walker.Piece(bytes + pos, std::min(kPcmPieceSize, output.size() - pos))) break;
    }
    FinishDecoderData(builder.data);
    RAFP expected;
    // The type here and loaded below are set by hand because the last check compares whole
    // records, not only the values.
    expected.typ = afpTypAudio;
    ASSERT_TRUE(CopyFingerprint(builder.data, expected));
    expected.loaded = true;

    // The same path and template now run through the complete decoder, which picks pipe mode and
    // builds the frames itself.
    TAFPDecoder afp;
    afp.SetDecodertype(RAfpDecodertype::dtExtPipe);
    afp.SetExtDecodercmd(kTemplate);
    afp.SetExtDecoderPipeOutParam("pipe:1");
    RAFP actual;
    ASSERT_TRUE(afp.AFPDecode(flac, actual)) << afp.LastError();
    // 61 s make 244 frames and so about 228 values; the bound makes sure that a real fingerprint
    // is compared.
    EXPECT_GT(actual.p1.size(), 100u);
    EXPECT_TRUE(actual == expected);
}

}  // namespace
}  // namespace melvane
