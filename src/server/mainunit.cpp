/*
 * Carries the server from start to end on the main thread. Create builds the parts in a fixed
 * order and must return true before Run is called; Run drives the main loop, starts the cache
 * update shortly after and closes when a shutdown is requested. FShutdownRequested ends the loop,
 * while FClosed makes sure the teardown in FormClose happens once, whichever way it is reached.
 */
#include "server/mainunit.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>

#include "match/afpcomp_unit.h"
#include "platform/file_helpers.h"
#include "platform/msgbox.h"
#include "platform/os_api_unit.h"
#include "platform/pipe_path_unit.h"
#include "platform/syspfadutil_unit.h"
#include "server/debug_unit.h"
#include "server/frmcacheupdate_unit.h"
#include "server/menucommands_unit.h"
#include "server/shutdown_deadline.h"
#include "service/cacheaccess_unit.h"
#include "service/pipeserver_unit.h"
#include "web/webapi_unit.h"

namespace melvane {

namespace {

constexpr int kStartTimerMs = 100;

// The 0 in the sched_setaffinity call means the calling thread. Threads it starts later inherit
// the mask; threads already running keep theirs.
bool RestrictToFirstProcessor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

// The flag wins over both variables, and a variable that is set but empty counts as not set.
TShellKind ChooseShell(bool headlessFlag, const char* display, const char* waylandDisplay) {
    if (headlessFlag) return TShellKind::Headless;
    const auto named = [](const char* value) { return value != nullptr && value[0] != '\0'; };
    return named(display) || named(waylandDisplay) ? TShellKind::Desktop : TShellKind::Headless;
}

TServerArguments ParseServerArguments(const std::vector<std::string>& args) {
    TServerArguments parsed;
    // "local" counts only as the first argument, the processor option at any position: {"local",
    // "/onecore"} sets both, {"/onecore", "local"} only oneCore.
    if (!args.empty()) parsed.localMode = LowerCase(args[0]) == "local";
    for (const auto& arg : args) {
        const std::string word = UpperCaseDE(Trim(arg));
        if (word == "ONECORE" || word == "/ONECORE") parsed.oneCore = true;
    }
    return parsed;
}

TMainform::TMainform(TMainThreadQueue& mainThread) : FMainThread(mainThread) {}

TMainform::~TMainform() {
    if (!FClosed) FormClose();
}

// On false the caller must end with exitCode: 0 when another instance already runs, 1 for a real
// failure.
bool TMainform::Create(const std::vector<std::string>& args, int& exitCode) {
    exitCode = 0;
    // Module initialisation: folders, the request service (its listener runs from here on),
    // then the single-instance check.
    FFolders = DecideMelvaneFolders();
    FCacheAccess = std::make_unique<TCacheAccess>();
    FInstanceLock = std::make_unique<SingleInstanceLock>(MelvaneLockPath());
    if (!FInstanceLock->tryAcquire()) {
        if (FInstanceLock->heldElsewhere()) {
            ShowMessageBox(MessageKind::Warning, WithText(kAlreadyRunningFormat, kProgramName));
        } else {
            ShowMessageBox(MessageKind::Error, std::string(kPipeCreateErrorText) + kMessageLineBreak + FInstanceLock->errorText());
            exitCode = 1;
        }
        // Set on each failing path so that the destructor skips FormClose, which could otherwise
        // save an FConfig that was never read over the stored configuration.
        FClosed = true;
        FCacheAccess.reset();
        return false;
    }
    // A server nobody can reach must not run on as if it served: the desktop shows the
    // message, a headless run ends with exit code 1.
    if (!FCacheAccess->ListenError().empty()) {
        ShowMessageBox(MessageKind::Error, FCacheAccess->ListenError() + kMessageLineBreak + FCacheAccess->ListenErrorDetail());
        exitCode = 1;
        FClosed = true;
        FCacheAccess.reset();
        return false;
    }

    const TServerArguments arguments = ParseServerArguments(args);
    if (arguments.localMode) TWebAPI::SetLocalMode();
    FVersionText = MelvaneVersionText(FFolders.storeApp);
    TWebAPI::SetReferer(std::string(kMakerWebAddress) + "#" + kProgramName + FVersionText);
    if (arguments.oneCore && !RestrictToFirstProcessor())
        ShowMessageBox(MessageKind::Warning, "Fehler beim Ausführen der Prozessorzuordnung");

    if (FFolders.programFolder.empty() || FFolders.dataFolder.empty()) {
        ShowMessageBox(MessageKind::Warning,
                       std::string("Interner Fehler: Es konnte kein Datenpfad gefunden/erzeugt werden!") + kMessageLineBreak +
                           "Sollte dieses Problem permanent auftreten, wenden Sie sich bitte an den technischen "
                           "Support!" +
                           kMessageLineBreak + "startpfad_read:" + FFolders.programFolder + kMessageLineBreak +
                           "startpfad_write:" + FFolders.dataFolder + kMessageLineBreak);
        exitCode = 1;
        FClosed = true;
        FCacheAccess.reset();
        return false;
    }
    for (const char* subfolder : {kCacheSubfolder, kBackupSubfolder}) {
        if (!MakeFolder(FFolders.dataFolder + kPathDelimiter + subfolder)) {
            ShowMessageBox(MessageKind::Warning, std::string(kMakeFolderFailedText) + kMessageLineBreak +
                                                     "startpfad_write: " + FFolders.dataFolder);
            exitCode = 1;
            FClosed = true;
            FCacheAccess.reset();
            return false;
        }
    }

    FConfig = ReadConfiguration(ConfigFileName(FFolders.dataFolder), FVersionText);
    // In local mode the address from the configuration is left unused.
    if (!arguments.localMode) TWebAPI::SetBaseURL(FConfig.webApiBaseUrl);
    FCacheAccess->SetDecoderSettings(FConfig.decoder);
    // Without debugStart the log does not run and DebugEntry does nothing, so its callers need not
    // ask.
    if (FConfig.debugStart) {
        Debug_Init(std::string(kProgramName) + " " + FVersionText + " RP: " + FFolders.programFolder +
                       " WP: " + FFolders.dataFolder,
                   FFolders.dataFolder);
    }
    FCacheUpdate = std::make_unique<Tfrmcacheupdate>(FMainThread);
    // On a terminal the download progress rewrites one line; with standard error redirected each
    // step becomes a line of its own.
    FCacheUpdate->SetTerminal(::isatty(STDERR_FILENO) == 1);
    return true;
}

// Needs a successful Create. A second call does no harm, as `start` returns at once while its
// thread object exists.
void TMainform::StartCacheUpdate() {
    FCacheUpdate->start(*FCacheAccess, ReadLanguageCode(FFolders.programFolder), CacheFolder(FFolders.dataFolder),
                        FVersionText);
}

void TMainform::ApplyDecoderSettings() {
    if (FCacheAccess) FCacheAccess->SetDecoderSettings(FConfig.decoder);
}

ReportIdentity TMainform::Identity() const { return ReportIdentityOf(FConfig, FVersionText, TodayDayNumber()); }

void TMainform::Run() {
    const auto timerDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimerMs);
    bool timerFired = false;
    FMainThread.RunUntil([&] {
        // timerFired makes this a single shot: the first check at least 100 ms after Run began
        // starts the update. If a shutdown was requested by then, the update is skipped for good.
        if (!timerFired && std::chrono::steady_clock::now() >= timerDue) {
            timerFired = true;
            if (!FShutdownRequested) StartCacheUpdate();
        }
        return FShutdownRequested.load();
    }, 20);
    FormClose();
}

void TMainform::SetShutdownListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> guard(FListenerLock);
    FShutdownListener = std::move(listener);
}

