/*
 * Catches what Qt's event delivery throws in notify() and turns it into a report, so the event
 * loop can carry on. The report combines the identity from an installed callback with a snapshot
 * of the visible windows and the focus, taken at that moment.
 */
#include "desktop/exception_hook.h"

#include <QWidget>
#include <exception>

namespace melvane {

TMelvaneApplication::TMelvaneApplication(int& argc, char** argv) : QApplication(argc, argv) {}

void TMelvaneApplication::SetReportIdentity(std::function<ReportIdentity()> identity) {
    FIdentity = std::move(identity);
}

void TMelvaneApplication::ReportException(const std::string& message) {
    ReportIdentity who;
    who.programName = "Melvane";
    // Until SetReportIdentity() is called only the program name is filled in; afterwards the
    // callback's result replaces the whole identity.
    if (FIdentity) who = FIdentity();
    ExceptionReport(message, who, CollectReportWindows());
}

bool TMelvaneApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ReportException(error.what());
    } catch (...) {
        ReportException("unknown exception");
    }
    return false;
}

ReportWindows CollectReportWindows() {
    ReportWindows windows;
    for (const QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible()) continue;
        // A window without an object name is listed by its title.
        const QString name = window->objectName().isEmpty() ? window->windowTitle() : window->objectName();
        windows.visibleWindowNames.push_back(name.toStdString());
    }
    if (const QWidget* focus = QApplication::focusWidget()) {
        windows.activeControlName = focus->objectName().toStdString();
        windows.activeControlClass = focus->metaObject()->className();
    }
    return windows;
}

}  // namespace melvane
