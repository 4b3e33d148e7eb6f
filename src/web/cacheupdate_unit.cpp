#include "web/cacheupdate_unit.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/dirlist.h"

namespace melvane {

namespace {

std::string TrimLower(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
    std::string result = text.substr(begin, end - begin);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

std::string UrlFileName(const std::string& url) {
    std::size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::vector<std::string> VisibleFiles(const std::string& folder) {
    std::vector<std::string> files;
    for (auto& name : ListFilesSorted(folder, "*", DirEntryFilter::Files))
        if (!name.empty() && name[0] != '.') files.push_back(name);
    return files;
}

std::string WithDelimiter(const std::string& folder) {
    return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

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
        if (std::filesystem::remove(WithDelimiter(folder) + name, error)) ++result.deleted;
        else ++result.failed;
    }
    return result;
}

bool ClearCacheFolder(const std::string& folder) { return ClearCacheFolderCounted(folder).failed == 0; }

void PruneCacheFolder(const std::string& folder, TWebAPI_CacheFiles& list) {
    for (const auto& name : VisibleFiles(folder)) {
        const std::string path = WithDelimiter(folder) + name;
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
    localFile = folder + name;
    return true;
}

int64_t GetCacheFileSize(const TWebAPI_CacheFiles& list, int32_t index) {
    if (index < 0 || index >= list.Count()) return -1;
    int64_t size = -1;
    return ParseInt64(list.ValueFromIndex(index), size) ? size : -1;
}

const std::string& ServiceMessageForLanguage(const std::string& lang, const std::string& message_de,
                                             const std::string& message_en) {
    if (!lang.empty() && TrimLower(lang) != "de") return message_en;
    return message_de;
}

TWebAPICacheUpdateThread::TWebAPICacheUpdateThread(TSynchronize synchronize, TLoadCache loadCache,
                                                   std::string versionText)
    : fSynchronize(std::move(synchronize)), fLoadCache(std::move(loadCache)), fVersionText(std::move(versionText)) {}

TWebAPICacheUpdateThread::~TWebAPICacheUpdateThread() {
    Terminate();
    WaitFor();
}

void TWebAPICacheUpdateThread::Show(const std::function<void(TCacheUpdateView&)>& step) {
    fSynchronize([&] {
        if (fDestForm != nullptr) step(*fDestForm);
    });
}

void TWebAPICacheUpdateThread::UpdateProgress() {
    Show([&](TCacheUpdateView& view) {
        if (!fCacheFiles || fbError || Terminated()) {
            view.SetAction(std::string(kCacheActionAborted) + " " + fsCurrentMessage);
            return;
        }
        const int32_t count = fCacheFiles->Count();
        char counter[48];
        std::snprintf(counter, sizeof counter, " %d / %d", fiCurrentFile + 1, count);
        view.SetAction(std::string(kCacheActionDownload) + counter);
        view.SetMainBar(count - 1, fiCurrentFile);
        if (fbIsReceivedBytes.load())
            view.SetFileBar(static_cast<int32_t>(fiTotalSize), static_cast<int32_t>(fiReceive.load()));
        else
            view.SetFileBar(50, static_cast<int32_t>(fiReceive.load() % 50));
    });
}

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
        fCacheFiles.reset();
    } else if (fCacheFiles->Count() == 0) {
        fbError = true;
        fsCurrentMessage = kCacheListEmpty;
        fCacheFiles.reset();
    }
    return !fbError;
}

void TWebAPICacheUpdateThread::DownloadMissingFiles(TWebAPI& api) {
    fiCurrentFile = 0;
    while (!Terminated() && fiCurrentFile <= fCacheFiles->Count() - 1) {
        fiTotalSize = GetCacheFileSize(*fCacheFiles, fiCurrentFile);
        fiReceive = 0;
        UpdateProgress();
        std::string url;
        std::string localFile;
        if (!prepareafpcachefilename(fCachepath, *fCacheFiles, fiCurrentFile, url, localFile)) {
            ++fiCurrentFile;
            continue;
        }
        std::ofstream file(localFile, std::ios::binary | std::ios::trunc);
        if (!file) throw std::runtime_error("Cache-Datei kann nicht angelegt werden: " + localFile);
        const bool ok = api.getCacheFile(url, &file);
        file.close();
        if (!ok) {
            fsCurrentMessage = api.ErrorMessage();
            break;
        }
        ++fiCurrentFile;
    }
}

void TWebAPICacheUpdateThread::Execute() {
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

    Show([](TCacheUpdateView& view) { view.SetAction(kCacheActionPrune); });
    fSynchronize([&] { PruneCacheFolder(fCachepath, *fCacheFiles); });

    api.SetOnReceive([this](int64_t receive, bool isReceivedBytes) {
        fiReceive = receive;
        fbIsReceivedBytes = isReceivedBytes;
        UpdateProgress();
    });
    DownloadMissingFiles(api);
    api.SetOnReceive(nullptr);

    if (Terminated()) {
        UpdateProgress();
        FreeWebAPI();
        return;
    }
    FreeWebAPI();
    Show([](TCacheUpdateView& view) {
        view.SetAction(kCacheActionPrepare);
        view.SetMainBar(100, 100);
        view.SetFileBar(100, 100);
    });
    if (fLoadCache) fLoadCache(fCachepath);
    if (Terminated()) return;
    Show([&](TCacheUpdateView& view) {
        view.SetAction(kCacheActionReady);
        view.SetBarsFull();
        view.PostReady();
    });
}

}  // namespace melvane
