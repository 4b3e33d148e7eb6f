/*
 * Finds the program and data folders and moves settings between INI files and plain structs. The
 * data folder has to be decided first, because the configuration file name is built from it;
 * ReadConfiguration then fills a TMelvaneConfig that lives in memory until WriteConfiguration puts
 * part of it back. The functions share no variables: they meet in the file, which they open by
 * path. The language choice sits in a file of its own under a key made from the program path, so a
 * configuration reset leaves it alone.
 */
#include "server/melvane_glob_unit.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/file_helpers.h"
#include "platform/inifile.h"
#include "platform/time_stamp.h"
#include "platform/msgbox.h"
#include "platform/os_api_unit.h"
#include "platform/syspfadutil_unit.h"
#include "server/debug_unit.h"

namespace melvane {

namespace {

constexpr const char* kSectionKonfig = "KONFIG";
constexpr const char* kSectionManual = "MANUELLEAUSWAHL";
constexpr const char* kSectionDirectories = "VERZEICHNISAUTOMATIK";
constexpr const char* kSectionDecoder = "DECODER";
constexpr const char* kSectionWebApi = "WEBAPI";
constexpr const char* kSectionLanguage = "Language";
constexpr const char* kMainFormName = "Mainform";
// The days between 30 December 1899 and 1 January 1970.
constexpr int32_t kDayNumberOfUnixEpoch = 25569;

// Reading, writing and the erase after a version change all take the section name from here and so
// stay on the same section; "Mainform" gives FORM_Mainform.
std::string FormSection(const std::string& formName) { return "FORM_" + formName; }

// The key holds the whole program path, so two installations run by one user keep separate
// languages in the same file.
std::string LanguageValueName(const std::string& programFolder) {
    return programFolder + kPathDelimiter + kProgramName;
}

void ShowLanguageSet(const std::string& code) {
    char text[256];
    // snprintf ends the text at 255 bytes at most, so an overlong code shortens the message
    // instead of overrunning the buffer.
    std::snprintf(text, sizeof text,
                  "Sprache %s wurde eingestellt, bitte starten Sie die Anwendung neu damit die Änderung wirksam wird",
                  code.c_str());
    ShowMessageBox(MessageKind::Information, text);
}

// Works on an already open file, so that start-up and the path overload below share the same keys
// and defaults. A missing key gives false or an empty string.
TDecoderSettings ReadDecoderSettings(TIniFile& ini) {
    TDecoderSettings settings;
    settings.extDecoderVerwenden = ini.ReadBool(kSectionDecoder, "ExtDecoderVerwenden", false);
    settings.extDecoderPipeModus = ini.ReadBool(kSectionDecoder, "ExtDecoderPipeModus", false);
    settings.extDecoderCmd = DecoderStringFromFile(ini.ReadString(kSectionDecoder, "ExtDecoderCMD", ""));
    settings.extDecoderPipeoutParam =
        DecoderStringFromFile(ini.ReadString(kSectionDecoder, "ExtDecoderPipeoutParam", ""));
    settings.extDecoderTempDir = DecoderStringFromFile(ini.ReadString(kSectionDecoder, "ExtDecoderTempDir", ""));
    return settings;
}

bool WriteDecoderSettings(TIniFile& ini, const TDecoderSettings& settings) {
    bool written = ini.WriteBool(kSectionDecoder, "ExtDecoderVerwenden", settings.extDecoderVerwenden);
    // The &= evaluates its right side even after a failure, so the remaining values are still
    // written and one failed write only turns the result false. With && the first failure would
    // skip the rest.
    written &= ini.WriteBool(kSectionDecoder, "ExtDecoderPipeModus", settings.extDecoderPipeModus);
    written &= ini.WriteString(kSectionDecoder, "ExtDecoderCMD", DecoderStringToFile(settings.extDecoderCmd));
    written &= ini.WriteString(kSectionDecoder, "ExtDecoderPipeoutParam",
                               DecoderStringToFile(settings.extDecoderPipeoutParam));
    written &= ini.WriteString(kSectionDecoder, "ExtDecoderTempDir", DecoderStringToFile(settings.extDecoderTempDir));
    return written;
}

}  // namespace

TMelvaneFolders DecideMelvaneFolders() {
    TMelvaneFolders folders;
    folders.programFolder = GetProgramFolder();
    // The order is fixed: the store check needs the program folder, and the data subfolder's name
    // depends on the result of that check.
    folders.storeApp = IsStoreApp(folders.programFolder);
    folders.dataFolder = DecideDataFolder(DataSubfolderName(folders.storeApp), true);
    return folders;
}

std::string ConfigFileName(const std::string& dataFolder) {
    return dataFolder + kPathDelimiter + kProgramName + ".ini";
}

std::string CacheFolder(const std::string& dataFolder) {
    return dataFolder + kPathDelimiter + kCacheSubfolder + kPathDelimiter;
}

std::string MelvaneVersionText(bool storeApp) {
    std::string text = GetAppVersionStr(false) + " 64Bit";
    if (storeApp) text += " UWP";
    return text;
}

int32_t TodayDayNumber() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Day count of the local calendar date, independent of the time zone offset.
    std::tm midnight = local;
    midnight.tm_hour = 12;
    midnight.tm_min = 0;
    midnight.tm_sec = 0;
    // timegm takes the local date fields as if they were UTC, so the division counts local
    // calendar days, and noon keeps the value well away from a day's edge. For 2 January 1970 it
    // gives 129600, divided by 86400 is 1, plus 25569 is 25570.
    std::time_t noonUtcGuess = timegm(&midnight);
    return static_cast<int32_t>(noonUtcGuess / 86400) + kDayNumberOfUnixEpoch;
}

