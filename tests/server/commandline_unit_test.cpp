/*
 * Follows program words from the command line to an exit code. ParseCommandLine sorts the words
 * into an action, RunConsoleCommand runs the chosen table entry and turns its exceptions into exit
 * codes, UsageText prints the same table, and ParseServerArguments reads the words left over for
 * the server. The parser tests need nothing but a table in memory. The ConsoleCommandTest cases
 * also touch the server lock, so their fixture first points MELVANE_PIPE into a private folder and
 * records which handler ran.
 */
#include "server/commandline_unit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "platform/pipe_path_unit.h"
#include "server/mainunit.h"

using namespace melvane;
namespace fs = std::filesystem;

namespace {

// A table like the program's: one command without value, one with, one that changes the file.
struct Recorder {
    // Stays empty until a handler gets through, so an empty string shows that a command was
    // stopped before it did its work.
    std::string ran;
    std::string value;
};

// The handlers hold a reference to the recorder, so it must outlive the returned table.
std::vector<TConsoleCommand> TestCommands(Recorder& recorder) {
    // Builds a handler that accepts whatever value it gets. It captures the name as a bare
    // pointer, which works because the names passed in are string literals.
    auto record = [&recorder](const char* name) {
        return [&recorder, name](const std::string& value, TConsoleContext& context) {
            recorder.ran = name;
            recorder.value = value;
            context.out << name << " done\n";
            return kExitOk;
        };
    };
    return {
        {"--info", "", "show things", false, record("--info")},
        {"--debug", "on|off", "debug log at the next start", true,
         [&recorder](const std::string& value, TConsoleContext& context) {
             // Throws before the recorder is touched. The exception type decides the outcome: this
             // one ends in kExitUsage with the usage text, while the plain runtime_error of
             // --broken ends in kExitFailed with its text alone.
             if (value != "on" && value != "off") throw TCommandLineError{"--debug needs on or off, not " + value};
             recorder.ran = "--debug";
             recorder.value = value;
             context.out << "debug " << value << "\n";
             return kExitOk;
         }},
        {"--language", "de|en|CODE|reset", "interface language", false, record("--language")},
        {"--broken", "", "fails", false,
         [](const std::string&, TConsoleContext&) -> int { throw std::runtime_error("disk on fire"); }},
    };
}

// One row of the parser table. The action decides which fields are compared, so a field that
// belongs to another action is left empty and not checked.
struct ParseCase {
    std::vector<std::string> args;
    TCommandLineAction action;
    bool headless;
    std::vector<std::string> serverArgs;  // RunServer
    std::string command;                  // RunCommand
    std::string value;
    std::string error;                    // UsageError: part of the text
};

// Sets MELVANE_PIPE for its lifetime and then puts the former state back. The environment belongs
// to the whole process, so nested instances must end in reverse order.
class ScopedPipeEnv {
public:
    explicit ScopedPipeEnv(const std::string& path) {
        // The old text is copied before setenv runs, because the pointer from getenv may no longer
        // hold after a change. had_ tells a variable that was unset from one that was set but
        // empty; only the first is removed again at the end.
        if (const char* old = ::getenv("MELVANE_PIPE")) old_ = old, had_ = true;
        ::setenv("MELVANE_PIPE", path.c_str(), 1);
    }
    ~ScopedPipeEnv() {
        if (had_) ::setenv("MELVANE_PIPE", old_.c_str(), 1);
        else ::unsetenv("MELVANE_PIPE");
    }

private:
    std::string old_;
    bool had_ = false;
};

class ConsoleCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests apart when several test processes run at once.
        // Leftovers under the same name are removed before the folder is made.
        folder_ = fs::temp_directory_path() / ("melvane_cmdline_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // Must happen before the first Run or lock access, since the lock path follows this
        // variable. Otherwise a server really running on the machine could change the results.
        pipe_ = std::make_unique<ScopedPipeEnv>((folder_ / "Melvane").string());
        commands_ = TestCommands(recorder_);
    }
    void TearDown() override {
        // Restores the environment now instead of at the fixture's destruction, so the variable no
        // longer names the folder when it is deleted.
        pipe_.reset();
        fs::remove_all(folder_);
    }
    // Parses and runs one command line against commands_. Both streams are emptied first, so a
    // test sees the output of its last call only. recorder_ is not reset: after a second Run in
    // one test, ran may still hold the name from the first.
    int Run(const std::vector<std::string>& args) {
        out_.str("");
        err_.str("");
        const TCommandLine line = ParseCommandLine(args, commands_);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function returns an int.
        EXPECT_EQ(line.action, TCommandLineAction::RunCommand);
        TConsoleContext context{out_, err_};
        return RunConsoleCommand(line, commands_, context);
    }

