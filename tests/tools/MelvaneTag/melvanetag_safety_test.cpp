// What MelvaneTag's saves leave on the disk when they are killed at any moment, and how it treats
// write-protected files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "melvanetag_process.h"
#include "tags/tag_file_replacement.h"
#include "platform/unprivileged.h"

namespace {

using namespace melvanetagtest;
using Clock = std::chrono::steady_clock;

// Each test gets a fresh directory from mkdtemp, so names() lists just what the test and the tool
// put there. The checks for leftover temporary files compare whole listings and rely on that.
class MelvaneTagSafetyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/melvanetag-safety-XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            result.push_back(entry.path().filename().string());
        // directory_iterator promises no order; sorting lets callers compare the listing with a
        // sorted vector.
        std::sort(result.begin(), result.end());
        return result;
    }
    // A large file of the MP3 family (the tag library copies whatever follows the tag).
    void writeLargeFile(const std::string& name, std::size_t size)
    {
        std::mt19937 random(7);
        Bytes bytes(size);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random());
        // With 0xFF in front, the first byte of an MPEG frame sync, the file cannot begin with an
        // ID3v2 tag, whatever the generator gave. The size must be at least 1.
        bytes[0] = 0xFF;
        std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
    }
    // Returns while the save is still running, and the caller must reap the child. The tool is
    // started by fork and execl, without the shell that run() puts in between, so the returned pid
    // is the saving process itself and SIGKILL hits it directly. If execl fails, _exit ends the
    // child at once, without running the test program's exit handlers.
    pid_t startSet(const std::string& file, const std::string& title)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(kTool.c_str(), kTool.c_str(), "set", file.c_str(), "--title", title.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return child;
    }
    // The fatal assertion leaves only this helper; the calling code goes on after a failed save.
    void setTitle(const std::string& file, const std::string& title)
    {
        const Result r = run({kTool, "set", file, "--title", title});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // Waits until the save's journal appears (its copy into the file begins) or the save ends.
    void waitForJournal(pid_t child)
    {
        // The deadline keeps a save that neither writes a journal nor ends from hanging the test.
        // Passing it is no failure here; the count of journals in killSavesAtRandom shows whether
        // the kills came at the right time.
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            for (const std::string& name : names())
                if (name.ends_with(".redo"))
                    return;
            siginfo_t info {};
            // WNOWAIT leaves an ended child unreaped, so the later waitpid still gets its status.
            // With WNOHANG the call also returns 0 while the child runs; si_pid then stays 0,
            // which is why info is cleared in each pass and the pid compared.
            if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == child)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Saves killed at random moments (or, with atJournal, as soon as the copy into a hard-linked
    // file begins): the file is always one of the two versions after the next show has finished
    // what a killed save left, and no temporary file stays.
    void killSavesAtRandom(const std::vector<std::string>& links, bool atJournal = false)
    {
        // Saves go through the first name. The other names must be hard links to the same file,
        // since their content is compared with it after each round.
        const std::string file = path(links.front());
        setTitle(file, "Version B");
        const Bytes versionB = readFile(file);
        // Only the second save is timed, and it leaves the file at version A. Both versions are
        // read back from finished saves, so they are the exact bytes a recovered file may have.
        const auto started = Clock::now();
        setTitle(file, "Version A");
        const auto oneSave = Clock::now() - started;
        const Bytes versionA = readFile(file);
        ASSERT_NE(versionA, versionB);

        std::mt19937 random(11);
        // The delay runs up to 1.2 times a whole save: if one took 100 ms, kills fall between 0
        // and 120 ms. The first and last moments of a save are thus covered, at the price of some
        // kills that come too late.
        std::uniform_int_distribution<long long> delay(
            0, std::chrono::duration_cast<std::chrono::microseconds>(oneSave).count() * 6 / 5);
        const int rounds = atJournal ? 6 : 12;
        int killedBeforeTheEnd = 0, journalsLeft = 0;
        for (int round = 0; round < rounds; ++round) {
            // A killed save may have left either version, so the title is chosen from the present
            // content; the new save then always has a change to write.
            const bool toB = readFile(file) == versionA;
            const pid_t child = startSet(file, toB ? "Version B" : "Version A");
            if (atJournal)
                waitForJournal(child);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
            ::kill(child, SIGKILL);
            // Waiting first makes sure the process is gone before the directory is listed. The
            // status also tells a kill that hit from one that came after the tool had ended by
            // itself, which is not counted.
            int status = 0;
            ::waitpid(child, &status, 0);
            killedBeforeTheEnd += WIFSIGNALED(status) ? 1 : 0;
            for (const std::string& name : names()) {
                journalsLeft += name.ends_with(".redo") ? 1 : 0;
                const bool link = std::find(links.begin(), links.end(), name) != links.end();
                EXPECT_TRUE(link || melvane::IsSaveTemporaryName(name)) << name;
            }

            // The show is what finishes or discards an interrupted save, so it has to run before
            // the file is read and the directory compared with the bare list of links.
            const Result shown = run({kTool, "show", file});
            ASSERT_EQ(shown.exitCode, 0) << shown.err;
            const Bytes now = readFile(file);
            EXPECT_TRUE(now == versionA || now == versionB) << "round " << round;
            for (const std::string& link : links)
                EXPECT_EQ(readFile(path(link)), now) << link;
            std::vector<std::string> expected = links;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names(), expected) << "round " << round;
        }
        // Guards against a test that passes because the kills came too late. With 12 rounds at
        // least 4 must hit a running save, with 6 rounds at least 2; in journal mode at least 4 of
        // the 6 must also leave a journal.
        EXPECT_GT(killedBeforeTheEnd, rounds / 4) << "the kills must hit running saves";
        if (atJournal) {
            EXPECT_GT(journalsLeft, rounds / 2) << "the kills must hit the copy into the file";
        }
    }

    std::filesystem::path dir;
};