std::string NewUserId() {
    std::mt19937 generator(static_cast<uint32_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    // Both bounds are inclusive: 0 gives "A" and 24 gives "Y", so "Z" does not occur.
    std::uniform_int_distribution<int> letter(0, 24);
    std::string id;
    for (int i = 0; i < kUserIdLength; ++i) id += static_cast<char>('A' + letter(generator));
    return id;
}

// A command such as "/opt/dec" -i, quotes included, is stored as #/opt/dec# -i and gets its quotes
// back in DecoderStringFromFile.
std::string DecoderStringToFile(const std::string& value) {
    std::string stored = value;
    for (char& c : stored)
        if (c == '"') c = '#';
    return stored;
}

std::string DecoderStringFromFile(const std::string& value) {
    std::string text = value;
    for (char& c : text)
        if (c == '#') c = '"';
    return text;
}

TDecoderSettings ReadDecoderSettings(const std::string& iniFile) {
    TIniFile ini(iniFile);
    return ReadDecoderSettings(ini);
}

bool WriteDecoderSettings(const std::string& iniFile, const TDecoderSettings& settings) {
    TIniFile ini(iniFile);
    return WriteDecoderSettings(ini, settings);
}

// A missing section yields the start values: normal state, monitor 0, position 100/100, 96 dpi,
// unscaled. ReadConfiguration counts on this after it has erased the section for a new version.
// Height and width keep the struct's 50 and 250.
TFormPosition ReadFormPosition(const std::string& iniFile, const std::string& formName) {
    TIniFile ini(iniFile);
    const std::string section = FormSection(formName);
    TFormPosition pos;
    pos.windowState = ini.ReadInteger(section, "WINDOWSTATE", 0);
    // Kept as stored; ChooseMonitor turns an index that is out of range into the primary one.
    pos.monitor = ini.ReadInteger(section, "MONITOR", 0);
    pos.top = ini.ReadInteger(section, "TOP", 100);
    pos.left = ini.ReadInteger(section, "LEFT", 100);
    pos.dpi = ini.ReadInteger(section, "DPI", 96);
    pos.scaled = ini.ReadBool(section, "SCALED", false);
    // The stored size is not read back: the caller's fixed size applies.
    return pos;
}

void WriteFormPosition(const std::string& iniFile, const std::string& formName, const TFormPosition& pos) {
    TIniFile ini(iniFile);
    const std::string section = FormSection(formName);
    ini.WriteInteger(section, "WINDOWSTATE", pos.windowState);
    ini.WriteInteger(section, "MONITOR", pos.monitor);
    ini.WriteInteger(section, "TOP", pos.top);
    ini.WriteInteger(section, "LEFT", pos.left);
    // The flag selects the key name, so a scaled window writes HEIGHT_SCALED and WIDTH_SCALED and
    // leaves any stored HEIGHT and WIDTH as they were.
    ini.WriteInteger(section, pos.scaled ? "HEIGHT_SCALED" : "HEIGHT", pos.height);
    ini.WriteInteger(section, pos.scaled ? "WIDTH_SCALED" : "WIDTH", pos.width);
    ini.WriteInteger(section, "DPI", pos.dpi);
    ini.WriteBool(section, "SCALED", pos.scaled);
}

TMelvaneConfig ReadConfiguration(const std::string& iniFile, const std::string& versionText) {
    // The unnamed stream closes at the end of this statement, so the empty file is there before
    // the INI object is opened on it.
    if (!std::filesystem::exists(iniFile)) std::ofstream(iniFile, std::ios::binary);
    TIniFile ini(iniFile);
    TMelvaneConfig config;

    config.instDatum = ini.ReadInteger(kSectionKonfig, "INSTDATUM", 0);
    config.progVers = ini.ReadString(kSectionKonfig, "PROGVERS", "");
    const std::string version = Trim(versionText);
    // A missing date reads as 0 and is handled like a new version, which covers the first start.
    // Both version texts are trimmed, so blanks around them do not count as a change. The day
    // count shown to the user starts again at 0 here.
    if (config.instDatum == 0 || Trim(config.progVers) != version) {
        config.progVers = version;
        config.instDatum = TodayDayNumber();
        ini.WriteString(kSectionKonfig, "PROGVERS", config.progVers);
        ini.WriteInteger(kSectionKonfig, "INSTDATUM", config.instDatum);
        // This has to come before ReadFormPosition at the end, which opens the file anew and then
        // finds no section, so the main window returns to its default place.
        ini.EraseSection(FormSection(kMainFormName));
    }

    config.userId = ini.ReadString(kSectionKonfig, "userid", "");
    if (config.userId.empty()) {
        config.userId = NewUserId();
        ini.WriteString(kSectionKonfig, "userid", config.userId);
    }

    // The counter is stored at once because WriteConfiguration does not write it; a run that ends
    // without an orderly shutdown is therefore counted too. The first start gives 1.
    config.uCount = ini.ReadInteger(kSectionKonfig, "UCOUNT", 0) + 1;
    ini.WriteInteger(kSectionKonfig, "UCOUNT", config.uCount);

    config.debugStart = ini.ReadBool(kSectionKonfig, "debugstart", false);
    config.dpAbfragePos = ini.ReadInteger(kSectionManual, "dpabfragepos", 1);
    for (int i = 1; i <= kMaxDirectoryEntries; ++i) {
        std::string entry = ini.ReadString(kSectionDirectories, "verz" + std::to_string(i), "");
        // The first blank entry ends the list: with verz1, verz2 and verz4 set, only two
        // directories are taken. Trimming serves this test alone; the entry is kept as stored.
        if (Trim(entry).empty()) break;
        config.directories.push_back(entry);
    }

    config.decoder = ReadDecoderSettings(ini);

    config.webApiBaseUrl = ini.ReadString(kSectionWebApi, "BaseURL", kDefaultWebApiBaseUrl);
    // The default in the read covers a missing key, this line a key that is present but blank. The
    // address is not written to the file in either case.
    if (Trim(config.webApiBaseUrl).empty()) config.webApiBaseUrl = kDefaultWebApiBaseUrl;

    config.mainForm = ReadFormPosition(iniFile, kMainFormName);
    return config;
}

// PROGVERS, INSTDATUM, userid and UCOUNT are left out because ReadConfiguration has already stored
// them. The directories and the web address are only ever read here, so changing them in the
// struct does not reach the file.
void WriteConfiguration(const std::string& iniFile, const TMelvaneConfig& config) {
    TIniFile ini(iniFile);
    ini.WriteBool(kSectionKonfig, "DebugStart", config.debugStart);
    ini.WriteInteger(kSectionManual, "dpabfragepos", config.dpAbfragePos);
    WriteDecoderSettings(ini, config.decoder);
    WriteFormPosition(iniFile, kMainFormName, config.mainForm);
}

// With two monitors a stored 1 is kept, while 2 or -1 gives the primary one.
int32_t ChooseMonitor(int32_t stored, int32_t monitorCount, int32_t primary) {
    return stored < 0 || stored >= monitorCount ? primary : stored;
}

// The right and bottom edges are corrected first so that the top left corner wins when the window
// is larger than the area; the size is not changed. In an area from 0 to 1920, a window 250 wide
// at 1800 moves to 1670. One 2000 wide first lands at -80 and is then set to 0.
TScreenRect FitIntoWorkArea(TScreenRect window, const TScreenRect& workArea) {
    if (window.left + window.width > workArea.left + workArea.width)
        window.left = workArea.left + workArea.width - window.width;
    if (window.top + window.height > workArea.top + workArea.height)
        window.top = workArea.top + workArea.height - window.height;
    if (window.left < workArea.left) window.left = workArea.left;
    if (window.top < workArea.top) window.top = workArea.top;
    return window;
}

std::string ConfigBackupName(const std::string& dataFolder, std::int64_t unixTime) {
    return dataFolder + kPathDelimiter + kBackupSubfolder + kPathDelimiter + kProgramName + ".inibackup_" +
           BackupTimeStamp(static_cast<std::time_t>(unixTime));
}

ConfigResetOutcome ResetConfiguration(const std::string& dataFolder) {
    const std::string question =
        std::string("Achtung: Ihre aktuelle Konfiguration sowie gespeicherte Zustände werden gelöscht!") + kMessageLineBreak +
        "Das Programm hat beim nächstn Start wieder seine urprüngliche Programmkonfiguration." + kMessageLineBreak;
    if (ShowMessageBox(MessageKind::Confirmation, question, MessageButtons::OkAbort) != MessageAnswer::Ok)
        return ConfigResetOutcome::Cancelled;

    const std::string iniFile = ConfigFileName(dataFolder);
    // The id must be read before the move, because afterwards the file is no longer at this path.
    const std::string userId = TIniFile(iniFile).ReadString(kSectionKonfig, "userid", "");
    // On failure nothing has been written, so the caller can carry on with its present
    // configuration.
    if (!MoveFileSafe(iniFile, ConfigBackupName(dataFolder, std::time(nullptr)), true)) {
        ShowMessageBox(MessageKind::Error,
                       "Fehler beim Löschen der Konfigurationsdatei. Bitte Anwendung schließen und Datei manuell "
                       "löschen\rstartpfad_write: " +
                           dataFolder);
        return ConfigResetOutcome::BackupFailed;
    }
    // The new file holds nothing but the id. The next start therefore finds no INSTDATUM, sets
    // version and date afresh and counts from 1. Saving the old settings after this point would
    // bring them back.
    TIniFile(iniFile).WriteString(kSectionKonfig, "userid", userId);
    ShowMessageBox(MessageKind::Information,
                   std::string("Konfiguration wurde entfernt, Startkonfiguration wird wiederhergestellt !") +
                       kMessageLineBreak + kMessageLineBreak + "Bitte Anwendung neu starten !");
    return ConfigResetOutcome::Done;
}

// XDG_CONFIG_HOME counts only as an absolute path; when unset, empty or relative, the folder is
// .config below HOME. The null check matters because a std::string must not be built from a null
// pointer.
std::string LanguageFileName() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (configHome != nullptr && configHome[0] == '/') {
        base = configHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr ? home : "") + "/.config";
    }
    return base + "/Melvane/Melvane-language.ini";
}

