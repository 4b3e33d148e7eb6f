/*
 * Checks how the program's settings are read, written, reset and backed up, how the language code
 * is stored, and how a window is placed on a monitor. The configuration tests share a fixture that
 * gives them an ini file in a folder of their own; they typically prepare keys, call one function
 * and then read the file again. Functions that show message boxes run under a handler or script
 * that answers them, so no user is needed. The window placement tests are plain calculations and
 * use no files.
 */
#include "server/melvane_glob_unit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/inifile.h"
#include "platform/msgbox.h"
#include "platform/platform_test_support.h"
#include "server/message_script.h"

namespace fs = std::filesystem;
using namespace melvane;

namespace {

// Gives a test its own data folder with the backup subfolder in place, but without an ini file, so
// the first ReadConfiguration meets a first start.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs and neighbouring tests apart. A folder left
        // by a run that broke off is removed before the new one is created.
        folder_ = fs::temp_directory_path() / ("melvane_cfg_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_ / kBackupSubfolder);
        ini_ = ConfigFileName(folder_.string());
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
    std::string ini_;
};

}  // namespace

TEST_F(ConfigTest, FirstStartWritesInstallDayVersionUserIdAndCounter) {
    // The blanks around the version are deliberate: the file must hold the trimmed text.
    TMelvaneConfig config = ReadConfiguration(ini_, " 1.00 64Bit ");
    TIniFile ini(ini_);
    EXPECT_EQ(ini.ReadString("KONFIG", "PROGVERS", ""), "1.00 64Bit");
    EXPECT_EQ(ini.ReadInteger("KONFIG", "INSTDATUM", 0), TodayDayNumber());
    EXPECT_EQ(ini.ReadInteger("KONFIG", "UCOUNT", 0), 1);
    std::string id = ini.ReadString("KONFIG", "userid", "");
    ASSERT_EQ(id.size(), 25u);
    // The id uses 25 different letters, A to Y; a Z would fail here.
    for (char c : id) EXPECT_TRUE(c >= 'A' && c <= 'Y') << id;
    EXPECT_EQ(config.userId, id);
    EXPECT_EQ(config.uCount, 1);
    EXPECT_EQ(config.webApiBaseUrl, kDefaultWebApiBaseUrl);
}

