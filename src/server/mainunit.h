#pragma once
// The server's shell without a display: start-up in its fixed order, the start timer that
// launches the cache update, and the orderly shutdown on "Beenden", SIGTERM or SIGINT. The Qt
// tray program drives the same object and adds its windows on top.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/main_thread_queue.h"
#include "server/melvane_glob_unit.h"

namespace melvane {

class TCacheAccess;
class Tfrmcacheupdate;
class SingleInstanceLock;

// Maker's web address, the first part of the referer the web service sees.
inline constexpr const char* kMakerWebAddress = "https://www.melvane.de";
inline constexpr const char* kAlreadyRunningFormat = "Anwendung \"%s\" läuft bereits!";

// The server's words after the command line was read (see commandline_unit.h).
struct TServerArguments {
    bool localMode = false;  // first argument "local" (any case)
    bool oneCore = false;    // "ONECORE" or "/ONECORE" in any position and case
};
TServerArguments ParseServerArguments(const std::vector<std::string>& args);

class TMainform {
public:
    explicit TMainform(TMainThreadQueue& mainThread);
    ~TMainform();

    // Module initialisation and window creation. Returns false when the program must end now,
    // with the exit code in `exitCode` (0 for a second instance; 1 for a fatal folder error or a
    // socket that cannot be bound, after its message).
    bool Create(const std::vector<std::string>& args, int& exitCode);
    // Runs the main loop until Shutdown has been requested; fires the start timer after 100 ms.
    void Run();
    // Thread-safe request to end ("Beenden" from the system: no question asked).
    void RequestShutdown();
    // "Beenden" from the menu: asks when clients are connected; true when the program ends.
    bool Beenden();

    TCacheAccess* CacheAccess() const { return FCacheAccess.get(); }
    const TMelvaneFolders& Folders() const { return FFolders; }
    const TMelvaneConfig& Config() const { return FConfig; }
    const std::string& VersionText() const { return FVersionText; }

private:
    void StartTimer();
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
    bool FClosed = false;
};

}  // namespace melvane
