/*
 * Exercises the rules for choosing the socket and lock paths from the environment, for making a
 * folder private to its owner, and for letting one holder at a time have a lock file. Path tests
 * override variables with ScopedEnv, whose destructors run in reverse order, so two overrides of
 * one variable in a test unwind to the original value. Folder and lock tests work inside their own
 * TempFolder, but the fallback test touches a real folder below /tmp. The cross-process test runs
 * a helper program and keeps in step with it through two files: a marker that appears once the
 * child has the lock, and a release file the test writes.
 */
#include "platform/pipe_path_unit.h"

#include "platform/platform_test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/exception.h"
#include "platform/os_api_unit.h"

namespace melvane {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;
using testing::WriteFile;
namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// 07777 keeps the setuid, setgid and sticky bits, so a comparison with 0700 also fails when one of
// them is set.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(MelvanePipePath, ExplicitVariableWins) {
    ScopedEnv pipe("MELVANE_PIPE", "/tmp/some test/sock");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4711");
    EXPECT_EQ(MelvanePipePath(), "/tmp/some test/sock");
    // The lock file follows the folder of the pipe, not the runtime folder: "/tmp/some test/sock"
    // gives "/tmp/some test/Melvane.lock".
    EXPECT_EQ(MelvaneLockPath(), "/tmp/some test/Melvane.lock");
}

TEST(MelvanePipePath, RuntimeFolderIsNext) {
    // An empty value has to count the same as an unset one, or the pipe path would come out empty.
    ScopedEnv pipe("MELVANE_PIPE", "");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4711");
    EXPECT_EQ(MelvanePipePath(), "/run/user/4711/Melvane");
    EXPECT_EQ(MelvaneLockPath(), "/run/user/4711/Melvane.lock");
    ScopedEnv runtimeSlash("XDG_RUNTIME_DIR", "/run/user/4711/");
    EXPECT_EQ(MelvanePipePath(), "/run/user/4711/Melvane");
}

TEST(MelvanePipePath, FallsBackToPrivateFolderInTmp) {
    ScopedEnv pipe("MELVANE_PIPE", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    const std::string folder = "/tmp/Melvane-" + std::to_string(::getuid());
    // Has to be read before the path calls, because the folder is expected to exist after them. A
    // folder that was there already is kept at the end.
    const bool existed = fs::exists(folder);
    EXPECT_EQ(MelvanePipePath(), folder + "/Melvane");
    EXPECT_EQ(MelvaneLockPath(), folder + "/Melvane.lock");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(ModeOf(folder), 0700u);
    std::error_code ignored;
    if (!existed) fs::remove(folder, ignored);
}

TEST(EnsurePrivateFolder, CreatesWithOwnerOnlyModeAndTightensExisting) {
    TempFolder temp;
    const std::string created = temp.str() + "/fresh";
    // With a mask of 0 the kernel strips no bits, so the 0700 below must come from
    // EnsurePrivateFolder itself; a mask of 077 would turn even 0777 into 0700. The mask belongs
    // to the whole process and is put back right after the call.
    const mode_t oldMask = ::umask(0);
    EnsurePrivateFolder(created);
    ::umask(oldMask);
    EXPECT_EQ(ModeOf(created), 0700u);

    const std::string open = temp.str() + "/open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    EnsurePrivateFolder(open);
    EXPECT_EQ(ModeOf(open), 0700u);
}

TEST(EnsurePrivateFolder, RefusesLinksFilesAndForeignFolders) {
    TempFolder temp;
    const std::string target = temp.str() + "/real";
    fs::create_directory(target);
    const std::string link = temp.str() + "/link";
    fs::create_directory_symlink(target, link);
    // The link leads to a proper folder of the same user, so being a link is the only ground for
    // the refusal.
    EXPECT_THROW(EnsurePrivateFolder(link), Exception);

    const std::string file = temp.str() + "/file";
    WriteFile(file, "x");
    EXPECT_THROW(EnsurePrivateFolder(file), Exception);

    // Only root can give a folder away, so the other branch needs a folder that already has a
    // different owner.
    if (::getuid() == 0) {
        const std::string foreign = temp.str() + "/foreign";
        fs::create_directory(foreign);
        ::chmod(foreign.c_str(), 0755);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        try {
            EnsurePrivateFolder(foreign);
            ADD_FAILURE() << "a folder of another user was accepted";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("another user"), std::string::npos) << e.what();
        }
        // The owner has to be checked before the mode is tightened; in the opposite order root
        // would succeed in changing the folder to 0700 and refuse it afterwards.
        EXPECT_EQ(ModeOf(foreign), 0755u) << "a foreign folder must not be changed";
    } else {
        // Not root: the file system root belongs to another user.
        EXPECT_THROW(EnsurePrivateFolder("/"), Exception);
    }
}

