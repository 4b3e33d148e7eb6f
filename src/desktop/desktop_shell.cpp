#include "desktop/desktop_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QLibraryInfo>
#include <QSessionManager>
#include <QTranslator>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

#include "desktop/desktop_resources.h"
#include "desktop/exception_hook.h"
#include "desktop/konfig_unit.h"
#include "desktop/qt_main_thread.h"
#include "desktop/qt_msgbox.h"
#include "desktop/tray_mainform.h"
#include "platform/end_signals.h"
#include "platform/main_thread_queue.h"
#include "server/mainunit.h"

namespace melvane {

namespace {

constexpr const char* kNoDisplayText =
    "Melvane: Die Anzeige konnte nicht geöffnet werden, Melvane läuft ohne Fenster weiter (wie mit --headless).";

// When the X server goes away under it (a log-out without a session manager to say so first), Qt
// ends the process with exit(1) from inside its event loop. The close that the session's end
// runs (configuration saved, request service ended in order) then runs from exit's handlers,
// without a question and without touching the display.
class TLostDisplayClose {
public:
    static void Arm(std::function<void()> close) {
        static std::once_flag registered;
        Pending() = std::move(close);
        std::call_once(registered, [] { std::atexit(RunPending); });
    }
    static void Disarm() { Pending() = nullptr; }

private:
    static std::function<void()>& Pending() {
        static std::function<void()> pending;
        return pending;
    }
    static void RunPending() {
        const std::function<void()> close = std::exchange(Pending(), nullptr);
        if (!close) return;
        try {
            close();
        } catch (...) {
            // exit is under way; nothing may leave this handler
        }
    }
};

int RunShell(TMelvaneApplication& app, const sigset_t& endSignals, const std::vector<std::string>& serverArgs) {
    TQtMessageBoxes boxes;
    TMainThreadQueue mainThread;
    RunMainThreadTasksInQt(mainThread);
    TMainform core(mainThread);
    int exitCode = 0;
    try {
        if (!core.Create(serverArgs, exitCode)) return exitCode;
    } catch (const std::exception& error) {
        std::cerr << "Melvane: " << error.what() << std::endl;
        app.ReportException(error.what());
        return 1;
    }
    app.SetReportIdentity([&core] { return core.Identity(); });
    core.SetShutdownListener([&app] {
        QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    // SIGTERM and SIGINT end the program like the session's end: no question.
    WaitForEndSignal(endSignals, [&core] { core.RequestShutdown(); });
    // The session's end closes the program without a question.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [&core](QSessionManager&) {
        core.RequestShutdown();
    });

    std::unique_ptr<TfrmKonfig> decoderSettings;  // outlives the menu that opens it
    std::unique_ptr<TTrayMainform> mainform;
    // The close request (configuration saved, request service ended: running requests finish
    // first), then the close.
    const auto closeCore = [&core] {
        core.SetShutdownListener({});
        TQtMessageBoxes::SetClosing(true);
        core.Close();
    };
    try {
        mainform = std::make_unique<TTrayMainform>(core);
        decoderSettings = std::make_unique<TfrmKonfig>();
        mainform->AddKeyboardActions(decoderSettings.get());
        // The window edits the settings in memory; shutdown writes them, the next start uses them.
        mainform->SetDecoderSettingsWindow([&core, &decoderSettings] {
            decoderSettings->anzeigen(core.MutableConfig().decoder, core.Folders().storeApp);
        });
        TLostDisplayClose::Arm([&closeCore, &mainform] {
            mainform->SavePosition();
            closeCore();
        });
        mainform->Start();
        exitCode = app.exec();
        TLostDisplayClose::Disarm();
        mainform->SavePosition();
    } catch (const std::exception& error) {
        TLostDisplayClose::Disarm();
        app.ReportException(error.what());
        exitCode = 1;
    }
    closeCore();  // the icon stays until the server has ended
    if (mainform) mainform->HideTrayIcon();
    return exitCode;
}

}  // namespace

bool QtCanOpenDisplay(int argc, char** argv) {
    const pid_t child = fork();
    if (child < 0) return true;  // cannot tell; let Qt try
    if (child == 0) {
        const struct rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // Qt's own account of the failure ends in advice to reinstall, which does not fit a
        // program that goes on headless; the caller says what happened instead.
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) dup2(quiet, STDERR_FILENO);
        QGuiApplication probe(argc, argv);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return true;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool RunDesktopShell(int& argc, char** argv, const std::vector<std::string>& serverArgs, int& exitCode) {
    // Before any thread starts (Qt's and the server's inherit the mask).
    const sigset_t endSignals = BlockEndSignals();
    if (!QtCanOpenDisplay(argc, argv)) {
        std::cerr << kNoDisplayText << std::endl;
        return false;
    }
    TMelvaneApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    app.setApplicationName("Melvane");
    app.setDesktopFileName("melvane");
    app.setWindowIcon(ApplicationIcon());
    // The program speaks German; Qt's own buttons and file dialog should as well.
    QTranslator qtTexts;
    if (qtTexts.load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(&qtTexts);
    exitCode = RunShell(app, endSignals, serverArgs);
    return true;
}

}  // namespace melvane