    fs::path folder_;
    std::unique_ptr<ScopedPipeEnv> pipe_;
    Recorder recorder_;
    std::vector<TConsoleCommand> commands_;
    std::ostringstream out_;
    std::ostringstream err_;
};

}  // namespace

TEST(CommandLine, WordsFollowTheRules) {
    Recorder recorder;
    const auto commands = TestCommands(recorder);
    using A = TCommandLineAction;
    // Only words that start with two dashes count as options, so -h and /x pass through to the
    // server. --headless is taken out at whatever place it stands and may repeat, and --help wins
    // even over an unknown option before it. A value may follow as the next word or after an
    // equals sign: --debug= gives an empty value, whereas --debug followed by --info counts as a
    // missing one.
    const ParseCase cases[] = {
        {{}, A::RunServer, false, {}, "", "", ""},
        {{"--headless"}, A::RunServer, true, {}, "", "", ""},
        {{"local", "--headless", "ONECORE"}, A::RunServer, true, {"local", "ONECORE"}, "", "", ""},
        {{"whatever", "-h", "/x"}, A::RunServer, false, {"whatever", "-h", "/x"}, "", "", ""},
        {{"--help"}, A::ShowHelp, false, {}, "", "", ""},
        {{"local", "--bogus", "--help"}, A::ShowHelp, false, {}, "", "", ""},
        {{"--info"}, A::RunCommand, false, {}, "--info", "", ""},
        {{"--headless", "--info", "--headless"}, A::RunCommand, true, {}, "--info", "", ""},
        {{"--debug", "on"}, A::RunCommand, false, {}, "--debug", "on", ""},
        {{"--debug=off"}, A::RunCommand, false, {}, "--debug", "off", ""},
        {{"--debug="}, A::RunCommand, false, {}, "--debug", "", ""},
        {{"--bogus"}, A::UsageError, false, {}, "", "", "unknown option --bogus"},
        {{"local", "--bogus=1"}, A::UsageError, false, {}, "", "", "unknown option --bogus"},
        {{"--"}, A::UsageError, false, {}, "", "", "unknown option --"},
        {{"--HEADLESS"}, A::UsageError, false, {}, "", "", "unknown option --HEADLESS"},
        {{"--debug"}, A::UsageError, false, {}, "", "", "--debug needs a value (on|off)"},
        {{"--debug", "--info"}, A::UsageError, false, {}, "", "", "--debug needs a value"},
        {{"--info=1"}, A::UsageError, false, {}, "", "", "--info takes no value"},
        {{"--info", "--language"}, A::UsageError, false, {}, "", "", "only one command at a time"},
        {{"--info", "extra"}, A::UsageError, false, {}, "", "", "unexpected word beside --info: extra"},
        {{"local", "--info"}, A::UsageError, false, {}, "", "", "unexpected word beside --info: local"},
    };
    for (const ParseCase& c : cases) {
        // The quoted words of the row, so that a failure message names the case.
        std::string shown;
        for (const auto& a : c.args) shown += "'" + a + "' ";
        const TCommandLine line = ParseCommandLine(c.args, commands);
        // Fatal, because the fields checked below have meaning only for the expected action.
        ASSERT_EQ(line.action, c.action) << shown;
        if (c.action != A::UsageError) {
            EXPECT_EQ(line.headless, c.headless) << shown;
        }
        if (c.action == A::RunServer) {
            EXPECT_EQ(line.serverArgs, c.serverArgs) << shown;
        }
        if (c.action == A::RunCommand) {
            // Must be fatal, since the next line dereferences the pointer.
            ASSERT_NE(line.command, nullptr) << shown;
            EXPECT_EQ(line.command->name, c.command) << shown;
            EXPECT_EQ(line.value, c.value) << shown;
        }
        if (c.action == A::UsageError) {
            // Looks for a part of the text, so a row may leave out the tail: "--debug needs a
            // value" also matches a message that goes on with (on|off).
            EXPECT_NE(line.error.find(c.error), std::string::npos) << shown << line.error;
        }
    }
}

