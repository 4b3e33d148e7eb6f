// The web service's request handler: bytes in, answer out, with the promise that a refused
// request changes nothing.
//
// Input: byte 0 picks the request, the rest is the body. Requests 0..5 send the body as it is;
// request 6 wraps the body as the Base64 AFPPART of an "A" request, so that the record checks
// are reached without the fuzzer having to learn Base64.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "web/base64_unit.h"
#include "webservice/sqlite_title_store.h"
#include "webservice/webservice_handler.h"

namespace {

using namespace melvane;

struct Service {
    std::string folder;
    std::unique_ptr<TSQLiteTitleStore> store;
    std::unique_ptr<TMelvaneService> service;

    Service() {
        std::string pattern = (std::filesystem::temp_directory_path() / "melvane-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        store = std::make_unique<TSQLiteTitleStore>(folder + "/titles.sqlite");
        service = std::make_unique<TMelvaneService>(*store, folder + "/data",
                                                    TServiceOptions{true, "de", "en", "", "http://127.0.0.1/v2/"});
        service->Open();
    }
    ~Service() {
        service.reset();
        store.reset();
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
};

Service& Instance() {
    static Service instance;
    return instance;
}

struct Request {
    const char* method;
    const char* path;
};
constexpr Request kRequests[] = {
    {"POST", "/v2/getAFPTag.php"},     {"POST", "/api/v2/getAFPTag.php"}, {"GET", "/v2/getState.php"},
    {"GET", "/v2/getAFPCacheInf.php"}, {"GET", "/v2/cache/"},             {"GET", "/v2/"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Service& s = Instance();
    const uint8_t pick = data[0] % 7;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string method = "POST", path = "/v2/getAFPTag.php";
    if (pick < 6) {
        method = kRequests[pick].method;
        path = kRequests[pick].path;
        // Paths take the body as their tail, so that names of cache files are tried too.
        if (method == std::string("GET")) path += body.substr(0, 64);
    } else {
        body = "<remoteapi><FUNCTION>A</FUNCTION><AFPPART>" + EncodeBase64(body) + "</AFPPART><TITLE>f</TITLE></remoteapi>";
    }
    const int64_t before = s.store->FingerprintCount();
    const int64_t tagsBefore = s.store->TagCount();
    const TServiceResponse response = s.service->HandleRequest(method, path, body);
    // 429: the votes of one address per minute are used up (the fuzzer is one address).
    const bool known = response.status == 200 || response.status == 400 || response.status == 404 ||
                       response.status == 405 || response.status == 413 || response.status == 422 ||
                       response.status == 429;
    if (!known) std::abort();  // 500 would be a fault of the service, 503 is not configured
    if (response.status != 200 &&
        (s.store->FingerprintCount() != before || s.store->TagCount() != tagsBefore))
        std::abort();
    if (response.status == 200 && response.filePath.empty() && response.contentType != kXmlContentType) std::abort();
    return 0;
}
