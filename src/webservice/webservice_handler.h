#pragma once
// The web service's requests as one function from (method, path, body) to an answer, over the
// title store, the comparison table and the cache files. The HTTP server in front of it only
// moves bytes; tests and the fuzzer call it directly.
//
//   GET  <prefix>getState.php          service state
//   GET  <prefix>getAFPCacheInf.php    list of cache files (publishes what is new first)
//   GET  <prefix>cache/<name>          one cache file
//   POST <prefix>getAFPTag.php         tag requests: A, U, U2, T, R, D
// with <prefix> = "/v2/" or "/api/v2/".
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "webservice/cache_publisher.h"
#include "webservice/fingerprint_index.h"
#include "webservice/metadata_text.h"
#include "webservice/title_store.h"
#include "webservice/vote_limiter.h"

namespace melvane {

// Largest request body accepted.
inline constexpr std::size_t kMaxRequestBody = 4 * 1024 * 1024;

inline constexpr const char* kXmlContentType = "text/xml; charset=UTF-8";
inline constexpr const char* kTextContentType = "text/plain; charset=UTF-8";
inline constexpr const char* kCacheFileContentType = "application/octet-stream";

struct TServiceOptions {
    bool online = true;
    std::string messageDe;
    std::string messageEn;
    std::string minClient;
    // Base of the cache file URLs, ending in "/": a file's URL is base + "cache/" + name.
    std::string publicUrl;
    // Votes ("R", "D") one client address may give one metadata record, and votes per minute
    // one address may give at all.
    int32_t votesPerRecord = 1;
    int32_t votesPerMinute = 20;
    // false: the comparison table is one table, not bands of length (the benchmark's
    // reference; the answers are the same).
    bool lengthBands = true;
};

// One request as the front hands it over. `client` is the client's address (behind a trusted
// reverse proxy, the address the proxy names); empty when unknown.
struct TServiceRequest {
    std::string_view method;
    std::string_view path;
    std::string_view body;
    std::string client;
};

struct TServiceResponse {
    int status = 200;
    int retryAfterSeconds = 0;   // > 0: sent as Retry-After
    std::string contentType;
    std::string body;
    // A cache file answer: the body is this file (size bytes), not `body`.
    std::string filePath;
    int64_t fileSize = 0;
};

// Result of adding one fingerprint (the "A" request and the import).
struct TAddResult {
    bool matched = false;    // an existing entry matched (same hash or comparison)
    int32_t proz = 0;        // percentage of the comparison match (0 for an equal hash)
    TStoredTag answer;       // the entry's best metadata record, or the stored first record
};

class TMelvaneService {
public:
    // `store` must outlive the service. Open() must be called before requests.
    TMelvaneService(TTitleStore& store, std::string dataFolder, TServiceOptions options);
    ~TMelvaneService();

    // Prepares the cache folder and loads the comparison table from the store.
    void Open();
    void SetPublicUrl(const std::string& url);

    // Answers one request. Failures inside answer fixed texts (500, or 503 while the store is
    // unreachable); their details go to the log only.
    TServiceResponse HandleRequest(const TServiceRequest& request);
    TServiceResponse HandleRequest(std::string_view method, std::string_view path, std::string_view body) {
        return HandleRequest(TServiceRequest{method, path, body, std::string()});
    }

    // Adds (or matches) a checked fingerprint record with its metadata, as "A" does.
    TAddResult AddFingerprint(const TAfpCacheRecord& record, const TWebAPI_Tag& tag);
    // The identifier "A" would match `afp` with (empty: none), storing nothing.
    std::string MatchOnly(const RAFP& afp, int32_t& proz);

    TTitleStore& Store() { return fStore; }
    TCachePublisher& Publisher() { return fPublisher; }
    int32_t IndexRows() const { return fIndex.Rows(); }

    // Seconds since the epoch; replaceable for tests of the retirement of merged files and
    // of the vote limit.
    void SetClock(std::function<int64_t()> clock) { fClock = std::move(clock); }
    // Receiver of the log lines (details of failures); standard error by default. Called from
    // any request thread, one line at a time.
    void SetLog(std::function<void(const std::string&)> log);

private:
    TServiceResponse State() const;
    TServiceResponse CacheList();
    TServiceResponse CacheFile(std::string_view name);
    TServiceResponse TagRequest(std::string_view body, const std::string& client);
    TServiceResponse Vote(const TWebAPI_Request& request, const std::string& client);
    void Log(const std::string& line);

    TTitleStore& fStore;
    TCachePublisher fPublisher;
    TFingerprintIndex fIndex;
    TServiceOptions fOptions;
    mutable std::mutex fOptionsLock;
    std::function<int64_t()> fClock;
    TVoteLimiter fVoteLimiter;
    std::mutex fLogLock;
    std::function<void(const std::string&)> fLog;
};



}  // namespace melvane
