/*
 * Answers the pipe server's requests by identifying the named audio file and returning an XML
 * document. The listener's callback leads to HandleRequest, which checks the server state, reads
 * the file name and lets Identify work with its own decoder, web client and tag objects. Requests
 * share the comparison table, the decoder settings behind their mutex, the atomic state and the
 * count of running identifications. Failures inside a request travel as exceptions to one handler
 * that turns them into an error document.
 */
#include "service/cacheaccess_unit.h"

#include "afp/afpconst_unit.h"
#include "afp/afpdecode_unit.h"
#include "afp/afpmpgsegments_unit.h"
#include "identify/afpidentify_unit.h"
#include "match/afpcomp_unit.h"
#include "platform/exception.h"
#include "platform/file_helpers.h"
#include "platform/pipe_path_unit.h"
#include "service/melvane_share_unit.h"
#include "service/pipeserver_unit.h"
#include "tags/tag_advanced_unit.h"
#include "tags/tag_simple_unit.h"
#include "web/webapi_unit.h"

namespace melvane {

namespace {

constexpr const char* kFileMissingText = "Datei existiert nicht";

std::string ResultErrorText(TAFPIdentifyResult result) {
    switch (result) {
        case TAFPIdentifyResult::resultFileDoesNotExists: return kFileMissingText;
        case TAFPIdentifyResult::resultFileUnsupported: return "Dateityp nicht unterstützt";
        case TAFPIdentifyResult::resultCantGenerateAFP:
            return "Datei konnte nicht verarbeitet werden, möglicherweise konnte für die Datei kein AFP generiert "
                   "werden. Prüfen Sie ggf. die Decodereinstellungen.";
        case TAFPIdentifyResult::resultAFPError:
            return "Datei konnte nicht verarbeitet werden, es wurde kein gültiger AFP generiert";
        default: return "Unbekannter fehler";
    }
}

// Expects a state other than serverReady, which would get the unknown-state text of the default
// branch.
std::string NotReadyText(TPipeServerState state) {
    switch (state) {
        case TPipeServerState::serverInit: return kServerNotReadyText;
        case TPipeServerState::serverClosing: return kServerClosingText;
        default: return kServerStateUnknownText;
    }
}

void ConfigureDecoder(TAFPDecoder& decoder, const TRequestDecoderSettings& settings) {
    // Without both the switch and a command the decoder keeps the type it was constructed with.
    if (!settings.extDecoderVerwenden || settings.extDecoderCmd.empty()) return;
    decoder.SetDecodertype(settings.extDecoderPipeModus ? RAfpDecodertype::dtExtPipe : RAfpDecodertype::dtExtFile);
    decoder.SetExtDecodercmd(settings.extDecoderCmd);
    decoder.SetExtDecoderPipeOutParam(settings.extDecoderPipeoutParam);
    // A folder that has since vanished is skipped, so the decoder's own temp folder setting stays
    // in force.
    if (!settings.extDecoderTempDir.empty() && FolderExists(settings.extDecoderTempDir))
        decoder.SetTempDir(settings.extDecoderTempDir);
}

}  // namespace

TCacheAccess::TCacheAccess(const std::string& pipePath) {
    // The state must be set before the listener starts: requests can arrive before the comparison
    // table below exists, and serverInit makes HandleRequest refuse them without touching it.
    FPipeServerState.store(TPipeServerState::serverInit);
    FPipeServerObj = std::make_unique<TPipeServer>(pipePath.empty() ? MelvanePipePath() : pipePath);
    FPipeServerObj->SetOnReceive(
        [this](TPipeServerIOHandler&, const std::string& request, std::string& reply) { reply = HandleRequest(request); });
    FPipeServerObj->Start();
    FAfpCompObj = std::make_unique<TAFPComp>();
}

TCacheAccess::~TCacheAccess() {
    FPipeServerState.store(TPipeServerState::serverClosing);
    // The workers use the comparison table through Identify, so they must have ended before it is
    // emptied and freed below. Requests arriving meanwhile already see serverClosing.
    FPipeServerObj.reset();  // waits until every worker has ended
    if (FAfpCompObj) {
        FAfpCompObj->Abort();
        FAfpCompObj->afploadsetup(0);
        FAfpCompObj.reset();
    }
}

int32_t TCacheAccess::PipeServerClientCount() const { return FPipeServerObj ? FPipeServerObj->ClientCount() : 0; }

void TCacheAccess::Abort() {
    if (FAfpCompObj) FAfpCompObj->Abort();
}

std::string TCacheAccess::ListenError() const { return FPipeServerObj ? FPipeServerObj->ListenError() : std::string(); }

std::string TCacheAccess::ListenErrorDetail() const {
    return FPipeServerObj ? FPipeServerObj->ListenErrorDetail() : std::string();
}

void TCacheAccess::SetDecoderSettings(const TRequestDecoderSettings& settings) {
    // Worker threads copy the settings while another thread may replace them; the lock keeps a
    // request from seeing half-written strings.
    std::lock_guard<std::mutex> guard(FSettingsLock);
    FDecoderSettings = settings;
}

TRequestDecoderSettings TCacheAccess::DecoderSettings() const {
    std::lock_guard<std::mutex> guard(FSettingsLock);
    return FDecoderSettings;
}

void TCacheAccess::ReleaseIdleMemory() {
    ReleaseKeptMp3Buffers();
    ReleaseFreeHeap();
}

// The decoder's, scan's and web client's memory is freed when the scope ends, so the last
// identification of a burst gives back what all of them left in the heap.
TAFPIdentifyResult TCacheAccess::Identify(const std::string& fileName, TWebAPI_Tag& remoteTag,
                                          std::string& trace) {
    // Declared first and therefore destroyed last: the decoder, web client and tags below are
    // already freed when this scope may trigger ReleaseIdleMemory.
    const TQuietPoint::Scope inFlight(FIdentificationsInFlight);
    TAFPDecoder decoder;
    // Works on a copy of the settings, so a change made during an identification takes effect with
    // the next request.
    ConfigureDecoder(decoder, DecoderSettings());
    TWebAPI webApi;
    TSimpleTag simpleTag;
    TAdvancedTag advancedTag;
    TWebAPI_Tag localTag;
    std::string remoteFGUID;
    std::string remoteTGUID;
    int32_t match = 0;
    int32_t rating = 0;
    return TAFPIdentify::IdentifyTitle(fileName, *FAfpCompObj, decoder, webApi, simpleTag,
                                       advancedTag, localTag, remoteTag, remoteFGUID, remoteTGUID,
                                       match, rating, trace);
}

std::string TCacheAccess::HandleRequest(const std::string& request) {
    // Read once, so the check and the error text refer to the same state even if it changes in
    // between.
    const TPipeServerState state = FPipeServerState.load();
    if (state != TPipeServerState::serverReady)
        return SaveClientApiDocument(*CreateErrorResponse(NotReadyText(state)));

    // Both live outside the try block so that the error reply can include whatever was filled in
    // before the failure.
    std::string fileName;
    std::string trace;
    try {
        fileName = ReadRequestFileName(request);
        // Only a regular file (links followed) is opened: a FIFO would block the worker in
        // open() for good, and a device like /dev/zero never ends.
        if (!RegularFileExists(fileName))
            throw Exception(std::string(kFileMissingText) + ":" + fileName);

        TWebAPI_Tag remoteTag;
        const TAFPIdentifyResult result = Identify(fileName, remoteTag, trace);
        // These two results count as success; the others become an exception, so they share the
        // reply format of real exceptions.
        if (result != TAFPIdentifyResult::resultUnchanged && result != TAFPIdentifyResult::resultNewData)
            throw Exception(ResultErrorText(result));
        return SaveClientApiDocument(*CreateResultResponse(fileName, remoteTag.Title, remoteTag.Artist,
                                                           remoteTag.Album, remoteTag.Genre, remoteTag.Track,
                                                           remoteTag.Year, remoteTag.BPM, remoteTag.SynPos));
    } catch (const std::exception& error) {
        // For a missing /a.mp3 the text ends in "aufgetreten: Datei existiert nicht:/a.mp3 /a.mp3
        // ", with the name twice and a closing blank because the trace is still empty. If the
        // request itself could not be parsed, the file name is empty too.
        return SaveClientApiDocument(*CreateErrorResponse(std::string(kUnexpectedErrorText) + ": " + error.what() +
                                                          " " + fileName + " " + trace));
    }
}

}  // namespace melvane
