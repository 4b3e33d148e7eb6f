/*
 * Implements a lock that detects re-entry and leaving by a non-owner, on top of a recursive mutex
 * plus an active flag and an owner id. The public methods go through EnterAs and LeaveAs, which
 * differ only in the logged word; TryEnter keeps the same state itself. Log entries go to a ring
 * under a mutex of their own, so threads still waiting for the main lock can write too.
 */
#include "store/synobj_unit.h"

#include <cstdio>
#include <ctime>

namespace melvane {

namespace {

std::string BaseName(const char* path) {
    std::string p = path ? path : "";
    const auto slash = p.find_last_of("/\\");
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string TimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return buf;
}

}  // namespace

EAssertionFailed::EAssertionFailed(const std::string& text, const char* file, int line)
    : Exception(text + " (" + BaseName(file) + ", line " + std::to_string(line) + ")"),
      text_(text),
      file_(BaseName(file)),
      line_(line) {}

TExtCriticalSection::TExtCriticalSection(const std::string& sName) : fsDebugName(sName) {}

std::string TExtCriticalSection::HexId(uint32_t DebugID) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", DebugID);
    return buf;
}

void TExtCriticalSection::Log(const std::string& text) {
    PcbEventOnLog callback;
    {
        std::lock_guard<std::mutex> guard(fLogLock);
        // fiLog is the next slot to write; after slot 99 it returns to 0 and the oldest entry is
        // overwritten.
        faLog[fiLog] = TimeOfDay() + "> " + text;
        if (++fiLog >= kLogSlots) fiLog = 0;
        callback = fonLog;
    }
    // Called after the ring's mutex is released, so the callback may use GetLog, which locks that
    // same non-recursive mutex.
    if (callback) callback(text);
}

void TExtCriticalSection::EnterAs(const char* word, uint32_t DebugID) {
    // Logged before blocking: a request without a later "(done)" shows a thread that is still
    // waiting.
    if (fbLog) Log(std::string(word) + " (request)" + HexId(DebugID));
    FCriticalSection.lock();
    if (fbIsActive) {
        // The owner came in a second time; give that entry back so the lock stays balanced.
        FCriticalSection.unlock();
        throw EAssertionFailed("TExtCriticalSection() still active!", __FILE__, __LINE__);
    }
    fbIsActive = true;
    fOwner = std::this_thread::get_id();
    if (fbLog) Log(std::string(word) + " (done)" + HexId(DebugID));
}

void TExtCriticalSection::Enter(uint32_t DebugID) { EnterAs("Enter", DebugID); }
void TExtCriticalSection::Acquire(uint32_t DebugID) { EnterAs("Aquire", DebugID); }

bool TExtCriticalSection::TryEnter(uint32_t DebugID) {
    bool obtained = FCriticalSection.try_lock();
    // try_lock also succeeds for the thread that already holds a recursive mutex, so the flag has
    // to tell the two cases apart.
    if (obtained && fbIsActive) {
        // The owner itself: the lock is not free.
        FCriticalSection.unlock();
        obtained = false;
    }
    if (obtained) {
        fbIsActive = true;
        fOwner = std::this_thread::get_id();
    }
    if (fbLog) Log(std::string(obtained ? "TryEnter (done)" : "TryEnter (fail)") + HexId(DebugID));
    return obtained;
}

void TExtCriticalSection::LeaveAs(const char* word, uint32_t DebugID) {
    if (!fbIsActive || fOwner.load() != std::this_thread::get_id())
        throw EAssertionFailed("TExtCriticalSection() not active!", __FILE__, __LINE__);
    // Flag and owner are cleared while the mutex is still held. After the unlock another thread
    // could already have entered, and these stores would wipe out its state.
    fbIsActive = false;
    fOwner = std::thread::id();
    if (fbLog) Log(std::string(word) + HexId(DebugID));
    FCriticalSection.unlock();
}

void TExtCriticalSection::Leave(uint32_t DebugID) { LeaveAs("Leave", DebugID); }
void TExtCriticalSection::Release(uint32_t DebugID) { LeaveAs("Release", DebugID); }

std::string TExtCriticalSection::GetLog() const {
    std::lock_guard<std::mutex> guard(fLogLock);
    std::string out;
    // Once the ring has wrapped, the oldest entry is at fiLog and not at the front of this text.
    for (const auto& line : faLog) {
        out += line;
        out += '\r';
    }
    return out;
}

}  // namespace melvane
