#pragma once
// The operations of the community title database's web service as method calls: service state,
// cache list, cache file download, metadata query, addition of a new fingerprint with its
// metadata, and rating of a metadata record. The process-wide settings (base address, referer,
// test mode) are read when an object is created (referer) or at each call (the others).
#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "web/WebRequest_Unit.h"
#include "web/webapi_messages.h"

namespace melvane {

// Base address of the service when nothing else is configured.
inline constexpr const char* kDefaultWebAPIBaseURL = "http://127.0.0.1:8080/v2/";
// Base address in local mode: plain HTTP to the loopback name of this machine.
inline constexpr const char* kLocalWebAPIBaseURL = "http://localhost/api/v2/";

struct TWebAPI_Update {
    std::string FGUID;    // in: entry of the matched fingerprint
    TWebAPI_Tag Tag;      // in: local metadata; out: the service's metadata
    std::string retFGUID;
    std::string retTGUID;
    int32_t retRating = 0;
};

struct TWebAPI_Add {
    std::istream* AFPpart = nullptr;  // serialised fingerprint entry, read from its position; owned by the caller
    TWebAPI_Tag Tag;                  // in: local metadata; out: the service's metadata
    std::string retFGUID;
    std::string retTGUID;
};

class TWebAPI : public TWebRequest {
public:
    TWebAPI();  // takes the referer setting

    bool getState(bool& Online, std::string& message_de, std::string& message_en, std::string& client_minvers);
    // `cacheFiles` is emptied first and holds what was read, also on failure.
    bool getCacheInf(TWebAPI_CacheFiles& cacheFiles);
    // GET of the URL itself; false without a request when `Stream` is null. The receive time-out
    // holds: it ends a transfer that receives nothing for that long, so a stalled service cannot
    // keep the update waiting, while a large file that keeps arriving is never cut off.
    bool getCacheFile(const std::string& CacheFileUrl, std::ostream* Stream);
    bool getAFPTag_Update(TWebAPI_Update& WebAPI_Update, bool bhighlight);
    bool getAFPTag_Add(TWebAPI_Add& WebAPI_Add);
    bool getAFPTag_rate(const std::string& FGUID, const std::string& TGUID);
    bool getAFPTag_degrate(const std::string& FGUID, const std::string& TGUID);

    static void getAFPTag_Pepare(TWebAPI_Tag& WebAPI_Tag);
    // "Lokal" or "Remote", then " (TLS)" for an https address and " (Test)" in test mode.
    static std::string GetAPIInf();

    // Process-wide settings; written by the main thread, read by every web thread.
    static void SetReferer(const std::string& referer);
    static std::string GetReferer();
    static void SetBaseURL(const std::string& baseUrl);  // from the configuration file
    static std::string GetBaseURL();
    static void SetLocalMode();
    static void SetTestMode();  // cannot be cleared while the process runs
    static bool GetTestMode();

private:
    // Up to two POSTs of `request`; the answer of the first usable one goes to `answer`.
    bool PostWithRetry(const pugi::xml_document& request, TWebAPI_Answer& answer);
};

// Base of the web worker threads: created suspended, started with Start(), not freed on its own.
// The derived thread's Execute creates its TWebAPI with CreateWebAPI() and frees it with
// FreeWebAPI(); AbortRequest and ReceivedBytes may be called from any thread meanwhile. A derived
// class must call WaitFor() in its destructor (before its own fields go away).
class TWebAPIRequestBaseThread {
public:
    TWebAPIRequestBaseThread() = default;
    virtual ~TWebAPIRequestBaseThread();
    TWebAPIRequestBaseThread(const TWebAPIRequestBaseThread&) = delete;
    TWebAPIRequestBaseThread& operator=(const TWebAPIRequestBaseThread&) = delete;

    void Start();
    void Terminate() { fTerminated = true; }
    bool Terminated() const { return fTerminated.load(); }
    bool Finished() const { return fFinished.load(); }
    // Waits until Execute has returned (at once when the thread never started).
    void WaitFor();

    void AbortRequest();
    int64_t ReceivedBytes() const;
    // Text of an exception that ended Execute; empty when it returned normally.
    std::string FatalException() const;

protected:
    virtual void Execute() = 0;
    TWebAPI* CreateWebAPI();
    void FreeWebAPI();
    TWebAPI* WebAPI() const { return fWebAPI.get(); }

private:
    mutable std::mutex fWebAPILock;
    std::unique_ptr<TWebAPI> fWebAPI;
    std::thread fThread;
    std::atomic<bool> fTerminated{false};
    std::atomic<bool> fFinished{false};
    std::string fFatalException;  // written by the thread before fFinished
};

}  // namespace melvane
