// Melvane: the identification server. With a display it shows its tray icon and windows (when
// built with the desktop shell); without one, or with --headless, it runs without windows,
// writes its messages and the cache update's progress to standard error, and ends cleanly on
// SIGTERM or SIGINT. Its console commands (see --help) run and end without a server.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/end_signals.h"
#include "platform/heap_release.h"
#include "platform/main_thread_queue.h"
#include "server/commandline_unit.h"
#include "server/console_commands.h"
#include "server/debug_unit.h"
#include "server/mainunit.h"
#ifdef MELVANE_DESKTOP_SHELL
#include "desktop/desktop_shell.h"
#endif

using namespace melvane;

namespace {

int RunHeadlessServer(const std::vector<std::string>& serverArgs) {
    const sigset_t endSignals = BlockEndSignals();
    TMainThreadQueue mainThread;
    TMainform mainform(mainThread);
    int exitCode = 0;
    try {
        if (!mainform.Create(serverArgs, exitCode)) return exitCode;
    } catch (const std::exception& error) {
        std::cerr << "Melvane: " << error.what() << std::endl;
        return 1;
    }

    WaitForEndSignal(endSignals, [&mainform] { mainform.RequestShutdown(); });

    try {
        mainform.Run();
    } catch (const std::exception& error) {
        ExceptionReport(error.what(), mainform.Identity(), ReportWindows{});
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A file size limit makes a write fail (EFBIG), which the cache download reports, instead
    // of ending the program.
    signal(SIGXFSZ, SIG_IGN);
    const std::vector<TConsoleCommand>& commands = MelvaneConsoleCommands();
    const TCommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), commands);
    switch (line.action) {
        case TCommandLineAction::ShowHelp:
            std::cout << UsageText(commands);
            return kExitOk;
        case TCommandLineAction::UsageError:
            std::cerr << "Melvane: " << line.error << "\n\n" << UsageText(commands);
            return kExitUsage;
        case TCommandLineAction::RunCommand: {
            TConsoleContext context{std::cout, std::cerr};
            const int code = RunConsoleCommand(line, commands, context);
            std::cout.flush();
            return code;
        }
        case TCommandLineAction::RunServer:
            break;
    }
    // Bursts of concurrent requests must not leave the server hundreds of MiB larger.
    FixHeapThresholds();
#ifdef MELVANE_DESKTOP_SHELL
    if (ChooseShell(line.headless, std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")) == TShellKind::Desktop) {
        int exitCode = 0;
        // False when Qt cannot open the display (said on standard error): run headless instead.
        if (RunDesktopShell(argc, argv, line.serverArgs, exitCode)) return exitCode;
    }
#endif
    return RunHeadlessServer(line.serverArgs);
}
