/*
 * Checks the commands behind the tray menu and the keyboard: information boxes, cache deletion,
 * the debug switch, help, quitting, the test and local modes and the configuration reset. A
 * message script stands in for the user; it is created before the command, supplies the prepared
 * answers in order and records the boxes for the later checks. Work that reaches outside, such as
 * opening the manual, is replaced by a passed function where the command allows it. The last two
 * tests compare the menu and key tables entry by entry.
 */
#include "server/menucommands_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/platform_test_support.h"
#include "platform/unprivileged.h"
#include "server/message_script.h"
#include "web/webapi_unit.h"

namespace fs = std::filesystem;
using namespace melvane;
using melvane::testing::MessageScript;
using melvane::testing::TempFolder;
using melvane::testing::WriteFile;

TEST(FolderInformation, NamesBothFoldersWithLineFeedCarriageReturnBreaks) {
    EXPECT_EQ(FolderInformationText("/opt/melvane", "/home/u/.local/share/Melvane"),
              "Das Programm wurde aus folgendem Pfad gestartet:\n\r/opt/melvane\n\r\n\r"
              "Daten werden derzeit in folgendem Verzeichnis abgelegt:\n\r/home/u/.local/share/Melvane\n\r\n\r"
              "(Datenpfad Wahlweise %appdata% oder %programdata%, bei WindowsApps abweichend)\n\r");

    MessageScript user;
    ShowFolderInformation({"/p", false, "/d"});
    ASSERT_EQ(user.shown.size(), 1u);
    EXPECT_EQ(user.shown[0].kind, MessageKind::Information);
    EXPECT_EQ(user.shown[0].buttons, MessageButtons::Ok);
    // The full wording is fixed above, so here it is enough that the box shows the same text for
    // the two folders.
    EXPECT_EQ(user.shown[0].text, FolderInformationText("/p", "/d"));
}

TEST(UserIdentification, IdCounterAndDaysSinceInstallation) {
    struct Case {
        int32_t installed, today, counter;
        const char* expected;
    };
    // The text is the id, then U with the start counter, then D with today minus the installation
    // day: 45123 - 45000 gives D123.
    const Case cases[] = {
        {45000, 45000, 1, "ABCDEFGHIJKLMNOPQRSTUVWXY_U1_D0"},
        {45000, 45123, 17, "ABCDEFGHIJKLMNOPQRSTUVWXY_U17_D123"},
        // A clock set back before the installation day gives a negative count, as computed.
        {45010, 45000, 3, "ABCDEFGHIJKLMNOPQRSTUVWXY_U3_D-10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UserIdentification("ABCDEFGHIJKLMNOPQRSTUVWXY", c.counter, DaysSinceInstallation(c.installed, c.today)),
                  c.expected);
    }
    EXPECT_EQ(UserIdentificationText("XY", 4, 2),
              "Ihre UserID lautet:\n\rXY_U4_D2\n\r(diese sollten Sie ggf. bei Anfragen an den technischen Support "
              "angeben)\n\r");

    TMelvaneConfig config;
    config.userId = "QQ";
    config.uCount = 9;
    // 45000 - 44990 gives the 10 days expected in the box and in the report identity. The caller
    // passes today, so the result doesn't depend on the clock.
    config.instDatum = 44990;
    MessageScript user;
    ShowUserIdentification(config, 45000);
    ASSERT_EQ(user.shown.size(), 1u);
    EXPECT_EQ(user.shown[0].text, UserIdentificationText("QQ", 9, 10));

    const ReportIdentity who = ReportIdentityOf(config, "1.00 64Bit", 45000);
    EXPECT_EQ(who.programName, "Melvane");
    EXPECT_EQ(who.versionText, "1.00 64Bit");
    EXPECT_EQ(who.userId, "QQ");
    EXPECT_EQ(who.startCounter, 9);
    EXPECT_EQ(who.daysSinceInstallation, 10);
}

