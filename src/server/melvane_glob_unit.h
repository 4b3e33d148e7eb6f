#pragma once
// Process-wide values of the server and its configuration file "Melvane.ini": where the program
// and its data live, the settings read at start and written at shutdown, the configuration
// reset, and the interface language choice.
//
// Melvane.ini (profile-function semantics: names without regard to case, Booleans "1"/"0"):
//   [KONFIG]      INSTDATUM (day number), PROGVERS, userid (25 letters A..Y), UCOUNT,
//                 DebugStart
//   [MANUELLEAUSWAHL]       dpabfragepos (read, written back unchanged)
//   [VERZEICHNISAUTOMATIK]  verz1..verz25 (read only)
//   [DECODER]     ExtDecoderVerwenden, ExtDecoderPipeModus, ExtDecoderCMD,
//                 ExtDecoderPipeoutParam, ExtDecoderTempDir (the three strings with every
//                 double quote stored as "#")
//   [FORM_<name>] WINDOWSTATE, MONITOR, TOP, LEFT, HEIGHT/WIDTH or HEIGHT_SCALED/WIDTH_SCALED,
//                 DPI, SCALED
//   [WEBAPI]      BaseURL (read only; address of the web service)
#include <cstdint>
#include <string>
#include <vector>

#include "afp/decoderkonfig_unit.h"

namespace melvane {

inline constexpr const char* kProgramName = "Melvane";
inline constexpr const char* kCacheSubfolder = "Cache";
inline constexpr const char* kBackupSubfolder = "Backup";
inline constexpr const char* kManualFileName = "Melvane_Handbuch.pdf";
inline constexpr const char* kDefaultWebApiBaseUrl = "http://127.0.0.1:8080/v2/";
inline constexpr int kMaxDirectoryEntries = 25;
inline constexpr int kUserIdLength = 25;

// Folders fixed once at start-up.
struct TMelvaneFolders {
    std::string programFolder;  // without trailing delimiter
    bool storeApp = false;
    std::string dataFolder;  // without trailing delimiter; empty when none could be found
};

// Decides the program and data folders (the data folder is made when possible).
TMelvaneFolders DecideMelvaneFolders();
std::string ConfigFileName(const std::string& dataFolder);
std::string CacheFolder(const std::string& dataFolder);  // with trailing delimiter

// The version text: short version, " 64Bit", and " UWP" for a store app.
std::string MelvaneVersionText(bool storeApp);

struct TFormPosition {
    int32_t windowState = 0;  // 2 = maximised
    int32_t monitor = 0;
    int32_t top = 100;
    int32_t left = 100;
    int32_t height = 50;
    int32_t width = 250;
    int32_t dpi = 96;
    bool scaled = false;
};

struct TMelvaneConfig {
    int32_t instDatum = 0;
    std::string progVers;
    std::string userId;
    int32_t uCount = 0;
    bool debugStart = false;
    int32_t dpAbfragePos = 1;
    std::vector<std::string> directories;  // VERZEICHNISAUTOMATIK
    TDecoderSettings decoder;  // [DECODER]
    std::string webApiBaseUrl = kDefaultWebApiBaseUrl;
    TFormPosition mainForm;
};

// Whole days since 30 December 1899 of the local date.
int32_t TodayDayNumber();
// 25 capital letters "A".."Y".
std::string NewUserId();

// "#" <-> double quote for the decoder strings.
std::string DecoderStringToFile(const std::string& value);
std::string DecoderStringFromFile(const std::string& value);

// The [DECODER] section alone, for the decoder commands that run without a server: reading has
// no side effects on the file, writing changes nothing outside the section. False when a value
// could not be written (the file, or a line break in a value).
TDecoderSettings ReadDecoderSettings(const std::string& iniFile);
bool WriteDecoderSettings(const std::string& iniFile, const TDecoderSettings& settings);

// Reads the configuration at start-up (creates an empty file, renews INSTDATUM/PROGVERS for a
// new version and forgets the main window position, makes a user id, counts the start).
TMelvaneConfig ReadConfiguration(const std::string& iniFile, const std::string& versionText);
// Writes what shutdown saves: DebugStart, dpabfragepos, the decoder values, the main window.
void WriteConfiguration(const std::string& iniFile, const TMelvaneConfig& config);

// Window position sections ("FORM_" + name).
TFormPosition ReadFormPosition(const std::string& iniFile, const std::string& formName);
void WriteFormPosition(const std::string& iniFile, const std::string& formName, const TFormPosition& pos);

// Restoring a window's place on the screen.
struct TScreenRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
};
// The stored monitor index, or the primary monitor's for a negative index or one beyond the last.
int32_t ChooseMonitor(int32_t stored, int32_t monitorCount, int32_t primary);
// The window moved into the work area: a left or top edge before the area's is set to the area's;
// a right or bottom edge beyond it moves the window back to end at the area's edge.
TScreenRect FitIntoWorkArea(TScreenRect window, const TScreenRect& workArea);
// The main window's fixed size.
inline constexpr int32_t kMainFormWidth = 250;
inline constexpr int32_t kMainFormHeight = 50;

// Backup file name of the reset: <data>/Backup/Melvane.inibackup_yyyy-mm-dd_hh_nn_ss.
std::string ConfigBackupName(const std::string& dataFolder, std::int64_t unixTime);

enum class ConfigResetOutcome { Cancelled, BackupFailed, Done };
// Asks, moves the file to the backup, keeps only the user id. The caller ends the program on Done
// without saving the configuration.
ConfigResetOutcome ResetConfiguration(const std::string& dataFolder);

// Interface language: value per program path in the language file of the user's config folder.
std::string LanguageFileName();
std::string ReadLanguageCode(const std::string& programFolder);
void WriteLanguageCode(const std::string& programFolder, const std::string& code);
void DeleteLanguageCode(const std::string& programFolder);
// The menu commands: "DE", "EN", an entered code (trimmed, upper-cased), and the reset.
void LanguageCommandSet(const std::string& programFolder, const std::string& code);
void LanguageCommandReset(const std::string& programFolder);
// The input box's rule: two letters A-Z in either case, blanks around them allowed.
bool IsTwoLetterLanguageCode(const std::string& input);
// "Sprachcode eingeben" after OK: refuses (stores and shows nothing, false) anything but two
// letters; otherwise stores the trimmed, upper-cased code like LanguageCommandSet.
bool LanguageCommandEnter(const std::string& programFolder, const std::string& input);

}  // namespace melvane
