/*
 * Sends HTTP requests through one libcurl handle per TWebRequest and delivers the answer to a
 * stream or an XML document. WebRequest_stream creates a Transfer, Configure ties it to the
 * handle, and curl_easy_perform then calls the static callbacks, which find the Transfer through
 * their user pointer and report to the TWebRequestEvents object. A finished transfer goes on to
 * Complete, a broken one to OnError, and GetErrorNumber and GetErrorMessage choose their source by
 * the resulting status. The time-outs are shared by all requests and copied at the start of each.
 */
#include "web/WebRequest_Unit.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/exception.h"
#include "platform/file_helpers.h"
#include "platform/text_codec.h"
#include "web/text8bit_unit.h"

namespace melvane {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes libcurl hands over per write call; larger pieces mean fewer calls on big downloads.
constexpr long kReceiveBufferSize = 256 * 1024;

// Guards gTimeouts as a whole, so a request cannot copy a mix of old and new limits while another
// thread sets them.
std::mutex gTimeoutsLock;
TWebRequestTimeouts gTimeouts;

// The global set-up of libcurl has to be finished before a handle is used; call_once also makes
// other threads wait until the first call is done.
std::once_flag gCurlInitOnce;

CURL* Handle(void* curl) { return static_cast<CURL*>(curl); }

// The result points into the caller's text, which must outlive it; a text of blanks alone gives an
// empty view.
std::string_view TrimBlanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// curl_easy_setopt is variadic and does not convert its value: an option that wants a long must be
// given a long, hence the 1L and the casts at the calls. A refused option throws, so a request
// does not run without it.
template <typename Value>
void SetOption(CURL* curl, CURLoption option, Value value, const char* name) {
    const CURLcode code = curl_easy_setopt(curl, option, value);
    if (code != CURLE_OK)
        throw Exception(std::string("Exception curl option ") + name + ": " + curl_easy_strerror(code));
}

int64_t ElapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

void SetWebRequestTimeouts(const TWebRequestTimeouts& timeouts) {
    std::lock_guard lock(gTimeoutsLock);
    gTimeouts = timeouts;
}

// Returns a copy, so a running transfer keeps the limits it started with.
TWebRequestTimeouts GetWebRequestTimeouts() {
    std::lock_guard lock(gTimeoutsLock);
    return gTimeouts;
}

// ---------------------------------------------------------------------------------------------
// Event sink

void TWebRequestEvents::OnResponseStart() {
    // Runs for each status line, so after a redirect the byte counts begin again with the new
    // response.
    fStatus = TWebRequestEventsStatus::StatusStart;
    fReceivedBytes = 0;
    fReceivedBytesLast = 0;
    std::lock_guard lock(fErrorLock);
    fErrorNumber = 0;
    fErrorDescription.clear();
}

// The handler is called only after more than kReceiveProgressStep new bytes, not for each piece. A
// rest smaller than that gets no call of its own; the end is told by the finished event.
void TWebRequestEvents::OnResponseDataAvailable(std::size_t count) {
    fStatus = TWebRequestEventsStatus::StatusReceive;
    const int64_t received = fReceivedBytes.load() + static_cast<int64_t>(count);
    fReceivedBytes = received;
    if (received > fReceivedBytesLast + kReceiveProgressStep) {
        fReceivedBytesLast = received;
        if (fOnWebRequestEvent) fOnWebRequestEvent(received, true);
    }
}

void TWebRequestEvents::OnResponseFinished() {
    fStatus = TWebRequestEventsStatus::StatusFinished;
    if (fOnWebRequestEventFinished) fOnWebRequestEventFinished(fOwner, fStatus);
}

void TWebRequestEvents::OnError(uint32_t number, const std::string& description) {
    fStatus = TWebRequestEventsStatus::StatusError;
    {
        // Held for this block only. The handler below may ask for ErrorNumber or ErrorDescription,
        // which take the same lock.
        std::lock_guard lock(fErrorLock);
        fErrorNumber = number;
        fErrorDescription = description;
    }
    if (fOnWebRequestEventFinished) fOnWebRequestEventFinished(fOwner, fStatus);
}

uint32_t TWebRequestEvents::ErrorNumber() const {
    std::lock_guard lock(fErrorLock);
    return fErrorNumber;
}

std::string TWebRequestEvents::ErrorDescription() const {
    std::lock_guard lock(fErrorLock);
    return fErrorDescription;
}

// ---------------------------------------------------------------------------------------------
// Request object

// State of one running transfer, shared with libcurl's callbacks.
struct TWebRequest::Transfer {
    TWebRequest* owner = nullptr;
    std::istream* requestStream = nullptr;
    // May be null when the body is not wanted; bodyStart is filled all the same.
    std::ostream* responseStream = nullptr;
    // Switches off the receive limit only; the send limit still holds.
    bool infinite = false;
    TWebRequestTimeouts timeouts;
    bool connected = false;          // inactivity counts only once a connection stands
    Clock::time_point lastActivity;  // last byte sent or received
    bool timedOut = false;
    bool writeFailed = false;
    std::string callbackError;       // text of an exception thrown inside a callback
    std::vector<std::string> headers;  // header lines of the latest response
    // Holds at most kResponseMsgLength bytes and becomes fResponseMsg in Complete.
    std::string bodyStart;             // first bytes of the latest response body
    // True once more of the body has come than bodyStart can hold.
    bool bodyCut = false;
    // libcurl writes its detailed error text here for as long as the handle is set to this buffer.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // Owned by this struct. libcurl uses the list without copying it, so the destructor frees it
    // only after the reset.
    curl_slist* headerList = nullptr;
    int32_t expiredLimitMs = 0;      // the time-out that ended the transfer
    CURL* curl = nullptr;

