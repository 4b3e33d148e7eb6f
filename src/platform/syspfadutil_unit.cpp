/*
 * Finds the program's folders from the environment and the file system, and picks the one that
 * will hold its data. The choice goes through two bases, per-user first and shared second, and
 * accepts a folder only after a file was really written there. Existing folders are tried before
 * anything is created. Failures come back as an empty string or false, and a data folder that
 * cannot be made also shows a warning.
 */
#include "platform/syspfadutil_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/file_helpers.h"
#include "platform/msgbox.h"

namespace melvane {

namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool Passes(const std::string& candidate) {
    return FolderExists(candidate) && WriteTest(candidate);
}

// A candidate that may be made: its base must be writable before anything is created.
bool MakeCandidate(const std::string& base, const std::string& candidate) {
    // True here does not mean the folder is usable, just that there was nothing to make. The
    // caller tests the candidate again, which rejects one whose base is missing or not writable.
    if (!FolderExists(base) || !WriteTest(base) || FolderExists(candidate)) return true;
    if (MakeFolder(candidate)) return true;
    ShowMessageBox(MessageKind::Warning, candidate + "\n\r" + kMakeFolderFailedText, MessageButtons::Ok);
    return false;
}

}  // namespace

std::string GetProgramFolder() {
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return WithoutTrailingSlashes(exe.parent_path().string());
}

bool IsStoreApp(const std::string& programFolder) {
    // rfind() with position 0 compares the start of the text only. The closing slash in the prefix
    // keeps a folder such as /snapshots/app from matching.
    return programFolder.rfind("/snap/", 0) == 0 || !Env("FLATPAK_ID").empty();
}

std::string DataSubfolderName(bool storeApp) { return storeApp ? "Melvane_UWP" : "Melvane"; }

std::string GetTempFolder() {
    const std::string temp = Env("TMPDIR");
    return WithoutTrailingSlashes(temp.empty() ? "/tmp" : temp);
}

std::string GetAppDataFolder() {
    const std::string dataHome = Env("XDG_DATA_HOME");
    // Unlike the settings folder below, this one must already exist; otherwise the search goes on
    // with the home folder.
    if (!dataHome.empty() && dataHome.front() == kPathDelimiter && FolderExists(dataHome)) {
        return WithoutTrailingSlashes(dataHome);
    }
    const std::string home = Env("HOME");
    if (home.empty()) return {};
    const std::string share = WithoutTrailingSlashes(home) + "/.local/share";
    return FolderExists(share) ? share : std::string();
}

std::string GetConfigHomeFolder() {
    const std::string configHome = Env("XDG_CONFIG_HOME");
    if (!configHome.empty() && configHome.front() == kPathDelimiter)
        return WithoutTrailingSlashes(configHome);
    const std::string home = Env("HOME");
    return home.empty() ? std::string() : WithoutTrailingSlashes(home) + "/.config";
}

std::string GetAllUsersFolder() { return FolderExists("/var/lib") ? "/var/lib" : std::string(); }

std::string GetProgramFilesFolder() { return "/usr/bin"; }

std::string GetProgramFiles64Folder() { return "/usr/local/bin"; }

bool MakeFolder(const std::string& path) {
    if (path.empty()) return false;
    std::error_code error;
    fs::create_directories(path, error);
    // The error code is ignored because the folder's existence afterwards decides, which also
    // covers a folder that was there before or that another process made meanwhile.
    return FolderExists(path);
}

bool WriteTest(const std::string& folder) {
    if (!FolderExists(folder)) return false;
    const std::string file = WithoutTrailingSlashes(folder) + kPathDelimiter + kWriteTestFileName;
    // O_NOFOLLOW makes the test fail when the name is a symbolic link, so the link's target is not
    // truncated.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    constexpr std::size_t kTestBytes = 16;
    const char zeros[kTestBytes] = {};
    const bool written = WriteAll(fd, std::string_view(zeros, kTestBytes));
    // The result of close() counts too, because some file systems report a failed write only then.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) return false;
    ::unlink(file.c_str());
    return true;
}

std::string DecideDataFolder(const DataFolderBases& bases, const std::string& subfolderName, bool create) {
    struct Candidate {
        std::string base;
        std::string path;
    };
    const std::string appData = WithoutTrailingSlashes(bases.appData);
    const std::string allUsers = WithoutTrailingSlashes(bases.allUsers);
    const Candidate perUser{appData, appData + kPathDelimiter + subfolderName};
    const Candidate shared{allUsers, allUsers + kPathDelimiter + kAllUsersDataFolder + kPathDelimiter + subfolderName};

    // The first pass creates nothing, so an existing writable shared folder wins over a per-user
    // folder that would still have to be made.
    for (const Candidate& candidate : {perUser, shared}) {
        if (!candidate.base.empty() && Passes(candidate.path)) return candidate.path;
    }
    for (const Candidate& candidate : {perUser, shared}) {
        if (candidate.base.empty()) continue;
        // After a failed creation the next base gets its turn. Without `create` this pass just
        // repeats the tests of the first.
        if (create && !MakeCandidate(candidate.base, candidate.path)) continue;
        if (Passes(candidate.path)) return candidate.path;
    }
    return {};
}

std::string DecideDataFolder(const std::string& subfolderName, bool create) {
    return DecideDataFolder(DataFolderBases{GetAppDataFolder(), GetAllUsersFolder()}, subfolderName, create);
}

}  // namespace melvane