void TMainform::RequestShutdown() {
    // The flag is set before Wake, so that the woken loop already finds it true. The listener then
    // runs with FListenerLock held and must not call SetShutdownListener or RequestShutdown, which
    // would block on the same mutex.
    FShutdownRequested = true;
    FMainThread.Wake();
    std::lock_guard<std::mutex> guard(FListenerLock);
    if (FShutdownListener) FShutdownListener();
}

bool TMainform::Beenden() {
    // A refusal returns before anything has changed. After consent this only requests the end; the
    // teardown follows when Run leaves its loop.
    if (!ConfirmBeenden(FCacheAccess ? FCacheAccess->PipeServerClientCount() : 0)) return false;
    if (FCacheAccess) FCacheAccess->Abort();
    RequestShutdown();
    return true;
}

void TMainform::Close() { FormClose(); }

void TMainform::CloseWithoutSaving() {
    // Must precede FormClose, because FormCloseQuery reads the flag; after the close it has no
    // effect.
    FSaveOnClose = false;
    FormClose();
}

void TMainform::FormCloseQuery() {
    DebugEntry("Formclose Query");
    DebugEntry("Formclose Query (zugelassen)");
    // Saved before the waits below, so that a thread that hangs cannot cost the user the
    // configuration.
    if (FSaveOnClose) WriteConfiguration(ConfigFileName(FFolders.dataFolder), FConfig);
    // The waits below end every thread in order; a request that hangs must not make them
    // endless.
    const TShutdownDeadline deadline(kShutdownGrace);
    // The update thread must not load into a table that is going away: stop it first. Nobody
    // runs the main loop any more, so its display steps run in its own thread from here on,
    // without the window.
    if (FCacheUpdate) FCacheUpdate->DetachDisplay();
    // Must come before Destroy. The update thread may sit in Synchronize waiting for this thread,
    // while Destroy makes this thread wait for it; without Close both could wait forever.
    FMainThread.Close();
    if (FCacheUpdate) FCacheUpdate->Destroy();
    FCacheAccess.reset();  // serverClosing; waits for every running request
}

void TMainform::FormClose() {
    if (FClosed) return;
    // Set before the work, so that a later Close or the destructor finds it done and returns.
    FClosed = true;
    // Comes before FormCloseQuery, which waits there for the running requests to end.
    if (FCacheAccess) FCacheAccess->Abort();
    FormCloseQuery();
    DebugEntry("Programmende: Shutdown (Tray)");
    // Destroy has already ended the update thread, so nothing is left to wait for here. Debug_Done
    // comes last to let the entries above reach the log, and its 0 keeps the file.
    FCacheUpdate.reset();
    Debug_Done(0);
}

}  // namespace melvane