    // The handle must not keep pointers into this object once it is gone.
    ~Transfer() {
        if (curl != nullptr) curl_easy_reset(curl);
        curl_slist_free_all(headerList);
    }
    void touch() { lastActivity = Clock::now(); }
};

TWebRequest::TWebRequest() {
    std::call_once(gCurlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    fCurl = curl_easy_init();
    if (fCurl == nullptr) throw Exception("Exception curl_easy_init");
    fWebRequestEvents = std::make_unique<TWebRequestEvents>(this);
}

TWebRequest::~TWebRequest() { curl_easy_cleanup(Handle(fCurl)); }

// After a failed transfer this is a libcurl code, otherwise the HTTP status: 28 for an expired
// time-out, but 404 for a page that was not found.
int32_t TWebRequest::GetErrorNumber() const {
    if (fWebRequestEvents->Status() == TWebRequestEventsStatus::StatusError)
        return static_cast<int32_t>(fWebRequestEvents->ErrorNumber());
    return fResponseCode;
}

// For a finished transfer, fResponseMsg is the start of the response body and not the reason
// phrase of the status line.
std::string TWebRequest::GetErrorMessage() const {
    if (fWebRequestEvents->Status() == TWebRequestEventsStatus::StatusError)
        return fWebRequestEvents->ErrorDescription();
    return "http reponsecode:" + std::to_string(fResponseCode) + " " + fResponseMsg;
}

std::size_t TWebRequest::WriteCallback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    try {
        return transfer.owner->Receive(transfer, data, size * count);
    } catch (const std::exception& error) {
        transfer.callbackError = error.what();
    } catch (...) {
        transfer.callbackError = "unknown exception";
    }
    return 0;  // an exception must not cross libcurl; the transfer ends as not completed
}

std::size_t TWebRequest::Receive(Transfer& transfer, const char* data, std::size_t bytes) {
    transfer.touch();
    if (transfer.bodyStart.size() < kResponseMsgLength) {
        // Takes what still fits. With 10 bytes free and 16 arriving, 10 are kept and bodyCut is
        // set; if exactly 10 arrive, bodyCut is left to the next piece.
        const std::size_t take = std::min(bytes, kResponseMsgLength - transfer.bodyStart.size());
        transfer.bodyStart.append(data, take);
        if (take < bytes) transfer.bodyCut = true;
    } else if (bytes > 0) {
        transfer.bodyCut = true;
    }
    // Reported before the write, so the count includes bytes that the stream may then refuse.
    transfer.owner->fWebRequestEvents->OnResponseDataAvailable(bytes);
    if (transfer.responseStream != nullptr) {
        transfer.responseStream->write(data, static_cast<std::streamsize>(bytes));
        if (!*transfer.responseStream) {
            transfer.writeFailed = true;
            return 0;  // makes libcurl stop with a write error
        }
    }
    return bytes;
}

std::size_t TWebRequest::HeaderCallback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    try {
        return transfer.owner->ReceiveHeader(transfer, std::string_view(data, size * count));
    } catch (const std::exception& error) {
        transfer.callbackError = error.what();
    } catch (...) {
        transfer.callbackError = "unknown exception";
    }
    // A header line holds at least its line end, so 0 differs from its length and makes libcurl
    // stop.
    return 0;
}