// Prepares a cache with two plain files and a subfolder that has a file of its own, so a test can
// see both what is deleted and what must stay.
class CacheDeletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        cache_ = data_.path() / "Cache";
        fs::create_directories(cache_ / "keep");
        WriteFile(cache_ / "afp000001.afpbin", "one");
        WriteFile(cache_ / "afp000002.afpbin", "two");
        WriteFile(cache_ / "keep" / "inner", "stays");
    }
    TempFolder data_;
    fs::path cache_;
};

TEST_F(CacheDeletionTest, YesDeletesThePlainFilesAndLeavesSubfolders) {
    MessageScript user({MessageAnswer::Yes});
    const TCacheDeletionResult result = DeleteLocalCache(data_.str());
    EXPECT_EQ(result.outcome, CacheDeletionOutcome::Deleted);
    // Only the two files directly in the cache folder count; the subfolder is neither deleted nor
    // reported as failed.
    EXPECT_EQ(result.deleted, 2);
    EXPECT_EQ(result.failed, 0);
    EXPECT_FALSE(fs::exists(cache_ / "afp000001.afpbin"));
    EXPECT_FALSE(fs::exists(cache_ / "afp000002.afpbin"));
    EXPECT_TRUE(fs::exists(cache_ / "keep" / "inner"));
    ASSERT_EQ(user.shown.size(), 2u);
    EXPECT_EQ(user.shown[0].kind, MessageKind::Confirmation);
    EXPECT_EQ(user.shown[0].buttons, MessageButtons::YesNo);
    EXPECT_EQ(user.shown[0].text,
              "Wollen Sie den lokalen Cache jetzt löschen? Er muss dann bei der nächsten Programmausführung neu "
              "aufgebaut/heruntergeladen werden.");
    EXPECT_EQ(user.shown[1].text, "Cache erfolgreich gelöscht");
}

TEST_F(CacheDeletionTest, NoDeletesNothing) {
    MessageScript user({MessageAnswer::No});
    EXPECT_EQ(DeleteLocalCache(data_.str()).outcome, CacheDeletionOutcome::Cancelled);
    EXPECT_TRUE(fs::exists(cache_ / "afp000001.afpbin"));
    // After No only the question was shown; there is no closing message.
    EXPECT_EQ(user.shown.size(), 1u);
}

TEST_F(CacheDeletionTest, AFileThatCannotBeDeletedIsCountedAndReported) {
    // Root deletes from a read-only folder, so the deletion runs as an ordinary user.
    const std::optional<test::UnprivilegedUser> runner = test::FindUnprivilegedUser();
    if (!runner) GTEST_SKIP() << "no unprivileged user to run as";
    // Deleting a file needs write permission on its folder, not on the file. With mode 0500 the
    // user can still list the cache but can't remove anything from it. The mode goes back to 0700
    // before the fixture is taken down, so that the folder can be removed.
    test::GiveTo(*runner, {data_.str(), cache_.string()});
    ::chmod(cache_.c_str(), 0500);
    // The findings come back as one string, so outcome, failures and number of boxes are packed
    // into lines and compared outside.
    const std::optional<std::string> seen = test::RunAsOrdinaryUser([&] {
        MessageScript user({MessageAnswer::Yes});
        const TCacheDeletionResult result = DeleteLocalCache(data_.str());
        std::string lines = std::to_string(result.outcome == CacheDeletionOutcome::Incomplete) + "\n" +
                            std::to_string(result.failed) + "\n" + std::to_string(user.shown.size());
        // The closing text is added only if there are exactly two boxes, so index 1 exists;
        // otherwise the comparison fails on the missing line.
        if (user.shown.size() == 2) lines += "\n" + user.shown[1].text;
        return lines;
    });
    ::chmod(cache_.c_str(), 0700);
    // Read line by line: the outcome was Incomplete (1), both files failed (2), and two boxes were
    // shown, the second with the incomplete text.
    EXPECT_EQ(seen, std::string("1\n2\n2\n") + kCacheNotFullyDeletedText);
    EXPECT_TRUE(fs::exists(cache_ / "afp000001.afpbin"));
}

