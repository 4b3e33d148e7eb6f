/*
 * Limits votes by counting them per client in fixed windows that open with a client's first vote,
 * with one lock around limit and table.
 */
#include "webservice/vote_limiter.h"

namespace melvane {

void TVoteLimiter::SetLimit(int32_t perMinute) {
    std::lock_guard<std::mutex> guard(fLock);
    fPerMinute = perMinute;
}

bool TVoteLimiter::Take(const std::string& client, int64_t now, int32_t& retryAfter) {
    std::lock_guard<std::mutex> guard(fLock);
    retryAfter = 0;
    if (fPerMinute <= 0) return true;
    if (fWindows.size() >= kPruneAt)
        std::erase_if(fWindows, [&](const auto& entry) { return now - entry.second.start >= kWindowSeconds; });
    Window& window = fWindows[client];
    // A clock set back restarts the window too. With a limit of 20 and a start at 100, a 21st vote
    // at 130 gets retryAfter 30.
    if (window.count == 0 || now - window.start >= kWindowSeconds || now < window.start) {
        window.start = now;
        window.count = 0;
    }
    if (window.count >= fPerMinute) {
        retryAfter = static_cast<int32_t>(window.start + kWindowSeconds - now);
        return false;
    }
    ++window.count;
    return true;
}

}  // namespace melvane
