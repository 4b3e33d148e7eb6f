#pragma once
// Bringing the local copy of the title database up to date at start-up: service state and
// minimum client version, the list of cache files, removal of stale or incomplete local files,
// download of the missing ones, loading of the folder into the comparison table, and the switch
// of the request service to ready.
//
// The update runs in its own thread. Every display step runs on the main thread through the
// synchroniser and does nothing without a view; loading the table and switching to ready are
// handed in as callbacks, so this unit needs neither the table nor the request service.
//
// What goes wrong is said, never only left behind: a download that fails (a vanished service,
// a stalled transfer, a full disk) leaves no part of a file (see cachefile_download.h) and is
// reported; a cache file that fails to load is moved into the backup folder, downloaded once
// more and loaded again; if that fails too, the table is loaded without it and the server
// serves with the files that did load, saying which are missing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/webapi_messages.h"
#include "web/webapi_unit.h"

namespace melvane {

// Texts of the update's progress display.
inline constexpr const char* kCacheActionQuery = "Abfrage der Cache Informationen";
inline constexpr const char* kCacheActionPrune = "Bereinige lokalen Cache";
inline constexpr const char* kCacheActionDownload = "Download der Titelerkennungsdatenbank";
inline constexpr const char* kCacheActionPrepare = "Bereite lokalen Cache vor, dieser Vorgang kann etwas dauern...";
inline constexpr const char* kCacheActionReady = "Lokaler Cache vorbereitet";
inline constexpr const char* kCacheActionAborted = "Abgebrochen";
inline constexpr const char* kCacheServiceUnreachable = "Der Service ist nicht erreichbar, möglicherweise sind Sie offline!";
inline constexpr const char* kCacheServiceUnavailable = "Der Service ist derzeit nicht verfügbar!";
inline constexpr const char* kCacheClientTooOld =
    "Bitte aktualisieren Sie Ihren Client, Sie benötigen mindestens Client Version %s.";
inline constexpr const char* kCacheListEmpty =
    "Es ist ein Problem beim Laden der Cache Informationen aufgetreten, ggf. müssen Sie Ihren Client aktualisieren";

// Texts of the problems the update meets and goes on with. A damaged file: its name, where it
// went, and the reader's error.
inline constexpr const char* kCacheFileDamagedMoved =
    "Die Cache Datei %s ist beschädigt und wurde nach %s verschoben: %s";
inline constexpr const char* kCacheFileDamagedDeleted = "Die Cache Datei %s ist beschädigt und wurde gelöscht: %s";
inline constexpr const char* kCacheFileFetchedAgain = "Die Cache Datei %s wurde erneut heruntergeladen";
// The names of the missing files.
inline constexpr const char* kCacheIncomplete =
    "Der lokale Cache ist unvollständig, es fehlt: %s. Die Titelerkennung verwendet die übrigen Cache Dateien.";
// A failure that no file explains (the folder cannot be read, ...): the server stays not ready.
inline constexpr const char* kCacheLoadFailed = "Der lokale Cache konnte nicht geladen werden: %s";

// The progress window of the update (or its headless stand-in). Called on the main thread only.
class TCacheUpdateView {
public:
    virtual ~TCacheUpdateView() = default;
    // The action label; its hint always repeats the caption.
    virtual void SetAction(const std::string& caption) = 0;
    virtual void SetMainBar(int32_t maximum, int32_t position) = 0;
    virtual void SetFileBar(int32_t maximum, int32_t position) = 0;
    // Both bars at their maximum.
    virtual void SetBarsFull() = 0;
    // The "finished" message to the window: it hides itself and switches the service to ready.
    virtual void PostReady() = 0;
    // A problem the update met and went on with (a damaged cache file set aside, a download
    // that failed, a cache served incomplete): the user must read it.
    virtual void ShowProblem(const std::string& text) = 0;
};

// What loading the cache folder into the comparison table gave.
struct TCacheLoadOutcome {
    bool loaded = true;
    std::string failedFile;  // the full path of the file that failed, when one did
    std::string message;     // the reader's error
};

class TWebAPICacheUpdateThread : public TWebAPIRequestBaseThread {
public:
    // Runs a task on the main thread and returns when it has run.
    using TSynchronize = std::function<void(const std::function<void()>&)>;
    // Loads the cache folder (with trailing delimiter) into the comparison table; a failed load
    // leaves the table empty.
    using TLoadCache = std::function<TCacheLoadOutcome(const std::string& cachePath)>;

