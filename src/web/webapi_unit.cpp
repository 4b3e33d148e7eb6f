/*
 * Carries out the service's operations through the request functions inherited from TWebRequest,
 * and provides the thread base that runs them in the background. The base address and referer are
 * shared by the process behind one mutex, test mode is an atomic flag. Metadata queries and
 * additions go through PostWithRetry, while ratings are posted once. In the thread base, Start
 * runs Execute, frees the request object and only then reports the thread as finished; fWebAPILock
 * lets other threads abort a request or read its progress while the worker creates or frees that
 * object.
 */
#include "web/webapi_unit.h"

#include <iterator>

#include "platform/file_helpers.h"

namespace melvane {
namespace {

constexpr const char* kStateFile = "getState.php";
constexpr const char* kCacheInfFile = "getAFPCacheInf.php";
constexpr const char* kTagFile = "getAFPTag.php";
// The total number of POSTs, the first one included.
constexpr int kTagAttempts = 2;

constexpr const char* kAPIInfLocal = "Lokal";
constexpr const char* kAPIInfRemote = "Remote";
constexpr const char* kAPIInfTLS = " (TLS)";
constexpr const char* kAPIInfTest = " (Test)";
// The name of this machine that local mode puts into the base address.
constexpr const char* kLocalHostName = "localhost";

struct Settings {
    std::mutex lock;
    std::string baseUrl = kDefaultWebAPIBaseURL;
    std::string referer;
};

// Created on the first call, which C++ guarantees to happen once even with several threads, so the
// settings exist whenever they are first asked for.
Settings& UnitSettings() {
    static Settings settings;
    return settings;
}

std::atomic<bool> gTestMode{false};

std::string ReadRest(std::istream& stream) {
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

}  // namespace

// --- settings --------------------------------------------------------------------------------

void TWebAPI::SetReferer(const std::string& referer) {
    std::lock_guard lock(UnitSettings().lock);
    UnitSettings().referer = referer;
}

std::string TWebAPI::GetReferer() {
    std::lock_guard lock(UnitSettings().lock);
    // The copy is made before the lock is released, so the caller holds a string of its own that a
    // later SetReferer cannot change.
    return UnitSettings().referer;
}

void TWebAPI::SetBaseURL(const std::string& baseUrl) {
    std::lock_guard lock(UnitSettings().lock);
    UnitSettings().baseUrl = baseUrl;
}

std::string TWebAPI::GetBaseURL() {
    std::lock_guard lock(UnitSettings().lock);
    return UnitSettings().baseUrl;
}

void TWebAPI::SetLocalMode() { SetBaseURL(kLocalWebAPIBaseURL); }

void TWebAPI::SetTestMode() { gTestMode = true; }

bool TWebAPI::GetTestMode() { return gTestMode.load(); }

std::string TWebAPI::GetAPIInf() {
    const std::string base = GetBaseURL();
    // The host name is searched for in the whole address. An https address without it gives
    // "Remote (TLS)", and "Remote (TLS) (Test)" in test mode.
    std::string text = base.find(kLocalHostName) != std::string::npos ? kAPIInfLocal : kAPIInfRemote;
    if (StartsWithNoCase(base, "https")) text += kAPIInfTLS;
    if (GetTestMode()) text += kAPIInfTest;
    return text;
}

void TWebAPI::getAFPTag_Pepare(TWebAPI_Tag& WebAPI_Tag) { WebAPI_Tag = TWebAPI_Tag{}; }

// --- operations ------------------------------------------------------------------------------

TWebAPI::TWebAPI() { TWebRequest::SetReferer(GetReferer()); }

bool TWebAPI::getState(bool& Online, std::string& message_de, std::string& message_en,
                       std::string& client_minvers) {
    // Cleared before the request, so a failed call never leaves the state of an earlier one in the
    // caller's variables.
    Online = false;
    message_de.clear();
    message_en.clear();
    client_minvers.clear();
    std::unique_ptr<pugi::xml_document> answer;
    if (!WebRequest_xml(GetBaseURL() + kStateFile, false, nullptr, answer) || !answer) return false;
    TWebAPI_State state;
    if (!ReadApiState(*answer, state)) return false;
    Online = state.Online;
    message_de = state.message_de;
    message_en = state.message_en;
    client_minvers = state.client_minvers;
    return true;
}

bool TWebAPI::getCacheInf(TWebAPI_CacheFiles& cacheFiles) {
    cacheFiles.Clear();
    std::unique_ptr<pugi::xml_document> answer;
    if (!WebRequest_xml(GetBaseURL() + kCacheInfFile, false, nullptr, answer) || !answer) return false;
    return ReadAFPCache(*answer, cacheFiles);
}

bool TWebAPI::getCacheFile(const std::string& CacheFileUrl, std::ostream* Stream) {
    if (Stream == nullptr) return false;
    std::string responseType;
    return WebRequest_stream(CacheFileUrl, "", false, false, nullptr, Stream, responseType);
}

// Returns true only with a parsed answer in `answer`; on false it is left untouched. An answer
// that is a document with another root ends the call with the exception of ReadRemoteApiAnswer and
// is not tried again.
bool TWebAPI::PostWithRetry(const pugi::xml_document& request, TWebAPI_Answer& answer) {
    const std::string url = GetBaseURL() + kTagFile;
    // Status 500 ends the loop after one POST. Code -1, or 200 without a usable document, leads to
    // a second POST of the same request, and a second such result gives false.
    for (int attempt = 0; attempt < kTagAttempts; ++attempt) {
        std::unique_ptr<pugi::xml_document> response;
        const bool ok = WebRequest_xml(url, true, &request, response);
        if (ok && response) {
            answer = ReadRemoteApiAnswer(*response);
            return true;
        }
        // An answer with an error status is final; a transfer that did not complete, or an
        // answer that is no document, is worth a second try.
        if (ResponseCode() != 200 && ResponseCode() != -1) return false;
    }
    return false;
}

bool TWebAPI::getAFPTag_Update(TWebAPI_Update& WebAPI_Update, bool bhighlight) {
    WebAPI_Update.retFGUID.clear();
    WebAPI_Update.retTGUID.clear();
    WebAPI_Update.retRating = 0;
    // Test mode takes precedence: the letter is then T whatever `bhighlight` says. Otherwise it is
    // U2 with highlight and U without.
    const char* function = GetTestMode() ? kFunctionTest : (bhighlight ? kFunctionUpdateHighlight : kFunctionUpdate);
    const auto request = BuildUpdateRequest(function, WebAPI_Update.FGUID, WebAPI_Update.Tag);
    TWebAPI_Answer answer;
    if (!PostWithRetry(*request, answer)) return false;
    // Replaced only after success. When the call fails the caller still has its local metadata in
    // Tag, with the returned identifiers empty and the rating 0.
    WebAPI_Update.Tag = answer.Tag;
    WebAPI_Update.retFGUID = answer.FGUID;
    WebAPI_Update.retTGUID = answer.TGUID;
    WebAPI_Update.retRating = answer.Rating;
    return true;
}

bool TWebAPI::getAFPTag_Add(TWebAPI_Add& WebAPI_Add) {
    WebAPI_Add.retFGUID.clear();
    WebAPI_Add.retTGUID.clear();
    // Reads from the current position to the end, once for both attempts, since a retry sends the
    // finished document again. A second call with the same stream finds it at its end unless the
    // caller rewinds it.
    const std::string afpPart = WebAPI_Add.AFPpart != nullptr ? ReadRest(*WebAPI_Add.AFPpart) : std::string();
    const auto request = BuildAddRequest(afpPart, WebAPI_Add.Tag);
    TWebAPI_Answer answer;
    if (!PostWithRetry(*request, answer)) return false;
    WebAPI_Add.Tag = answer.Tag;
    WebAPI_Add.retFGUID = answer.FGUID;
    WebAPI_Add.retTGUID = answer.TGUID;
    return true;
}

bool TWebAPI::getAFPTag_rate(const std::string& FGUID, const std::string& TGUID) {
    const auto request = BuildRateRequest(kFunctionRate, FGUID, TGUID);
    std::unique_ptr<pugi::xml_document> response;
    // The result tells only whether the request function succeeded; the answer document is dropped
    // unread. There is no second attempt and no special case for test mode.
    return WebRequest_xml(GetBaseURL() + kTagFile, true, request.get(), response);
}

bool TWebAPI::getAFPTag_degrate(const std::string& FGUID, const std::string& TGUID) {
    const auto request = BuildRateRequest(kFunctionDegrate, FGUID, TGUID);
    std::unique_ptr<pugi::xml_document> response;
    return WebRequest_xml(GetBaseURL() + kTagFile, true, request.get(), response);
}

// --- worker thread base ----------------------------------------------------------------------

TWebAPIRequestBaseThread::~TWebAPIRequestBaseThread() {
    Terminate();
    WaitFor();
}

void TWebAPIRequestBaseThread::Start() {
    // A second Start has no effect until the thread has been joined. Assigning to a thread that is
    // still joinable would end the process.
    if (fThread.joinable()) return;
    fThread = std::thread([this] {
        // An exception that left the thread function would end the whole process, so its text is
        // kept for FatalException instead.
        try {
            Execute();
        } catch (const std::exception& error) {
            fFatalException = error.what();
        } catch (...) {
            fFatalException = "unknown exception";
        }
        // Also frees the object when Execute threw before doing so; after a normal FreeWebAPI this
        // finds nothing left.
        FreeWebAPI();
        // Must stay last: a thread that sees fFinished true may read fFatalException without a
        // lock, because the text was written before this store.
        fFinished = true;
    });
}

void TWebAPIRequestBaseThread::WaitFor() {
    // A thread cannot join itself, so a call from within Execute returns at once. After the first
    // join the thread is no longer joinable and further calls do nothing.
    if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

void TWebAPIRequestBaseThread::AbortRequest() {
    std::lock_guard lock(fWebAPILock);
    // The lock is held during the call so that FreeWebAPI cannot destroy the object in the middle
    // of it.
    if (fWebAPI) fWebAPI->AbortRequest();
}

int64_t TWebAPIRequestBaseThread::ReceivedBytes() const {
    std::lock_guard lock(fWebAPILock);
    return fWebAPI ? fWebAPI->ReceivedBytes() : 0;
}

std::string TWebAPIRequestBaseThread::FatalException() const {
    return fFinished.load() ? fFatalException : std::string();
}

TWebAPI* TWebAPIRequestBaseThread::CreateWebAPI() {
    auto webAPI = std::make_unique<TWebAPI>();
    std::lock_guard lock(fWebAPILock);
    // The pointer returned below stays owned by this class and is valid until FreeWebAPI or the
    // next CreateWebAPI, which destroys the object held before.
    fWebAPI = std::move(webAPI);
    return fWebAPI.get();
}

void TWebAPIRequestBaseThread::FreeWebAPI() {
    std::unique_ptr<TWebAPI> webAPI;
    {
        std::lock_guard lock(fWebAPILock);
        // Taken out under the lock but destroyed after it, at the end of the function, so other
        // threads wait only for the move. From here on AbortRequest does nothing and ReceivedBytes
        // gives 0.
        webAPI = std::move(fWebAPI);
    }
}

}  // namespace melvane
