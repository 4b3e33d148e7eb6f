#pragma once
// The cache update's progress "window" of a run without a display: each new action text goes to
// standard error as a progress line ("Status: ..."); the finished message switches the request
// service to ready on the main thread.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "web/cacheupdate_unit.h"

namespace melvane {

class TCacheAccess;
class TMainThreadQueue;

class Tfrmcacheupdate : public TCacheUpdateView {
public:
    // `output` receives each progress line (standard error when empty).
    Tfrmcacheupdate(TMainThreadQueue& mainThread, std::function<void(const std::string&)> output = {});
    ~Tfrmcacheupdate() override;

    // Starts the update thread once: language, cache folder, the request service to load and
    // switch to ready.
    void start(TCacheAccess& access, const std::string& lang, const std::string& cachePath,
               const std::string& versionText);
    // Program end: aborts a running download, tells the thread to end and waits for it.
    void Destroy();

    void SetAction(const std::string& caption) override;
    void SetMainBar(int32_t, int32_t) override {}
    void SetFileBar(int32_t, int32_t) override {}
    void SetBarsFull() override {}
    void PostReady() override;

    const std::string& Action() const { return fAction; }
    bool Visible() const { return fVisible; }

private:
    TMainThreadQueue& fMainThread;
    std::function<void(const std::string&)> fOutput;
    TCacheAccess* fAccess = nullptr;
    std::unique_ptr<TWebAPICacheUpdateThread> fWebAPIRequestThread;
    std::mutex fOutputLock;
    std::string fAction = "- -";
    bool fVisible = false;
};

}  // namespace melvane
