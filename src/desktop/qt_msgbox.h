#pragma once
// The core's message boxes as modal QMessageBoxes (kind → icon, the given buttons with German
// captions, line breaks of the texts shown as line breaks).
//
// Threads: a box asked for on the GUI thread runs there at once. From another thread, a box
// with only an OK button is queued to the GUI thread and answered Ok at once (nobody waits for
// it); a question blocks its thread until the user has answered on the GUI thread. Once the
// shell is closing, questions from other threads get the headless (cautious) answer, since the
// GUI thread may itself be waiting for that thread.
#include <QString>
#include <string>

#include "platform/msgbox.h"

class QWidget;

namespace melvane {

// Shows one box on the GUI thread and returns the button chosen.
MessageAnswer ExecQtMessageBox(MessageKind kind, const std::string& text, MessageButtons buttons);

// The title of a box of this kind ("Warnung", "Fehler", "Information", "Bestätigung").
QString MessageBoxTitle(MessageKind kind);

// Installs the Qt boxes for its life; the previous handler comes back afterwards.
class TQtMessageBoxes {
public:
    TQtMessageBoxes();
    ~TQtMessageBoxes();
    TQtMessageBoxes(const TQtMessageBoxes&) = delete;
    TQtMessageBoxes& operator=(const TQtMessageBoxes&) = delete;

    // From here on questions from other threads are not shown any more.
    static void SetClosing(bool closing);

private:
    MessageBoxHandler FPrevious;
};

}  // namespace melvane
