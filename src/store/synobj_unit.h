#pragma once
// A mutual-exclusion lock that knows whether it is held, reports misuse (entering a held lock
// again, leaving a free one) as assertion failures, and can keep a ring of its last 100 uses.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/exception.h"

namespace melvane {

// The assertion failure of a caller's programming error: the text plus the source position.
class EAssertionFailed : public Exception {
public:
    EAssertionFailed(const std::string& text, const char* file, int line);
    const char* className() const noexcept override { return "EAssertionFailed"; }
    const std::string& text() const noexcept { return text_; }
    const std::string& file() const noexcept { return file_; }
    int line() const noexcept { return line_; }

private:
    std::string text_;
    std::string file_;
    int line_;
};

// Raises EAssertionFailed with the caller's source position unless `condition` holds.
#define MELVANE_ASSERT(condition, text)                                        \
    do {                                                                       \
        if (!(condition)) throw ::melvane::EAssertionFailed((text), __FILE__, __LINE__); \
    } while (0)

using PcbEventOnLog = std::function<void(const std::string& sLogAdd)>;

class TExtCriticalSection {
public:
    static constexpr int kLogSlots = 100;

    explicit TExtCriticalSection(const std::string& sName);
    TExtCriticalSection(const TExtCriticalSection&) = delete;
    TExtCriticalSection& operator=(const TExtCriticalSection&) = delete;

    void Enter(uint32_t DebugID = 0);
    void Acquire(uint32_t DebugID = 0);
    bool TryEnter(uint32_t DebugID = 0);
    void Leave(uint32_t DebugID = 0);
    void Release(uint32_t DebugID = 0);

    bool IsActive() const { return fbIsActive.load(); }
    bool DoLog() const { return fbLog.load(); }
    void SetDoLog(bool value) { fbLog = value; }
    PcbEventOnLog onLog() const { return fonLog; }
    void SetOnLog(PcbEventOnLog callback) { fonLog = std::move(callback); }
    // The 100 slots in slot order, each followed by CR, empty slots included.
    std::string GetLog() const;
    const std::string& DebugName() const { return fsDebugName; }

    // "00000000" .. "FFFFFFFF".
    static std::string HexId(uint32_t DebugID);

private:
    void EnterAs(const char* word, uint32_t DebugID);
    void LeaveAs(const char* word, uint32_t DebugID);
    void Log(const std::string& text);

    // Recursive, because the owner entering again must reach the assertion instead of hanging.
    std::recursive_mutex FCriticalSection;
    std::string fsDebugName;
    std::atomic<bool> fbIsActive{false};
    // Only the holder may leave; another thread leaving would release a lock it does not own.
    std::atomic<std::thread::id> fOwner{};
    std::atomic<bool> fbLog{false};
    int32_t fiLog = 0;
    std::array<std::string, kLogSlots> faLog;
    PcbEventOnLog fonLog;
    // Several threads write the ring at once when logging is on (the "(request)" entries).
    mutable std::mutex fLogLock;
};

// Holds a lock for a scope (Enter ... Leave), leaving it on every path.
class TExtCriticalSectionGuard {
public:
    explicit TExtCriticalSectionGuard(TExtCriticalSection& cs) : cs_(cs) { cs_.Enter(0); }
    ~TExtCriticalSectionGuard() { cs_.Leave(0); }
    TExtCriticalSectionGuard(const TExtCriticalSectionGuard&) = delete;
    TExtCriticalSectionGuard& operator=(const TExtCriticalSectionGuard&) = delete;

private:
    TExtCriticalSection& cs_;
};

}  // namespace melvane
