// How saves treat the file system: links, permissions, temporary files and journals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tags/filetype_unit.h"
#include "tags/flac_metadata_format.h"
#include "tags/tag_advanced_unit.h"
#include "tags/tag_file_replacement.h"
#include "tags/tag_simple_unit.h"
#include "tag_test_files.h"
#include "platform/unprivileged.h"

namespace melvane {
namespace {

using namespace tagtest;
using namespace test;

// The title frame is followed by 64 zero bytes of padding and 4000 audio bytes. Mp3("Old") is a
// 10-byte tag header, a 14-byte frame, the padding and the audio: 4088 bytes. The fixed seed gives
// equal audio for every title, so tests can compare file ends.
Bytes Mp3(const std::string& title)
{
    return id3Tag(3, frame23("TIT2", latin1Text(title)), 0, 64) + audioBytes(4000, 3);
}

// Builds the marker, a STREAMINFO block, a Vorbis comment block flagged as last, and then the
// audio. STREAMINFO has to come first in a FLAC stream.
Bytes Flac(const std::string& title)
{
    Bytes file = bytesOf("fLaC");
    auto add = [&](std::uint8_t type, bool last, const Bytes& data) {
        const auto header = flac::EncodeBlockHeader(type, last, static_cast<std::uint32_t>(data.size()));
        file.insert(file.end(), header.begin(), header.end());
        file.insert(file.end(), data.begin(), data.end());
    };
    add(flac::kBlockStreamInfo, false, Bytes(34, 0x11));
    const std::string item = "TITLE=" + title;
    // Vorbis lengths are little-endian: vendor length 4, "vend", one item, then the item's length.
    // Just the lowest length byte is filled, so "TITLE=" plus the title must stay within 255
    // bytes.
    Bytes comment{4, 0, 0, 0, 'v', 'e', 'n', 'd', 1, 0, 0, 0, static_cast<std::uint8_t>(item.size()), 0, 0, 0};
    add(flac::kBlockVorbisComment, true, comment + bytesOf(item));
    return file + Bytes{0xFF, 0xF8} + audioBytes(3000, 5);
}

// A failed load is recorded as a test failure, but the call still returns whatever title the tag
// holds. Several tests also use this load for its side effect: it clears up what ended saves left
// in the folder.
std::string TitleOf(const std::string& path)
{
    TAdvancedTag tag;
    EXPECT_TRUE(tag.loadfromfile(path, true)) << tag.Error();
    return tag.Title();
}

// Returns false when either the load or the save fails. A failed load leaves *error untouched;
// after a save it receives the tag's error text, whether or not the save succeeded.
bool SetTitle(const std::string& path, const std::string& title, std::string* error = nullptr)
{
    TAdvancedTag tag;
    if (!tag.loadfromfile(path, true))
        return false;
    tag.setTitle(title);
    const bool saved = tag.savetofile(path, nullptr, true);
    if (error)
        *error = tag.Error();
    return saved;
}

// Uses lstat so that a symbolic link is described itself and not its target; with stat the S_ISLNK
// check could not hold.
struct stat StatOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A process that has ended: its number names no process any more (until it is used again).
pid_t EndedProcess()
{
    // The child leaves through _exit, which skips the exit handlers and stream buffers inherited
    // from the test program. The waitpid matters too: an ended child keeps its process number
    // until it is reaped.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder and
// with the file types set up again.
class SaveSafetyTest : public ::testing::Test {
protected:
    void SetUp() override { InitFileTypes("", "", ""); }
    TempDir dir;
};

TEST_F(SaveSafetyTest, SymbolicLinkStaysAndItsTargetIsSaved)
{
    std::filesystem::create_directory(dir.path() / "music");
    const std::string target = dir.file("music/real.mp3");
    writeFile(target, Mp3("Old"));
    // The order counts: chain.mp3 points to relative.mp3, which the first pass creates. The
    // relative target is resolved from the link's own folder, not from the working directory.
    for (const std::string link : {"relative.mp3", "absolute.mp3", "chain.mp3"}) {
        const std::string path = dir.file(link);
        if (link == "relative.mp3")
            std::filesystem::create_symlink("music/real.mp3", path);
        else if (link == "absolute.mp3")
            std::filesystem::create_symlink(target, path);
        else
            std::filesystem::create_symlink("relative.mp3", path);
        ASSERT_TRUE(SetTitle(path, "Through " + link));
        EXPECT_TRUE(S_ISLNK(StatOf(path).st_mode)) << link;
        EXPECT_EQ(TitleOf(target), "Through " + link);
    }
    // Nothing but the file itself in its folder; the links unchanged beside it.
    EXPECT_EQ(std::vector<std::string>{"real.mp3"}, [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "music"))
            names.push_back(entry.path().filename().string());
        return names;
    }());
    // The three links and the music folder itself.
    EXPECT_EQ(dir.names().size(), 4u);
}

TEST_F(SaveSafetyTest, HardLinksKeepSharingTheSavedFile)
{
    for (const std::string name : {"a.mp3", "a.flac"}) {
        const std::string first = dir.file(name), second = dir.file("other-" + name);
        // Both formats run through the same steps because each has its own way of writing its tag.
        writeFile(first, name == "a.mp3" ? Mp3("Old") : Flac("Old"));
        ::chmod(first.c_str(), 0640);
        ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
        const ino_t inode = StatOf(first).st_ino;

        ASSERT_TRUE(SetTitle(second, "Shared")) << name;
        // An equal inode and a link count of 2 show that the content was written into the existing
        // file. A rename over one name would leave the other name with the old content.
        EXPECT_EQ(StatOf(first).st_ino, inode) << name;
        EXPECT_EQ(StatOf(second).st_ino, inode) << name;
        EXPECT_EQ(StatOf(first).st_nlink, 2u) << name;
        EXPECT_EQ(StatOf(first).st_mode & 0777, 0640u) << name;
        EXPECT_EQ(TitleOf(first), "Shared") << name;
        // A shorter tag makes a shorter file: nothing of the old content stays at its end.
        ASSERT_TRUE(SetTitle(first, "S")) << name;
        EXPECT_EQ(TitleOf(second), "S") << name;
        const Bytes content = readFile(first);
        const Bytes expected = name == "a.mp3" ? Mp3("") : Flac("");
        // Both formats end in at least 3000 seeded bytes that do not depend on the title. Measured
        // from the end, a leftover from the longer "Shared" version would shift them and break the
        // match.
        EXPECT_EQ(Bytes(content.end() - 3000, content.end()), Bytes(expected.end() - 3000, expected.end()));
    }
    EXPECT_EQ(dir.names().size(), 4u) << "no journal or temporary file stays";
}

TEST_F(SaveSafetyTest, SingleLinkedFileIsReplacedWithItsPermissions)
{
    const std::string path = dir.file("song.mp3");
    writeFile(path, Mp3("Old"));
    ::chmod(path.c_str(), 0604);
    const ino_t before = StatOf(path).st_ino;
    ASSERT_TRUE(SetTitle(path, "New"));
    // A replacement exists beside the old file until the rename, so the two cannot have the same
    // inode number.
    EXPECT_NE(StatOf(path).st_ino, before) << "replaced by a rename, never written in place";
    // 0604 is a mode that a usual umask would not give a new file, so finding it here means it was
    // carried over.
    EXPECT_EQ(StatOf(path).st_mode & 0777, 0604u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"song.mp3"});
}

