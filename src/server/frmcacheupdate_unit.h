#pragma once
// The cache update's progress window, the part without widgets: it owns the update thread,
// forwards each display step to a progress display when one is set (the desktop shell's window)
// and otherwise writes to standard error: each new action text as a progress line
// ("Status: ..."), the bytes of the file being downloaded (every 5 MiB; on a terminal as one
// line that updates itself) and the problems the update met ("[Warnung] ..."). The finished
// message hides the display and switches the request service to ready on the main thread.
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
    // A problem the update met and went on with; the user must read it.
    virtual void ShowProblem(const std::string& text) = 0;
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
    void ShowProblem(const std::string& text) override;

    // Whether standard error is a terminal (progress then updates one line); tests set it.
    void SetTerminal(bool terminal) { fTerminal = terminal; }

    const std::string& Action() const { return fAction; }
    bool Visible() const { return fVisible; }

private:
    // Loads the folder into the table; a failure empties the table and names the damaged file.
    TCacheLoadOutcome LoadCache(const std::string& cachePath);
    // Writes a line; `updating` lines (the bytes of a file) overwrite each other on a terminal.
    void Output(const std::string& line, bool updating);

    TMainThreadQueue& fMainThread;
    std::function<void(const std::string&)> fOutput;
    TCacheUpdateDisplay* fDisplay = nullptr;
    bool fQuiet = false;
    TCacheAccess* fAccess = nullptr;
    std::unique_ptr<TWebAPICacheUpdateThread> fWebAPIRequestThread;
    std::mutex fOutputLock;
    std::string fAction = "- -";
    bool fVisible = false;
    bool fTerminal = false;
    bool fLineOpen = false;  // an updating line waits for its end on the terminal
};

}  // namespace melvane
