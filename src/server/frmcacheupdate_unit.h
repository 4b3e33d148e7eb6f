#pragma once
// The cache update's progress window, the part without widgets: it owns the update thread,
// forwards each display step to a progress display when one is set (the desktop shell's window)
// and otherwise writes each new action text to standard error as a progress line
// ("Status: ..."). The finished message hides the display and switches the request service to
// ready on the main thread.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "web/cacheupdate_unit.h"

namespace melvane {

class TCacheAccess;
class TMainThreadQueue;

// A window that shows the update's progress. Called on the main thread only.
class TCacheUpdateDisplay {
public:
    virtual ~TCacheUpdateDisplay() = default;
    // `start`: placed at the bottom right of its monitor's work area and shown, not modal.
    virtual void ShowAtStart() = 0;
    virtual void SetAction(const std::string& caption) = 0;
    virtual void SetMainBar(int32_t maximum, int32_t position) = 0;
    virtual void SetFileBar(int32_t maximum, int32_t position) = 0;
    virtual void SetBarsFull() = 0;
    // The finished message: the window hides itself.
    virtual void HideAfterReady() = 0;
};

class Tfrmcacheupdate : public TCacheUpdateView {
public:
    // `output` receives each progress line (standard error when empty).
    Tfrmcacheupdate(TMainThreadQueue& mainThread, std::function<void(const std::string&)> output = {});
    ~Tfrmcacheupdate() override;

    // Main thread, before `start`: the window that shows the progress instead of the lines.
    void SetDisplay(TCacheUpdateDisplay* display) { fDisplay = display; }
    // Main thread, before the main loop ends: the display goes away; later steps show nothing
    // (no progress lines either: the run had a window).
    void DetachDisplay();

    // Starts the update thread once: language, cache folder, the request service to load and
    // switch to ready.
    void start(TCacheAccess& access, const std::string& lang, const std::string& cachePath,
               const std::string& versionText);
    // Program end: aborts a running download, tells the thread to end and waits for it.
    void Destroy();

    void SetAction(const std::string& caption) override;
    void SetMainBar(int32_t maximum, int32_t position) override;
    void SetFileBar(int32_t maximum, int32_t position) override;
    void SetBarsFull() override;
    void PostReady() override;

    const std::string& Action() const { return fAction; }
    bool Visible() const { return fVisible; }

private:
    TMainThreadQueue& fMainThread;
    std::function<void(const std::string&)> fOutput;
    TCacheUpdateDisplay* fDisplay = nullptr;
    bool fQuiet = false;
    TCacheAccess* fAccess = nullptr;
    std::unique_ptr<TWebAPICacheUpdateThread> fWebAPIRequestThread;
    std::mutex fOutputLock;
    std::string fAction = "- -";
    bool fVisible = false;
};

}  // namespace melvane