TEST_F(CacheDeletionTest, FailedDeletionsGiveTheIncompleteMessage) {
    MessageScript user({MessageAnswer::Yes});
    // The passed function replaces the real clearing and claims 3 deleted and 1 failed. The cache
    // holds only two files, so a 3 in the result can come only from this function. One failure is
    // enough for Incomplete.
    const TCacheDeletionResult result =
        DeleteLocalCache(data_.str(), [](const std::string&) { return TCacheFolderClearing{3, 1}; });
    EXPECT_EQ(result.outcome, CacheDeletionOutcome::Incomplete);
    EXPECT_EQ(result.deleted, 3);
    EXPECT_EQ(result.failed, 1);
    ASSERT_EQ(user.shown.size(), 2u);
    EXPECT_EQ(user.shown[1].text,
              "Cache konnte nicht vollständig gelöscht werden. Bitte starten Sie das Programm neu und versuchen Sie "
              "es erneut");
}

// Switching on asks first and then tells the user to restart; switching off only informs. A
// refused question leaves the state as it was and shows nothing more.
TEST(DebugStartToggle, EachPathAsksAndInformsAsSpecified) {
    const std::string question =
        "Diese Funktion sollte nur in Absprache mit dem techischen Support aktiviert werden!\n\rFunktion aktivieren?";
    const std::string enabled =
        "Achtung: Debugmode aktiv!\n\rDamit diese Änderung gültig wird, müssen Sie die Software neu starten!";
    const std::string disabled =
        "Sie haben den Debug Modus deaktiviert.\n\rDamit diese Änderung gültig wird, müssen Sie die Software neu "
        "starten!";
    struct Case {
        const char* name;
        bool before;
        std::deque<MessageAnswer> answers;
        bool after;
        std::vector<std::string> texts;
    };
    // The "on" row has no answers, because its single box is information and not a question.
    const Case cases[] = {
        {"off, Yes", false, {MessageAnswer::Yes}, true, {question, enabled}},
        {"off, No", false, {MessageAnswer::No}, false, {question}},
        {"on", true, {}, false, {disabled}},
    };
    for (const auto& c : cases) {
        MessageScript user(c.answers);
        TDebugStartToggle toggle(c.before);
        EXPECT_EQ(toggle.Toggle(), c.after) << c.name;
        EXPECT_EQ(toggle.On(), c.after) << c.name;
        // The count must match before the loop, which uses the index of the expected texts on the
        // recorded ones.
        ASSERT_EQ(user.shown.size(), c.texts.size()) << c.name;
        for (std::size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(user.shown[i].text, c.texts[i]) << c.name;
        // Only a start from off begins with the question, so only then must the first box offer
        // Yes and No.
        if (!c.before) {
            EXPECT_EQ(user.shown[0].buttons, MessageButtons::YesNo) << c.name;
        }
    }
}

// Switch takes the wanted state and returns the one reached. If both are equal there is nothing to
// confirm, so no box may appear.
TEST(DebugStartToggle, SwitchingToTheCurrentStateAsksNothing) {
    MessageScript user;
    TDebugStartToggle on(true);
    EXPECT_TRUE(on.Switch(true));
    TDebugStartToggle off(false);
    EXPECT_FALSE(off.Switch(false));
    EXPECT_TRUE(user.shown.empty());
    MessageScript yes({MessageAnswer::Yes});
    // The same object was left at off by the call above; now the state really changes, and the Yes
    // is needed.
    EXPECT_TRUE(off.Switch(true));
}

TEST(Help, TargetResolution) {
    TempFolder program;
    WriteFile(program.path() / "Melvane_Handbuch.pdf", "%PDF");
    struct Case {
        std::string target, folder, expected;
    };
    // A file name is joined to the program folder and gives an empty result if the file isn't
    // there. Targets that start with http, in upper or lower case, come back unchanged, without a
    // look at the folder.
    const Case cases[] = {
        {"Melvane_Handbuch.pdf", program.str(), program.str() + "/Melvane_Handbuch.pdf"},
        {"Melvane_Handbuch.pdf", program.str() + "/missing", ""},
        {"fehlt.pdf", program.str(), ""},
        {"HTTPS://example.org/handbuch", program.str(), "HTTPS://example.org/handbuch"},
        {"http", "", "http"},
        {"", program.str(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolveHelpTarget(c.target, c.folder), c.expected) << c.target;
}

TEST(Help, OpensTheManualOrSaysWhyNot) {
    TempFolder program;
    std::vector<std::string> opened;
    // Builds an opener that records the target and returns the given exit code. The code is
    // captured by value because the parameter is gone when the opener runs, while opened is shared
    // by the three blocks.
    auto opener = [&](int code) {
        return [&opened, code](const std::string& target) {
            opened.push_back(target);
            return code;
        };
    };
    {
        MessageScript user;
        EXPECT_FALSE(OpenHelp(program.str(), opener(0)));
        // Without the manual the opener must not be called at all, even though it would report
        // success.
        EXPECT_TRUE(opened.empty());
        ASSERT_EQ(user.shown.size(), 1u);
        EXPECT_EQ(user.shown[0].text,
                  "Die Hilfedatei wurde auf Ihrem lokalen Rechner nicht gefunden, bitte gehen Sie auf die Webseite, "
                  "dort finden Sie eine Kopie der Dokumentation!");
    }
    WriteFile(program.path() / "Melvane_Handbuch.pdf", "%PDF");
    {
        MessageScript user;
        EXPECT_TRUE(OpenHelp(program.str(), opener(0)));
        // The list was still empty after the first block, so this one entry comes from the call
        // above.
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0], program.str() + "/Melvane_Handbuch.pdf");
        EXPECT_TRUE(user.shown.empty());
    }
    {
        MessageScript user;
        // The manual exists now, so the failure comes from the exit code alone. Any code other
        // than 0 is not assumed here; 3 is tested, and it must appear in the message.
        EXPECT_FALSE(OpenHelp(program.str(), opener(3)));
        ASSERT_EQ(user.shown.size(), 1u);
        EXPECT_EQ(user.shown[0].text, "Fehler beim Starten der Hilfe!\n\rxdg-open exit code 3");
    }
}

TEST(Beenden, AsksOnlyWithConnectedClientsAndNamesTheirCount) {
    EXPECT_EQ(BeendenQuestion(2),
              "Es sind noch 2 lokale Client Verbindungen offen, wollen Sie diese Abbrechen und trotzdem beenden?");
    {
        MessageScript user;
        // With no connected client quitting is confirmed at once, without a box.
        EXPECT_TRUE(ConfirmBeenden(0));
        EXPECT_TRUE(user.shown.empty());
    }
    {
        MessageScript user({MessageAnswer::No});
        // The answer decides the result: No keeps the program running, and the Yes in the next
        // block lets it end.
        EXPECT_FALSE(ConfirmBeenden(2));
        ASSERT_EQ(user.shown.size(), 1u);
        EXPECT_EQ(user.shown[0].text, BeendenQuestion(2));
        EXPECT_EQ(user.shown[0].buttons, MessageButtons::YesNo);
    }
    {
        MessageScript user({MessageAnswer::Yes});
        EXPECT_TRUE(ConfirmBeenden(1));
    }
}

TEST(KeyboardActions, TestModeIsSwitchedOnAndAnnounced) {
    MessageScript user;
    ActivateTestMode();
    // The mode is kept by the class and not by an object, so it can be read back without one.
    EXPECT_TRUE(TWebAPI::GetTestMode());
    ASSERT_EQ(user.shown.size(), 1u);
    EXPECT_EQ(user.shown[0].text, "Der Testmodus wurde aktiviert");
    EXPECT_EQ(user.shown[0].kind, MessageKind::Information);
}

TEST(KeyboardActions, LocalModeSwitchesTheServiceAddress) {
    // The address is shared by the whole process. It is saved here and put back at the end, so
    // later tests don't talk to the local address.
    const std::string before = TWebAPI::GetBaseURL();
    MessageScript user;
    ActivateLocalMode();
    EXPECT_EQ(TWebAPI::GetBaseURL(), "http://localhost/api/v2/");
    ASSERT_EQ(user.shown.size(), 1u);
    EXPECT_EQ(user.shown[0].text, "Der lokale Modus wurde aktiviert");
    TWebAPI::SetBaseURL(before);
}

// The mark must be in the log before the question is asked: the user answers Abort, nothing is
// reset, and the entry is still expected.
TEST(ConfigurationReset, LeavesItsMarkInTheDebugLogFirst) {
    TempFolder data;
    fs::create_directories(data.path() / "Backup");
    // The log has to be open before the reset runs, otherwise there is no place for the mark.
    ASSERT_TRUE(Debug_Init("Melvane test", data.str()));
    MessageScript user({MessageAnswer::Abort});
    EXPECT_EQ(ResetProgramConfiguration(data.str()), ConfigResetOutcome::Cancelled);
    EXPECT_NE(debugdump().find("letzte aktion: Std.Konfig wiederherstellen\r\n"), std::string::npos) << debugdump();
    Debug_Done(1);
}

TEST(TrayMenu, CaptionsGroupsAndSeparatorsInOrder) {
    // depth, kind, caption, handler; "-" is a separator.
    struct Row {
        int depth;
        TMenuEntryKind kind;
        std::string caption;
        std::string handler;
    };
    using K = TMenuEntryKind;
    // The menu is a flat list in display order. An entry of depth 1 belongs to the nearest submenu
    // of depth 0 above it, so "Deutsch" lies under "Sprache", and moving a row can change its
    // parent. Submenus and separators have no handler.
    const std::vector<Row> expected = {
        {0, K::Submenu, "Konfiguration", ""},
        {1, K::Item, "Decodereinstellungen", "Decodereinstellungen1Click"},
        {1, K::Separator, "", ""},
        {1, K::CheckItem, "Programmdebug", "mnuDebugStartClick"},
        {1, K::Item, "Programmkonfiguration zurücksetzen", "Programmkonfigurationzurcksetzen1Click"},
        {1, K::Item, "Lokalen Cache löschen", "LokalenCachelschen1Click"},
        {1, K::Item, "Informationen zu den Programmverzeichnissen", "Programmkonfigurationspfadffnen1Click"},
        {0, K::Submenu, "Sprache", ""},
        {1, K::Item, "Deutsch", "Deutsch1Click"},
        {1, K::Item, "Englisch", "Englisch1Click"},
        {1, K::Item, "Sprachcode eingeben", "Sprachcode1Click"},
        {1, K::Item, "Zurücksetzen", "Zurcksetzen1Click"},
        {0, K::Submenu, "Hilfe", ""},
        {1, K::Item, "Programmdokumentation", "Dokumentation1Click"},
        {1, K::Item, "Benutzerinformationen", "Benutzerinformationen1Click"},
        {1, K::Item, "Programminformationen", "Info1Click"},
        {0, K::Separator, "", ""},
        {0, K::Item, "Beenden", "Beenden1Click"},
    };
    const auto& layout = TrayMenuLayout();
    // Stops on a different length, because the loop below reads the layout with the indexes of the
    // expected list.
    ASSERT_EQ(layout.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(layout[i].depth, expected[i].depth) << i;
        EXPECT_EQ(layout[i].kind, expected[i].kind) << i;
        EXPECT_EQ(layout[i].caption, expected[i].caption) << i;
        EXPECT_EQ(layout[i].handler, expected[i].handler) << i;
        // Every clickable entry has a command, and only those.
        const bool clickable = expected[i].kind == K::Item || expected[i].kind == K::CheckItem;
        EXPECT_EQ(layout[i].command != TTrayCommand::None, clickable) << i;
    }
}

// The order is checked too, since the entries are read by index; the number is asserted first so
// that index 3 exists.
TEST(KeyboardActionTable, KeysAsAssigned) {
    const auto& actions = KeyboardActions();
    ASSERT_EQ(actions.size(), 4u);
    // Name and key are joined into one text, so a failure shows both.
    EXPECT_EQ(std::string(actions[0].name) + "=" + actions[0].key, "Action_Hilfe=F1");
    EXPECT_EQ(std::string(actions[1].name) + "=" + actions[1].key, "Action_Memdebug=Ctrl+Shift+M");
    EXPECT_EQ(std::string(actions[2].name) + "=" + actions[2].key, "Action_Testmode=Ctrl+Shift+T");
    EXPECT_EQ(std::string(actions[3].name) + "=" + actions[3].key, "Action_Local=Ctrl+Shift+L");
}
