/*
 * Exercises the operating-system layer against the real system: version texts, command-line
 * splitting, child processes, quoting, opening files and moving them. The process tests start a
 * shell, seq or a helper program and compare the collected output byte for byte. When a run fails,
 * a line describing the failure is expected over the first bytes of the error output. Tests that
 * start a background grandchild pass its process number through a file in a temporary folder and
 * then ask ProcessGone whether the whole group has died.
 */
#include "platform/os_api_unit.h"

#include "platform/platform_test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace melvane {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

// The build supplies this path as a macro. The tests call the helper with the modes args, spew and
// spewboth.
const std::string kHelper = PLATFORM_CHILD_HELPER;

// --- version -----------------------------------------------------------------------------------

struct VersionCase {
    int major, minor, release, build;
    const char* shortText;
    const char* fullText;
};

TEST(AppVersion, FormatsShortAndFullText) {
    // The release number becomes a letter in the short text: 0 gives none, 1 gives a and 26 gives
    // z. Numbers after the major one are padded to at least two digits but never cut, so minor 5
    // becomes 05 and 100 stays 100.
    const VersionCase cases[] = {
        {3, 5, 0, 0, "3.05", "3.05.00.00"},
        {3, 5, 1, 17, "3.05a", "3.05.01.17"},
        {3, 5, 2, 0, "3.05b", "3.05.02.00"},
        {1, 0, 0, 0, "1.00", "1.00.00.00"},
        {12, 34, 26, 123, "12.34z", "12.34.26.123"},
        {2, 100, 3, 9, "2.100c", "2.100.03.09"},
    };
    for (const VersionCase& c : cases) {
        EXPECT_EQ(FormatAppVersion(c.major, c.minor, c.release, c.build, false), c.shortText);
        EXPECT_EQ(FormatAppVersion(c.major, c.minor, c.release, c.build, true), c.fullText);
    }
}

TEST(AppVersion, RunningProgramUsesCompiledVersion) {
    EXPECT_EQ(GetAppVersionStr(true), FormatAppVersion(MELVANE_VERSION_MAJOR, MELVANE_VERSION_MINOR,
                                                       MELVANE_VERSION_RELEASE, MELVANE_VERSION_BUILD, true));
    EXPECT_EQ(GetAppVersionStr(false), FormatAppVersion(MELVANE_VERSION_MAJOR, MELVANE_VERSION_MINOR,
                                                        MELVANE_VERSION_RELEASE, MELVANE_VERSION_BUILD, false));
}

// --- operating system ----------------------------------------------------------------------------

TEST(OSVersion, DescribesKernelAndDistribution) {
    // The three outputs start with values no successful call may leave behind, so a call that
    // returns true without filling them is noticed.
    int32_t major = -1;
    int32_t minor = -1;
    std::string text = "old";
    ASSERT_TRUE(GetOSVersion(major, minor, text));
    EXPECT_GT(major, 0);
    EXPECT_GE(minor, 0);
    const std::string prefix = "Linux " + std::to_string(major) + "." + std::to_string(minor);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.back(), ']') << text;
    EXPECT_NE(text.find(" ["), std::string::npos) << text;
    EXPECT_EQ(text.find("-"), std::string::npos) << "kernel build suffix must be cut: " << text;
    EXPECT_FALSE(IsWine());
}

// --- command line --------------------------------------------------------------------------------

