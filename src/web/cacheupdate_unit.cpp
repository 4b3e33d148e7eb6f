/*
 * Runs the start-up update of the cache folder on a worker thread and holds the folder helpers it
 * uses. Execute wraps RunUpdate, which asks for the service state, then the file list, prunes the
 * folder against that list, downloads what is left in it, loads the folder and finally posts
 * ready. The steps share fbError and fsCurrentMessage, which stop the run and word the reason, and
 * fiCurrentFile, which marks how far the downloads came. Pruning must come before downloading,
 * because it shortens fCacheFiles to the entries still to be fetched; fListedFiles keeps the full
 * list for repairs during loading.
 */
#include "web/cacheupdate_unit.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "platform/dirlist.h"
#include "platform/file_helpers.h"
#include "platform/time_stamp.h"
#include "web/cachefile_download.h"

namespace melvane {

namespace {

// A URL without a slash is returned whole, and one ending in a slash gives an empty name, which
// callers have to handle.
std::string UrlFileName(const std::string& url) {
    std::size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

// Returns a finished list, so callers can remove files while they walk through it.
std::vector<std::string> VisibleFiles(const std::string& folder) {
    std::vector<std::string> files;
    for (auto& name : ListFilesSorted(folder, "*", DirEntryFilter::Files))
        if (!name.empty() && name[0] != '.') files.push_back(name);
    return files;
}

// Accepts an optional sign followed by decimal digits up to the end of the text; a lone sign, a
// blank or a unit makes it fail. `value` is written on success only, so a caller's default
// survives a failure.
bool ParseInt64(const std::string& text, int64_t& value) {
    if (text.empty()) return false;
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i >= text.size()) return false;
    int64_t result = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        // Checked before multiplying, since signed overflow is undefined. With result at
        // 922337203685477580 a next digit 7 still passes and gives INT64_MAX, while 8 lowers the
        // limit to 922337203685477579 and is refused.
        if (result > (INT64_MAX - (text[i] - '0')) / 10) return false;
        result = result * 10 + (text[i] - '0');
    }
    value = negative ? -result : result;
    return true;
}

}  // namespace

TCacheFolderClearing ClearCacheFolderCounted(const std::string& folder) {
    TCacheFolderClearing result;
    for (const auto& name : VisibleFiles(folder)) {
        std::error_code error;
        // The error_code overload reports instead of throwing, so one file that cannot be removed
        // does not stop the rest. A file that vanished since the listing makes remove return false
        // and counts as failed.
        if (std::filesystem::remove(WithTrailingSlash(folder) + name, error)) ++result.deleted;
        else ++result.failed;
    }
    return result;
}

bool ClearCacheFolder(const std::string& folder) { return ClearCacheFolderCounted(folder).failed == 0; }

// Works on both sides at once: what stays in the folder has lost its entry, and what stays in the
// list has to be downloaded. An entry without a readable size matches no file, so its file is
// removed and fetched again.
void PruneCacheFolder(const std::string& folder, TWebAPI_CacheFiles& list) {
    for (const auto& name : VisibleFiles(folder)) {
        const std::string path = WithTrailingSlash(folder) + name;
        int32_t entry = -1;
        for (int32_t i = 0; i < list.Count(); ++i) {
            if (UrlFileName(list.Names(i)) == name) {
                entry = i;
                break;
            }
        }
        std::error_code error;
        if (entry >= 0) {
            const auto size = std::filesystem::file_size(path, error);
            // The error check has to come first: a failed file_size returns the largest unsigned
            // value, which turns into -1 in the cast and would equal the -1 of an entry without a
            // readable size.
            if (!error && GetCacheFileSize(list, entry) == static_cast<int64_t>(size)) {
                list.Delete(entry);
                continue;
            }
        }
        std::filesystem::remove(path, error);
    }
}

bool prepareafpcachefilename(const std::string& folder, const TWebAPI_CacheFiles& list, int32_t index,
                             std::string& url, std::string& localFile) {
    if (index < 0 || index >= list.Count()) return false;
    url = list.Names(index);
    const std::string name = UrlFileName(url);
    // The service names the file; it must stay a plain file of the cache folder.
    if (name.empty() || name == "." || name == "..") return false;
    // Joined without adding a delimiter, so `folder` must already end with one.
    localFile = folder + name;
    return true;
}

