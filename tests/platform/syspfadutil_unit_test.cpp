/*
 * Covers the lookup of the program, temporary, data and configuration folders, and the decision
 * where the program keeps its data. The folder getters are driven by environment overrides and are
 * expected to drop a trailing slash, so callers can append "/name". DecideDataFolder gets its two
 * base folders as arguments, which lets the tests build each situation in a TempFolder. It looks
 * for an existing folder in both places first, then tries to create one, per-user before
 * all-users. RecordedWarnings stands in for the message box, so a test can also tell that a
 * fallback stayed silent.
 */
#include "platform/syspfadutil_unit.h"

#include "platform/platform_test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/msgbox.h"

namespace melvane {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;
using testing::WriteFile;
namespace fs = std::filesystem;

// A folder in which nobody, not even root, can create files.
const std::string kUnwritableFolder = "/proc/self";

// Takes over message boxes for its lifetime, storing text and kind and answering Ok at once, so no
// test waits for a user. Entries with the same index in both vectors belong to one message.
class RecordedWarnings {
public:
    // The handler captures this, so the object must stay where it was built; the tests keep it as
    // a local variable.
    RecordedWarnings()
        : handler_([this](MessageKind kind, const std::string& text, MessageButtons) {
              texts.push_back(text);
              kinds.push_back(kind);
              return MessageAnswer::Ok;
          }) {}
    std::vector<std::string> texts;
    std::vector<MessageKind> kinds;

private:
    // Declared last, so the vectors exist before the handler is installed and outlive it on
    // destruction.
    ScopedMessageBoxHandler handler_;
};

TEST(ProgramFolder, IsTheFolderOfTheTestExecutable) {
    const std::string folder = GetProgramFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), '/');
    EXPECT_TRUE(fs::exists(folder + "/platform_child_helper")) << folder;
}

TEST(StoreApp, SnapFolderOrFlatpakVariable) {
    // Cleared first so that the path alone decides the next three results, even when the tests
    // themselves run inside a Flatpak.
    ScopedEnv flatpak("FLATPAK_ID", std::nullopt);
    EXPECT_TRUE(IsStoreApp("/snap/melvane/12/usr/bin"));
    EXPECT_FALSE(IsStoreApp("/usr/bin"));
    // Only a path that starts with the snap folder counts; "/snap/" further inside a path does
    // not.
    EXPECT_FALSE(IsStoreApp("/home/snap/bin"));
    EXPECT_EQ(DataSubfolderName(false), "Melvane");
    EXPECT_EQ(DataSubfolderName(true), "Melvane_UWP");
    ScopedEnv set("FLATPAK_ID", "org.example.Melvane");
    EXPECT_TRUE(IsStoreApp("/app/bin"));
}

