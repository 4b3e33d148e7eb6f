/*
 * Carries out the commands of the tray menu and keyboard, and supplies the tables that describe
 * both. Most commands follow one pattern: a text is built by a function without side effects, a
 * message box shows it or asks, and only the answer decides whether anything changes. The work
 * itself is done elsewhere, in the configuration functions, the web interface's mode switches, or
 * the cache clearer and document opener passed in by the caller. The only state kept between calls
 * here is the flag of the debug toggle.
 */
#include "server/menucommands_unit.h"

#include <cstdio>
#include <filesystem>

#include "platform/file_helpers.h"
#include "platform/msgbox.h"
#include "platform/os_api_unit.h"
#include "platform/syspfadutil_unit.h"
#include "web/webapi_unit.h"

namespace melvane {

namespace {

constexpr const char* kBreak = kMessageLineBreak;
// xdg-open's exit code when it could not be started at all.
constexpr int kOpenerNotStarted = 127;

}  // namespace

// The order of the rows carries the structure: a row of depth 1 belongs to the nearest submenu row
// of depth 0 above it, so moving a row past such a line puts it under another heading. The list is
// built on the first call and lives until the program ends, so the reference stays valid.
const std::vector<TTrayMenuEntry>& TrayMenuLayout() {
    using K = TMenuEntryKind;
    using C = TTrayCommand;
    static const std::vector<TTrayMenuEntry> layout = {
        {0, K::Submenu, "Konfiguration", C::None, ""},
        {1, K::Item, "Decodereinstellungen", C::Decodereinstellungen, "Decodereinstellungen1Click"},
        {1, K::Separator, "", C::None, ""},
        {1, K::CheckItem, "Programmdebug", C::Programmdebug, "mnuDebugStartClick"},
        {1, K::Item, "Programmkonfiguration zurücksetzen", C::KonfigurationZuruecksetzen,
         "Programmkonfigurationzurcksetzen1Click"},
        {1, K::Item, "Lokalen Cache löschen", C::LokalenCacheLoeschen, "LokalenCachelschen1Click"},
        {1, K::Item, "Informationen zu den Programmverzeichnissen", C::Programmverzeichnisse,
         "Programmkonfigurationspfadffnen1Click"},
        {0, K::Submenu, "Sprache", C::None, ""},
        {1, K::Item, "Deutsch", C::Deutsch, "Deutsch1Click"},
        {1, K::Item, "Englisch", C::Englisch, "Englisch1Click"},
        {1, K::Item, "Sprachcode eingeben", C::Sprachcode, "Sprachcode1Click"},
        {1, K::Item, "Zurücksetzen", C::SpracheZuruecksetzen, "Zurcksetzen1Click"},
        {0, K::Submenu, "Hilfe", C::None, ""},
        {1, K::Item, "Programmdokumentation", C::Dokumentation, "Dokumentation1Click"},
        {1, K::Item, "Benutzerinformationen", C::Benutzerinformationen, "Benutzerinformationen1Click"},
        {1, K::Item, "Programminformationen", C::Programminformationen, "Info1Click"},
        {0, K::Separator, "", C::None, ""},
        {0, K::Item, "Beenden", C::Beenden, "Beenden1Click"},
    };
    return layout;
}

const std::vector<TKeyboardActionEntry>& KeyboardActions() {
    static const std::vector<TKeyboardActionEntry> actions = {
        {"Action_Hilfe", "F1", TKeyboardAction::Hilfe},
        {"Action_Memdebug", "Ctrl+Shift+M", TKeyboardAction::Memdebug},
        {"Action_Testmode", "Ctrl+Shift+T", TKeyboardAction::Testmode},
        {"Action_Local", "Ctrl+Shift+L", TKeyboardAction::Local},
    };
    return actions;
}

std::string FolderInformationText(const std::string& programFolder, const std::string& dataFolder) {
    return std::string("Das Programm wurde aus folgendem Pfad gestartet:") + kBreak + programFolder + kBreak + kBreak +
           "Daten werden derzeit in folgendem Verzeichnis abgelegt:" + kBreak + dataFolder + kBreak + kBreak +
           "(Datenpfad Wahlweise %appdata% oder %programdata%, bei WindowsApps abweichend)" + kBreak;
}

void ShowFolderInformation(const TMelvaneFolders& folders) {
    ShowMessageBox(MessageKind::Information, FolderInformationText(folders.programFolder, folders.dataFolder));
}

// Both values are day numbers as TodayDayNumber gives them, so 45700 less 45690 is 10 days.
// ReadConfiguration renews the installation day for a new version, which makes this the age of the
// installed version.
int32_t DaysSinceInstallation(int32_t installationDay, int32_t today) { return today - installationDay; }

// Id "ABC", start counter 7 and 10 days give "ABC_U7_D10".
std::string UserIdentification(const std::string& userId, int32_t startCounter, int32_t days) {
    return userId + "_U" + std::to_string(startCounter) + "_D" + std::to_string(days);
}

std::string UserIdentificationText(const std::string& userId, int32_t startCounter, int32_t days) {
    return std::string("Ihre UserID lautet:") + kBreak + UserIdentification(userId, startCounter, days) + kBreak +
           "(diese sollten Sie ggf. bei Anfragen an den technischen Support angeben)" + kBreak;
}

void ShowUserIdentification(const TMelvaneConfig& config, int32_t today) {
    ShowMessageBox(MessageKind::Information,
                   UserIdentificationText(config.userId, config.uCount,
                                          DaysSinceInstallation(config.instDatum, today)));
}

// Takes the days from the same function as the user information box, so a report and the box agree
// for the same day.
ReportIdentity ReportIdentityOf(const TMelvaneConfig& config, const std::string& versionText, int32_t today) {
    ReportIdentity who;
    who.programName = kProgramName;
    who.versionText = versionText;
    who.userId = config.userId;
    who.startCounter = config.uCount;
    who.daysSinceInstallation = DaysSinceInstallation(config.instDatum, today);
    return who;
}

// The clearer runs only after a Yes; any other answer returns the result as it was constructed,
// with no folder touched. A single failed entry is enough for the outcome Incomplete, however many
// were deleted.
TCacheDeletionResult DeleteLocalCache(const std::string& dataFolder, const TCacheClearer& clear) {
    TCacheDeletionResult result;
    if (ShowMessageBox(MessageKind::Confirmation, kCacheDeleteQuestion, MessageButtons::YesNo) != MessageAnswer::Yes)
        return result;
    const TCacheFolderClearing cleared = clear(CacheFolder(dataFolder));
    result.deleted = cleared.deleted;
    result.failed = cleared.failed;
    if (result.failed == 0) {
        result.outcome = CacheDeletionOutcome::Deleted;
        ShowMessageBox(MessageKind::Information, kCacheDeletedText);
    } else {
        result.outcome = CacheDeletionOutcome::Incomplete;
        ShowMessageBox(MessageKind::Information, kCacheNotFullyDeletedText);
    }
    return result;
}

// Switching off takes effect without a question. Switching on sets the flag first and takes it
// back unless the answer is Yes, so the returned value, not the call itself, tells the caller
// which state to show.
bool TDebugStartToggle::Toggle() {
    FOn = !FOn;
    if (!FOn) {
        ShowMessageBox(MessageKind::Information, kDisabledText);
        return FOn;
    }
    if (ShowMessageBox(MessageKind::Confirmation, kEnableQuestion, MessageButtons::YesNo) == MessageAnswer::Yes) {
        ShowMessageBox(MessageKind::Information, kEnabledText);
    } else {
        FOn = false;
    }
    return FOn;
}

// Asking for the present state returns at once and shows no box. Otherwise the result can still
// differ from the wanted value, namely when the user declines to switch on.
bool TDebugStartToggle::Switch(bool wanted) {
    if (wanted == FOn) return FOn;
    return Toggle();
}

// Web addresses pass through unchanged, in any letter case of "http"; substr also copes with
// targets shorter than four characters. Anything else is taken relative to the program folder and
// must be a regular file, otherwise the result is empty. The error_code form reports a failed file
// check as false instead of throwing.
std::string ResolveHelpTarget(const std::string& target, const std::string& programFolder) {
    if (LowerCase(target.substr(0, 4)) == "http") return target;
    if (target.empty()) return "";
    const std::string path = programFolder + kPathDelimiter + target;
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) ? path : "";
}