int64_t GetCacheFileSize(const TWebAPI_CacheFiles& list, int32_t index) {
    if (index < 0 || index >= list.Count()) return -1;
    int64_t size = -1;
    // The -1 has two effects: pruning treats the local file as not matching, and Commit skips its
    // size check.
    return ParseInt64(list.ValueFromIndex(index), size) ? size : -1;
}

const std::string& ServiceMessageForLanguage(const std::string& lang, const std::string& message_de,
                                             const std::string& message_en) {
    // " DE " is trimmed and lowered to "de" and gets the German text; "de-AT" differs from "de"
    // and gets the English one.
    if (!lang.empty() && LowerCase(Trim(lang)) != "de") return message_en;
    return message_de;
}

TWebAPICacheUpdateThread::TWebAPICacheUpdateThread(TSynchronize synchronize, TLoadCache loadCache,
                                                   std::string versionText)
    : fSynchronize(std::move(synchronize)), fLoadCache(std::move(loadCache)), fVersionText(std::move(versionText)) {}

// The thread works on this object's members, so it has to end before they are destroyed.
TWebAPICacheUpdateThread::~TWebAPICacheUpdateThread() {
    Terminate();
    WaitFor();
}

// The view pointer is tested inside the task, on the main thread, right before use. Steps may
// capture locals by reference because the synchroniser returns only after the task has run.
void TWebAPICacheUpdateThread::Show(const std::function<void(TCacheUpdateView&)>& step) {
    fSynchronize([&] {
        if (fDestForm != nullptr) step(*fDestForm);
    });
}

void TWebAPICacheUpdateThread::UpdateProgress() {
    Show([&](TCacheUpdateView& view) {
        // A missing list, an error or a termination all show the aborted caption with the current
        // message, so callers set fbError and fsCurrentMessage before calling this.
        if (!fCacheFiles || fbError || Terminated()) {
            view.SetAction(std::string(kCacheActionAborted) + " " + fsCurrentMessage);
            return;
        }
        const int32_t count = fCacheFiles->Count();
        char counter[48];
        std::snprintf(counter, sizeof counter, " %d / %d", fiCurrentFile + 1, count);
        view.SetAction(std::string(kCacheActionDownload) + counter);
        // fiCurrentFile counts from 0: the third of five files shows " 3 / 5" and puts the bar at
        // 2 of 4, so the last file reaches the maximum.
        view.SetMainBar(count - 1, fiCurrentFile);
        // When the received value is not a byte count, the bar just cycles through 0 to 49; a
        // value of 120 shows as 20.
        if (fbIsReceivedBytes.load())
            view.SetFileBar(static_cast<int32_t>(fiTotalSize), static_cast<int32_t>(fiReceive.load()));
        else
            view.SetFileBar(50, static_cast<int32_t>(fiReceive.load() % 50));
    });
}

// The version check also runs after a failed or offline answer, and its text then replaces the
// earlier one. The result comes from fbError, which RunUpdate clears beforehand.
bool TWebAPICacheUpdateThread::ServiceState(TWebAPI& api) {
    bool online = false;
    std::string messageDe;
    std::string messageEn;
    std::string minVersion;
    if (!api.getState(online, messageDe, messageEn, minVersion)) {
        fbError = true;
        fsCurrentMessage = std::string(kCacheServiceUnreachable) + " " + api.ErrorMessage();
    } else if (!online) {
        fbError = true;
        fsCurrentMessage =
            std::string(kCacheServiceUnavailable) + " " + ServiceMessageForLanguage(fLang, messageDe, messageEn);
    }
    // Ordinal comparison of the texts, so "1.9" is less than "1.9 64Bit".
    if (!minVersion.empty() && minVersion > fVersionText) {
        fbError = true;
        char text[512];
        std::snprintf(text, sizeof text, kCacheClientTooOld, minVersion.c_str());
        fsCurrentMessage = text;
    }
    return !fbError;
}

bool TWebAPICacheUpdateThread::CacheInformation(TWebAPI& api) {
    fCacheFiles = std::make_unique<TWebAPI_CacheFiles>();
    if (!api.getCacheInf(*fCacheFiles)) {
        fbError = true;
        fsCurrentMessage = api.ErrorMessage();
        // An unusable list is dropped, so a non-null fCacheFiles means at least one entry when the
        // update goes on to pruning.
        fCacheFiles.reset();
    } else if (fCacheFiles->Count() == 0) {
        fbError = true;
        fsCurrentMessage = kCacheListEmpty;
        fCacheFiles.reset();
    }
    return !fbError;
}

void TWebAPICacheUpdateThread::Problem(const std::string& text) {
    Show([&](TCacheUpdateView& view) { view.ShowProblem(text); });
}

