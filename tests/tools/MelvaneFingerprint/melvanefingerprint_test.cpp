/*
 * Runs the fingerprint command-line tool as a child process and checks its standard output and
 * exit code. The fixture writes two WAV files into a temporary folder before each test: a steady
 * level that yields a fingerprint, and silence that yields an error. The tests hand an argument
 * string to Fingerprint(), which passes it through the shell. The expected codes are 0 for
 * success, 1 when a file could not be fingerprinted and 2 for a wrong command line.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "afp/afp_test_helpers.h"

namespace melvane {
namespace {

using afptest::TempFolder;

// exitCode keeps -1 when the pipe cannot be opened or the child does not exit normally, so it
// cannot be mistaken for the 0, 1 or 2 the tests expect.
struct ToolRun {
    int exitCode = -1;
    std::string out;
};

// The arguments go into a shell command as they are, so callers must quote paths themselves.
// Standard error is discarded; only standard output can be compared.
ToolRun Fingerprint(const std::string& args) {
    ToolRun run;
    const std::string command = std::string("\"") + MELVANEFINGERPRINT_PATH + "\" " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[65536];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
    // The pipe is read to its end first, because closing it early would lose output and could
    // break off the child.
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class FingerprintTool : public ::testing::Test {
protected:
    void SetUp() override {
        // 30 s of a steady level at 44100 Hz: 120 frames, 104 values of 64, p2 all 0.
        dc = tmp.file("dc.wav");
        afptest::WriteFile(dc, afptest::WavBytes({1, 1, 44100, 16},
                                                 afptest::Samples16(std::vector<int16_t>(44100 * 30, 1000))));
        silence = tmp.file("silence.wav");
        afptest::WriteFile(silence, afptest::WavBytes({1, 1, 44100, 16},
                                                      afptest::Samples16(std::vector<int16_t>(44100 * 20, 0))));
    }
    TempFolder tmp;
    std::string dc, silence;
};

// Puts a space before each value, so Repeated("0", 2) gives " 0 0" and fits directly behind "p1:".
std::string Repeated(const std::string& value, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += " " + value;
    return text;
}

TEST_F(FingerprintTool, TextOutput) {
    const ToolRun run = Fingerprint("\"" + dc + "\"");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "file: " + dc + "\ntyp: A\nlength: 104\np1:" + Repeated("64", 104) +
                           "\np2:" + Repeated("0", 104) + "\n\n");
}

TEST_F(FingerprintTool, JsonLinesAndExitCodeOfAFailure) {
    const ToolRun run = Fingerprint("--json \"" + dc + "\" \"" + silence + "\"");
    // One failing file is enough for exit code 1, although the first file succeeded and its line
    // is still printed.
    EXPECT_EQ(run.exitCode, 1);
    std::istringstream lines(run.out);
    std::string first, second, rest;
    ASSERT_TRUE(std::getline(lines, first));
    ASSERT_TRUE(std::getline(lines, second));
    EXPECT_FALSE(std::getline(lines, rest));
    const auto a = nlohmann::json::parse(first);
    EXPECT_EQ(a["file"], dc);
    EXPECT_EQ(a["typ"], "A");
    EXPECT_EQ(a["p1"], std::vector<int>(104, 64));
    EXPECT_EQ(a["p2"], std::vector<int>(104, 0));
    EXPECT_FALSE(a.contains("error"));
    const auto b = nlohmann::json::parse(second);
    EXPECT_EQ(b["file"], silence);
    EXPECT_EQ(b["error"], "decode result fehler (length)");
    EXPECT_FALSE(b.contains("p1"));
}

TEST_F(FingerprintTool, ExternalDecoderOptions) {
    if (!afptest::HaveProgram("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    const std::string flac = tmp.file("dc.flac");
    ASSERT_EQ(std::system(("/usr/bin/ffmpeg -loglevel quiet -y -i \"" + dc + "\" \"" + flac + "\"").c_str()), 0);
    const std::string cmd =
        "--cmd '\"/usr/bin/ffmpeg\" -loglevel quiet -i \"%i\" -f wav -fs 50000000 -y \"%o\"'";
    // Both ways of running the decoder must give the same number of values as the WAV file the
    // FLAC was made from.
    for (const std::string decoder : {"extpipe", "extfile"}) {
        const ToolRun run = Fingerprint("--json --decoder " + decoder + " " + cmd + " --pipeparam pipe:1 --tempdir \"" +
                                    tmp.path() + "\" \"" + flac + "\"");
        EXPECT_EQ(run.exitCode, 0) << decoder << run.out;
        const auto j = nlohmann::json::parse(run.out);
        EXPECT_EQ(j["p1"].size(), 104u) << decoder;
    }
    // Without a decoder command the codec layer refuses FLAC.
    const ToolRun acm = Fingerprint("--json \"" + flac + "\"");
    EXPECT_EQ(acm.exitCode, 1);
    EXPECT_EQ(nlohmann::json::parse(acm.out)["error"], "acm decode init error");
}

TEST_F(FingerprintTool, UsageErrors) {
    // The cases include an empty command line, an option without its value, an unknown decoder,
    // extpipe without --cmd, and --json without a file.
    for (const std::string args : {"", "--decoder", "--decoder mp3 x.wav", "--bogus x.wav",
                                   "--decoder extpipe x.flac", "--json"}) {
        EXPECT_EQ(Fingerprint(args).exitCode, 2) << args;
    }
    EXPECT_EQ(Fingerprint("--help").exitCode, 0);
}

}  // namespace
}  // namespace melvane
