#pragma once
// Melvane's command line: the words that start the server, --help, and the console commands
// that do what the tray menu does for users without a desktop. A console command runs and ends
// without starting a server.
//
// Rules, in this order:
//   1. every "--headless" is taken out, wherever it stands;
//   2. "--help" anywhere shows the usage (exit 0);
//   3. a word of the command table ("--info", "--debug on", "--debug=on", ...) runs that command;
//      only one command at a time, and no other words beside it but its own options, which
//      follow it ("--decoder-set --mode pipe --command=...");
//   4. any other word that begins with "--" is refused with the usage (exit 2);
//   5. the words left start the server with the usual rules: "local" as the first word, "ONECORE"
//      or "/ONECORE" anywhere (any case); every other word is ignored.
//
// Commands that change Melvane.ini are refused while a server of this user runs: it holds the
// single-instance lock and writes the file when it ends, which would undo the change. While
// such a command runs it holds the lock itself, so no server starts in the middle of it.
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace melvane {

// Exit codes of the console commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

inline constexpr const char* kServerRunsRefusal =
    "Der Melvane Server dieses Benutzers läuft. Bitte beenden Sie ihn zuerst: er schreibt "
    "Melvane.ini beim Beenden und würde diese Änderung rückgängig machen.";

// The options of a command as given, name and value, in their order.
using TConsoleOptionValues = std::vector<std::pair<std::string, std::string>>;

// What a console command works with.
struct TConsoleContext {
    std::ostream& out;  // the texts the menu would show, UTF-8 with plain line feeds
    std::ostream& err;  // failures
    TConsoleOptionValues options = {};  // the command's options (set by RunConsoleCommand)
};

// A wrong value of a command; the caller prints it with the usage and ends with kExitUsage.
struct TCommandLineError {
    std::string text;
};

// An option of one command, after the command's word: "--mode pipe" or "--mode=pipe". Every
// option takes a value; it may be given more than once (the command decides what that means).
struct TConsoleOption {
    std::string name;       // "--mode"
    std::string valueHelp;  // "pipe|file"
    std::string help;       // one line for --help
};

struct TConsoleCommand {
    std::string name;         // "--info"
    std::string valueHelp;    // "on|off"; empty when the command takes no value
    std::string help;         // one line for --help
    bool changesConfiguration = false;  // refused while a server of this user runs
    // Runs the command with its value (empty when it takes none) and returns the exit code.
    // May throw TCommandLineError for a value it does not accept.
    std::function<int(const std::string& value, TConsoleContext& context)> run;
    std::vector<TConsoleOption> options = {};

    const TConsoleOption* FindOption(const std::string& optionName) const;

    bool TakesValue() const { return !valueHelp.empty(); }
};

enum class TCommandLineAction { RunServer, ShowHelp, RunCommand, UsageError };

struct TCommandLine {
    TCommandLineAction action = TCommandLineAction::RunServer;
    bool headless = false;                // "--headless" was given
    std::vector<std::string> serverArgs;  // RunServer: the words for the server's own rules
    const TConsoleCommand* command = nullptr;  // RunCommand
    std::string value;                    // RunCommand: the command's value
    TConsoleOptionValues options;         // RunCommand: its options
    std::string error;                    // UsageError: what is wrong
};

// Removes every "--headless"; true when one was there.
bool TakeHeadlessFlag(std::vector<std::string>& args);

// Applies the rules above. `commands` must outlive the result.
TCommandLine ParseCommandLine(std::vector<std::string> args, const std::vector<TConsoleCommand>& commands);

// The --help text: the server's words and every command of the table.
std::string UsageText(const std::vector<TConsoleCommand>& commands);

// Runs a RunCommand line: refuses a configuration change while a server runs (kExitFailed,
// kServerRunsRefusal on `context.err`), turns TCommandLineError into the usage (kExitUsage) and
// any other exception into its text (kExitFailed).
int RunConsoleCommand(const TCommandLine& line, const std::vector<TConsoleCommand>& commands,
                      TConsoleContext& context);

// Whether a Melvane server of this user runs, that is, holds the single-instance lock.
bool MelvaneServerRuns();

}  // namespace melvane