TEST(CommandLine, OptionsFollowTheirCommand) {
    const auto noop = [](const std::string&, TConsoleContext&) { return kExitOk; };
    // --mode belongs to two commands and --name to --set alone, so the rows can show that an
    // option is looked up in its own command and not in the whole table. --info leaves the list
    // out and therefore has no options.
    const std::vector<TConsoleCommand> commands = {
        {"--set", "", "set things", true, noop, {{"--mode", "a|b", "the mode"}, {"--name", "TEXT", "a name"}}},
        {"--test", "FILE", "test a file", false, noop, {{"--mode", "a|b", "the mode"}}},
        {"--info", "", "show things", false, noop},
    };
    using A = TCommandLineAction;
    using Options = TConsoleOptionValues;
    struct Case {
        std::vector<std::string> args;
        A action;
        std::string value;
        Options options;
        std::string error;
    };
    // Options come back as name and value pairs in the order given, and repeats are kept: --mode=b
    // --mode a yields b and then a. An empty value after the equals sign is stored, but a
    // following word with two dashes is not taken as a value.
    const Case cases[] = {
        {{"--set", "--mode", "a", "--name=x y"}, A::RunCommand, "", Options{{"--mode", "a"}, {"--name", "x y"}}, ""},
        {{"--set", "--mode=b", "--mode", "a"}, A::RunCommand, "", Options{{"--mode", "b"}, {"--mode", "a"}}, ""},
        {{"--set", "--name="}, A::RunCommand, "", Options{{"--name", ""}}, ""},
        {{"--set", "--name", "--mode=a"}, A::UsageError, "", {}, "--name needs a value (TEXT)"},
        {{"--set", "--name"}, A::UsageError, "", {}, "--name needs a value (TEXT)"},
        {{"--test", "f.ogg", "--mode", "a"}, A::RunCommand, "f.ogg", Options{{"--mode", "a"}}, ""},
        {{"--test", "f.ogg", "--name", "a"}, A::UsageError, "", {}, "unknown option --name"},
        {{"--mode", "a", "--set"}, A::UsageError, "", {}, "unknown option --mode"},  // options follow their command
        {{"--info", "--mode", "a"}, A::UsageError, "", {}, "unknown option --mode"},
        {{"--set", "--mode", "a", "stray"}, A::UsageError, "", {}, "unexpected word beside --set: stray"},
    };
    for (const Case& c : cases) {
        const TCommandLine line = ParseCommandLine(c.args, commands);
        ASSERT_EQ(line.action, c.action) << c.args.back() << " " << line.error;
        if (c.action == A::RunCommand) {
            EXPECT_EQ(line.value, c.value);
            EXPECT_EQ(line.options, c.options) << c.args.back();
        } else {
            EXPECT_NE(line.error.find(c.error), std::string::npos) << line.error;
        }
    }
    const std::string usage = UsageText(commands);
    // The help texts line up behind the longest entry. "--test FILE" has 11 characters, so "--set"
    // with its 5 is followed by 8 blanks, which puts both texts at the same column with a gap of
    // two.
    EXPECT_NE(usage.find("  --set        set things [*]\n      --mode a|b\n          the mode\n"
                         "      --name TEXT\n          a name\n"),
              std::string::npos)
        << usage;
}

TEST(CommandLine, TheCommandReceivesItsOptions) {
    TConsoleOptionValues received;
    const std::vector<TConsoleCommand> commands = {
        {"--set", "", "set things", false,
         [&](const std::string&, TConsoleContext& context) {
             // Copies the options out, so they can be compared after the run has ended.
             received = context.options;
             return kExitOk;
         },
         {{"--mode", "a|b", "the mode"}}},
    };
    std::ostringstream out, err;
    // Starts with the two streams only. The options the handler sees are put in by
    // RunConsoleCommand from the parsed line.
    TConsoleContext context{out, err};
    EXPECT_EQ(RunConsoleCommand(ParseCommandLine({"--set", "--mode", "b"}, commands), commands, context), kExitOk);
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(received, (TConsoleOptionValues{{"--mode", "b"}}));
}

TEST(CommandLine, ServerWordsKeepTheirOwnRules) {
    struct Case {
        std::vector<std::string> args;
        bool local;
        bool oneCore;
    };
    // Case is ignored for both words, but their places differ: local counts only as the first
    // word, onecore anywhere. Onecore may also have blanks around it and a leading slash, though
    // not a dash, and it must be the whole word, so ONECORE2 does not match.
    const Case cases[] = {
        {{"LOCAL"}, true, false},
        {{"Local", "x"}, true, false},
        {{"x", "local"}, false, false},  // only the first word
        {{"onecore"}, false, true},
        {{"x", " /OneCore "}, false, true},
        {{"-ONECORE"}, false, false},
        {{"ONECORE2"}, false, false},
    };
    for (const Case& c : cases) {
        const TServerArguments parsed = ParseServerArguments(c.args);
        EXPECT_EQ(parsed.localMode, c.local) << c.args[0];
        EXPECT_EQ(parsed.oneCore, c.oneCore) << c.args.back();
    }
}

