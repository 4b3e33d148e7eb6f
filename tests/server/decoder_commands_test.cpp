#include "server/decoder_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "afp/stand_in_decoder.h"
#include "platform/inifile.h"
#include "platform/platform_test_support.h"
#include "platform/pipe_path_unit.h"
#include "server/console_commands.h"
#include "server/melvane_glob_unit.h"

namespace melvane {
namespace {

namespace fs = std::filesystem;

// Sets one environment variable for its lifetime and then restores it, or removes it if it was not
// set before.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive the object; the fixture
    // passes literals.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // Copied before setenv, which may make the pointer from getenv invalid.
        if (const char* old = ::getenv(name)) old_ = old, had_ = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// Each test gets its own data folder (XDG_DATA_HOME) and socket folder (the server lock).
class DecoderCommands : public ::testing::Test {
protected:
    // The order of these members matters, because each initializer uses the ones above it: the
    // folder comes from temp_, and the variables and ini_ from the folder. Destruction goes the
    // other way, so the variables are restored before temp_ ends.
    testing::TempFolder temp_;
    fs::path folder_ = Prepared(temp_.path());
    ScopedEnv data_{"XDG_DATA_HOME", (folder_ / "data").string()};
    ScopedEnv pipe_{"MELVANE_PIPE", (folder_ / "run" / "Melvane").string()};
    // Must match the path the program forms from XDG_DATA_HOME, or the tests would read a
    // different file from the one the commands write.
    std::string ini_ = (folder_ / "data" / "Melvane" / "Melvane.ini").string();
    std::ostringstream out_;
    std::ostringstream err_;

    // Static because it runs while the members are still being initialized. It creates both
    // folders before the variables name them.
    static fs::path Prepared(const fs::path& folder) {
        fs::create_directories(folder / "data");
        fs::create_directories(folder / "run");
        return folder;
    }

    // Runs one command line through the program's own table.
    int Run(const std::vector<std::string>& args) {
        out_.str("");
        err_.str("");
        const auto& commands = MelvaneConsoleCommands();
        const TCommandLine line = ParseCommandLine(args, commands);
        // A line that names no command to run ends here with the parser's text and kExitUsage, so
        // a test can check parser errors and handler errors in the same way.
        if (line.action != TCommandLineAction::RunCommand) {
            err_ << line.error;
            return kExitUsage;
        }
        TConsoleContext context{out_, err_};
        return RunConsoleCommand(line, commands, context);
    }

    // Gives an empty string when nothing has been stored yet.
    std::string IniText() {
        std::ifstream f(ini_);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }

    std::string StandIn() { return afptest::WriteStandInDecoder(folder_); }
};

TEST_F(DecoderCommands, ShowPrintsTheStoredSettingsLikeTheWindow) {
    EXPECT_EQ(Run({"--decoder-show"}), kExitOk);
    // Nothing is stored yet, so the output must be that of default settings.
    EXPECT_EQ(out_.str(), DecoderSettingsText(TDecoderSettings{}));
    // The file holds # in place of quotes. Reading trims the blanks and turns the hashes back, so
    // this becomes "dec" %i %o with real quotes.
    TIniFile(ini_).WriteString("DECODER", "ExtDecoderCMD", " #dec# %i %o ");
    TIniFile(ini_).WriteString("DECODER", "ExtDecoderVerwenden", "1");
    EXPECT_EQ(Run({"--decoder-show"}), kExitOk);
    EXPECT_EQ(out_.str(), DecoderSettingsText({true, false, "\"dec\" %i %o", "", ""}));
    EXPECT_NE(out_.str().find("(*) Externen Decoder verwenden\n    Decoderaufruf: \"dec\" %i %o\n"), std::string::npos)
        << out_.str();
}

TEST_F(DecoderCommands, PresetStoresTheCommandWithHashesForQuotes) {
    ASSERT_EQ(Run({"--decoder-preset", "1"}), kExitOk) << err_.str();
    const TIniFile ini(ini_);
    EXPECT_EQ(ini.ReadString("DECODER", "ExtDecoderCMD", ""),
              "#/usr/bin/ffmpeg# -loglevel quiet -i #%i# -f wav -fs 50000000 -y #%o#");
    EXPECT_EQ(ini.ReadString("DECODER", "ExtDecoderPipeoutParam", ""), "pipe:1");
    EXPECT_EQ(ini.ReadString("DECODER", "ExtDecoderVerwenden", ""), "1");
    EXPECT_EQ(ini.ReadString("DECODER", "ExtDecoderPipeModus", ""), "1");
    EXPECT_EQ(out_.str().rfind("Aufruf für Decoder/Encoder wurde eingefügt.", 0), 0u) << out_.str();

    ASSERT_EQ(Run({"--decoder-preset=2"}), kExitOk) << err_.str();
    // Read back through the program, so the stored hashes are quotes again and the text can be
    // compared with the preset itself.
    EXPECT_EQ(ReadDecoderSettings(ini_).extDecoderCmd, DecoderPresetCommand(2));

    // Taken after preset 2 was stored, so a refused number that still wrote something would show
    // up in the comparison below.
    const std::string before = IniText();
    for (const char* wrong : {"3", "0", "x"}) {
        EXPECT_EQ(Run({"--decoder-preset", wrong}), kExitUsage) << wrong;
        EXPECT_NE(err_.str().find("--decoder-preset needs 1 or 2"), std::string::npos) << err_.str();
    }
    EXPECT_EQ(IniText(), before);
}

TEST_F(DecoderCommands, SetChangesOnlyTheGivenValues) {
    ASSERT_EQ(Run({"--decoder-preset", "1"}), kExitOk);
    const std::string work = (folder_ / "work").string();
    fs::create_directory(work);
    // Mode is accepted with a leading blank and a capital letter, and the pipe parameter is
    // trimmed to "-". The temporary folder has to exist, which is why it is created first.
    ASSERT_EQ(Run({"--decoder-set", "--mode", " File", "--temp-dir=" + work, "--pipe-param", " - "}), kExitOk)
        << err_.str();
    // The first value and the command were not given, so they still come from preset 1. The second
    // value is pipe mode, turned off by file mode.
    EXPECT_EQ(ReadDecoderSettings(ini_), (TDecoderSettings{true, false, DecoderPresetCommand(1), "-", work}));
    EXPECT_EQ(out_.str(), DecoderSettingsText(ReadDecoderSettings(ini_)));

    // An empty command is accepted here because the external decoder is switched off in the same
    // call. The pipe parameter is not named and stays "-".
    ASSERT_EQ(Run({"--decoder-set", "--external", "OFF", "--command", "", "--temp-dir", ""}), kExitOk) << err_.str();
    EXPECT_EQ(ReadDecoderSettings(ini_), (TDecoderSettings{false, false, "", "-", ""}));
}

TEST_F(DecoderCommands, SetRefusalsLeaveTheFileAlone) {
    // Leaves the external decoder switched on, which the row with the blank command needs in order
    // to be refused.
    ASSERT_EQ(Run({"--decoder-preset", "1"}), kExitOk);
    const std::string before = IniText();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string error;
    };
    const std::string missing = (folder_ / "missing").string();
    // A value or option that breaks the rules gives kExitUsage, while one that is well formed but
    // does not fit the settings or the disk gives kExitFailed. A # is refused because it would
    // come back as a quote. The last three rows are already stopped by the parser.
    const Case cases[] = {
        {{"--decoder-set"}, kExitUsage, "--decoder-set needs at least one option"},
        {{"--decoder-set", "--command", "  "}, kExitFailed, "Kein externer Decoder konfiguriert\n"},
        {{"--decoder-set", "--temp-dir", missing}, kExitFailed,
         "Das Angegebene Verzeichnis " + missing + " existiert nicht!\n"},
        {{"--decoder-set", "--command", "dec # %i"}, kExitUsage, "\"#\" cannot be stored"},
        {{"--decoder-set", "--pipe-param", "a\nb"}, kExitUsage, "cannot hold a line break"},
        {{"--decoder-set", "--mode", "memory"}, kExitUsage, "--mode needs pipe or file, not memory"},
        {{"--decoder-set", "--external", "yes"}, kExitUsage, "--external needs on or off, not yes"},
        {{"--decoder-set", "--mode"}, kExitUsage, "--mode needs a value (pipe|file)"},
        {{"--decoder-set", "--bogus", "1"}, kExitUsage, "unknown option --bogus"},
        {{"--decoder-show", "--mode", "file"}, kExitUsage, "unknown option --mode"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.args), c.code) << c.args.back();
        EXPECT_NE(err_.str().find(c.error), std::string::npos) << c.args.back() << ": " << err_.str();
        // Checked after every row, so the row that changed the file is the one named.
        EXPECT_EQ(IniText(), before) << c.args.back();
    }
}