// A changed PROGVERS is what triggers the renewal. The user id stays, the counter goes on from 41
// to 42, the old day 40000 gives way to today, and the stored window section is dropped.
TEST_F(ConfigTest, NewVersionKeepsUserAndCounterButRenewsDateAndForgetsWindow) {
    {
        TIniFile ini(ini_);
        ini.WriteInteger("KONFIG", "INSTDATUM", 40000);
        ini.WriteString("KONFIG", "PROGVERS", "0.99 64Bit");
        ini.WriteString("KONFIG", "userid", "AAAAAAAAAAAAAAAAAAAAAAAAA");
        ini.WriteInteger("KONFIG", "UCOUNT", 41);
        ini.WriteInteger("FORM_Mainform", "TOP", 5);
    }
    TMelvaneConfig config = ReadConfiguration(ini_, "1.00 64Bit");
    TIniFile ini(ini_);
    EXPECT_EQ(config.userId, "AAAAAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(ini.ReadInteger("KONFIG", "UCOUNT", 0), 42);
    EXPECT_EQ(ini.ReadInteger("KONFIG", "INSTDATUM", 0), TodayDayNumber());
    EXPECT_FALSE(ini.SectionExists("FORM_Mainform"));
    // The stored TOP of 5 went with its section, so the default of 100 applies.
    EXPECT_EQ(config.mainForm.top, 100);

    // Same version again: the date stays.
    ini.WriteInteger("KONFIG", "INSTDATUM", 40000);
    // The day is set back to 40000 first, so a renewal would show. The stored version now equals
    // the passed one, and 40000 must survive the call.
    ReadConfiguration(ini_, "1.00 64Bit");
    EXPECT_EQ(TIniFile(ini_).ReadInteger("KONFIG", "INSTDATUM", 0), 40000);
}

TEST_F(ConfigTest, DecoderStringsStoreQuotesAsHashAndReadBackIdentically) {
    TMelvaneConfig config = ReadConfiguration(ini_, "1.00 64Bit");
    config.decoder.extDecoderVerwenden = true;
    config.decoder.extDecoderCmd = "\"/usr/bin/ffmpeg\" -i \"%i\" \"%o\"";
    WriteConfiguration(ini_, config);
    // Each quote becomes a hash in the file, also in the middle of the text, and reading turns the
    // hashes back into quotes. A command that starts and ends with a quote therefore keeps both.
    EXPECT_EQ(TIniFile(ini_).ReadString("DECODER", "ExtDecoderCMD", ""), "#/usr/bin/ffmpeg# -i #%i# #%o#");
    TMelvaneConfig again = ReadConfiguration(ini_, "1.00 64Bit");
    EXPECT_EQ(again.decoder.extDecoderCmd, config.decoder.extDecoderCmd);
    EXPECT_TRUE(again.decoder.extDecoderVerwenden);
    // The window values were not touched here; WriteConfiguration stores the defaults that
    // ReadConfiguration delivered.
    EXPECT_EQ(TIniFile(ini_).ReadString("FORM_Mainform", "WIDTH", ""), "250");
}

// Reading the decoder section on its own must not count as a program start: UCOUNT stays 7 and no
// window section appears, unlike with ReadConfiguration, which raises the counter.
TEST_F(ConfigTest, DecoderSectionAloneIsReadWithoutSideEffectsAndWrittenAlone) {
    {
        TIniFile ini(ini_);
        ini.WriteInteger("KONFIG", "UCOUNT", 7);
        // The third hash group has no partner. It still becomes a quote, so the replacement works
        // character by character and not in pairs.
        ini.WriteString("DECODER", "ExtDecoderCMD", "#dec# #%i# # %o");
        ini.WriteString("DECODER", "ExtDecoderPipeModus", "1");
    }
    const TDecoderSettings read = ReadDecoderSettings(ini_);
    // The first flag is false and the last two texts are empty because their keys are missing from
    // the file.
    EXPECT_EQ(read, (TDecoderSettings{false, true, "\"dec\" \"%i\" \" %o", "", ""}));
    EXPECT_EQ(TIniFile(ini_).ReadInteger("KONFIG", "UCOUNT", 0), 7);
    EXPECT_FALSE(TIniFile(ini_).SectionExists("FORM_Mainform"));

    const TDecoderSettings written{true, false, "\"/usr/bin/ffmpeg\" -i \"%i\"", "\"pipe:1\"", "/tmp/\"x\"/"};
    WriteDecoderSettings(ini_, written);
    const TIniFile ini(ini_);
    EXPECT_EQ(ini.ReadString("DECODER", "ExtDecoderVerwenden", ""), "1");
    EXPECT_EQ(ini.ReadString("DECODER", "ExtDecoderPipeModus", ""), "0");
    EXPECT_EQ(ini.ReadString("DECODER", "ExtDecoderCMD", ""), "#/usr/bin/ffmpeg# -i #%i#");
    EXPECT_EQ(ini.ReadString("DECODER", "ExtDecoderPipeoutParam", ""), "#pipe:1#");
    EXPECT_EQ(ini.ReadString("DECODER", "ExtDecoderTempDir", ""), "/tmp/#x#/");
    // The write changed the DECODER keys only; the counter in the other section is still the
    // prepared 7.
    EXPECT_EQ(ini.ReadInteger("KONFIG", "UCOUNT", 0), 7);
    EXPECT_EQ(ReadDecoderSettings(ini_), written);
}

TEST_F(ConfigTest, ShutdownWritesOnlyItsKeysAndKeepsUnknownOnes) {
    {
        TIniFile ini(ini_);
        ini.WriteString("VERZEICHNISAUTOMATIK", "verz1", "/music");
        // A blank entry ends the directory list: verz1 is taken, verz2 is only a space, and verz3
        // is no longer looked at although it holds a path.
        ini.WriteString("VERZEICHNISAUTOMATIK", "verz2", " ");
        ini.WriteString("VERZEICHNISAUTOMATIK", "verz3", "/ignored");
        ini.WriteString("WEBAPI", "BaseURL", "http://127.0.0.1:9/v2/");
        ini.WriteString("OTHER", "kept", "yes");
    }
    TMelvaneConfig config = ReadConfiguration(ini_, "1.00 64Bit");
    EXPECT_EQ(config.directories, std::vector<std::string>{"/music"});
    EXPECT_EQ(config.webApiBaseUrl, "http://127.0.0.1:9/v2/");
    config.debugStart = true;
    WriteConfiguration(ini_, config);
    TIniFile ini(ini_);
    EXPECT_EQ(ini.ReadString("KONFIG", "DebugStart", ""), "1");
    EXPECT_EQ(ini.ReadString("OTHER", "kept", ""), "yes");
    EXPECT_EQ(ini.ReadString("WEBAPI", "BaseURL", ""), "http://127.0.0.1:9/v2/");
}

TEST_F(ConfigTest, ResetMovesFileToBackupKeepsUserIdAndFailsTwiceInOneSecond) {
    ReadConfiguration(ini_, "1.00 64Bit");
    const std::string id = TIniFile(ini_).ReadString("KONFIG", "userid", "");
    // Both the question and the closing report get Ok, so the reset runs through without waiting.
    ScopedMessageBoxHandler ok([](MessageKind, const std::string&, MessageButtons) { return MessageAnswer::Ok; });

    std::time_t before = std::time(nullptr);
    ASSERT_EQ(ResetConfiguration(folder_.string()), ConfigResetOutcome::Done);
    TIniFile ini(ini_);
    EXPECT_EQ(ini.ReadString("KONFIG", "userid", ""), id);
    // The new file carries over the user id but not the start counter, which shows that the old
    // file was really replaced.
    EXPECT_FALSE(ini.ValueExists("KONFIG", "UCOUNT"));
    bool backupFound = false;
    // The backup name contains the second of the reset, which the test can't know exactly. It
    // tries each second from just before the call up to now.
    for (std::time_t t = before; t <= std::time(nullptr); ++t)
        backupFound = backupFound || fs::exists(ConfigBackupName(folder_.string(), t));
    EXPECT_TRUE(backupFound);

    // A second reset within the same second meets the backup name and fails; the file stays.
    std::time_t now = std::time(nullptr);
    std::ofstream(ConfigBackupName(folder_.string(), now)) << "x";
    // The next second is occupied as well, so the reset still meets an existing name if the clock
    // ticks between here and the call.
    std::ofstream(ConfigBackupName(folder_.string(), now + 1)) << "x";
    EXPECT_EQ(ResetConfiguration(folder_.string()), ConfigResetOutcome::BackupFailed);
    EXPECT_TRUE(fs::exists(ini_));
}

TEST_F(ConfigTest, ResetAnsweredWithAbortDoesNothing) {
    ReadConfiguration(ini_, "1.00 64Bit");
    ScopedMessageBoxHandler no([](MessageKind, const std::string&, MessageButtons) { return MessageAnswer::Abort; });
    EXPECT_EQ(ResetConfiguration(folder_.string()), ConfigResetOutcome::Cancelled);
    // UCOUNT is missing after a completed reset, so its presence proves that the file was left
    // alone.
    EXPECT_TRUE(TIniFile(ini_).ValueExists("KONFIG", "UCOUNT"));
}

TEST_F(ConfigTest, BackupNameLayout) {
    std::string name = ConfigBackupName("/data/Melvane", 0);
    // In local time second 0 can fall on 1969-12-31 or on 1970-01-01, depending on the time zone.
    // Only the "19" and the total length are the same in both cases.
    EXPECT_EQ(name.rfind("/data/Melvane/Backup/Melvane.inibackup_19", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("/data/Melvane/Backup/Melvane.inibackup_1970-01-01_00_00_00").size());
}

TEST_F(ConfigTest, LanguageCodeIsTrimmedUpperCasedAndResettable) {
    ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    // Setting and resetting the language each show a message, which is answered here and not
    // examined.
    ScopedMessageBoxHandler quiet([](MessageKind, const std::string&, MessageButtons) { return MessageAnswer::Ok; });
    LanguageCommandSet("/opt/melvane", "  en ");
    EXPECT_EQ(ReadLanguageCode("/opt/melvane"), "EN");
    LanguageCommandReset("/opt/melvane");
    EXPECT_EQ(ReadLanguageCode("/opt/melvane"), "");
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(ConfigTest, LanguageCommandsStoreTheCodeAndAnnounceIt) {
    melvane::testing::ScopedEnv config("XDG_CONFIG_HOME", folder_.string());
    const std::string hint = " wurde eingestellt, bitte starten Sie die Anwendung neu damit die Änderung wirksam wird";
    melvane::testing::MessageScript user;
    LanguageCommandSet("/opt/melvane", "DE");
    EXPECT_EQ(ReadLanguageCode("/opt/melvane"), "DE");
    LanguageCommandSet("/opt/melvane", "EN");
    EXPECT_EQ(ReadLanguageCode("/opt/melvane"), "EN");
    LanguageCommandReset("/opt/melvane");
    ASSERT_EQ(user.shown.size(), 3u);
    EXPECT_EQ(user.shown[0].text, "Sprache DE" + hint);
    EXPECT_EQ(user.shown[1].text, "Sprache EN" + hint);
    EXPECT_EQ(user.shown[2].text,
              "Die Spracheeinstellung wurde zurückgesetzt, bitte starten Sie die Anwendung neu damit die Änderung "
              "wirksam wird");
    for (const auto& box : user.shown) EXPECT_EQ(box.kind, MessageKind::Information);
    // The value is kept per program folder, so a second installation keeps its own choice.
    LanguageCommandSet("/opt/other", "FR");
    // The code for this folder was reset above, so an empty result shows that FR was not stored
    // for it.
    EXPECT_EQ(ReadLanguageCode("/opt/melvane"), "");
    EXPECT_EQ(ReadLanguageCode("/opt/other"), "FR");
}

TEST_F(ConfigTest, EnteredLanguageCodeMustBeTwoLetters) {
    melvane::testing::ScopedEnv config("XDG_CONFIG_HOME", folder_.string());
    struct Case {
        const char* input;
        bool accepted;
        const char* stored;
    };
    // Blanks at the ends are trimmed before the test, so " en " passes and two blanks count as
    // empty. "e1" has the right length but a digit, "d e" keeps its inner blank, and "ä?" is not
    // made of two plain letters.
    const Case cases[] = {
        {" en ", true, "EN"}, {"fr", true, "FR"}, {"Pl", true, "PL"}, {"", false, ""},
        {"e", false, ""},     {"eng", false, ""}, {"e1", false, ""},  {"d e", false, ""},
        {"ä?", false, ""},    {"  ", false, ""},
    };
    for (const auto& c : cases) {
        // Clears what the previous row stored. Without this the empty input would still read PL
        // from the row before it, and a refused code could not be told from an old one.
        DeleteLanguageCode("/opt/melvane");
        melvane::testing::MessageScript user;
        EXPECT_EQ(IsTwoLetterLanguageCode(c.input), c.accepted) << c.input;
        EXPECT_EQ(LanguageCommandEnter("/opt/melvane", c.input), c.accepted) << c.input;
        EXPECT_EQ(ReadLanguageCode("/opt/melvane"), c.stored) << c.input;
        // A refused input shows no message from the command; telling the user is left to the
        // caller, which gets false.
        EXPECT_EQ(user.shown.size(), c.accepted ? 1u : 0u) << c.input;
    }
}

TEST_F(ConfigTest, ResetAsksWithOkAbortAndReportsInItsOwnWords) {
    ReadConfiguration(ini_, "1.00 64Bit");
    // One scripted answer is enough for the question; the second box only reports the result.
    melvane::testing::MessageScript user({MessageAnswer::Ok});
    ASSERT_EQ(ResetConfiguration(folder_.string()), ConfigResetOutcome::Done);
    ASSERT_EQ(user.shown.size(), 2u);
    EXPECT_EQ(user.shown[0].kind, MessageKind::Confirmation);
    EXPECT_EQ(user.shown[0].buttons, MessageButtons::OkAbort);
    EXPECT_EQ(user.shown[0].text,
              "Achtung: Ihre aktuelle Konfiguration sowie gespeicherte Zustände werden gelöscht!\n\r"
              "Das Programm hat beim nächstn Start wieder seine urprüngliche Programmkonfiguration.\n\r");
    EXPECT_EQ(user.shown[1].text,
              "Konfiguration wurde entfernt, Startkonfiguration wird wiederhergestellt !\n\r\n\r"
              "Bitte Anwendung neu starten !");
}

// The arguments are the wanted index, the number of monitors and the primary one. Valid indexes
// run from 0 to the number minus 1, so 2 of 2 and -1 both fall back to the primary.
TEST(WindowPlacement, MonitorIndexOutOfRangeMeansThePrimary) {
    EXPECT_EQ(ChooseMonitor(1, 2, 0), 1);
    EXPECT_EQ(ChooseMonitor(2, 2, 0), 0);
    EXPECT_EQ(ChooseMonitor(-1, 3, 1), 1);
    EXPECT_EQ(ChooseMonitor(0, 1, 0), 0);
}

TEST(WindowPlacement, WindowIsMovedIntoTheWorkArea) {
    const TScreenRect work{0, 0, 1024, 740};
    struct Case {
        TScreenRect window;
        int32_t left, top;
    };
    // The largest left is 1024 - 250 = 774 and the largest top is 740 - 50 = 690. Left and top are
    // limited separately: the last row changes only its left.
    const Case cases[] = {
        {{100, 100, 250, 50}, 100, 100},   // inside: stays
        {{-30, -5, 250, 50}, 0, 0},        // before the left and top edges
        {{900, 720, 250, 50}, 774, 690},   // beyond the right and bottom edges: moved back
        {{2000, 100, 250, 50}, 774, 100},  // on a monitor that is gone
    };
    for (const auto& c : cases) {
        const TScreenRect fitted = FitIntoWorkArea(c.window, work);
        EXPECT_EQ(fitted.left, c.left) << c.window.left;
        EXPECT_EQ(fitted.top, c.top) << c.window.top;
        // Fitting moves the window but never shrinks it in these cases.
        EXPECT_EQ(fitted.width, c.window.width);
    }
    // A work area that does not start at 0 (a second monitor, a panel on top).
    const TScreenRect second{1024, 30, 800, 570};
    // Both 10s lie before this area's origin, so the window lands on 1024 and 30 and not on 0.
    const TScreenRect fitted = FitIntoWorkArea({10, 10, 250, 50}, second);
    EXPECT_EQ(fitted.left, 1024);
    EXPECT_EQ(fitted.top, 30);
}
