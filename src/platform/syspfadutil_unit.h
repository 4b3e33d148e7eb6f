#pragma once
// Folders of the program: where it runs from, where its data lives, and the write test that
// decides whether a folder can hold the data. Every routine returns a path without trailing
// path delimiter, or an empty string when there is none.
#include <string>

namespace melvane {

inline constexpr char kPathDelimiter = '/';

// Folder of the running executable (from /proc/self/exe).
std::string GetProgramFolder();

// True when the program runs packaged as a store app: its folder lies below /snap/ or the
// FLATPAK_ID variable is set.
bool IsStoreApp(const std::string& programFolder);

// "Melvane", or "Melvane_UWP" for a store app.
std::string DataSubfolderName(bool storeApp);

// $TMPDIR when set and not empty, else /tmp.
std::string GetTempFolder();

// $XDG_DATA_HOME when it names an existing folder (an absolute path), else $HOME/.local/share
// when that exists, else empty.
std::string GetAppDataFolder();

// Per-user settings folder: $XDG_CONFIG_HOME when set to an absolute path, else $HOME/.config
// (neither needs to exist yet); empty without a home folder.
std::string GetConfigHomeFolder();

// /var/lib when it exists, else empty.
std::string GetAllUsersFolder();

// The folders where the two decoder presets look for their programs: /usr/bin and
// /usr/local/bin.
std::string GetProgramFilesFolder();
std::string GetProgramFiles64Folder();

// True when the folder exists or could be made, with all missing parents, and exists afterwards.
// False for an empty path.
bool MakeFolder(const std::string& path);

// Name of the file the write test creates.
inline constexpr const char* kWriteTestFileName = "schreibtest.debug";

// True when "schreibtest.debug" could be created in the existing folder (replacing an old one)
// and 16 zero bytes written to it; the file is deleted afterwards.
bool WriteTest(const std::string& folder);

// The two bases the data folder is looked for in.
struct DataFolderBases {
    std::string appData;   // per-user application data (GetAppDataFolder)
    std::string allUsers;  // shared by all users (GetAllUsersFolder)
};

// Name of the folder below the all-users base that holds the per-program folders.
inline constexpr const char* kAllUsersDataFolder = "Anwendungsdaten";

// Warning shown when a data folder could not be made although its base is writable.
inline constexpr const char* kMakeFolderFailedText = "Fehler: Verzeichnisstuktur konnte nicht angelegt werden!";

// Picks the data folder: the first candidate that exists and passes the write test among
// appData/S, allUsers/Anwendungsdaten/S, then the same two again, made when missing if `create`
// is set and their base passes the write test (a failure shows a warning and moves on).
// A base that is empty is skipped, so the data never lands in the file system's root.
std::string DecideDataFolder(const DataFolderBases& bases, const std::string& subfolderName, bool create);

// The same on the system's bases (GetAppDataFolder, GetAllUsersFolder).
std::string DecideDataFolder(const std::string& subfolderName, bool create);

}  // namespace melvane