TEST_F(SaveSafetyTest, NamedTemporaryFileWhereTheFileSystemNeedsOne)
{
    const std::string path = dir.file("song.mp3");
    writeFile(path, Mp3("Old"));
    {
        // Passing false asks for a temporary file with a visible name. The inner scope matters, as
        // the folder is checked after the destructor has run.
        TTagFileReplacement replacement(path, false);
        ASSERT_FALSE(replacement.temporaryName().empty());
        EXPECT_TRUE(IsSaveTemporaryName(std::filesystem::path(replacement.temporaryName()).filename()));
        // The song and the temporary file beside it; the song is not touched before commit.
        EXPECT_EQ(dir.names().size(), 2u);
        const Bytes content = Mp3("Named");
        replacement.stream().writeBuffer(content.data(), content.size());
        replacement.commit();
    }
    EXPECT_EQ(TitleOf(path), "Named");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"song.mp3"});
    {
        // Leaving the scope without commit must delete the temporary file and keep the song.
        TTagFileReplacement abandoned(path, false);
        abandoned.stream().writeBuffer("x", 1);
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"song.mp3"}) << "removed without commit";
}

TEST_F(SaveSafetyTest, WriteProtectedFileIsRefusedForAUserWithoutRootRights)
{
    const auto user = FindUnprivilegedUser();
    if (!user)
        GTEST_SKIP() << "no unprivileged user to run as";
    // One way of writing to a file: write returns true when the file was saved and puts the error
    // text into its second argument.
    struct Case {
        const char* name;
        Bytes content;
        std::function<bool(const std::string&, std::string&)> write;
    };
    const std::vector<Case> cases = {
        {"set.mp3", Mp3("Old"), [](const std::string& p, std::string& e) { return SetTitle(p, "New", &e); }},
        {"set.flac", Flac("Old"), [](const std::string& p, std::string& e) { return SetTitle(p, "New", &e); }},
        {"kill.mp3", Mp3("Old"),
         [](const std::string& p, std::string& e) {
             TAdvancedTag tag;
             const bool done = tag.kill(p, nullptr);
             e = tag.Error();
             return done;
         }},
        {"id3v1.mp3", Mp3("Old"),
         [](const std::string& p, std::string& e) {
             TSimpleTag tag;
             tag.setTitle("New");
             const bool done = tag.savetofile(p);
             e = tag.error();
             return done;
         }},
    };
    // The user gets the folder as well. A rename needs write permission for the folder and not for
    // the file, so it would succeed here; the refusal has to come from looking at the file's own
    // mode.
    GiveTo(*user, {dir.path().string()});
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        writeFile(path, c.content);
        GiveTo(*user, {path});
        ::chmod(path.c_str(), 0444);
        // Root passes over permission bits, hence the other user. The result encodes the outcome:
        // 0 for refused with the path in the error text, 1 for written, 2 for refused without the
        // path.
        const auto result = RunAs(*user, [&] {
            std::string error;
            if (c.write(path, error))
                return 1;
            return error.find(path) != std::string::npos ? 0 : 2;
        });
        if (!result)
            GTEST_SKIP() << "cannot run as an unprivileged user";
        EXPECT_EQ(*result, 0) << c.name << (*result == 1 ? ": written" : ": error text without the file");
        EXPECT_EQ(readFile(path), c.content) << c.name;
        EXPECT_EQ(StatOf(path).st_mode & 0777, 0444u) << c.name;
    }
    EXPECT_EQ(dir.names().size(), cases.size()) << "no temporary file";
}

