// MelvaneClientGUI [file]: the dialog client. Shows the server's metadata for one media file
// (from the command line, else from a file dialog) and writes it into the file on request.
#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <string>

#include "melvaneclient_dialog.h"
#include "platform/msgbox.h"
#include "qt_messagebox.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("MelvaneClientGUI"));
    // The program speaks German; Qt's own buttons and file dialog should as well.
    QTranslator qtTexts;
    if (qtTexts.load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(&qtTexts);
    }
    melvane::SetMessageBoxHandler(&melvane::QtMessageBox);
    // QApplication has taken its own options out of argv: the first one left is the file.
    melvane::TMelvaneClientDlg dialog(argc > 1 ? std::string(argv[1]) : std::string());
    dialog.show();
    const int result = QApplication::exec();
    melvane::SetMessageBoxHandler(nullptr);
    return result;
}
