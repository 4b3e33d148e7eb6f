/*
 * Turns the program's words into one TCommandLine and carries out the console command it may name.
 * ParseCommandLine takes out the headless flag, looks for help, then walks the remaining words
 * once; CommandAt and ValueAt move its index past the words they use, and bad input comes back as
 * a UsageError result, not as an exception. The result points into the command table, so
 * RunConsoleCommand needs no second search. Commands that change the configuration run under the
 * single-instance lock, and their failures become a text on the error stream and an exit code.
 */
#include "server/commandline_unit.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <sstream>

#include "platform/pipe_path_unit.h"

namespace melvane {

namespace {

constexpr const char* kHeadlessFlag = "--headless";
constexpr const char* kHelpFlag = "--help";

// A bare "--" counts as an option too; "-x" and "/ONECORE" do not and end up among the plain
// words.
bool IsOption(const std::string& word) { return word.rfind("--", 0) == 0; }

// The pointer leads into the table itself and ends up in TCommandLine::command, so the table must
// not grow or shrink while a result is in use.
const TConsoleCommand* FindCommand(const std::vector<TConsoleCommand>& commands, const std::string& name) {
    for (const TConsoleCommand& command : commands)
        if (command.name == name) return &command;
    return nullptr;
}

TCommandLine UsageError(std::string text) {
    TCommandLine line;
    line.action = TCommandLineAction::UsageError;
    line.error = std::move(text);
    return line;
}

// The value of the word at `index`: after its "=", else the next word unless that is an option.
// Sets `next` past what it used; false when there is none.
bool ValueAt(const std::vector<std::string>& args, std::size_t index, bool valueInWord, const std::string& wordValue,
             std::string& value, std::size_t& next) {
    next = index + 1;
    // The "=" decides by itself, even with nothing behind it: "--debug=" gives an empty value and
    // does not look at the next word. A value that itself begins with "--" can only be given in
    // this form.
    if (valueInWord) {
        value = wordValue;
    } else if (index + 1 < args.size() && !IsOption(args[index + 1])) {
        value = args[index + 1];
        next = index + 2;
    } else {
        return false;
    }
    return true;
}

// The command's word with its value: "--debug on" or "--debug=on". Sets `next` past what it used.
TCommandLine CommandAt(const std::vector<std::string>& args, std::size_t index, const TConsoleCommand& command,
                       bool valueInWord, const std::string& wordValue, std::size_t& next) {
    TCommandLine line;
    line.action = TCommandLineAction::RunCommand;
    line.command = &command;
    next = index + 1;
    if (!command.TakesValue()) {
        // "--info=" is refused as well: the "=" counts, not the text behind it.
        if (valueInWord) return UsageError(command.name + " takes no value");
        return line;
    }
    if (!ValueAt(args, index, valueInWord, wordValue, line.value, next))
        return UsageError(command.name + " needs a value (" + command.valueHelp + ")");
    return line;
}

}  // namespace

const TConsoleOption* TConsoleCommand::FindOption(const std::string& optionName) const {
    for (const TConsoleOption& option : options)
        if (option.name == optionName) return &option;
    return nullptr;
}

bool TakeHeadlessFlag(std::vector<std::string>& args) {
    // std::remove only moves the kept words to the front. Whether one was dropped has to be read
    // from the iterators before erase shortens the vector.
    const auto end = std::remove(args.begin(), args.end(), std::string(kHeadlessFlag));
    const bool found = end != args.end();
    args.erase(end, args.end());
    return found;
}

TCommandLine ParseCommandLine(std::vector<std::string> args, const std::vector<TConsoleCommand>& commands) {
    // Done before the words are paired up, so the flag may even stand between a command and its
    // value: "--debug --headless on" is read as "--debug on".
    const bool headless = TakeHeadlessFlag(args);
    // The whole word must match. Help wins over any mistake elsewhere on the line, because the
    // loop that finds mistakes has not run yet.
    if (std::find(args.begin(), args.end(), std::string(kHelpFlag)) != args.end()) {
        TCommandLine help;
        help.action = TCommandLineAction::ShowHelp;
        help.headless = headless;
        return help;
    }

    TCommandLine found;  // the command, once one was seen
    std::vector<std::string> plainWords;
    // There is no increment here: the branches move i themselves, by one word, or by two when the
    // value was a separate word.
    for (std::size_t i = 0; i < args.size();) {
        const std::string& word = args[i];
        if (!IsOption(word)) {
            plainWords.push_back(word);
            ++i;
            continue;
        }
        const std::size_t equals = word.find('=');
        // Without "=", equals is npos and substr returns the whole word.
        const std::string name = word.substr(0, equals);
        const std::string wordValue = equals == std::string::npos ? std::string() : word.substr(equals + 1);
        // The running command's own options are tried before the table. An option that stands
        // before its command is therefore looked up as a command and refused as unknown.
        if (found.command != nullptr) {
            if (const TConsoleOption* option = found.command->FindOption(name)) {
                std::string value;
                // i is passed twice: by value as the position to read and by reference as the
                // position to go on from, so setting next does not disturb the index.
                if (!ValueAt(args, i, equals != std::string::npos, wordValue, value, i))
                    return UsageError(option->name + " needs a value (" + option->valueHelp + ")");
                found.options.emplace_back(option->name, value);
                continue;
            }
        }
        const TConsoleCommand* command = FindCommand(commands, name);
        if (command == nullptr) return UsageError("unknown option " + name);
        // This also refuses the same command given twice.
        if (found.command != nullptr) return UsageError("only one command at a time: " + found.command->name +
                                                        ", " + command->name);
        // Replaces the whole result; nothing is lost, since options are stored only after a
        // command was found.
        found = CommandAt(args, i, *command, equals != std::string::npos, wordValue, i);
        if (found.action == TCommandLineAction::UsageError) return found;
    }

    if (found.command != nullptr) {
        // Words in front of the command count as well, so "local --info" is refused.
        if (!plainWords.empty()) return UsageError("unexpected word beside " + found.command->name + ": " + plainWords[0]);
        found.headless = headless;
        return found;
    }
    TCommandLine server;
    server.headless = headless;
    // The action stays at its default, RunServer. The words keep their order, which the rule for
    // "local" as the first word depends on.
    server.serverArgs = std::move(plainWords);
    return server;
}

std::string UsageText(const std::vector<TConsoleCommand>& commands) {
    std::ostringstream text;
    text << "Usage: Melvane [--headless] [local] [ONECORE]\n"
            "       Melvane COMMAND\n"
            "       Melvane --help\n"
            "\n"
            "Starts the identification server. With a graphical session it shows a tray icon; with\n"
            "--headless (or without a display) it runs without windows, writes its messages and\n"
            "the cache update's progress to standard error, and ends cleanly on SIGTERM or SIGINT.\n"
            "\n"
            "  --headless     run without windows (may stand anywhere on the command line)\n"
            "  local          as the first word (any case): use the local web service\n"
            "                 http://localhost/api/v2/ instead of [WEBAPI] BaseURL of Melvane.ini\n"
            "  ONECORE        anywhere (any case, also /ONECORE): run on the first processor only\n"
            "  --help         this text\n"
            "Other words are ignored; other words beginning with \"--\" are refused.\n";
    if (!commands.empty()) {
        text << "\n"
                "Commands (each runs and ends without starting a server; exit code 0 on success, 1\n"
                "on failure, 2 for a wrong command line):\n";
    }
    // Pads the labels to a common column. If the longest label has 27 characters, "--debug on|off"
    // with its 14 gets 27 - 14 + 2 = 15 spaces. The subtraction cannot go below zero, as the width
    // is the maximum over the same labels.
    std::size_t width = 0;
    auto label = [](const TConsoleCommand& command) {
        return command.name + (command.TakesValue() ? " " + command.valueHelp : std::string());
    };
    for (const TConsoleCommand& command : commands) width = std::max(width, label(command).size());
    for (const TConsoleCommand& command : commands) {
        const std::string left = label(command);
        text << "  " << left << std::string(width - left.size() + 2, ' ') << command.help
             << (command.changesConfiguration ? " [*]" : "") << "\n";
        for (const TConsoleOption& option : command.options)
            text << "      " << option.name << " " << option.valueHelp << "\n"
                 << "          " << option.help << "\n";
    }
    if (std::any_of(commands.begin(), commands.end(), [](const TConsoleCommand& c) { return c.changesConfiguration; })) {
        text << "[*] changes Melvane.ini: refused while a Melvane server of this user runs, since the\n"
                "    server writes the file when it ends.\n";
    }
    text << "\n"
            "Files: Melvane.ini, the \"Cache\" and \"Backup\" folders in the data folder\n"
            "($XDG_DATA_HOME/Melvane, else ~/.local/share/Melvane; see --info). Socket:\n"
            "$MELVANE_PIPE, else $XDG_RUNTIME_DIR/Melvane, else /tmp/Melvane-<uid>/Melvane.\n";
    return text.str();
}

bool MelvaneServerRuns() {
    SingleInstanceLock probe(MelvaneLockPath());
    // A failed attempt alone does not prove that a server runs; heldElsewhere tells a lock held by
    // another from other failures.
    return !probe.tryAcquire() && probe.heldElsewhere();
}

int RunConsoleCommand(const TCommandLine& line, const std::vector<TConsoleCommand>& commands,
                      TConsoleContext& context) {
    // The line must come from a RunCommand result; for the other actions the pointer is null.
    const TConsoleCommand& command = *line.command;
    try {
        // Held for the command's run: no server starts while the file changes.
        std::optional<SingleInstanceLock> lock;
        if (command.changesConfiguration) {
            lock.emplace(MelvaneLockPath());
            // The refusal needs both conditions. If the lock cannot be taken for another reason,
            // the command still runs.
            if (!lock->tryAcquire() && lock->heldElsewhere()) {
                context.err << kServerRunsRefusal << "\n";
                return kExitFailed;
            }
        }
        // Must precede the call, because the command reads its options from the context and
        // receives only its value as an argument.
        context.options = line.options;
        return command.run(line.value, context);
    } catch (const TCommandLineError& error) {
        // TCommandLineError does not derive from std::exception, so it needs this handler of its
        // own to end with the usage and kExitUsage.
        context.err << "Melvane: " << error.text << "\n\n" << UsageText(commands);
        return kExitUsage;
    } catch (const std::exception& error) {
        context.err << "Melvane: " << error.what() << "\n";
        return kExitFailed;
    }
}

}  // namespace melvane