TEST_F(SaveSafetyTest, TheProtectionTextNamesTheFile)
{
    const auto user = FindUnprivilegedUser();
    if (!user)
        GTEST_SKIP() << "no unprivileged user to run as";
    const std::string path = dir.file("song.mp3");
    writeFile(path, Mp3("Old"));
    GiveTo(*user, {dir.path().string(), path});
    ::chmod(path.c_str(), 0444);
    const auto result = RunAs(*user, [&] {
        std::string error;
        // Compares the whole text, so the path, the space and the German wording are all fixed by
        // this test.
        return !SetTitle(path, "New", &error) && error == path + " Datei ist schreibgeschützt" ? 0 : 1;
    });
    if (!result)
        GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(*result, 0);
}

TEST_F(SaveSafetyTest, StaleTemporaryFilesOfEndedSavesGoAtTheNextLoad)
{
    const std::string path = dir.file("song.mp3");
    writeFile(path, Mp3("Kept"));
    const std::string ended = std::to_string(EndedProcess());
    // The test's own process number stands for a save that is still running.
    const std::string alive = std::to_string(::getpid());
    // The second name belongs to another song: loading song.mp3 clears stale files of the whole
    // folder, not just its own.
    const std::vector<std::string> stale = {
        "song.20240131235959123.melvane-" + ended + "-1.tmp",
        "other.20240131235959123.melvane-" + ended + "-17.tmp",
    };
    const std::vector<std::string> kept = {
        "song.20240131235959123.melvane-" + alive + "-2.tmp",  // a save that still runs
        "song.20240131235959123.tmp",                          // not ours
        "notes.melvane-" + ended + "-x.tmp",                  // not our pattern
        "song.mp3.melvane-" + ended + "-1.txt",
    };
    for (const std::string& name : stale)
        writeFile(dir.file(name), bytesOf("partial"));
    for (const std::string& name : kept)
        writeFile(dir.file(name), bytesOf("other"));

    // This load does the cleaning, so the folder must be listed after it.
    EXPECT_EQ(TitleOf(path), "Kept");
    std::vector<std::string> expected = kept;
    expected.push_back("song.mp3");
    std::vector<std::string> names = dir.names();
    // Directory order is unspecified, so both lists are sorted before the comparison.
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(SaveSafetyTest, JournalOfAKilledInPlaceSaveIsFinishedAtTheNextLoad)
{
    const std::string first = dir.file("song.mp3"), second = dir.file("copy.mp3");
    writeFile(first, Mp3("Old"));
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
    const ino_t inode = StatOf(first).st_ino;
    const std::string ended = std::to_string(EndedProcess());
    // Killed halfway through the copy: the file is half new, the journal whole.
    const Bytes next = Mp3("From the journal");
    Bytes half = readFile(first);
    // Mp3("From the journal") has a 101-byte tag and 4101 bytes in all, against 88 and 4088 for
    // "Old". The first 60 bytes already hold the complete new title, while the rest is still laid
    // out for the shorter tag.
    std::copy(next.begin(), next.begin() + 60, half.begin());
    // Truncates and rewrites the existing file, so the inode and both names stay as they were.
    writeFile(first, half);
    // The journal's name carries the file name, the process number of the save and the inode of
    // the file it belongs to.
    writeFile(dir.file("song.mp3.melvane-" + ended + "-" + std::to_string(inode) + ".redo"), next);
    // A journal for a file that was replaced since (other inode) is dropped.
    writeFile(dir.file("other.mp3"), Mp3("Other"));
    writeFile(dir.file("other.mp3.melvane-" + ended + "-1.redo"), Mp3("Stale"));

    // Loads through copy.mp3 although the journal is named after song.mp3; the shared inode ties
    // them together.
    EXPECT_EQ(TitleOf(second), "From the journal");
    // The title was readable before the repair too, so the bytes are compared as a whole.
    EXPECT_EQ(readFile(first), next);
    EXPECT_EQ(StatOf(first).st_ino, inode);
    EXPECT_EQ(StatOf(first).st_nlink, 2u);
    EXPECT_EQ(TitleOf(dir.file("other.mp3")), "Other");
    // The two names of the song and other.mp3; both journals are gone, the applied one and the
    // dropped one.
    EXPECT_EQ(dir.names().size(), 3u);
}

TEST_F(SaveSafetyTest, OtherUsersTemporaryFilesAreLeftAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file of another user";
    const auto user = FindUnprivilegedUser();
    ASSERT_TRUE(user);
    const std::string path = dir.file("song.mp3");
    writeFile(path, Mp3("Kept"));
    // The name fits the stale pattern and its process has ended, so the owner is the one thing
    // that protects this file. Root could delete it, which means its survival is a decision of the
    // cleanup.
    const std::string foreign = dir.file("song.20240131235959123.melvane-" +
                                         std::to_string(EndedProcess()) + "-1.tmp");
    writeFile(foreign, bytesOf("theirs"));
    GiveTo(*user, {foreign});
    EXPECT_EQ(TitleOf(path), "Kept");
    EXPECT_EQ(readFile(foreign), bytesOf("theirs"));
}

}  // namespace
}  // namespace melvane
