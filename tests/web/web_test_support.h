#pragma once
// Shared set-up of the web client's tests: no proxy from the environment (the tests talk to
// 127.0.0.1 only), and the request time-outs back at their defaults.
#include <cstdlib>
#include <string>

#include "web/WebRequest_Unit.h"

namespace melvane::testing {

inline void ResetWebEnvironment() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        unsetenv(name);
    SetWebRequestTimeouts(TWebRequestTimeouts{});
}

inline void ShortenReceiveTimeout(int receiveMs) {
    TWebRequestTimeouts timeouts;
    timeouts.receiveMs = receiveMs;
    SetWebRequestTimeouts(timeouts);
}

}  // namespace melvane::testing