TEST(BaseFolders, FollowTheEnvironmentWithoutTrailingDelimiter) {
    TempFolder temp;
    const std::string home = temp.str() + "/home";
    // The data folder is returned only if it exists, so the default below HOME has to be created
    // for the fallback cases.
    fs::create_directories(home + "/.local/share");
    const std::string dataHome = temp.str() + "/data";
    fs::create_directory(dataHome);
    {
        ScopedEnv tmp("TMPDIR", temp.str() + "/");
        EXPECT_EQ(GetTempFolder(), temp.str());
        ScopedEnv unset("TMPDIR", std::nullopt);
        EXPECT_EQ(GetTempFolder(), "/tmp");
    }
    // Stays in force for the rest of the test; the blocks below override it for themselves where
    // they need another home.
    ScopedEnv homeEnv("HOME", home + "/");
    {
        ScopedEnv xdg("XDG_DATA_HOME", dataHome + "/");
        EXPECT_EQ(GetAppDataFolder(), dataHome);
    }
    {
        // A missing folder and a relative path are both passed over in favour of the default below
        // HOME.
        ScopedEnv xdg("XDG_DATA_HOME", temp.str() + "/missing");
        EXPECT_EQ(GetAppDataFolder(), home + "/.local/share");
        ScopedEnv relative("XDG_DATA_HOME", "data");
        EXPECT_EQ(GetAppDataFolder(), home + "/.local/share");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        // This home exists but has no .local/share in it, so there is nothing to return, just as
        // with no HOME at all.
        ScopedEnv noShare("HOME", temp.str() + "/data");
        EXPECT_EQ(GetAppDataFolder(), "");
        ScopedEnv noHome("HOME", std::nullopt);
        EXPECT_EQ(GetAppDataFolder(), "");
    }
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/etc/xdg-test/");
        EXPECT_EQ(GetConfigHomeFolder(), "/etc/xdg-test");
        ScopedEnv relative("XDG_CONFIG_HOME", "cfg");
        // Unlike the data folder, the configuration folder is returned without having to exist:
        // nothing here creates .config.
        EXPECT_EQ(GetConfigHomeFolder(), home + "/.config");
        ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(GetConfigHomeFolder(), home + "/.config");
        ScopedEnv noHome("HOME", std::nullopt);
        EXPECT_EQ(GetConfigHomeFolder(), "");
    }
    EXPECT_EQ(GetAllUsersFolder(), fs::is_directory("/var/lib") ? "/var/lib" : "");
    EXPECT_EQ(GetProgramFilesFolder(), "/usr/bin");
    EXPECT_EQ(GetProgramFiles64Folder(), "/usr/local/bin");
}

TEST(MakeFolder, CreatesParentsAndRefusesEmptyOrBlockedPaths) {
    TempFolder temp;
    EXPECT_FALSE(MakeFolder(""));
    EXPECT_TRUE(MakeFolder(temp.str() + "/a/b/c"));
    EXPECT_TRUE(fs::is_directory(temp.str() + "/a/b/c"));
    // A folder that is already there counts as success, so callers need not check first.
    EXPECT_TRUE(MakeFolder(temp.str() + "/a/b/c"));
    WriteFile(temp.path() / "file", "x");
    EXPECT_FALSE(MakeFolder(temp.str() + "/file/sub"));
    // The path exists, but as a file, so existence alone must not be taken for success.
    EXPECT_FALSE(MakeFolder(temp.str() + "/file"));
}

TEST(WriteTest, PassesInWritableFolderAndCleansUp) {
    TempFolder temp;
    // A leftover of an earlier run, and a long one: it must neither make the test fail nor survive
    // it.
    WriteFile(temp.path() / kWriteTestFileName, "old content that is longer than sixteen bytes");
    EXPECT_TRUE(WriteTest(temp.str()));
    EXPECT_FALSE(fs::exists(temp.path() / kWriteTestFileName));
    EXPECT_TRUE(WriteTest(temp.str() + "/"));
    EXPECT_FALSE(WriteTest(temp.str() + "/missing"));
    EXPECT_FALSE(WriteTest(""));
    EXPECT_FALSE(WriteTest(kUnwritableFolder));
    // Root may write regardless of permission bits, so mode 0500 proves something only for other
    // users. The /proc folder above covers the refusal for root too.
    if (::getuid() != 0) {
        const std::string readOnly = temp.str() + "/ro";
        fs::create_directory(readOnly);
        ::chmod(readOnly.c_str(), 0500);
        EXPECT_FALSE(WriteTest(readOnly));
    }
}

TEST(DataFolder, ExistingPerUserFolderWinsWithoutMessages) {
    TempFolder temp;
    const std::string appData = temp.str() + "/appdata";
    const std::string allUsers = temp.str() + "/allusers";
    fs::create_directories(appData + "/Melvane");
    fs::create_directories(allUsers + "/Anwendungsdaten/Melvane");
    RecordedWarnings warnings;
    // Both candidates exist and the per-user one wins. The slash after the base must not end up
    // doubled in the result.
    EXPECT_EQ(DecideDataFolder({appData + "/", allUsers}, "Melvane", true), appData + "/Melvane");
    EXPECT_TRUE(warnings.texts.empty());
}

