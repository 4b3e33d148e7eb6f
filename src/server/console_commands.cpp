/*
 * Implements the console commands by calling the functions behind the menu and sending their
 * message boxes to the streams of the context. A command that may raise boxes creates a
 * TConsoleMessages before that call and keeps it until the call is over. The commands defined here
 * decide the folders anew when they run, and their exit code follows the outcome. A value that is
 * not accepted is thrown as TCommandLineError, which RunConsoleCommand answers with the usage.
 * MelvaneConsoleCommands joins these functions and the decoder commands in one table.
 */
#include "server/console_commands.h"

#include <ostream>

#include "platform/file_helpers.h"
#include "platform/inifile.h"
#include "platform/msgbox.h"
#include "platform/syspfadutil_unit.h"
#include "server/decoder_commands.h"
#include "server/menucommands_unit.h"
#include "server/productinfo_unit.h"

namespace melvane {

namespace {

// The message boxes of a console command: what the menu would show as information goes to
// standard output, warnings and errors to standard error, with plain line breaks. A question is
// answered with yes (OK): typing the command was the user's choice; the question itself is not
// printed.
class TConsoleMessages {
public:
    // The handler keeps a reference to the context, so this object must not outlive it.
    explicit TConsoleMessages(TConsoleContext& context)
        : fHandler([&context](MessageKind kind, const std::string& text, MessageButtons buttons) {
              if (kind == MessageKind::Confirmation)
                  return buttons == MessageButtons::YesNo || buttons == MessageButtons::YesNoCancel ? MessageAnswer::Yes
                                                                                                      : MessageAnswer::Ok;
              // Trailing line feeds are cut before one is added, so a text ending in two of them
              // still prints with a single one.
              std::string plain = PlainLineBreaks(text);
              while (!plain.empty() && plain.back() == '\n') plain.pop_back();
              (kind == MessageKind::Information ? context.out : context.err) << plain << "\n";
              // A warning or error that offers a choice gets the cautious answer, unlike a
              // confirmation, which is answered with yes.
              return buttons == MessageButtons::Ok ? MessageAnswer::Ok : CautiousAnswer(buttons);
          }) {}

private:
    ScopedMessageBoxHandler fHandler;
};

// The configuration values --info shows, read without counting a start or making a user id.
struct TStoredIdentity {
    std::string userId;
    int32_t startCounter = 0;
    int32_t installationDay = 0;
};

// The last argument of each read is the default for a missing entry, so a fresh data folder gives
// an empty id and zeros.
TStoredIdentity ReadStoredIdentity(const std::string& dataFolder) {
    TIniFile ini(ConfigFileName(dataFolder));
    return {ini.ReadString("KONFIG", "userid", ""), ini.ReadInteger("KONFIG", "UCOUNT", 0),
            ini.ReadInteger("KONFIG", "INSTDATUM", 0)};
}

int Info(const std::string&, TConsoleContext& context) {
    const TMelvaneFolders folders = DecideMelvaneFolders();
    context.out << InfoVersionLine(MelvaneVersionText(folders.storeApp)) << "\n"
                << InfoDateLine(BuildDateText()) << "\n\n"
                << PlainLineBreaks(FolderInformationText(folders.programFolder, folders.dataFolder)) << "\n";
    const TStoredIdentity stored = ReadStoredIdentity(folders.dataFolder);
    // An empty id is the normal state before the first server start, hence kExitOk and no
    // identification text.
    if (stored.userId.empty()) {
        context.out << "Noch keine UserID: sie entsteht beim ersten Start des Servers.\n";
        return kExitOk;
    }
    const int32_t days = DaysSinceInstallation(stored.installationDay, TodayDayNumber());
    context.out << PlainLineBreaks(UserIdentificationText(stored.userId, stored.startCounter, days));
    return kExitOk;
}

int ClearCache(const std::string&, TConsoleContext& context) {
    const TMelvaneFolders folders = DecideMelvaneFolders();
    // Must exist before the deletion starts, so that boxes raised during it reach the console.
    TConsoleMessages messages(context);
    const TCacheDeletionResult result = DeleteLocalCache(folders.dataFolder);
    context.out << result.deleted << " Dateien gelöscht";
    if (result.failed > 0) context.out << ", " << result.failed << " nicht löschbar";
    context.out << "\n";
    // The outcome decides the exit code, not the number of failed files, which is only reported.
    return result.outcome == CacheDeletionOutcome::Deleted ? kExitOk : kExitFailed;
}

int ResetConfig(const std::string&, TConsoleContext& context) {
    const TMelvaneFolders folders = DecideMelvaneFolders();
    // The old file moves into "Backup", which the server makes at its start.
    MakeFolder(folders.dataFolder + kPathDelimiter + kBackupSubfolder);
    TConsoleMessages messages(context);
    // Any outcome other than Done counts as a failure for the calling shell.
    return ResetProgramConfiguration(folders.dataFolder) == ConfigResetOutcome::Done ? kExitOk : kExitFailed;
}

int Debug(const std::string& value, TConsoleContext& context) {
    // Case and surrounding blanks do not matter: " ON " is taken as "on". The error text below
    // quotes the value as it was typed.
    const std::string word = LowerCase(Trim(value));
    if (word != "on" && word != "off") throw TCommandLineError{"--debug takes on or off, not \"" + value + "\""};
    const bool wanted = word == "on";
    const TMelvaneFolders folders = DecideMelvaneFolders();
    TIniFile ini(ConfigFileName(folders.dataFolder));
    const bool current = ini.ReadBool("KONFIG", "debugstart", false);
    // Nothing is written when the setting already has the wanted value; repeating the command is a
    // success, not an error.
    if (wanted == current) {
        context.out << (wanted ? "Programmdebug ist bereits eingeschaltet.\n" : "Programmdebug ist bereits ausgeschaltet.\n");
        return kExitOk;
    }
    TConsoleMessages messages(context);
    // The toggle starts from the stored state, and what Switch returns is written, not the wanted
    // value itself.
    TDebugStartToggle toggle(current);
    ini.WriteBool("KONFIG", "DebugStart", toggle.Switch(wanted));
    return kExitOk;
}

int Language(const std::string& value, TConsoleContext& context) {
    const TMelvaneFolders folders = DecideMelvaneFolders();
    const std::string word = LowerCase(Trim(value));
    TConsoleMessages messages(context);
    // The fixed words are compared in lower case. Anything else goes to LanguageCommandEnter as
    // typed, and its refusal becomes a usage error.
    if (word == "reset") {
        LanguageCommandReset(folders.programFolder);
    } else if (word == "de" || word == "en") {
        LanguageCommandSet(folders.programFolder, word);
    } else if (!LanguageCommandEnter(folders.programFolder, value)) {
        throw TCommandLineError{"--language takes de, en, reset or a code of two letters, not \"" + value + "\""};
    }
    return kExitOk;
}

}  // namespace

// The table is built on the first call and then stays for the rest of the program, so the command
// pointers that ParseCommandLine hands out remain valid.
const std::vector<TConsoleCommand>& MelvaneConsoleCommands() {
    static const std::vector<TConsoleCommand> commands = [] {
        std::vector<TConsoleCommand> all = {
            {"--info", "", "version, build date, program and data folders, user identification", false, Info},
            {"--clear-cache", "", "delete the local fingerprint cache (a running server keeps what it loaded)", false,
             ClearCache},
            {"--reset-config", "", "reset Melvane.ini to the first start's (the user id stays)", true, ResetConfig},
            {"--debug", "on|off", "write the debug log from the next start on, or not", true, Debug},
            {"--language", "de|en|CODE|reset", "language of the user interface from the next start on", false,
             Language},
        };
        // Appended after the commands above, which also puts them last in the help text.
        for (TConsoleCommand& command : DecoderConsoleCommands()) all.push_back(std::move(command));
        return all;
    }();
    return commands;
}

}  // namespace melvane