std::size_t TWebRequest::ReceiveHeader(Transfer& transfer, std::string_view line) {
    // The full length, line end included, has to be returned although the stored line is trimmed;
    // a smaller count would end the transfer.
    const std::size_t bytes = line.size();
    transfer.touch();
    // A status line opens a response: the first one, or the next one after a redirect.
    if (line.substr(0, 5) == "HTTP/") {
        // Dropping the old lines keeps Complete from taking the Content-Type of a redirect for
        // that of the final response.
        transfer.headers.clear();
        transfer.bodyStart.clear();
        transfer.bodyCut = false;
        transfer.owner->fWebRequestEvents->OnResponseStart();
    }
    const std::string_view trimmed = TrimBlanks(line);
    if (!trimmed.empty()) transfer.headers.emplace_back(trimmed);
    return bytes;
}

std::size_t TWebRequest::ReadCallback(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.touch();
    try {
        transfer.requestStream->read(data, static_cast<std::streamsize>(size * count));
        // At the normal end, read sets eof and fail but not bad, and a count of 0 tells libcurl
        // that the body is complete. A real read error must therefore abort, or it would look like
        // the end.
        const std::streamsize got = transfer.requestStream->gcount();
        if (got == 0 && transfer.requestStream->bad()) return CURL_READFUNC_ABORT;
        return static_cast<std::size_t>(got);
    } catch (const std::exception& error) {
        transfer.callbackError = error.what();
    } catch (...) {
        transfer.callbackError = "unknown exception";
    }
    return CURL_READFUNC_ABORT;
}

// libcurl calls this when the body has to be sent again, for example after a redirect that keeps
// the POST.
int TWebRequest::SeekCallback(void* user, int64_t offset, int origin) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    try {
        // Reading up to the end leaves the fail bit set, and seekg does nothing while it is.
        transfer.requestStream->clear();
        transfer.requestStream->seekg(offset);
        return *transfer.requestStream ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    } catch (...) {
        return CURL_SEEKFUNC_FAIL;
    }
}

// libcurl calls this repeatedly, also while no data flows, which makes it the place to notice an
// abort request or a silent connection. Any result other than 0 ends the transfer.
int TWebRequest::ProgressCallback(void* user, int64_t, int64_t, int64_t ultotal, int64_t ulnow) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.owner->fAbortRequest.load()) return 1;
    // Until then, only CURLOPT_CONNECTTIMEOUT_MS limits the wait.
    if (!transfer.connected) return 0;
    // With 400 of 1000 bytes sent, the send limit applies; at 1000 of 1000 the wait for the answer
    // falls under the receive limit. A GET has a total of 0 and never counts as sending.
    const bool sending = ultotal > 0 && ulnow < ultotal;
    // Stays -1, meaning no limit, when an infinite transfer is not sending. A negative configured
    // limit switches the check off as well.
    int32_t limitMs = -1;
    if (sending)
        limitMs = transfer.timeouts.sendMs;
    else if (!transfer.infinite)
        limitMs = transfer.timeouts.receiveMs;
    // The time runs from the last activity and not from the start: with a limit of 5000, a
    // download that gets a piece every 4000 ms goes on however long it takes.
    if (limitMs >= 0 && ElapsedMs(transfer.lastActivity) > limitMs) {
        transfer.timedOut = true;
        transfer.expiredLimitMs = limitMs;
        return 1;
    }
    return 0;
}