TEST(SplitCommandLine, QuotesGroupAndAreRemoved) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"prog", {"prog"}},
        {"  prog  a\tb  ", {"prog", "a", "b"}},
        {"\"/opt/my tools/ffmpeg\" -i \"/music/a b.mp3\"", {"/opt/my tools/ffmpeg", "-i", "/music/a b.mp3"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog x\"y z\"w", {"prog", "xy zw"}},
        {"prog C:\\path\\ \"a\\\\\" b", {"prog", "C:\\path\\", "a\\\\", "b"}},
        {"prog \"unterminated arg", {"prog", "unterminated arg"}},
        {"prog $HOME `id` ; rm", {"prog", "$HOME", "`id`", ";", "rm"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(ExecuteProcessCaptured, QuotedArgumentsReachTheChildAsOneArgument) {
    std::string out;
    std::string err;
    // Single quotes do not group and reach the child as characters; '$HOME;ls' stays one argument
    // only because it holds no blank.
    const std::string line = QuoteIfNeeded(kHelper) +
                             " args \"/tmp/my dir/file name.wav\" plain x\"y z\"w \"\" '$HOME;ls' a\\b";
    ASSERT_TRUE(ExecuteProcessCaptured(line, out, err, 10000, 1 << 20)) << err;
    // The helper prints one argument per line, so the empty argument shows up as the empty line.
    EXPECT_EQ(out, "/tmp/my dir/file name.wav\nplain\nxy zw\n\n'$HOME;ls'\na\\b\n");
    EXPECT_EQ(err, "");
}

TEST(ExecuteProcessCaptured, MissingProgramFailsWithSystemText) {
    std::string out;
    std::string err = "previous error output that is longer than the line";
    EXPECT_FALSE(ExecuteProcessCaptured("/nonexistent/melvane-no-such-program -x", out, err, 5000, 1000));
    const std::string line = std::string(std::strerror(ENOENT)) + "\r\n";
    EXPECT_EQ(err.substr(0, line.size()), line);
    // The line overwrites the start of the old text in place, so the total length must not change.
    EXPECT_EQ(err.size(), std::string("previous error output that is longer than the line").size());
    EXPECT_EQ(out, "");

    std::string errorText = "stale";
    // A name without a slash is looked up in PATH. ExecuteProcess returns the bare text without a
    // line end, and the stale text is replaced.
    EXPECT_FALSE(ExecuteProcess("melvane-no-such-program-in-path", errorText, 5000));
    EXPECT_EQ(errorText, std::strerror(ENOENT));
    // An empty command line is reported like a missing program.
    EXPECT_FALSE(ExecuteProcess("", errorText, 5000));
    EXPECT_EQ(errorText, std::strerror(ENOENT));
}

TEST(ExecuteProcessCaptured, ExitCodeLineReplacesFirstErrorBytes) {
    std::string out;
    std::string err;
    const std::string written = "abcdefghijklmnopqrstuvwxyz0123456789";
    EXPECT_FALSE(ExecuteProcessCaptured(
        "/bin/sh -c \"printf out; printf " + written + " >&2; exit 3\"", out, err, 10000, 1 << 20));
    const std::string line = "process exit code 3\r\n";
    EXPECT_EQ(out, "out");
    // The line has 21 bytes and the error output 36, so the last 15, "vwxyz0123456789", remain
    // behind it.
    EXPECT_EQ(err, line + written.substr(line.size()));

    // Shorter error output: the stream becomes just the line.
    err.clear();
    // Both strings must be emptied between runs, because captured output is appended to what they
    // already hold.
    out.clear();
    EXPECT_FALSE(ExecuteProcessCaptured("/bin/sh -c \"printf ab >&2; exit 7\"", out, err, 10000, 1 << 20));
    EXPECT_EQ(err, "process exit code 7\r\n");

    std::string errorText;
    EXPECT_FALSE(ExecuteProcess("/bin/sh -c \"exit 3\"", errorText, 10000));
    EXPECT_EQ(errorText, "process exit code 3");
    EXPECT_TRUE(ExecuteProcess("/bin/sh -c \"exit 0\"", errorText, 10000));
    // Success empties the text that the failed run before it left there.
    EXPECT_EQ(errorText, "");
}

TEST(ExecuteProcessCaptured, SuccessKeepsErrorOutputUntouched) {
    std::string out;
    std::string err;
    EXPECT_TRUE(ExecuteProcessCaptured("/bin/sh -c \"printf hello; printf warn >&2\"", out, err, 10000, 1 << 20));
    EXPECT_EQ(out, "hello");
    // Error output alone does not make a run fail, and without a failure no line is written over
    // it.
    EXPECT_EQ(err, "warn");
}

TEST(ExecuteProcessCaptured, SignalCountsAsNonZeroExit) {
    std::string out;
    std::string err;
    // $$ is the shell's own process number, so the direct child dies by the signal and has no exit
    // code of its own.
    EXPECT_FALSE(ExecuteProcessCaptured("/bin/sh -c \"kill -9 $$\"", out, err, 10000, 1 << 20));
    EXPECT_EQ(err, "process exit code " + std::to_string(kSignalExitCodeBase + SIGKILL) + "\r\n");
}

// Polls /proc up to 100 times with pauses of 20 ms, about two seconds in all, as a killed process
// needs a moment to disappear. A zombie counts as gone: it has ended and merely waits for its
// parent to collect it.
bool ProcessGone(pid_t pid) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return true;
        std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state letter stands two characters after the closing bracket of the program name, as
        // in "123 (sleep) Z 1". The last bracket is searched for because the name may contain
        // brackets itself.
        const std::size_t close = content.rfind(')');
        if (close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ExecuteProcessCaptured, TimeoutKillsProcessGroupAndWritesLine) {
    TempFolder temp;
    const fs::path pidFile = temp.path() / "grandchild.pid";
    const std::string written = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
    std::string out;
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    // The shell puts the sleep in the background, stores its number from $! and waits. The
    // time-out of 2000 ms has to leave the shell enough time to write that file, or the check
    // below has no number to read.
    EXPECT_FALSE(ExecuteProcessCaptured("/bin/sh -c \"printf " + written + " >&2; sleep 30 & echo $! > '" +
                                            pidFile.string() + "'; wait\"",
                                        out, err, 2000, 1 << 20));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(2000));
    // The bound lies below the 30 seconds of the sleep, so a runner that waits for the grandchild
    // to finish fails here.
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    const std::string line = "processtimeout after 2000 ms\r\n";
    // The line has 30 bytes and the output 46, so the 16 from "456789" to "J" stay.
    EXPECT_EQ(err, line + written.substr(line.size()));

    const std::string pidText = ReadFile(pidFile);
    ASSERT_FALSE(pidText.empty());
    const pid_t grandchild = pid_t(std::stol(pidText));
    EXPECT_TRUE(ProcessGone(grandchild)) << "the sleeping grandchild survived the time-out";
    // Reached with a living process only if the check above failed; the sleep is then ended so
    // that it does not outlast the test.
    if (!ProcessGone(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST(ExecuteProcess, TimeoutKillsChildAndReportsText) {
    std::string errorText;
    EXPECT_FALSE(ExecuteProcess("/bin/sh -c \"sleep 30; exit 0\"", errorText, 300));
    EXPECT_EQ(errorText, "processtimeout after 300 ms");
}

TEST(ExecuteProcessCaptured, LargeOutputNeverStallsAndIsCappedAtTheLimit) {
    constexpr long long kFiftyMegabytes = 50LL * 1024 * 1024;
    std::string out;
    std::string err;
    // The output is far larger than a pipe can hold, so the child would block for good if the
    // runner waited for its end before reading. The limit of 262144000 bytes is not reached.
    EXPECT_TRUE(ExecuteProcessCaptured(QuoteIfNeeded(kHelper) + " spew " + std::to_string(kFiftyMegabytes),
                                       out, err, 60000, 262144000))
        << err;
    EXPECT_EQ(out.size(), std::size_t(kFiftyMegabytes));
    EXPECT_EQ(out.find_first_not_of('x'), std::string::npos);

    // Both streams written at once, limited: each stops within one read of the limit, and the
    // child still runs to its end (exit code 0) because the rest is read and dropped.
    constexpr std::size_t kLimit = 1000000;
    out.clear();
    err.clear();
    // Writing to both streams at once catches a runner that drains one before the other: the child
    // would hang on the full second pipe while the first stays open.
    EXPECT_TRUE(ExecuteProcessCaptured(QuoteIfNeeded(kHelper) + " spewboth 20000000", out, err, 60000, kLimit));
    EXPECT_GE(out.size(), kLimit);
    EXPECT_LE(out.size(), kLimit + 64 * 1024);
    EXPECT_GE(err.size(), kLimit);
    EXPECT_LE(err.size(), kLimit + 64 * 1024);
    EXPECT_EQ(err.find_first_not_of('e'), std::string::npos);
}

TEST(ExecuteProcessCaptured, ChildGetsEmptyStandardInput) {
    std::string out;
    std::string err;
    // cat ends at once only if its input is at end of file; with an inherited terminal it would
    // wait until the time-out.
    EXPECT_TRUE(ExecuteProcessCaptured("/bin/sh -c \"cat; printf done\"", out, err, 10000, 1 << 20)) << err;
    EXPECT_EQ(out, "done");
}

TEST(ExecuteProcessCaptured, WorksWhenOwnStandardStreamsAreClosed) {
    // A daemon may run with descriptors 0 to 2 closed; the pipes then get those numbers.
    const pid_t pid = ::fork();
    // The descriptors are closed in a forked copy, so the test program keeps its own streams. The
    // copy can report only through its exit code and leaves by _exit, which skips exit handlers
    // and does not flush inherited buffers a second time.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(0);
        ::close(1);
        ::close(2);
        std::string out;
        std::string err;
        const bool ok = ExecuteProcessCaptured("/bin/sh -c \"printf out; printf err >&2\"", out, err, 10000, 1000);
        ::_exit(ok && out == "out" && err == "err" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- streamed output -------------------------------------------------------------------------------

// Collects what a streamed run hands over.
struct StreamRecord {
    std::string bytes;
    std::size_t calls = 0;
    // The returned function keeps a pointer to this record, so the record must stay in place and
    // outlive the run.
    ProcessOutputSink Sink() {
        return [this](const char* data, std::size_t size) {
            bytes.append(data, size);
            ++calls;
        };
    }
};

// The text `seq 1 n` writes.
std::string SequenceText(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += std::to_string(i) + "\n";
    return text;
}

TEST(ExecuteProcessStreamed, OutputReachesTheSinkWhileTheProcessRuns) {
    // The child writes its second part only after the sink has seen the first one: a runner
    // that handed over the output only at the end would let the child give up with exit code 5.
    TempFolder temp;
    const std::string marker = (temp.path() / "seen").string();
    // The child waits up to 400 times 0.05 seconds, about 20 seconds. That is less than the
    // 30-second time-out, so late delivery shows up as exit code 5 and not as a time-out. The
    // script uses single quotes only, as the whole of it is wrapped in double quotes.
    const std::string script = "printf first; i=0; while [ ! -e '" + marker + "' ] && [ $i -lt 400 ]; do sleep 0.05; "
                               "i=$((i+1)); done; [ -e '" + marker + "' ] || exit 5; printf second";
    std::string received;
    const ProcessOutputSink sink = [&](const char* data, std::size_t size) {
        received.append(data, size);
        // "first" has five bytes. The total is tested and not the size of one call, because the
        // text may arrive in pieces.
        if (received.size() >= 5) WriteFile(marker, "");
    };
    std::string err;
    EXPECT_TRUE(ExecuteProcessStreamed("/bin/sh -c \"" + script + "\"", sink, err, 30000, 1 << 20)) << err;
    EXPECT_EQ(received, "firstsecond");
    EXPECT_EQ(err, "");
}

TEST(ExecuteProcessStreamed, LargeOutputArrivesCompleteAndInOrder) {
    const std::string expected = SequenceText(400000);  // about 2.7 MB, more than any pipe holds
    StreamRecord record;
    std::string err;
    ASSERT_TRUE(ExecuteProcessStreamed("seq 1 400000", record.Sink(), err, 60000, 262144000)) << err;
    EXPECT_EQ(record.bytes.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes; the size check
    // before it gives the useful number.
    EXPECT_TRUE(record.bytes == expected);
    EXPECT_GE(record.calls, 2u);
}

TEST(ExecuteProcessStreamed, OutputIsCutAtExactlyTheLimit) {
    const std::string expected = SequenceText(400000);
    // The limits cover no output at all, a single byte, one byte more than 64 KiB, an uneven value
    // above 1 MiB, and one byte less than everything, which drops only the last line feed.
    const std::size_t limits[] = {0, 1, 1000, 65537, (1u << 20) + 7, expected.size() - 1};
    for (const std::size_t limit : limits) {
        StreamRecord record;
        std::string err;
        // The child still ends normally: what lies beyond the limit is read and dropped.
        EXPECT_TRUE(ExecuteProcessStreamed("seq 1 400000", record.Sink(), err, 60000, limit)) << limit;
        EXPECT_TRUE(record.bytes == expected.substr(0, limit)) << limit << ": got " << record.bytes.size();
        // The sink must stay uncalled for limit 0 and be called for each other limit.
        EXPECT_EQ(record.calls == 0, limit == 0) << limit;

        std::string out;
        err.clear();
        EXPECT_TRUE(ExecuteProcessCaptured("seq 1 400000", out, err, 60000, limit)) << limit;
        EXPECT_TRUE(out == expected.substr(0, limit)) << limit << ": got " << out.size();
    }
    // Captured streams count what the caller left in them.
    std::string out = "kept";
    std::string err = "earlier";
    // With a limit of 10, "kept" leaves room for 6 bytes, "1\n2\n3\n", and "earlier" for 3,
    // "1\n2".
    EXPECT_TRUE(ExecuteProcessCaptured("/bin/sh -c \"seq 1 400000; seq 1 400000 >&2\"", out, err, 60000, 10));
    EXPECT_EQ(out, "kept1\n2\n3\n");
    EXPECT_EQ(err, "earlier1\n2");
    out = "already longer than the limit";
    EXPECT_TRUE(ExecuteProcessCaptured("seq 1 400000", out, err, 60000, 10));
    // Text already beyond the limit is neither cut nor extended: the room left counts as zero. An
    // unsigned subtraction of 29 from 10 would wrap to a huge number instead.
    EXPECT_EQ(out, "already longer than the limit");
}

TEST(ExecuteProcessStreamed, ExitCodeLineAndOutputSoFar) {
    const std::string written = "abcdefghijklmnopqrstuvwxyz0123456789";
    StreamRecord record;
    std::string err;
    EXPECT_FALSE(ExecuteProcessStreamed("/bin/sh -c \"printf out; printf " + written + " >&2; exit 3\"",
                                        record.Sink(), err, 10000, 1 << 20));
    const std::string line = "process exit code 3\r\n";
    // What the child wrote before it failed stays with the sink; the failure line goes to the
    // error text alone.
    EXPECT_EQ(record.bytes, "out");
    EXPECT_EQ(err, line + written.substr(line.size()));

    StreamRecord signalled;
    err.clear();
    EXPECT_FALSE(ExecuteProcessStreamed("/bin/sh -c \"kill -9 $$\"", signalled.Sink(), err, 10000, 1 << 20));
    EXPECT_EQ(err, "process exit code " + std::to_string(kSignalExitCodeBase + SIGKILL) + "\r\n");
}

TEST(ExecuteProcessStreamed, StartFailureNeverCallsTheSink) {
    StreamRecord record;
    std::string err;
    EXPECT_FALSE(ExecuteProcessStreamed("/nonexistent/melvane-no-such-program", record.Sink(), err, 5000, 1000));
    // The error text started empty, so the line is all it holds.
    EXPECT_EQ(err, std::string(std::strerror(ENOENT)) + "\r\n");
    EXPECT_EQ(record.calls, 0u);
}

TEST(ExecuteProcessStreamed, TimeoutKillsTheGroupAndKeepsWhatArrived) {
    TempFolder temp;
    const fs::path pidFile = temp.path() / "grandchild.pid";
    StreamRecord record;
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    // "partial" is written before the sleep starts, so it has to reach the sink although the run
    // ends by time-out.
    EXPECT_FALSE(ExecuteProcessStreamed("/bin/sh -c \"printf partial; sleep 30 & echo $! > '" + pidFile.string() +
                                            "'; wait\"",
                                        record.Sink(), err, 700, 1 << 20));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(err, "processtimeout after 700 ms\r\n");
    EXPECT_EQ(record.bytes, "partial");
    const std::string pidText = ReadFile(pidFile);
    ASSERT_FALSE(pidText.empty());
    const pid_t grandchild = pid_t(std::stol(pidText));
    EXPECT_TRUE(ProcessGone(grandchild)) << "the sleeping grandchild survived the time-out";
    if (!ProcessGone(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST(ExecuteProcessStreamed, SinkExceptionKillsTheGroupAndIsPassedOn) {
    TempFolder temp;
    const fs::path pidFile = temp.path() / "grandchild.pid";
    // The output comes only once the grandchild's number is written down.
    const std::string script = "sleep 30 & echo $! > '" + pidFile.string() + "'; printf x; wait";
    const ProcessOutputSink sink = [](const char*, std::size_t) { throw std::runtime_error("sink full"); };
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    // The exception must come out of the call itself, and with the child killed. The time check
    // below shows that neither the 30-second sleep nor the 60-second time-out was waited for.
    EXPECT_THROW(ExecuteProcessStreamed("/bin/sh -c \"" + script + "\"", sink, err, 60000, 1 << 20),
                 std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    const std::string pidText = ReadFile(pidFile);
    ASSERT_FALSE(pidText.empty());
    const pid_t grandchild = pid_t(std::stol(pidText));
    EXPECT_TRUE(ProcessGone(grandchild)) << "the process group outlived the failed sink";
    if (!ProcessGone(grandchild)) ::kill(grandchild, SIGKILL);
}

// --- quoting ---------------------------------------------------------------------------------------

TEST(QuoteIfNeeded, WrapsOnlyUnquotedText) {
    // A quote at either end is enough to count as quoted, even without its partner, while one in
    // the middle is not. Empty text stays empty, so it does not turn into an empty argument.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"abc", "\"abc\""},
        {"/a b/c", "\"/a b/c\""},
        {"\"already", "\"already"},
        {"ends\"", "ends\""},
        {"\"both\"", "\"both\""},
        {"mid\"dle", "\"mid\"dle\""},
        {"\"", "\""},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(QuoteIfNeeded(in), expected) << in;
}

// --- shell open ------------------------------------------------------------------------------------

TEST(ShellOpen, NothingStartedWithoutVerbOrFile) {
    EXPECT_EQ(ShellOpen("", "/tmp", "", "", 5), kShellOpenNothingStarted);
    EXPECT_EQ(ShellOpen("Open", "", "", "", 5), kShellOpenNothingStarted);
    // The value is the largest 32-bit int, far above the 0 to 255 that a process can return, so
    // callers can tell it from an exit code.
    EXPECT_EQ(kShellOpenNothingStarted, 2147483647);
}

TEST(ShellOpen, ReportsXdgOpenExitCode) {
    TempFolder temp;
    const fs::path bin = temp.path() / "bin";
    fs::create_directory(bin);
    const fs::path fake = bin / "xdg-open";
    // The stand-in records its arguments and working folder, and fails for one file name.
    WriteFile(fake, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + (temp.path() / "seen").string() +
                        "\"\npwd >> \"" + (temp.path() / "seen").string() +
                        "\"\n[ \"$1\" = fail ] && exit 4\nexit 0\n");
    // Without the execute right, the PATH search would pass over the script and go on to a real
    // xdg-open.
    fs::permissions(fake, fs::perms::owner_all);
    const char* oldPath = std::getenv("PATH");
    // Copied into a string, because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);

    EXPECT_EQ(ShellOpen("Open", "/music/a b.pdf", "ignored", temp.path().string(), 5), 0);
    // The leading 1 is the argument count: the path arrives whole despite its blank, and the third
    // parameter is not passed on. The rest is the folder the script ran in.
    EXPECT_EQ(ReadFile(temp.path() / "seen"), "1|/music/a b.pdf|" + temp.path().string() + "\n");
    EXPECT_EQ(ShellOpen("Open", "fail", "", "", 5), 4);

    ::setenv("PATH", savedPath.c_str(), 1);
}

// --- file moves ------------------------------------------------------------------------------------

TEST(MoveFileSafe, ReplacesOrRefusesExistingTarget) {
    TempFolder temp;
    const fs::path a = temp.path() / "a.ini";
    const fs::path b = temp.path() / "b.ini";
    WriteFile(a, "first");
    WriteFile(b, "second");

    // With true as the last argument an existing target makes the move fail, and both files must
    // keep their content. With false the target is replaced.
    EXPECT_FALSE(MoveFileSafe(a.string(), b.string(), true));
    EXPECT_EQ(ReadFile(a), "first");
    EXPECT_EQ(ReadFile(b), "second");

    EXPECT_TRUE(MoveFileSafe(a.string(), b.string(), false));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(ReadFile(b), "first");

    const fs::path c = temp.path() / "c.ini";
    // The same flag does not hinder a move to a name that is still free.
    EXPECT_TRUE(MoveFileSafe(b.string(), c.string(), true));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(ReadFile(c), "first");

    EXPECT_FALSE(MoveFileSafe((temp.path() / "missing").string(), b.string(), false));
    EXPECT_FALSE(MoveFileSafe("", b.string(), false));
}

TEST(MoveFileSafe, MovesAcrossFileSystems) {
    // /dev/shm is a tmpfs on Linux; the test folder usually lies on another file system.
    TempFolder temp;
    std::string pattern = "/dev/shm/melvane-move-XXXXXX";
    // mkdtemp replaces the X characters in the string itself, so pattern holds the real folder
    // name afterwards.
    if (!fs::is_directory("/dev/shm") || ::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const fs::path other = pattern;
    struct stat first {}, second {};
    ::stat(temp.path().c_str(), &first);
    ::stat(other.c_str(), &second);
    // A rename works only within one file system. With equal device numbers the test would not
    // reach the move by copying, so it is skipped after removing the folder.
    if (first.st_dev == second.st_dev) {
        fs::remove_all(other);
        GTEST_SKIP() << "both folders on one file system";
    }
    const fs::path source = temp.path() / "data.bin";
    const std::string content(300000, 'q');
    WriteFile(source, content);
    // Mode 0640 differs from what a new file commonly gets, so the check at the end can tell that
    // the rights were carried over.
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const fs::path target = other / "data.bin";
    WriteFile(target, "old");

    EXPECT_FALSE(MoveFileSafe(source.string(), target.string(), true));
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_TRUE(fs::exists(source));

    EXPECT_TRUE(MoveFileSafe(source.string(), target.string(), false));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(ReadFile(target), content);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::size_t leftovers = 0;
    // Adds 1 for each entry other than the target, so a partial or temporary file left by the copy
    // would be counted.
    for (const auto& entry : fs::directory_iterator(other)) leftovers += entry.path() != target;
    EXPECT_EQ(leftovers, 0u);
    // This folder lies outside the TempFolder and has to be removed by hand.
    fs::remove_all(other);
}

}  // namespace
}  // namespace melvane
