// Melvane: the identification server. Without a display (or with --headless) it runs without
// windows, writes its messages and the cache update's progress to standard error, and ends
// cleanly on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_thread_queue.h"
#include "server/debug_unit.h"
#include "server/mainunit.h"

using namespace melvane;

namespace {

// Blocks the end signals in every thread and returns the set; one thread waits for them.
sigset_t BlockEndSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return set;
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t endSignals = BlockEndSignals();
    std::vector<std::string> args(argv + 1, argv + argc);
    TakeHeadlessFlag(args);  // the only mode this build has

    TMainThreadQueue mainThread;
    TMainform mainform(mainThread);
    int exitCode = 0;
    try {
        if (!mainform.Create(args, exitCode)) return exitCode;
    } catch (const std::exception& error) {
        std::cerr << "Melvane: " << error.what() << std::endl;
        return 1;
    }

    std::thread signalWaiter([&] {
        int received = 0;
        sigwait(&endSignals, &received);
        mainform.RequestShutdown();
    });
    signalWaiter.detach();

    try {
        mainform.Run();
    } catch (const std::exception& error) {
        ReportIdentity who;
        who.programName = "Melvane";
        who.versionText = mainform.VersionText();
        ExceptionReport(error.what(), who, ReportWindows{});
        return 1;
    }
    return 0;
}