void TWebRequest::Configure(Transfer& transfer, const std::string& url, const std::string& contentType,
                            bool bPost, std::istream* requestStream) {
    CURL* curl = Handle(fCurl);
    // Removes all options of the request before, but keeps open connections, so another request to
    // the same host can reuse one.
    curl_easy_reset(curl);
    // Set before the first option, so that the destructor of the Transfer resets the handle even
    // if one of the calls below throws.
    transfer.curl = curl;
    SetOption(curl, CURLOPT_ERRORBUFFER, transfer.errorBuffer, "ERRORBUFFER");
    SetOption(curl, CURLOPT_URL, url.c_str(), "URL");
    // Only the web's own protocols, also for addresses that come from the service's answers.
    SetOption(curl, CURLOPT_PROTOCOLS_STR, "http,https", "PROTOCOLS_STR");
    SetOption(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https", "REDIR_PROTOCOLS_STR");
    SetOption(curl, CURLOPT_FOLLOWLOCATION, 1L, "FOLLOWLOCATION");
    SetOption(curl, CURLOPT_MAXREDIRS, static_cast<long>(kRedirectLimit), "MAXREDIRS");
    // This names the lowest version accepted; newer ones may still be negotiated.
    SetOption(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), "SSLVERSION");
    SetOption(curl, CURLOPT_SSL_VERIFYPEER, 1L, "SSL_VERIFYPEER");
    // The value 2 requires the certificate to be issued for the host name in the address.
    SetOption(curl, CURLOPT_SSL_VERIFYHOST, 2L, "SSL_VERIFYHOST");
    SetOption(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED), "NETRC");  // no automatic login
    // Keeps libcurl from using signals for its time-outs, which would not suit a program with
    // several threads.
    SetOption(curl, CURLOPT_NOSIGNAL, 1L, "NOSIGNAL");
    SetOption(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.timeouts.connectMs), "CONNECTTIMEOUT_MS");
    SetOption(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize, "BUFFERSIZE");

    SetOption(curl, CURLOPT_WRITEFUNCTION, &TWebRequest::WriteCallback, "WRITEFUNCTION");
    SetOption(curl, CURLOPT_WRITEDATA, &transfer, "WRITEDATA");
    SetOption(curl, CURLOPT_HEADERFUNCTION, &TWebRequest::HeaderCallback, "HEADERFUNCTION");
    SetOption(curl, CURLOPT_HEADERDATA, &transfer, "HEADERDATA");
    // The progress callback is off by default; without this line neither the abort request nor the
    // inactivity limits would work.
    SetOption(curl, CURLOPT_NOPROGRESS, 0L, "NOPROGRESS");
    SetOption(curl, CURLOPT_XFERINFOFUNCTION, &TWebRequest::ProgressCallback, "XFERINFOFUNCTION");
    SetOption(curl, CURLOPT_XFERINFODATA, &transfer, "XFERINFODATA");
    using PrereqFunction = int (*)(void*, char*, char*, int, int);
    // Runs when the connection stands and the request is about to be sent, and starts the
    // inactivity clock there. The declared pointer type turns the lambda into a plain function
    // pointer, which a variadic call would not do by itself.
    PrereqFunction prereq = [](void* user, char*, char*, int, int) {
        auto& t = *static_cast<Transfer*>(user);
        t.connected = true;
        t.touch();
        return static_cast<int>(CURL_PREREQFUNC_OK);
    };
    SetOption(curl, CURLOPT_PREREQFUNCTION, prereq, "PREREQFUNCTION");
    SetOption(curl, CURLOPT_PREREQDATA, &transfer, "PREREQDATA");

    // No "Expect: 100-continue" round trip, and no content type that the caller did not give.
    const std::string contentTypeHeader = contentType.empty() ? "Content-Type:" : "Content-Type: " + contentType;
    // A name with a colon and no value makes libcurl leave that header out. Without
    // "Content-Type:", a POST would be labelled as form data by default.
    for (const char* header : {"Expect:", contentTypeHeader.c_str()}) {
        // Kept apart from headerList, because on failure the result is null while the old list
        // still has to be freed.
        curl_slist* extended = curl_slist_append(transfer.headerList, header);
        if (extended == nullptr) throw Exception("Exception curl_slist_append");
        transfer.headerList = extended;
    }
    SetOption(curl, CURLOPT_HTTPHEADER, transfer.headerList, "HTTPHEADER");
    if (!fsReferer.empty()) SetOption(curl, CURLOPT_REFERER, fsReferer.c_str(), "REFERER");

    if (!bPost) {
        SetOption(curl, CURLOPT_HTTPGET, 1L, "HTTPGET");
        return;
    }
    SetOption(curl, CURLOPT_POST, 1L, "POST");
    if (requestStream == nullptr) {
        // The size and the empty field make an empty body; without them libcurl would fetch one
        // through its default read function, from standard input.
        SetOption(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0), "POSTFIELDSIZE_LARGE");
        SetOption(curl, CURLOPT_POSTFIELDS, "", "POSTFIELDS");
        return;
    }
    // The size is found by seeking to the end, and the body is sent from its beginning wherever
    // the caller left the position. A stream that cannot seek throws here, before anything is
    // sent.
    requestStream->clear();
    requestStream->seekg(0, std::ios::end);
    const std::streamoff size = requestStream->tellg();
    requestStream->seekg(0);
    if (size < 0 || !*requestStream) throw Exception("Exception request stream cannot be positioned");
    transfer.requestStream = requestStream;
    SetOption(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size), "POSTFIELDSIZE_LARGE");
    SetOption(curl, CURLOPT_READFUNCTION, &TWebRequest::ReadCallback, "READFUNCTION");
    SetOption(curl, CURLOPT_READDATA, &transfer, "READDATA");
    SetOption(curl, CURLOPT_SEEKFUNCTION, &TWebRequest::SeekCallback, "SEEKFUNCTION");
    SetOption(curl, CURLOPT_SEEKDATA, &transfer, "SEEKDATA");
}

