#include "server/frmcacheupdate_unit.h"

#include <iostream>

#include "match/afpcomp_unit.h"
#include "platform/main_thread_queue.h"
#include "service/cacheaccess_unit.h"

namespace melvane {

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
        [this](const std::string& path) {
            if (fAccess) fAccess->AfpComp().loadfromafpcache(path, false);
        },
        versionText);
    fWebAPIRequestThread->SetDestForm(this);
    fWebAPIRequestThread->SetLang(lang);
    fWebAPIRequestThread->SetCachepath(cachePath);
    fWebAPIRequestThread->Start();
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

void Tfrmcacheupdate::SetAction(const std::string& caption) {
    std::lock_guard<std::mutex> guard(fOutputLock);
    if (fDisplay) {
        fAction = caption;
        fDisplay->SetAction(caption);
        return;
    }
    if (caption == fAction) return;
    fAction = caption;
    if (fQuiet) return;
    const std::string line = "Status: " + caption;
    if (fOutput) fOutput(line);
    else std::cerr << line << std::endl;
}

void Tfrmcacheupdate::DetachDisplay() {
    if (fDisplay) fQuiet = true;
    fDisplay = nullptr;
}

void Tfrmcacheupdate::SetMainBar(int32_t maximum, int32_t position) {
    if (fDisplay) fDisplay->SetMainBar(maximum, position);
}

void Tfrmcacheupdate::SetFileBar(int32_t maximum, int32_t position) {
    if (fDisplay) fDisplay->SetFileBar(maximum, position);
}

void Tfrmcacheupdate::SetBarsFull() {
    if (fDisplay) fDisplay->SetBarsFull();
}

void Tfrmcacheupdate::PostReady() {
    fMainThread.Post([this] {
        fVisible = false;
        if (fDisplay) fDisplay->HideAfterReady();
        if (fAccess) fAccess->SetPipeServerState(TPipeServerState::serverReady);
    });
}

}  // namespace melvane
