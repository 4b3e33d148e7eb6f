// The HTTP front's head parser and its decisions: any bytes give a verdict, never a crash; a
// verdict that lets the body be read names a length within the limit and a method the service
// answers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webservice/http_request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace melvane;
    constexpr std::size_t kMaxBody = 4096;
    THttpRequestHead head;
    if (!ParseRequestHead(std::string_view(reinterpret_cast<const char*>(data), size), head)) return 0;
    const THeadVerdict verdict = JudgeRequestHead(head, kMaxBody);
    if (verdict.status == 0) {
        if (verdict.bodyLength > kMaxBody) std::abort();
        if (head.method != "GET" && head.method != "HEAD" && head.method != "POST") std::abort();
    } else if (HttpReason(verdict.status)[0] == '\0' || verdict.keepAlive) {
        std::abort();
    }
    return 0;
}