TEST_F(MelvaneTagSafetyTest, KilledSavesLeaveOneVersionAndNoTemporaryFile)
{
    // 8 MiB make the save long enough for kills to land inside it.
    writeLargeFile("big.mp3", 8 << 20);
    killSavesAtRandom({"big.mp3"});
}

TEST_F(MelvaneTagSafetyTest, KilledSavesOfAHardLinkedFileAreFinishedFromTheJournal)
{
    writeLargeFile("big.mp3", 8 << 20);
    ASSERT_EQ(::link(path("big.mp3").c_str(), path("second.mp3").c_str()), 0);
    killSavesAtRandom({"big.mp3", "second.mp3"});
    killSavesAtRandom({"big.mp3", "second.mp3"}, true);
    struct stat st {};
    ASSERT_EQ(::stat(path("big.mp3").c_str(), &st), 0);
    // Both names must still share one file. A save that renamed a new file over big.mp3 would
    // leave it with a link count of 1.
    EXPECT_EQ(st.st_nlink, 2u);
}

// Tags that cannot be read whole: shown with the reason and a failing exit code, never saved.
TEST_F(MelvaneTagSafetyTest, TagsNotReadWholeAreShownWithAnErrorAndNeverSaved)
{
    // 500,000 frames of one byte each: more than a tag can keep (and than the work buffer holds).
    Bytes tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0};
    const std::uint32_t frames = 500000, size = frames * 11;
    // The tag size is stored with 7 bits in each byte, highest first. 500000 * 11 = 5500000
    // becomes 2, 79, 88, 96.
    tag[6] = (size >> 21) & 0x7F, tag[7] = (size >> 14) & 0x7F, tag[8] = (size >> 7) & 0x7F, tag[9] = size & 0x7F;
    // Each frame has 11 bytes: a four-character id, the size 1 in four bytes, two flag bytes and
    // one byte of content.
    for (std::uint32_t i = 0; i < frames; ++i)
        tag.insert(tag.end(), {'X', 'Y', 'Z', '1', 0, 0, 0, 1, 0, 0, static_cast<std::uint8_t>('a' + i % 26)});
    // These bytes follow the tag and are not part of the size in its header.
    tag.resize(tag.size() + 4096, 0x55);
    const std::string many = path("many.mp3");
    std::ofstream(many, std::ios::binary).write(reinterpret_cast<const char*>(tag.data()),
                                                static_cast<std::streamsize>(tag.size()));

    std::vector<std::string> files = {many};
    if (haveTool("ffmpeg")) {
        // A cover of 6 MB written by mutagen.
        const std::string cover = path("cover.mp3");
        // Version 0 keeps ffmpeg from writing an ID3v2 tag of its own, so the one mutagen adds
        // next is the only one.
        ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame",
                       "-id3v2_version", "0", cover})
                      .exitCode,
                  0);
        const Result r = run({kPython, "-c",
                              "import sys, os\n"
                              "from mutagen.id3 import ID3, APIC, TIT2\n"
                              "t = ID3()\n"
                              "t.add(TIT2(encoding=3, text='Groß'))\n"
                              "t.add(APIC(encoding=0, mime='image/jpeg', type=3, desc='', data=os.urandom(6000000)))\n"
                              "t.save(sys.argv[1], v2_version=3)\n",
                              cover});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        files.push_back(cover);
    }
    for (const std::string& file : files) {
        const Result shown = run({kTool, "show", file});
        EXPECT_EQ(shown.exitCode, 1) << file;
        const auto json = nlohmann::json::parse(shown.out);
        EXPECT_EQ(json["Error"], "ID3v2-Tag header len error [>buffer]") << file;
        EXPECT_EQ(shown.err, "ID3v2-Tag header len error [>buffer]\n") << file;

        const Bytes before = readFile(file);
        const Result set = run({kTool, "set", file, "--title", "Neu"});
        EXPECT_EQ(set.exitCode, 1) << file;
        EXPECT_EQ(set.err, "savtofileid3v2: the tag was not read whole (ID3v2-Tag header len error [>buffer]): "
                           "saving it would lose what was not read\n")
            << file;
        EXPECT_EQ(readFile(file), before) << file;
    }
    EXPECT_EQ(names().size(), files.size());
}

