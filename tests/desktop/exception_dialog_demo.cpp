// The exception report as a user meets it: an error escapes an event handler of the desktop
// shell. Used by the screenshots; ends when the user has answered.

#include "desktop/exception_hook.h"
#include "desktop/qt_msgbox.h"
#include "failing_handler.h"

int main(int argc, char** argv) {
    melvane::TMelvaneApplication app(argc, argv);
    melvane::TQtMessageBoxes boxes;
    app.SetReportIdentity([] {
        melvane::ReportIdentity who;
        who.programName = "Melvane";
        who.versionText = "1.00 64Bit";
        who.userId = "KQWERTZUIOPASDFGHJKLYXCVB";
        who.startCounter = 12;
        who.daysSinceInstallation = 30;
        return who;
    });
    // The event goes through the application's notify, as every event of the shell does; the
    // report's boxes run their own event loops, and the demo ends once they are answered.
    melvane::testing::FailingHandler target("Zugriffsverletzung bei Adresse 0000000000000000");
    QEvent event(QEvent::User);
    QCoreApplication::sendEvent(&target, &event);
    return 0;
}