TEST(SingleInstanceLock, SecondHolderIsRefusedUntilRelease) {
    TempFolder temp;
    const std::string path = temp.str() + "/Melvane.lock";
    SingleInstanceLock first(path);
    ASSERT_TRUE(first.tryAcquire()) << first.errorText();
    // Asking again while holding the lock succeeds and must not be mistaken for a conflict with
    // itself.
    EXPECT_TRUE(first.tryAcquire());
    SingleInstanceLock second(path);
    // Both objects live in one process, so the lock has to belong to the object. Classic fcntl
    // record locks belong to the process and would let the second one in.
    EXPECT_FALSE(second.tryAcquire());
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.heldElsewhere());
    first.release();
    EXPECT_TRUE(second.tryAcquire());
    EXPECT_FALSE(second.heldElsewhere());
}

TEST(SingleInstanceLock, AFileThatCannotBeOpenedIsNotAnotherHolder) {
    TempFolder temp;
    SingleInstanceLock lock(temp.str() + "/missing-folder/Melvane.lock");
    EXPECT_FALSE(lock.tryAcquire());
    EXPECT_FALSE(lock.heldElsewhere());
    EXPECT_NE(lock.errorText().find("cannot open lock file"), std::string::npos) << lock.errorText();
}

TEST(SingleInstanceLock, LockHeldByAnotherProcess) {
    TempFolder temp;
    const std::string path = temp.str() + "/Melvane.lock";
    const std::string marker = temp.str() + "/locked";
    const std::string releaseFile = temp.str() + "/release";
    const std::string helper = QuoteIfNeeded(PLATFORM_CHILD_HELPER);

    // The captured call lasts until the child ends, so it needs its own thread. The future is
    // declared after the strings and the folder, and its destructor waits for the call, so the
    // references stay valid even if an assertion returns early.
    auto child = std::async(std::launch::async, [&] {
        std::string out;
        std::string err;
        const bool ok = ExecuteProcessCaptured(helper + " lock \"" + path + "\" \"" + marker + "\" \"" +
                                                   releaseFile + "\"",
                                               out, err, 60000, 4096);
        return std::make_pair(ok, out);
    });
    // Waits for at most 1000 steps of 10 ms, about ten seconds, so a child that never gets the
    // lock fails the test and does not hang it here.
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(marker));

    SingleInstanceLock mine(path);
    EXPECT_FALSE(mine.tryAcquire());
    EXPECT_TRUE(mine.heldElsewhere());
    EXPECT_NE(mine.errorText().find("held by another process"), std::string::npos) << mine.errorText();

    WriteFile(releaseFile, "");
    // Blocks until the child has ended, so the lock is surely free when it is tried again below.
    const auto [ok, out] = child.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "released\n");
    EXPECT_TRUE(mine.tryAcquire()) << mine.errorText();

    // And the other way round: while we hold it, the child is refused.
    std::string out2;
    std::string err2;
    // The release file still exists, so a child that wrongly got the lock would not wait for it.
    // The new marker name matters because the first marker is still there.
    EXPECT_FALSE(ExecuteProcessCaptured(helper + " lock \"" + path + "\" \"" + marker + "2\" \"" + releaseFile + "\"",
                                        out2, err2, 60000, 4096));
    EXPECT_EQ(out2, "busy\n");
    EXPECT_FALSE(fs::exists(marker + "2"));
}

TEST(SingleInstanceLock, UnopenableFileGivesErrorText) {
    SingleInstanceLock lock("/nonexistent-folder-melvane/Melvane.lock");
    EXPECT_FALSE(lock.tryAcquire());
    EXPECT_NE(lock.errorText().find("cannot open lock file"), std::string::npos);
}

}  // namespace
}  // namespace melvane