TEST_F(MelvaneTagSafetyTest, WriteProtectedFileIsRefusedWithAClearMessage)
{
    const auto user = melvane::test::FindUnprivilegedUser();
    if (!user)
        GTEST_SKIP() << "no unprivileged user to run as";
    writeLargeFile("song.mp3", 4096);
    const std::string file = path("song.mp3");
    // The directory is handed over too, because mkdtemp opens it to its owner alone. The refusal
    // must come from the file's mode 0444, which would not stop root.
    melvane::test::GiveTo(*user, {dir.string(), file});
    ::chmod(file.c_str(), 0444);
    const Bytes before = readFile(file);
    int errorPipe[2];
    ASSERT_EQ(::pipe(errorPipe), 0);
    // The 127 is reached only if execl fails. The tool's error text waits in the pipe until the
    // exit code is known; the parent closes its own write end before reading, or a read from an
    // empty pipe would block.
    const auto exitCode = melvane::test::RunAs(*user, [&] {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(errorPipe[1], 2);
        ::execl(kTool.c_str(), kTool.c_str(), "set", file.c_str(), "--title", "New",
                static_cast<char*>(nullptr));
        return 127;
    });
    ::close(errorPipe[1]);
    char text[4096] = {};
    const ssize_t length = ::read(errorPipe[0], text, sizeof text - 1);
    ::close(errorPipe[0]);
    if (!exitCode)
        GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(*exitCode, 1);
    EXPECT_EQ(std::string(text, length > 0 ? length : 0), file + " Datei ist schreibgeschützt\n");
    EXPECT_EQ(readFile(file), before);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(names(), std::vector<std::string>{"song.mp3"});
}

}  // namespace