bool TWebAPICacheUpdateThread::DownloadCacheFile(TWebAPI& api, const TWebAPI_CacheFiles& list, int32_t index,
                                                 std::string& problem) {
    std::string url;
    std::string localFile;
    // An entry that names no plain file cannot be fetched; it is passed over.
    if (!prepareafpcachefilename(fCachepath, list, index, url, localFile)) return true;
    // Its destructor removes the partial file, so the early returns below need no cleanup of their
    // own.
    TCacheFileDownload download(localFile);
    if (!download.Open()) {
        problem = download.ErrorText();
        return false;
    }
    if (!api.getCacheFile(url, &download.Stream())) {
        problem = download.ErrorText(api.ErrorMessage());
        return false;
    }
    if (!download.Commit(GetCacheFileSize(list, index))) {
        problem = download.ErrorText();
        return false;
    }
    return true;
}

void TWebAPICacheUpdateThread::DownloadMissingFiles(TWebAPI& api) {
    fiCurrentFile = 0;
    // The first failure ends the loop without setting fbError, so the update goes on to load what
    // is there. fiCurrentFile then stays on the failed entry, and RunUpdate depends on that to
    // name the missing files.
    while (!Terminated() && fiCurrentFile <= fCacheFiles->Count() - 1) {
        fiTotalSize = GetCacheFileSize(*fCacheFiles, fiCurrentFile);
        fiReceive = 0;
        UpdateProgress();
        std::string problem;
        if (!DownloadCacheFile(api, *fCacheFiles, fiCurrentFile, problem)) {
            fsCurrentMessage = problem;
            if (!Terminated()) Problem(problem);  // the program's end is no problem to report
            break;
        }
        ++fiCurrentFile;
    }
}

std::string TWebAPICacheUpdateThread::BackupNameFor(const std::string& name) const {
    const std::string base = WithTrailingSlash(fBackuppath) + name + "_" + BackupTimeStamp(std::time(nullptr));
    std::string candidate = base;
    std::error_code error;
    // Tries the plain stamped name, then "_2", "_3" and so on, ending at "_999". An error from
    // exists counts as "not there" and ends the search.
    for (int n = 2; std::filesystem::exists(candidate, error) && n < 1000; ++n) candidate = base + "_" + std::to_string(n);
    return candidate;
}

// Returns true once the file no longer stands in the cache folder; LoadCache relies on this, as a
// file left there would fail again in the next round.
bool TWebAPICacheUpdateThread::SetAside(const std::string& name, const std::string& reason) {
    const std::string path = fCachepath + name;
    char text[4096];
    if (!fBackuppath.empty()) {
        const std::string target = BackupNameFor(name);
        // A rename cannot cross file systems, among other failures; the file is then deleted below
        // instead.
        if (std::rename(path.c_str(), target.c_str()) == 0) {
            std::snprintf(text, sizeof text, kCacheFileDamagedMoved, name.c_str(), target.c_str(), reason.c_str());
            Problem(text);
            return true;
        }
    }
    std::error_code error;
    // remove returns false without an error when the file is already gone, which serves the
    // purpose just as well.
    if (std::filesystem::remove(path, error) || !error) {
        std::snprintf(text, sizeof text, kCacheFileDamagedDeleted, name.c_str(), reason.c_str());
        Problem(text);
        return true;
    }
    return false;
}

bool TWebAPICacheUpdateThread::FetchAgain(TWebAPI& api, const std::string& name) {
    // Searches the full list, because pruning deletes the entries of complete files from
    // fCacheFiles and a damaged file may well have had the right size.
    for (int32_t i = 0; i < fListedFiles.Count(); ++i) {
        if (UrlFileName(fListedFiles.Names(i)) != name) continue;
        std::string problem;
        if (!DownloadCacheFile(api, fListedFiles, i, problem)) {
            if (!Terminated()) Problem(problem);
            return false;
        }
        char text[1024];
        std::snprintf(text, sizeof text, kCacheFileFetchedAgain, name.c_str());
        Problem(text);
        return true;
    }
    return false;
}

