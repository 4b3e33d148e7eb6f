#pragma once
// How many votes one client address may give per minute: a fixed one-minute window per
// address, kept in this node's memory (several nodes each allow the rate). Thread-safe.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace melvane {

class TVoteLimiter {
public:
    // `perMinute` <= 0: no limit.
    explicit TVoteLimiter(int32_t perMinute = 20) : fPerMinute(perMinute) {}
    void SetLimit(int32_t perMinute);

    // Takes one vote of `client` at `now` (seconds). False when the address has used up its
    // minute; `retryAfter` then receives the seconds until its next window.
    bool Take(const std::string& client, int64_t now, int32_t& retryAfter);

private:
    struct Window {
        int64_t start = 0;
        int32_t count = 0;
    };
    static constexpr int64_t kWindowSeconds = 60;
    // Windows of addresses that stopped voting are dropped once the table holds this many.
    static constexpr std::size_t kPruneAt = 10000;

    std::mutex fLock;
    int32_t fPerMinute;
    std::unordered_map<std::string, Window> fWindows;
};

}  // namespace melvane