// Creation is allowed and the per-user base is writable, yet the folder that already exists is
// taken. Creating first would start an empty data folder and leave the existing data unused.
TEST(DataFolder, ExistingAllUsersFolderBeatsCreatingPerUserOne) {
    TempFolder temp;
    const std::string appData = temp.str() + "/appdata";
    const std::string allUsers = temp.str() + "/allusers";
    fs::create_directories(appData);
    fs::create_directories(allUsers + "/Anwendungsdaten/Melvane_UWP");
    EXPECT_EQ(DecideDataFolder({appData, allUsers}, "Melvane_UWP", true), allUsers + "/Anwendungsdaten/Melvane_UWP");
    EXPECT_FALSE(fs::exists(appData + "/Melvane_UWP"));
}

TEST(DataFolder, FirstStartCreatesPerUserFolder) {
    TempFolder temp;
    const std::string appData = temp.str() + "/appdata";
    const std::string allUsers = temp.str() + "/allusers";
    fs::create_directories(appData);
    fs::create_directories(allUsers);
    // With false as the last argument the function only looks and leaves the disk alone; the same
    // call with true then creates the folder.
    EXPECT_EQ(DecideDataFolder({appData, allUsers}, "Melvane", false), "");
    EXPECT_FALSE(fs::exists(appData + "/Melvane"));
    EXPECT_EQ(DecideDataFolder({appData, allUsers}, "Melvane", true), appData + "/Melvane");
    EXPECT_TRUE(fs::is_directory(appData + "/Melvane"));
    EXPECT_FALSE(fs::exists(allUsers + "/Anwendungsdaten"));
    // Testing whether the base is writable leaves no file behind.
    EXPECT_FALSE(fs::exists(appData + "/" + kWriteTestFileName));
}

TEST(DataFolder, UnwritablePerUserBaseFallsBackToAllUsers) {
    TempFolder temp;
    const std::string allUsers = temp.str() + "/allusers";
    fs::create_directories(allUsers);
    RecordedWarnings warnings;
    // A base that cannot be written to is skipped silently, since falling back is the normal
    // course there. A warning is kept for a folder that fails to be created in a writable base.
    EXPECT_EQ(DecideDataFolder({kUnwritableFolder, allUsers}, "Melvane", true),
              allUsers + "/Anwendungsdaten/Melvane");
    EXPECT_TRUE(warnings.texts.empty());

    // Missing per-user base: the same.
    EXPECT_EQ(DecideDataFolder({"", allUsers}, "Melvane", true), allUsers + "/Anwendungsdaten/Melvane");
}

TEST(DataFolder, FolderThatCannotBeMadeWarnsAndTriesNext) {
    TempFolder temp;
    const std::string appData = temp.str() + "/appdata";
    const std::string allUsers = temp.str() + "/allusers";
    fs::create_directories(appData);
    fs::create_directories(allUsers);
    WriteFile(appData + "/blocked", "a file where a folder should be");
    RecordedWarnings warnings;
    // The per-user base passes the write test, but "blocked" is a file there, so "blocked/Melvane"
    // cannot be created below it. The all-users base has no such file, and the whole nested path
    // is created.
    EXPECT_EQ(DecideDataFolder({appData, allUsers}, "blocked/Melvane", true),
              allUsers + "/Anwendungsdaten/blocked/Melvane");
    ASSERT_EQ(warnings.texts.size(), 1u);
    EXPECT_EQ(warnings.kinds[0], MessageKind::Warning);
    EXPECT_EQ(warnings.texts[0],
              appData + "/blocked/Melvane\n\rFehler: Verzeichnisstuktur konnte nicht angelegt werden!");
}

TEST(DataFolder, NothingUsableGivesEmpty) {
    RecordedWarnings warnings;
    EXPECT_EQ(DecideDataFolder({"", ""}, "Melvane", true), "");
    // With no usable base the result is empty and no message appears, so the caller has to handle
    // the empty string itself.
    EXPECT_EQ(DecideDataFolder({kUnwritableFolder, kUnwritableFolder}, "Melvane", true), "");
    EXPECT_TRUE(warnings.texts.empty());
}

}  // namespace
}  // namespace melvane