// Runs for each transfer that libcurl finished, whatever the HTTP status, so an error page also
// fills the response type, the message and the stream.
void TWebRequest::Complete(Transfer& transfer, std::ostream* responseStream, std::string& responseType) {
    long status = 0;
    curl_easy_getinfo(Handle(fCurl), CURLINFO_RESPONSE_CODE, &status);
    fResponseCode = static_cast<int32_t>(status);
    // The finished handler runs here: fResponseCode is already set, while fResponseMsg, the
    // response type and the rewinding of the stream follow below.
    fWebRequestEvents->OnResponseFinished();

    // Header names are compared without regard to case, as HTTP defines them.
    for (const std::string& header : transfer.headers) {
        const std::string_view line(header);
        const std::size_t colon = line.find(':');
        // Status lines such as "HTTP/1.1 200 OK" are stored among the headers and have no colon.
        if (colon == std::string_view::npos) continue;
        // The 12 is the length of "Content-Type"; it keeps out longer names with the same
        // beginning, such as "Content-Type-X" with 14. If the header comes twice, the last one
        // counts.
        if (TrimBlanks(line.substr(0, colon)).size() == 12 && StartsWithNoCase(line, "Content-Type"))
            responseType = std::string(TrimBlanks(line.substr(colon + 1)));
    }

    fResponseMsg = BytesToText(transfer.bodyStart, transfer.bodyCut);
    if (responseStream != nullptr) {
        responseStream->flush();
        responseStream->seekp(0);
        // A stream that can also be read, such as a stringstream, is set back for reading too, so
        // the caller can start at once. For a pure output stream the cast gives null.
        if (auto* readable = dynamic_cast<std::istream*>(responseStream)) {
            readable->clear();
            readable->seekg(0);
        }
    }
}