int OpenWithDesktop(const std::string& target) {
    constexpr int kShowNormal = 1;
    return ShellOpen("Open", target, "", "", kShowNormal);
}

std::string OpenErrorText(int code) {
    if (code == kOpenerNotStarted) return "xdg-open could not be started";
    return "xdg-open exit code " + std::to_string(code);
}

// A missing manual and a failed start are reported differently: the first ends before the opener
// is called, the second shows a warning with the exit code or the exception's text. Only exit code
// 0 counts as success.
bool OpenHelp(const std::string& programFolder, const TDocumentOpener& opener) {
    const std::string target = ResolveHelpTarget(kManualFileName, programFolder);
    if (target.empty()) {
        ShowMessageBox(MessageKind::Information, kHelpNotFoundText);
        return false;
    }
    std::string errorText;
    try {
        const int code = opener(target);
        if (code == 0) return true;
        errorText = OpenErrorText(code);
    } catch (const std::exception& error) {
        errorText = error.what();
    }
    ShowMessageBox(MessageKind::Warning, std::string(kHelpStartFailedText) + kBreak + errorText);
    return false;
}

std::string BeendenQuestion(int32_t clientCount) {
    char question[256];
    std::snprintf(question, sizeof question, kBeendenQuestionFormat, clientCount);
    return question;
}

// With no clients there is nothing to ask and the program may end straight away. Otherwise only a
// Yes allows it.
bool ConfirmBeenden(int32_t clientCount) {
    if (clientCount <= 0) return true;
    return ShowMessageBox(MessageKind::Confirmation, BeendenQuestion(clientCount), MessageButtons::YesNo) ==
           MessageAnswer::Yes;
}

void ActivateTestMode() {
    // The mode is set before the box appears, so it does not depend on the user closing the
    // message.
    TWebAPI::SetTestMode();
    ShowMessageBox(MessageKind::Information, kTestModeText);
}

void ActivateLocalMode() {
    TWebAPI::SetLocalMode();
    ShowMessageBox(MessageKind::Information, kLocalModeText);
}

ConfigResetOutcome ResetProgramConfiguration(const std::string& dataFolder) {
    // The entry is made before the question is asked, so a reset that the user then cancels passes
    // through here as well.
    DebugEntry(kResetDebugEntry);
    return ResetConfiguration(dataFolder);
}

}  // namespace melvane
