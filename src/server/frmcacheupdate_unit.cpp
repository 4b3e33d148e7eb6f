#include "server/frmcacheupdate_unit.h"

#include <cstdio>
#include <iostream>

#include "match/afpcachebin_unit.h"
#include "match/afpcomp_unit.h"
#include "platform/file_helpers.h"
#include "platform/main_thread_queue.h"
#include "server/melvane_glob_unit.h"
#include "service/cacheaccess_unit.h"

namespace melvane {

namespace {

constexpr const char* kProblemPrefix = "[Warnung] ";
// Ends an updating line on a terminal: back to its start, and the rest of it cleared.
constexpr const char* kClearLine = "\r\x1b[K";

// Bytes as MiB with one decimal, written the German way ("10,5").
std::string MiB(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    std::string result = text;
    for (char& c : result)
        if (c == '.') c = ',';
    return result;
}

// "Backup" beside the cache folder ("<data>/Cache/" gives "<data>/Backup").
std::string BackupFolderBeside(const std::string& cachePath) {
    return WithTrailingSlash(FolderOf(WithoutTrailingSlashes(cachePath))) + kBackupSubfolder;
}

}  // namespace

Tfrmcacheupdate::Tfrmcacheupdate(TMainThreadQueue& mainThread, std::function<void(const std::string&)> output)
    : fMainThread(mainThread), fOutput(std::move(output)) {}

Tfrmcacheupdate::~Tfrmcacheupdate() { Destroy(); }

void Tfrmcacheupdate::start(TCacheAccess& access, const std::string& lang, const std::string& cachePath,
                            const std::string& versionText) {
    if (fWebAPIRequestThread) return;
    fAccess = &access;
    fVisible = true;
    if (fDisplay) fDisplay->ShowAtStart();
    fWebAPIRequestThread = std::make_unique<TWebAPICacheUpdateThread>(
        [this](const std::function<void()>& task) { fMainThread.Synchronize(task); },
        [this](const std::string& path) { return LoadCache(path); }, versionText);
    fWebAPIRequestThread->SetDestForm(this);
    fWebAPIRequestThread->SetLang(lang);
    fWebAPIRequestThread->SetCachepath(cachePath);
    fWebAPIRequestThread->SetBackuppath(BackupFolderBeside(cachePath));
    fWebAPIRequestThread->Start();
}

TCacheLoadOutcome Tfrmcacheupdate::LoadCache(const std::string& cachePath) {
    TCacheLoadOutcome outcome;
    if (fAccess == nullptr) return outcome;
    TAFPComp& table = fAccess->AfpComp();
    try {
        table.loadfromafpcache(cachePath, false);
        char text[256];
        std::snprintf(text, sizeof text, "Lokaler Cache: %d Fingerabdrücke aus %zu Dateien geladen",
                      table.datacountloaded(), ListAfpCacheFiles(cachePath).size());
        Output(text, false);
    } catch (const TAfpCacheFileError& error) {
        outcome = {false, error.Path(), error.what()};
    } catch (const std::exception& error) {
        outcome = {false, std::string(), error.what()};
    }
    // Half a load must not serve: the next attempt (or nothing) starts from an empty table.
    if (!outcome.loaded) table.afploadsetup(0);
    return outcome;
}

void Tfrmcacheupdate::Destroy() {
    if (!fWebAPIRequestThread) return;
    try {
        fWebAPIRequestThread->AbortRequest();
    } catch (...) {
    }
    fWebAPIRequestThread->Terminate();
    fWebAPIRequestThread.reset();  // waits until the thread has returned
    fAccess = nullptr;
}

void Tfrmcacheupdate::Output(const std::string& line, bool updating) {
    std::lock_guard<std::mutex> guard(fOutputLock);
    // A run with a window writes no lines, also after the window has gone.
    if (fDisplay != nullptr || fQuiet) return;
    auto write = [this](const std::string& text, bool lineEnd) {
        if (fOutput) fOutput(text);
        else if (lineEnd) std::cerr << text << std::endl;
        else std::cerr << text << std::flush;
    };
    if (!fTerminal) {
        write(line, true);
        return;
    }
    if (updating) {
        write(kClearLine + line, false);
        fLineOpen = true;
        return;
    }
    if (fLineOpen) write(kClearLine, false);
    fLineOpen = false;
    write(line, true);
}

void Tfrmcacheupdate::SetAction(const std::string& caption) {
    if (fDisplay) {
        fAction = caption;
        fDisplay->SetAction(caption);
        return;
    }
    if (caption == fAction) return;
    fAction = caption;
    Output("Status: " + caption, false);
}

void Tfrmcacheupdate::DetachDisplay() {
    if (fDisplay) fQuiet = true;
    fDisplay = nullptr;
}

void Tfrmcacheupdate::SetMainBar(int32_t maximum, int32_t position) {
    if (fDisplay) fDisplay->SetMainBar(maximum, position);
}

void Tfrmcacheupdate::SetFileBar(int32_t maximum, int32_t position) {
    if (fDisplay) {
        fDisplay->SetFileBar(maximum, position);
        return;
    }
    // Only the bytes of a download: a file's start (its action line says enough) and the full
    // bars of the later steps are no news.
    if (position <= 0 || fAction.rfind(kCacheActionDownload, 0) != 0) return;
    std::string line = "Status: " + fAction + ": " + MiB(position);
    if (maximum > 0) line += " von " + MiB(maximum);
    Output(line + " MiB", true);
}

void Tfrmcacheupdate::SetBarsFull() {
    if (fDisplay) fDisplay->SetBarsFull();
}

void Tfrmcacheupdate::ShowProblem(const std::string& text) {
    if (fDisplay) {
        fDisplay->ShowProblem(text);
        return;
    }
    Output(kProblemPrefix + text, false);
}

void Tfrmcacheupdate::PostReady() {
    fMainThread.Post([this] {
        fVisible = false;
        if (fDisplay) fDisplay->HideAfterReady();
        if (fAccess) fAccess->SetPipeServerState(TPipeServerState::serverReady);
    });
}

}  // namespace melvane
