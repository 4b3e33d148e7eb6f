#pragma once
// What the server's menu commands and keyboard actions do, without any user interface. The tray
// menu of the desktop shell and the console commands of `Melvane` call the same routines; every
// question and message goes through the message-box interface (platform/msgbox.h), so the
// desktop shows a modal box and a console run answers through its own handler.
//
// All routines run in the calling thread and touch only what their arguments name (folders,
// configuration values in memory, the web client's process-wide modes).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/debug_unit.h"
#include "server/melvane_glob_unit.h"
#include "web/cacheupdate_unit.h"

namespace melvane {

// --- Texts --------------------------------------------------------------------------------------

inline constexpr const char* kDoubleClickText =
    "Melvane. Verwenden Sie das Kontextmenü zum Konfigurieren oder Beenden";
inline constexpr const char* kTestModeText = "Der Testmodus wurde aktiviert";
inline constexpr const char* kLocalModeText = "Der lokale Modus wurde aktiviert";
inline constexpr const char* kCacheDeleteQuestion =
    "Wollen Sie den lokalen Cache jetzt löschen? Er muss dann bei der nächsten Programmausführung neu "
    "aufgebaut/heruntergeladen werden.";
inline constexpr const char* kCacheDeletedText = "Cache erfolgreich gelöscht";
inline constexpr const char* kCacheNotFullyDeletedText =
    "Cache konnte nicht vollständig gelöscht werden. Bitte starten Sie das Programm neu und versuchen Sie es "
    "erneut";
inline constexpr const char* kHelpNotFoundText =
    "Die Hilfedatei wurde auf Ihrem lokalen Rechner nicht gefunden, bitte gehen Sie auf die Webseite, dort "
    "finden Sie eine Kopie der Dokumentation!";
inline constexpr const char* kHelpStartFailedText = "Fehler beim Starten der Hilfe!";
inline constexpr const char* kBeendenQuestionFormat =
    "Es sind noch %d lokale Client Verbindungen offen, wollen Sie diese Abbrechen und trotzdem beenden?";
inline constexpr const char* kResetDebugEntry = "Std.Konfig wiederherstellen";

// --- The tray menu and the keyboard actions -----------------------------------------------------

enum class TTrayCommand {
    None,
    Decodereinstellungen,
    Programmdebug,
    KonfigurationZuruecksetzen,
    LokalenCacheLoeschen,
    Programmverzeichnisse,
    Deutsch,
    Englisch,
    Sprachcode,
    SpracheZuruecksetzen,
    Dokumentation,
    Benutzerinformationen,
    Programminformationen,
    Beenden,
};

enum class TMenuEntryKind { Submenu, Item, CheckItem, Separator };

struct TTrayMenuEntry {
    int depth;  // 0: the menu itself, 1: inside the submenu above
    TMenuEntryKind kind;
    const char* caption;  // empty for separators
    TTrayCommand command;
    const char* handler;  // the command's handler name, for reports and tests
};

// The tray icon's context menu from top to bottom (a submenu's entries follow it).
const std::vector<TTrayMenuEntry>& TrayMenuLayout();

enum class TKeyboardAction { Hilfe, Memdebug, Testmode, Local };

struct TKeyboardActionEntry {
    const char* name;  // "Action_Hilfe"
    const char* key;   // in the portable form "Ctrl+Shift+M"
    TKeyboardAction action;
};

const std::vector<TKeyboardActionEntry>& KeyboardActions();

// --- Folder information ("Informationen zu den Programmverzeichnissen") --------------------------

std::string FolderInformationText(const std::string& programFolder, const std::string& dataFolder);
void ShowFolderInformation(const TMelvaneFolders& folders);

// --- User identification ("Benutzerinformationen") -----------------------------------------------

// Today's day number minus the stored installation day.
int32_t DaysSinceInstallation(int32_t installationDay, int32_t today);
// User ID, "_U", start counter, "_D", days since installation.
std::string UserIdentification(const std::string& userId, int32_t startCounter, int32_t days);
std::string UserIdentificationText(const std::string& userId, int32_t startCounter, int32_t days);
void ShowUserIdentification(const TMelvaneConfig& config, int32_t today);

// Who the exception report and the feedback mail name: program, version, user, counter, days.
ReportIdentity ReportIdentityOf(const TMelvaneConfig& config, const std::string& versionText, int32_t today);

// --- Deleting the local cache ("Lokalen Cache löschen") ------------------------------------------

enum class CacheDeletionOutcome { Cancelled, Deleted, Incomplete };

struct TCacheDeletionResult {
    CacheDeletionOutcome outcome = CacheDeletionOutcome::Cancelled;
    int32_t deleted = 0;  // files removed
    int32_t failed = 0;   // files that could not be removed (skipped)
};

// Empties a cache folder and counts (ClearCacheFolderCounted).
using TCacheClearer = std::function<TCacheFolderClearing(const std::string& folder)>;

// Asks; on Yes deletes every plain file directly in the data folder's "Cache" subfolder
// (subfolders stay) and tells how it went. Fingerprints already loaded stay in use.
TCacheDeletionResult DeleteLocalCache(const std::string& dataFolder,
                                      const TCacheClearer& clear = ClearCacheFolderCounted);

// --- Debug start ("Programmdebug") ---------------------------------------------------------------

// The check item's toggle. The setting takes effect at the next start and is saved with the
// configuration at shutdown.
//
//   off --toggle--> question "Funktion aktivieren?" --Yes--> on  (restart hint)
//                                                    --No---> off (nothing more)
//   on  --toggle--> off (deactivation hint)
class TDebugStartToggle {
public:
    static constexpr const char* kEnableQuestion =
        "Diese Funktion sollte nur in Absprache mit dem techischen Support aktiviert werden!\n\rFunktion aktivieren?";
    static constexpr const char* kEnabledText =
        "Achtung: Debugmode aktiv!\n\rDamit diese Änderung gültig wird, müssen Sie die Software neu starten!";
    static constexpr const char* kDisabledText =
        "Sie haben den Debug Modus deaktiviert.\n\rDamit diese Änderung gültig wird, müssen Sie die Software neu "
        "starten!";

