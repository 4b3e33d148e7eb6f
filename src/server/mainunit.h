#pragma once
// The server's shell without a display: start-up in its fixed order, the start timer that
// launches the cache update, and the orderly shutdown on "Beenden", SIGTERM or SIGINT. The Qt
// tray program drives the same object and adds its windows on top.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/main_thread_queue.h"
#include "server/debug_unit.h"
#include "server/melvane_glob_unit.h"
#include "server/productinfo_unit.h"

namespace melvane {

class TCacheAccess;
class Tfrmcacheupdate;
class SingleInstanceLock;

inline constexpr const char* kAlreadyRunningFormat = "Anwendung \"%s\" läuft bereits!";

// The server's words after the command line was read (see commandline_unit.h).
struct TServerArguments {
    bool localMode = false;  // first argument "local" (any case)
    bool oneCore = false;    // "ONECORE" or "/ONECORE" in any position and case
};
TServerArguments ParseServerArguments(const std::vector<std::string>& args);

// Which shell a start gets: "--headless", or neither DISPLAY nor WAYLAND_DISPLAY naming a
// display (unset or empty), runs without windows; otherwise the desktop shell is tried.
enum class TShellKind { Headless, Desktop };
TShellKind ChooseShell(bool headlessFlag, const char* display, const char* waylandDisplay);

class TMainform {
public:
    explicit TMainform(TMainThreadQueue& mainThread);
    ~TMainform();

    // Module initialisation and window creation. Returns false when the program must end now,
    // with the exit code in `exitCode` (0 for a second instance; 1 for a fatal folder error or a
    // socket that cannot be bound, after its message).
    bool Create(const std::vector<std::string>& args, int& exitCode);
    // Headless main loop: runs until shutdown has been requested, fires the start timer after
    // 100 ms, then closes.
    void Run();
    // The start timer's work: starts the cache update (main thread, once).
    void StartCacheUpdate();
    // Thread-safe request to end without a question (SIGTERM, the session's end).
    void RequestShutdown();
    // "Beenden": asks when clients are connected; on going on aborts running comparisons and
    // requests the shutdown. True when the program ends.
    bool Beenden();
    // Called (in the requesting thread) by every shutdown request; the desktop shell ends its
    // event loop with it.
    void SetShutdownListener(std::function<void()> listener);
    bool ShutdownRequested() const { return FShutdownRequested; }
    // The close request and close (main thread, once): saves the configuration, destroys the
    // request service, ends the debug log.
    void Close();
    // After a configuration reset: closes without writing the configuration back.
    void CloseWithoutSaving();

    TCacheAccess* CacheAccess() const { return FCacheAccess.get(); }
    Tfrmcacheupdate* CacheUpdate() const { return FCacheUpdate.get(); }
    const TMelvaneFolders& Folders() const { return FFolders; }
    const TMelvaneConfig& Config() const { return FConfig; }
    // The values that live in memory until shutdown writes them (debug start, decoder settings,
    // the main window's position); a change of the decoder settings reaches the request service
    // through ApplyDecoderSettings.
    TMelvaneConfig& MutableConfig() { return FConfig; }
    void ApplyDecoderSettings();
    const std::string& VersionText() const { return FVersionText; }
    // Program, version, user ID, start counter and days since installation (for reports).
    ReportIdentity Identity() const;

private:
    void FormCloseQuery();
    void FormClose();

    TMainThreadQueue& FMainThread;
    TMelvaneFolders FFolders;
    TMelvaneConfig FConfig;
    std::string FVersionText;
    std::unique_ptr<TCacheAccess> FCacheAccess;
    std::unique_ptr<SingleInstanceLock> FInstanceLock;
    std::unique_ptr<Tfrmcacheupdate> FCacheUpdate;
    std::atomic<bool> FShutdownRequested{false};
    std::mutex FListenerLock;
    std::function<void()> FShutdownListener;
    bool FClosed = false;
    bool FSaveOnClose = true;
};

}  // namespace melvane
