#pragma once
// The application object of the desktop shell: an exception that escapes a Qt event handler
// reaches the exception report (ask, then mail the report with the user's identification and
// the visible windows) instead of ending the program.
#include <functional>

#include <QApplication>

#include "server/debug_unit.h"

namespace melvane {

class TMelvaneApplication : public QApplication {
    Q_OBJECT
public:
    TMelvaneApplication(int& argc, char** argv);

    // Who the report names (user ID, start counter, days since installation ...).
    void SetReportIdentity(std::function<ReportIdentity()> identity);

    // The exception report for an error of the main thread.
    void ReportException(const std::string& message);

    bool notify(QObject* receiver, QEvent* event) override;

private:
    std::function<ReportIdentity()> FIdentity;
};

// The names of the application's visible windows and the control that has the focus.
ReportWindows CollectReportWindows();

}  // namespace melvane