std::string ReadLanguageCode(const std::string& programFolder) {
    return TIniFile(LanguageFileName()).ReadString(kSectionLanguage, LanguageValueName(programFolder), "");
}

void WriteLanguageCode(const std::string& programFolder, const std::string& code) {
    const std::string file = LanguageFileName();
    // The folder may not exist when a language is first chosen, so it is made before the write.
    MakeFolder(std::filesystem::path(file).parent_path().string());
    TIniFile(file).WriteString(kSectionLanguage, LanguageValueName(programFolder), code);
}

// Removing the key makes ReadLanguageCode return its empty default again, the same as if no
// language had been chosen.
void DeleteLanguageCode(const std::string& programFolder) {
    TIniFile(LanguageFileName()).DeleteKey(kSectionLanguage, LanguageValueName(programFolder));
}

// Trims and upper-cases but does not check the code, so " en " is stored as "EN"; the check for
// typed input is in LanguageCommandEnter.
void LanguageCommandSet(const std::string& programFolder, const std::string& code) {
    const std::string stored = UpperCase(Trim(code));
    WriteLanguageCode(programFolder, stored);
    ShowLanguageSet(stored);
}

void LanguageCommandReset(const std::string& programFolder) {
    DeleteLanguageCode(programFolder);
    ShowMessageBox(MessageKind::Information,
                   "Die Spracheeinstellung wurde zurückgesetzt, bitte starten Sie die Anwendung neu damit die "
                   "Änderung wirksam wird");
}

// The size counts bytes, so a single "ä" in UTF-8 also has size 2; the range test then refuses it,
// since neither byte is an ASCII letter.
bool IsTwoLetterLanguageCode(const std::string& input) {
    const std::string code = Trim(input);
    if (code.size() != 2) return false;
    for (char c : code)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

bool LanguageCommandEnter(const std::string& programFolder, const std::string& input) {
    if (!IsTwoLetterLanguageCode(input)) return false;
    LanguageCommandSet(programFolder, input);
    return true;
}

}  // namespace melvane
