#pragma once
// The request service of the server: one object per process that owns the socket listener, the
// shared fingerprint comparison table and the readiness state. Its request handler answers each
// client request with a result or an error document.
//
// States: serverInit (created; the cache is not loaded yet; requests are refused) ->
// serverReady (set once by the cache update) -> serverClosing (set when it is destroyed).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "afp/decoderkonfig_unit.h"
#include "identify/afpidentify_unit.h"
#include "platform/heap_release.h"
#include "web/webapi_unit.h"

namespace melvane {

class TAFPComp;
class TPipeServer;

enum class TPipeServerState : uint8_t {
    serverInit = 0,
    serverReady = 1,
    serverClosing = 2,
};

inline constexpr const char* kServerNotReadyText = "Der lokale Server ist noch nicht bereit, bitte warten.";
inline constexpr const char* kServerClosingText = "Der lokale Server wird beendet";
inline constexpr const char* kServerStateUnknownText =
    "Der Serverstatus konnte nicht ermittelt werden oder ist unbekannt";
inline constexpr const char* kUnexpectedErrorText = "Es ist ein unbekannter Fehler aufgetreten";

// The decoder settings of the configuration that each request applies to its own decoder.
using TRequestDecoderSettings = TDecoderSettings;

class TCacheAccess {
public:
    // Sets serverInit, starts the listener on `pipePath` (empty: the user's socket path) and
    // creates the comparison table. A listener that cannot bind leaves the object usable; see
    // ListenError().
    explicit TCacheAccess(const std::string& pipePath = std::string());
    // serverClosing, stops the listener (waits for every running request), then aborts and
    // frees the comparison table.
    ~TCacheAccess();
    TCacheAccess(const TCacheAccess&) = delete;
    TCacheAccess& operator=(const TCacheAccess&) = delete;

    TAFPComp& AfpComp() { return *FAfpCompObj; }
    TPipeServerState PipeServerState() const { return FPipeServerState.load(); }
    void SetPipeServerState(TPipeServerState value) { FPipeServerState.store(value); }
    int32_t PipeServerClientCount() const;
    // Ends running comparisons quickly (used before shutdown).
    void Abort();
    // Why the listener could not start: its fixed text, and the system's reason. Both empty
    // while it listens.
    std::string ListenError() const;
    std::string ListenErrorDetail() const;

    void SetDecoderSettings(const TRequestDecoderSettings& settings);
    TRequestDecoderSettings DecoderSettings() const;

    // The request handler: one request message in, one reply document out. A file name that
    // names no regular file (missing, a folder, a FIFO, a device, ...) is answered with
    // "Datei existiert nicht" without opening it. When the last of the identifications that
    // ran at the same time ends, the heap's free pages go back to the system before its reply
    // is built (see platform/heap_release.h).
    std::string HandleRequest(const std::string& request);

private:
    TAFPIdentifyResult Identify(const std::string& fileName, TWebAPI_Tag& remoteTag,
                                std::string& trace);
    // The decoders' kept buffers and the heap's free pages go back to the system.
    static void ReleaseIdleMemory();

    std::atomic<TPipeServerState> FPipeServerState{TPipeServerState::serverInit};
    std::unique_ptr<TPipeServer> FPipeServerObj;
    std::unique_ptr<TAFPComp> FAfpCompObj;
    mutable std::mutex FSettingsLock;
    TRequestDecoderSettings FDecoderSettings;
    TQuietPoint FIdentificationsInFlight{&ReleaseIdleMemory};
};

}  // namespace melvane