TEST(CommandLine, UsageListsEveryCommandAndMarksConfigurationChanges) {
    Recorder recorder;
    const auto commands = TestCommands(recorder);
    const std::string usage = UsageText(commands);
    // These words are not in the table, so UsageText has to add them itself.
    for (const char* word : {"--headless", "local", "ONECORE", "--help"})
        EXPECT_NE(usage.find(word), std::string::npos) << word;
    EXPECT_NE(usage.find("  --info "), std::string::npos) << usage;
    EXPECT_NE(usage.find("  --debug on|off  "), std::string::npos) << usage;
    EXPECT_NE(usage.find("debug log at the next start [*]\n"), std::string::npos) << usage;
    // The line break right after the text proves that the [*] mark is absent for a command that
    // leaves the file alone.
    EXPECT_NE(usage.find("interface language\n"), std::string::npos) << usage;  // no mark
    EXPECT_NE(usage.find("  --language de|en|CODE|reset  interface language"), std::string::npos) << usage;
}

TEST_F(ConsoleCommandTest, RunsTheCommandWithItsValue) {
    EXPECT_EQ(Run({"--debug", "on"}), kExitOk);
    EXPECT_EQ(recorder_.ran, "--debug");
    EXPECT_EQ(recorder_.value, "on");
    EXPECT_EQ(out_.str(), "debug on\n");
    EXPECT_EQ(err_.str(), "");
}

TEST_F(ConsoleCommandTest, AWrongValueGivesTheUsageAndExitTwo) {
    EXPECT_EQ(Run({"--debug", "maybe"}), kExitUsage);
    EXPECT_EQ(recorder_.ran, "");
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning and leaves the rest of the usage text open.
    EXPECT_EQ(err_.str().rfind("Melvane: --debug needs on or off, not maybe\n\nUsage: Melvane", 0), 0u) << err_.str();
}

TEST_F(ConsoleCommandTest, AFailureGivesItsTextAndExitOne) {
    EXPECT_EQ(Run({"--broken"}), kExitFailed);
    // Compares the whole text, which also shows that a failure inside a command does not print the
    // usage.
    EXPECT_EQ(err_.str(), "Melvane: disk on fire\n");
}

TEST_F(ConsoleCommandTest, AConfigurationChangeIsRefusedWhileAServerRuns) {
    // The lock object lives in this same process, so the test depends on the lock shutting out a
    // second holder within one process too.
    SingleInstanceLock server(MelvaneLockPath());  // what a running server holds
    ASSERT_TRUE(server.tryAcquire()) << server.errorText();
    EXPECT_TRUE(MelvaneServerRuns());

    EXPECT_EQ(Run({"--debug", "off"}), kExitFailed);
    // Still empty, so the refusal came before the handler was called and not after it had made its
    // change.
    EXPECT_EQ(recorder_.ran, "");
    EXPECT_EQ(err_.str(), std::string(kServerRunsRefusal) + "\n");
    EXPECT_EQ(out_.str(), "");

    // Commands that leave the file alone still run.
    EXPECT_EQ(Run({"--info"}), kExitOk);
    EXPECT_EQ(recorder_.ran, "--info");

    // From here on the same command must pass, which shows that the refusal came from the lock
    // alone.
    server.release();
    EXPECT_FALSE(MelvaneServerRuns());
    EXPECT_EQ(Run({"--debug", "off"}), kExitOk);
    EXPECT_EQ(recorder_.ran, "--debug");
}

TEST_F(ConsoleCommandTest, AConfigurationChangeHoldsTheLockWhileItRuns) {
    // Starts as true, so the test also fails if the handler never runs.
    bool serverCouldStart = true;
    commands_.push_back({"--change", "", "changes the file", true, [&](const std::string&, TConsoleContext&) {
                             // Plays a server that starts in the middle of the change. It cannot
                             // get the lock because RunConsoleCommand holds it around the handler.
                             SingleInstanceLock server(MelvaneLockPath());
                             serverCouldStart = server.tryAcquire();
                             return kExitOk;
                         }});
    EXPECT_EQ(Run({"--change"}), kExitOk);
    EXPECT_FALSE(serverCouldStart);
    SingleInstanceLock after(MelvaneLockPath());
    EXPECT_TRUE(after.tryAcquire());  // and gives it back
}