    explicit TDebugStartToggle(bool on) : FOn(on) {}

    // The menu click: inverts, asks when switching on, and returns the new state.
    bool Toggle();
    // The console's "on"/"off": asks and informs like the toggle; wanting the current state
    // changes nothing and asks nothing.
    bool Switch(bool wanted);

    bool On() const { return FOn; }

private:
    bool FOn;
};

// --- Help (F1, "Programmdokumentation") ---------------------------------------------------------

// The manual's full path when the target is a file name found in the program folder, an
// address beginning with "http" (any case) unchanged, otherwise empty.
std::string ResolveHelpTarget(const std::string& target, const std::string& programFolder);

// Opens a document or address; 0 on success, otherwise an error code.
using TDocumentOpener = std::function<int(const std::string& target)>;
// The desktop's opener (xdg-open).
int OpenWithDesktop(const std::string& target);
// Error text for a failing opener's code.
std::string OpenErrorText(int code);

// Resolves the manual and opens it; shows the not-found or the start error message. True when
// the manual was opened.
bool OpenHelp(const std::string& programFolder, const TDocumentOpener& opener = OpenWithDesktop);

// --- "Beenden" -----------------------------------------------------------------------------------

std::string BeendenQuestion(int32_t clientCount);
// Asks only when clients are connected; true when the program is to end.
bool ConfirmBeenden(int32_t clientCount);

// --- Keyboard actions Ctrl+Shift+T and Ctrl+Shift+L ---------------------------------------------

void ActivateTestMode();
void ActivateLocalMode();

// --- Configuration reset ("Programmkonfiguration zurücksetzen") ----------------------------------

// Writes the debug entry, then runs the reset. On Done the caller ends the program at once,
// without saving the configuration held in memory.
ConfigResetOutcome ResetProgramConfiguration(const std::string& dataFolder);

}  // namespace melvane