TEST_F(DecoderCommands, ChangesAreRefusedWhileAServerRunsShowAndTestStillRun) {
    // Held for the whole test, as a running server would hold it.
    SingleInstanceLock server(MelvaneLockPath());
    ASSERT_TRUE(server.tryAcquire()) << server.errorText();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--decoder-preset", "1"},
                                                 std::vector<std::string>{"--decoder-set", "--mode", "file"}}) {
        EXPECT_EQ(Run(args), kExitFailed) << args[0];
        EXPECT_EQ(err_.str(), std::string(kServerRunsRefusal) + "\n");
    }
    // Still the defaults, so neither refused command stored a part of its change.
    EXPECT_EQ(ReadDecoderSettings(ini_), TDecoderSettings{});
    EXPECT_EQ(Run({"--decoder-show"}), kExitOk);
    const std::string media = (folder_ / "song.ogg").string();
    std::ofstream(media) << "x";
    // The decoder is described entirely on the command line, as nothing has been stored in this
    // test.
    EXPECT_EQ(Run({"--decoder-test", media, "--command", StandIn(), "--mode", "pipe", "--pipe-param", "pipe:1"}),
              kExitOk)
        << out_.str() << err_.str();
}

TEST_F(DecoderCommands, TestExitsZeroOnlyForPcmAndStoresNothing) {
    const std::string media = (folder_ / "song.ogg").string();
    std::ofstream(media) << "x";
    const std::string command = StandIn();
    ASSERT_EQ(Run({"--decoder-set", "--external", "on", "--mode", "pipe", "--pipe-param", "pipe:1", "--command",
                   command}),
              kExitOk)
        << err_.str();
    // The state that the test runs below must leave untouched.
    const std::string stored = IniText();

    EXPECT_EQ(Run({"--decoder-test", media}), kExitOk) << out_.str();
    // Checks only the beginning, up to the open bracket whose content is left free.
    EXPECT_EQ(out_.str().rfind("Der Deocoder wurde erfolgreich getestet. (Ausgabedaten sind PCM)\n(", 0), 0u)
        << out_.str();

    // The same settings in file mode, for this test only: the stand-in fails.
    EXPECT_EQ(Run({"--decoder-test", media, "--mode", "file"}), kExitFailed);
    EXPECT_EQ(out_.str(), "Decode Fehler\nprocess exit code 1\n");
    EXPECT_EQ(IniText(), stored);

    // A missing media file is a failure of the command, whereas leaving the file name out is a
    // usage error.
    EXPECT_EQ(Run({"--decoder-test", (folder_ / "none.ogg").string()}), kExitFailed);
    EXPECT_NE(err_.str().find("no such file"), std::string::npos) << err_.str();
    EXPECT_EQ(Run({"--decoder-test"}), kExitUsage);
}

}  // namespace
}  // namespace melvane
