#pragma once
// A time limit for the program's end. Shutdown waits for the requests that are running, and a
// request can hang where nothing interrupts it (a system call on a file that never answers, a
// stalled network file system). Once the limit has passed, the process ends anyway: the
// configuration is saved before the wait, and a client whose request is cut off sees its
// connection end.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace melvane {

// Running requests get this long to finish after "Beenden" or SIGTERM.
inline constexpr std::chrono::milliseconds kShutdownGrace{60000};

inline constexpr const char* kShutdownGraceExpiredText =
    "Laufende Anfragen wurden nicht rechtzeitig beendet, das Programm wird ohne sie beendet";

// Writes kShutdownGraceExpiredText to standard error and the debug log, then ends the process
// at once with exit code 1 (no destructors run: they would wait for the hanging request).
[[noreturn]] void EndProcessAfterShutdownGrace();

class TShutdownDeadline {
public:
    // Arms the limit; `onExpiry` runs on a thread of its own when it passes first.
    explicit TShutdownDeadline(std::chrono::milliseconds limit,
                               std::function<void()> onExpiry = EndProcessAfterShutdownGrace);
    // Disarms it (the shutdown has finished in time).
    ~TShutdownDeadline();
    TShutdownDeadline(const TShutdownDeadline&) = delete;
    TShutdownDeadline& operator=(const TShutdownDeadline&) = delete;

private:
    std::mutex fLock;
    std::condition_variable fChanged;
    bool fDisarmed = false;
    std::thread fWatcher;
};

}  // namespace melvane
