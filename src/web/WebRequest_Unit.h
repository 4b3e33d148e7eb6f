#pragma once
// The one HTTP client of the program: a blocking request that sends a request body out of a
// stream and writes the response body into a stream as it arrives, an XML exchange on top of it,
// progress and completion events, cancellation from another thread, and a uniform error number
// and text for the callers' messages. Built on libcurl's easy interface.
#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace melvane {

// Time-outs of a request in milliseconds. `receiveMs` ends a transfer that received nothing for
// that long (waiting for the answer included) unless the request is `bInfinit`; `sendMs` ends one
// whose request body stalls. Name resolution is part of the connect time-out.
struct TWebRequestTimeouts {
    int32_t connectMs = 50000;
    int32_t sendMs = 30000;
    int32_t receiveMs = 30000;
};

// Process-wide time-outs used by every request started afterwards.
void SetWebRequestTimeouts(const TWebRequestTimeouts& timeouts);
TWebRequestTimeouts GetWebRequestTimeouts();

enum class TWebRequestEventsStatus { StatusNone, StatusStart, StatusReceive, StatusFinished, StatusError };

class TWebRequest;

// Progress: bytes received since the response started; `bIsReceivedBytes` is always true.
using TOnWebRequestEvent = std::function<void(int64_t Receive, bool bIsReceivedBytes)>;
using TOnWebRequestEventFinished = std::function<void(TWebRequest* Sender, TWebRequestEventsStatus Status)>;

// Progress is reported once more bytes than this arrived since the last report (never for the
// first 5 MiB).
inline constexpr int64_t kReceiveProgressStep = 0x500000;

// The first bytes of a response body kept for the error text.
inline constexpr std::size_t kResponseMsgLength = 500;

inline constexpr int32_t kRedirectLimit = 3;

// Event sink of one request object: counts received bytes and remembers the last event. Its
// counters and status are reset when a response starts, not when a request is sent, so the error
// of a failed request stays readable until the next response begins.
class TWebRequestEvents {
public:
    explicit TWebRequestEvents(TWebRequest* owner) : fOwner(owner) {}

    void OnResponseStart();
    void OnResponseDataAvailable(std::size_t count);
    void OnResponseFinished();
    void OnError(uint32_t number, const std::string& description);

    TWebRequestEventsStatus Status() const { return fStatus.load(); }
    int64_t ReceivedBytes() const { return fReceivedBytes.load(); }
    uint32_t ErrorNumber() const;
    std::string ErrorDescription() const;

    TOnWebRequestEvent fOnWebRequestEvent;
    TOnWebRequestEventFinished fOnWebRequestEventFinished;

private:
    TWebRequest* fOwner;
    std::atomic<TWebRequestEventsStatus> fStatus{TWebRequestEventsStatus::StatusNone};
    std::atomic<int64_t> fReceivedBytes{0};  // read by other threads while a request runs
    int64_t fReceivedBytesLast = 0;
    mutable std::mutex fErrorLock;
    uint32_t fErrorNumber = 0;
    std::string fErrorDescription;
};

class TWebRequest {
public:
    TWebRequest();
    virtual ~TWebRequest();
    TWebRequest(const TWebRequest&) = delete;
    TWebRequest& operator=(const TWebRequest&) = delete;

    // One blocking request: POST when `bPost` (body = all of `RequestStream` from position 0, or
    // none), else GET. The response body goes into `ResponseStream` as it arrives, also for error
    // statuses; after a completed transfer the stream is positioned at 0. True exactly when the
    // transfer completed with status 200. Transfer failures do not raise; ResponseCode is then -1.
    bool WebRequest_stream(const std::string& RequestUrl, const std::string& ContentType, bool bPost,
                           bool bInfinit, std::istream* RequestStream, std::ostream* ResponseStream,
                           std::string& ResponseType);

    // XML exchange: POST/GET of `RequestXML` (or no body) as "text/xml". When the answer has status
    // 200 and an XML content type, `ResponseXML` receives the parsed document; otherwise it is left
    // as it was. A body announced as XML that does not parse raises.
    bool WebRequest_xml(const std::string& RequestUrl, bool bPost, const pugi::xml_document* RequestXML,
                        std::unique_ptr<pugi::xml_document>& ResponseXML);

    // A new document holding only the declaration (version "1.0", encoding "UTF-8").
    static std::unique_ptr<pugi::xml_document> EmptyXMLDocument();

    // Stops a running request within about a second; safe from any thread.
    void AbortRequest() { fAbortRequest.store(true); }

    int32_t GetErrorNumber() const;
    std::string GetErrorMessage() const;
    int64_t GetReceivedBytes() const { return fWebRequestEvents->ReceivedBytes(); }

    void SetOnReceive(TOnWebRequestEvent handler) { fWebRequestEvents->fOnWebRequestEvent = std::move(handler); }
    const TOnWebRequestEvent& GetOnReceive() const { return fWebRequestEvents->fOnWebRequestEvent; }
    void SetOnReceiveFinished(TOnWebRequestEventFinished handler) {
        fWebRequestEvents->fOnWebRequestEventFinished = std::move(handler);
    }
    const TOnWebRequestEventFinished& GetOnReceiveFinished() const {
        return fWebRequestEvents->fOnWebRequestEventFinished;
    }

    const std::string& Referer() const { return fsReferer; }
    void SetReferer(const std::string& referer) { fsReferer = referer; }
    int64_t ReceivedBytes() const { return GetReceivedBytes(); }
    int32_t ResponseCode() const { return fResponseCode; }
    int32_t InquiryTime() const { return fInquiryTime; }
    int32_t ErrorNumber() const { return GetErrorNumber(); }
    std::string ErrorMessage() const { return GetErrorMessage(); }
    const std::string& ResponseMsg() const { return fResponseMsg; }

private:
    struct Transfer;
    static std::size_t WriteCallback(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t ReadCallback(char* data, std::size_t size, std::size_t count, void* user);
    static int SeekCallback(void* user, int64_t offset, int origin);
    std::size_t Receive(Transfer& transfer, const char* data, std::size_t bytes);
    std::size_t ReceiveHeader(Transfer& transfer, std::string_view line);
    static int ProgressCallback(void* user, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);

    void Configure(Transfer& transfer, const std::string& url, const std::string& contentType, bool bPost,
                   std::istream* requestStream);
    void Complete(Transfer& transfer, std::ostream* responseStream, std::string& responseType);

    void* fCurl = nullptr;  // CURL easy handle, reused so that connections stay open
    std::unique_ptr<TWebRequestEvents> fWebRequestEvents;
    std::string fsReferer;
    std::atomic<bool> fAbortRequest{false};
    int32_t fInquiryTime = 0;
    int32_t fResponseCode = 0;
    std::string fResponseMsg;
};

// Parses an XML document from bytes; the encoding comes from the byte-order mark or the
// declaration (UTF-8, UTF-16, UTF-32, ISO-8859-1, windows-1252). Raises Exception with the
// parser's description when the text is not well-formed.
void LoadXMLDocument(pugi::xml_document& document, std::string_view bytes);

// The whole document as UTF-8 text, with its declaration when it has one.
std::string SaveXMLDocument(const pugi::xml_document& document);

}  // namespace melvane
