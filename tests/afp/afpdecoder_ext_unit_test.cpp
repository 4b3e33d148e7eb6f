#include "afp/afpdecoder_ext_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "afp_test_helpers.h"

namespace melvane {
namespace {

using afptest::TempFolder;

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
        std::string command = "stale";
        ASSERT_TRUE(BuildDecoderCommand(c.tmpl, c.input, c.output, command)) << c.tmpl;
        EXPECT_EQ(command, c.expected) << c.tmpl;
    }
    std::string command;
    EXPECT_FALSE(BuildDecoderCommand("dec \"%i\"", "/a\" -evil \".mp3", "x", command));
}

TEST(ExtDecoderCommand, ErrorTextTable) {
    struct Case {
        std::string errorOutput, text;
    };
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
    const std::regex form("[0-9]+_[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(a.InstanceUniqueTmpName(), form)) << a.InstanceUniqueTmpName();
    EXPECT_NE(a.InstanceUniqueTmpName(), b.InstanceUniqueTmpName());
    const std::string thread = a.InstanceUniqueTmpName().substr(0, a.InstanceUniqueTmpName().find('_'));
    EXPECT_EQ(thread, b.InstanceUniqueTmpName().substr(0, b.InstanceUniqueTmpName().find('_')));
    std::string other;
    std::thread([&] { other = TAFPDecoder_ext().InstanceUniqueTmpName(); }).join();
    EXPECT_NE(other.substr(0, other.find('_')), thread);
}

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
    PcbSampleprocessing callback = PcbSampleprocessing::ForEachSample(collector);
    std::string lasterror = "stale";
    RHeaderinf hi;

    // A script standing in for the converter; its body gets $1 = input, $2 = output.
    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = tmp.file(name);
        afptest::WriteText(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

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
    EXPECT_EQ(out, tmp.file(decoder.InstanceUniqueTmpName() + ".wav"));
    EXPECT_EQ(afptest::ReadFileBytes(out), afptest::ReadFileBytes(source));
}

TEST_F(ExtDecoder, FileModeWithAMissingTempDirUsesTheTemporaryFolder) {
    const std::string script = Script("dec.sh", "exit 0");
    decoder.SetExtDecodercmd("\"" + script + "\" \"%i\" \"%o\"");
    decoder.SetTempDir(tmp.file("gone"));
    std::string out;
    ASSERT_TRUE(decoder.extdodecodetofile(tmp.file("in.mp3"), out));
    const char* env = std::getenv("TMPDIR");
    const std::string base = env && *env ? env : "/tmp";
    EXPECT_EQ(out, base + "/" + decoder.InstanceUniqueTmpName() + ".wav");
}

TEST_F(ExtDecoder, FileModeReportsTheExitCodeAndRefusesQuotes) {
    const std::string marker = tmp.file("ran");
    const std::string script = Script("dec.sh", "touch \"" + marker + "\"; exit 3");
    decoder.SetExtDecodercmd("\"" + script + "\" \"%i\" \"%o\"");
    std::string out;
    EXPECT_FALSE(decoder.extdodecodetofile(tmp.file("in.mp3"), out));
    EXPECT_TRUE(std::filesystem::exists(marker));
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
    const std::string script = Script("dec.sh", "test \"$2\" = pipe:1 || exit 9; cat \"$1\"");
    decoder.SetExtDecodercmd("\"" + script + "\" \"%i\" %o");
    decoder.SetExtDecoderPipeOutParam("pipe:1");
    ASSERT_TRUE(decoder.extdodecode(source, hi, callback, lasterror)) << lasterror;
    EXPECT_EQ(lasterror, "");
    EXPECT_EQ(hi.Wave.WaveFormatEx.nChannels, 2);
    ASSERT_EQ(collector.samples.size(), 11u + 60u);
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
        lasterror = "stale";
        EXPECT_FALSE(decoder.extdodecode(tmp.file("in.ogg"), hi, callback, lasterror)) << c.body;
        EXPECT_EQ(lasterror, c.lasterror) << c.body;
    }
    EXPECT_TRUE(collector.samples.empty());
}

TEST_F(ExtDecoder, PipeModeRefusesAQuoteInThePath) {
    const std::string marker = tmp.file("ran");
    const std::string script = Script("dec.sh", "touch \"" + marker + "\"");
    decoder.SetExtDecodercmd("\"" + script + "\" \"%i\" %o");
    EXPECT_FALSE(decoder.extdodecode(tmp.file("x\" \"y.ogg"), hi, callback, lasterror));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ExtDecoder, PipeModeWithAnUnknownWidthDeliversNothing) {
    const std::string wav24 = tmp.file("w24.wav");
    afptest::WriteFile(wav24, afptest::WavBytes({1, 2, 44100, 24}, std::vector<uint8_t>(600, 7)));
    const std::string script = Script("dec.sh", "cat \"" + wav24 + "\"");
    decoder.SetExtDecodercmd("\"" + script + "\" \"%i\" %o");
    EXPECT_FALSE(decoder.extdodecode(tmp.file("in.ogg"), hi, callback, lasterror));
    EXPECT_EQ(lasterror, "");  // one piece with an error is passed over silently
    EXPECT_TRUE(collector.samples.empty());
}

}  // namespace
}  // namespace melvane