// Runs one request and blocks until it ends. True means status 200 and nothing else: a 204 or 404
// returns false with fResponseCode set to it, a transfer that broke off returns false with -1, and
// a failure while setting up throws.
bool TWebRequest::WebRequest_stream(const std::string& RequestUrl, const std::string& ContentType, bool bPost,
                                    bool bInfinit, std::istream* RequestStream, std::ostream* ResponseStream,
                                    std::string& ResponseType) {
    // An abort request made before this point is dropped; only one made during the transfer ends
    // it.
    fAbortRequest = false;
    fInquiryTime = 0;
    fResponseCode = 0;
    fResponseMsg.clear();
    ResponseType.clear();

    Transfer transfer;
    transfer.owner = this;
    transfer.responseStream = ResponseStream;
    transfer.infinite = bInfinit;
    transfer.timeouts = GetWebRequestTimeouts();
    Configure(transfer, RequestUrl, ContentType, bPost, RequestStream);

    const Clock::time_point started = Clock::now();
    transfer.touch();
    const CURLcode code = curl_easy_perform(Handle(fCurl));
    if (code == CURLE_OK) {
        Complete(transfer, ResponseStream, ResponseType);
        // Capped, because an int32_t can hold no more than about 24.8 days in milliseconds.
        fInquiryTime = static_cast<int32_t>(std::min<int64_t>(ElapsedMs(started), INT32_MAX));
        return fResponseCode == 200;
    }

    fResponseCode = -1;
    // The causes noted in the Transfer come first, since libcurl itself knows these cases only as
    // a callback that stopped it. An abort request has no note and takes the last branch.
    if (transfer.timedOut) {
        fWebRequestEvents->OnError(CURLE_OPERATION_TIMEDOUT,
                                   std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                                       ": no data transferred for " + std::to_string(transfer.expiredLimitMs) +
                                       " ms");
    } else if (!transfer.callbackError.empty()) {
        fWebRequestEvents->OnError(code, transfer.callbackError);
    } else if (transfer.writeFailed) {
        fWebRequestEvents->OnError(code, "Failure writing the response into its stream");
    } else {
        // The buffer has the more exact text but can be empty; the general text for the code then
        // stands in.
        const std::string text = transfer.errorBuffer[0] != '\0' ? transfer.errorBuffer : curl_easy_strerror(code);
        fWebRequestEvents->OnError(code, text);
    }
    return false;
}

// ResponseXML is replaced only when the status is 200 and the content type is XML. With another
// type the result is still true while ResponseXML keeps what it held, so callers must check both.
// Text that does not parse throws.
bool TWebRequest::WebRequest_xml(const std::string& RequestUrl, bool bPost, const pugi::xml_document* RequestXML,
                                 std::unique_ptr<pugi::xml_document>& ResponseXML) {
    std::unique_ptr<std::stringstream> requestBody;
    if (RequestXML != nullptr) requestBody = std::make_unique<std::stringstream>(SaveXMLDocument(*RequestXML));
    std::stringstream responseBody;
    std::string responseType;
    const bool ok = WebRequest_stream(RequestUrl, "text/xml", bPost, false, requestBody.get(), &responseBody,
                                      responseType);
    // Only the beginning is compared, so "text/xml; charset=utf-8" is accepted too.
    if (ok && (StartsWithNoCase(responseType, "text/xml") || StartsWithNoCase(responseType, "application/xml"))) {
        auto document = std::make_unique<pugi::xml_document>();
        LoadXMLDocument(*document, responseBody.view());
        // Handed over after the load, so an exception in it leaves the caller's document as it
        // was.
        ResponseXML = std::move(document);
    }
    return ok;
}