    TWebAPICacheUpdateThread(TSynchronize synchronize, TLoadCache loadCache, std::string versionText);
    ~TWebAPICacheUpdateThread() override;

    void SetDestForm(TCacheUpdateView* view) { fDestForm = view; }
    void SetLang(const std::string& lang) { fLang = lang; }
    void SetCachepath(const std::string& path) { fCachepath = path; }
    const std::string& Cachepath() const { return fCachepath; }
    // The folder damaged cache files are moved into ("Backup" of the data folder); without one
    // they are deleted.
    void SetBackuppath(const std::string& path) { fBackuppath = path; }
    bool Failed() const { return fbError; }

protected:
    void Execute() override;

private:
    // The steps of Execute, which turns an exception into the stop text.
    void RunUpdate();
    void Show(const std::function<void(TCacheUpdateView&)>& step);
    void UpdateProgress();
    bool ServiceState(TWebAPI& api);
    bool CacheInformation(TWebAPI& api);
    void DownloadMissingFiles(TWebAPI& api);
    // Downloads entry `index` of `list` into the cache folder; false with the text for the user.
    bool DownloadCacheFile(TWebAPI& api, const TWebAPI_CacheFiles& list, int32_t index, std::string& problem);
    // Loads the folder; a damaged file is set aside and fetched once more, or left out when that
    // fails too (its name goes to `leftOut`). False when the table could not be loaded at all.
    bool LoadCache(TWebAPI& api, std::vector<std::string>& leftOut);
    bool SetAside(const std::string& name, const std::string& reason);
    bool FetchAgain(TWebAPI& api, const std::string& name);
    std::string BackupNameFor(const std::string& name) const;
    void Problem(const std::string& text);

    TSynchronize fSynchronize;
    TLoadCache fLoadCache;
    std::string fVersionText;
    TCacheUpdateView* fDestForm = nullptr;
    std::string fLang;
    std::string fCachepath;
    std::string fBackuppath;
    bool fbError = false;
    std::unique_ptr<TWebAPI_CacheFiles> fCacheFiles;
    TWebAPI_CacheFiles fListedFiles;  // the service's whole list, for fetching a file once more
    std::string fsCurrentMessage;
    int32_t fiCurrentFile = 0;
    int64_t fiTotalSize = 0;
    std::atomic<int64_t> fiReceive{0};
    std::atomic<bool> fbIsReceivedBytes{true};
};

// Cache folder functions. "Files" are the plain, not hidden files directly in the folder.
bool ClearCacheFolder(const std::string& folder);
// The same with counts: files removed, and files that could not be removed (they are skipped).
struct TCacheFolderClearing {
    int32_t deleted = 0;
    int32_t failed = 0;
};
TCacheFolderClearing ClearCacheFolderCounted(const std::string& folder);
// Deletes files that no entry names (by the part of its URL after the last "/", exactly) and
// files whose size differs from their entry's; a complete file's entry leaves the list.
void PruneCacheFolder(const std::string& folder, TWebAPI_CacheFiles& list);
// URL and local file of entry `index`; false outside the list. A name that is no plain file name
// ("", ".", "..") gives false too.
bool prepareafpcachefilename(const std::string& folder, const TWebAPI_CacheFiles& list, int32_t index,
                             std::string& url, std::string& localFile);
// The entry's size, -1 when it is not a number or the index lies outside the list.
int64_t GetCacheFileSize(const TWebAPI_CacheFiles& list, int32_t index);
// The service message in the user's language: English unless the trimmed, lower-cased code is
// "de" or the code is empty.
const std::string& ServiceMessageForLanguage(const std::string& lang, const std::string& message_de,
                                             const std::string& message_en);

}  // namespace melvane