bool TWebAPICacheUpdateThread::LoadCache(TWebAPI& api, std::vector<std::string>& leftOut) {
    std::vector<std::string> fetchedAgain;
    // Every round sets a file aside, and each file is fetched again once at most: the loop ends.
    while (!Terminated()) {
        // Without a loader the default outcome counts as loaded.
        const TCacheLoadOutcome outcome = fLoadCache ? fLoadCache(fCachepath) : TCacheLoadOutcome{};
        if (outcome.loaded) return true;
        if (Terminated()) return false;
        const std::string name = UrlFileName(outcome.failedFile);
        // Only a file directly in the cache folder may be moved or deleted. With the folder "/c/",
        // a failed "/c/sub/a" yields the name "a", but "/c/a" is a different path, so the update
        // stops instead.
        const bool inCacheFolder = !name.empty() && outcome.failedFile == fCachepath + name;
        if (!inCacheFolder || !SetAside(name, outcome.message)) {
            fbError = true;
            char text[4096];
            std::snprintf(text, sizeof text, kCacheLoadFailed, outcome.message.c_str());
            fsCurrentMessage = text;
            UpdateProgress();
            return false;
        }
        // A file that fails twice goes through this as follows: set aside and fetched, set aside
        // again and added to leftOut, then a third load without it.
        const bool firstFailure = std::find(fetchedAgain.begin(), fetchedAgain.end(), name) == fetchedAgain.end();
        if (firstFailure) {
            fetchedAgain.push_back(name);
            if (FetchAgain(api, name)) continue;
        }
        leftOut.push_back(name);
    }
    return false;
}

void TWebAPICacheUpdateThread::Execute() {
    try {
        RunUpdate();
    } catch (const std::exception& error) {
        // Whatever ends the update early (a cache folder that cannot be read, ...) is said; the
        // server then stays not ready, but not without a word.
        fbError = true;
        fsCurrentMessage = error.what();
        FreeWebAPI();
        UpdateProgress();
    }
}

void TWebAPICacheUpdateThread::RunUpdate() {
    Show([](TCacheUpdateView& view) {
        view.SetAction(kCacheActionQuery);
        view.SetMainBar(100, 0);
        view.SetFileBar(100, 0);
    });
    fbError = false;
    fCacheFiles.reset();
    fsCurrentMessage.clear();
    fiTotalSize = 0;
    fiReceive = 0;
    fbIsReceivedBytes = true;
    TWebAPI& api = *CreateWebAPI();

    if (!Terminated()) ServiceState(api);
    if (!fbError && !Terminated()) CacheInformation(api);
    if (!fCacheFiles || fbError || Terminated()) {
        UpdateProgress();
        FreeWebAPI();
        return;
    }

    // Copied before pruning, which deletes entries from fCacheFiles.
    fListedFiles = *fCacheFiles;
    Show([](TCacheUpdateView& view) { view.SetAction(kCacheActionPrune); });
    // Goes to the synchroniser directly, since Show would skip the pruning when there is no view.
    fSynchronize([&] { PruneCacheFolder(fCachepath, *fCacheFiles); });

    api.SetOnReceive([this](int64_t receive, bool isReceivedBytes) {
        fiReceive = receive;
        fbIsReceivedBytes = isReceivedBytes;
        UpdateProgress();
    });
    DownloadMissingFiles(api);
    // Detached before loading, where FetchAgain may download again: after five finished files
    // fiCurrentFile is 5, and a progress call would show " 6 / 5".
    api.SetOnReceive(nullptr);

    if (Terminated()) {
        UpdateProgress();
        FreeWebAPI();
        return;
    }
    // The files a failed download left out: the one that failed and those after it.
    std::vector<std::string> missing;
    // With five entries and a failure at index 2, the names of 2, 3 and 4 are collected; after a
    // full run fiCurrentFile equals the count and nothing is.
    for (int32_t i = fiCurrentFile; i < fCacheFiles->Count(); ++i) missing.push_back(UrlFileName(fCacheFiles->Names(i)));

    Show([](TCacheUpdateView& view) {
        view.SetAction(kCacheActionPrepare);
        view.SetMainBar(100, 100);
        view.SetFileBar(100, 100);
    });
    // The web client stays for fetching a damaged file once more (and for AbortRequest).
    const bool loaded = LoadCache(api, missing);
    FreeWebAPI();
    // LoadCache has already shown the reason if loading failed, and ready must not be posted then.
    if (!loaded || Terminated()) return;
    // An incomplete cache is reported but still goes on to ready.
    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
        char text[4096];
        std::snprintf(text, sizeof text, kCacheIncomplete, names.c_str());
        Problem(text);
    }
    Show([&](TCacheUpdateView& view) {
        view.SetAction(kCacheActionReady);
        view.SetBarsFull();
        view.PostReady();
    });
}

}  // namespace melvane