// Contains the declaration but no element yet; the caller adds the document element.
std::unique_ptr<pugi::xml_document> TWebRequest::EmptyXMLDocument() {
    auto document = std::make_unique<pugi::xml_document>();
    pugi::xml_node declaration = document->append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    return document;
}

// ---------------------------------------------------------------------------------------------
// XML documents

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The value of encoding="..." in the declaration at the very start of the text, if any.
std::string DeclaredEncoding(std::string_view bytes) {
    constexpr std::string_view kDeclarationStart = "<?xml";
    constexpr std::string_view kEncodingName = "encoding";
    // The comparison is by bytes, so a text with a byte-order mark or in UTF-16 gives an empty
    // name, and the choice is left to pugixml.
    if (bytes.substr(0, kDeclarationStart.size()) != kDeclarationStart) return {};
    const std::size_t end = bytes.find("?>");
    // If "?>" is not found, end is npos and the search covers the whole text.
    const std::string_view declaration = bytes.substr(0, end);
    const std::size_t key = declaration.find(kEncodingName);
    if (key == std::string_view::npos) return {};
    std::size_t pos = key + kEncodingName.size();
    while (pos < declaration.size() && (declaration[pos] == ' ' || declaration[pos] == '=')) ++pos;
    if (pos >= declaration.size() || (declaration[pos] != '"' && declaration[pos] != '\'')) return {};
    // The value ends at the same kind of quote that opened it: encoding='Windows-1252' gives
    // "windows-1252".
    const char quote = declaration[pos];
    const std::size_t close = declaration.find(quote, pos + 1);
    if (close == std::string_view::npos) return {};
    return LowerCase(declaration.substr(pos + 1, close - pos - 1));
}

// Expects the name in lower case, as DeclaredEncoding returns it.
bool IsCp1252Name(const std::string& name) {
    return name == "windows-1252" || name == "cp1252" || name == "x-cp1252";
}

}  // namespace

void LoadXMLDocument(pugi::xml_document& document, std::string_view bytes) {
    // The extra flag keeps blanks that are the only content of an element: <a> </a> keeps its
    // blank, which parse_default alone would drop.
    constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;
    pugi::xml_parse_result result;
    if (IsCp1252Name(DeclaredEncoding(bytes))) {
        // pugixml has no decoder for this code page, so the text is converted first. Its
        // declaration still names the old encoding, which is why UTF-8 is passed explicitly.
        const std::string utf8 = Cp1252ToUtf8(bytes);
        result = document.load_buffer(utf8.data(), utf8.size(), kParseOptions, pugi::encoding_utf8);
    } else {
        // pugixml itself reads the byte-order mark and the declaration (UTF-8/16/32, ISO-8859-1).
        const bool utf8Bom = bytes.substr(0, 3) == kUtf8Bom;
        result = document.load_buffer(bytes.data(), bytes.size(), kParseOptions,
                                      utf8Bom ? pugi::encoding_utf8 : pugi::encoding_auto);
    }
    if (!result)
        throw Exception(std::string("XML parse error: ") + result.description() + " at offset " +
                        std::to_string(result.offset));
    // pugixml also takes fragments; a document has exactly one document element.
    int elements = 0;
    // Looks at the top level only, where comments may also stand. "<a/><b/>" counts 2 and throws;
    // a text without any element has already failed in the parse.
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_element) ++elements;
    if (elements != 1) throw Exception("XML parse error: more than one document element");
}

std::string SaveXMLDocument(const pugi::xml_document& document) {
    std::ostringstream out;
    // The flag only stops pugixml from adding a declaration of its own; one that is a node of the
    // document, as in EmptyXMLDocument, is still written.
    document.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return std::move(out).str();
}

}  // namespace melvane
