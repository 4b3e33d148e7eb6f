/*
 * Turns the core's message requests into QMessageBoxes and the button pressed back into a
 * MessageAnswer. TQtMessageBoxes installs QtMessageBoxHandler, which picks the route by calling
 * thread and button set: straight to ExecQtMessageBox, through the GUI thread's event loop, or to
 * HeadlessMessageBox. The shared flag gClosing takes the event loop route away from questions of
 * other threads.
 */
#include "desktop/qt_msgbox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <atomic>
#include <utility>
#include <vector>

namespace melvane {

namespace {

// Atomic because the handler reads it on whichever thread asks while SetClosing may be writing it.
std::atomic<bool> gClosing{false};

struct ButtonSpec {
    QMessageBox::StandardButton button;
    const char* caption;
    MessageAnswer answer;
};

// The order matters: the first entry becomes the default button, so YesNo preselects "&Ja". Abort
// and Cancel share a caption but give different answers.
std::vector<ButtonSpec> ButtonsOf(MessageButtons buttons) {
    const ButtonSpec ok{QMessageBox::Ok, "OK", MessageAnswer::Ok};
    const ButtonSpec cancel{QMessageBox::Cancel, "Abbrechen", MessageAnswer::Cancel};
    const ButtonSpec abort{QMessageBox::Abort, "Abbrechen", MessageAnswer::Abort};
    const ButtonSpec yes{QMessageBox::Yes, "&Ja", MessageAnswer::Yes};
    const ButtonSpec no{QMessageBox::No, "&Nein", MessageAnswer::No};
    const ButtonSpec retry{QMessageBox::Retry, "&Wiederholen", MessageAnswer::Retry};
    const ButtonSpec ignore{QMessageBox::Ignore, "&Ignorieren", MessageAnswer::Ignore};
    switch (buttons) {
        case MessageButtons::Ok: return {ok};
        case MessageButtons::OkCancel: return {ok, cancel};
        case MessageButtons::OkAbort: return {ok, abort};
        case MessageButtons::YesNo: return {yes, no};
        case MessageButtons::YesNoCancel: return {yes, no, cancel};
        case MessageButtons::AbortRetryIgnore: return {abort, retry, ignore};
    }
    // Keeps the list non-empty for a value that no case names, since ExecQtMessageBox calls
    // front() on it.
    return {ok};
}

QMessageBox::Icon IconOf(MessageKind kind) {
    switch (kind) {
        case MessageKind::Warning: return QMessageBox::Warning;
        case MessageKind::Error: return QMessageBox::Critical;
        case MessageKind::Information: return QMessageBox::Information;
        case MessageKind::Confirmation: return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

bool OnGuiThread() { return qApp != nullptr && QThread::currentThread() == qApp->thread(); }

MessageAnswer QtMessageBoxHandler(MessageKind kind, const std::string& text, MessageButtons buttons) {
    if (qApp == nullptr) return HeadlessMessageBox(kind, text, buttons);
    if (OnGuiThread()) return ExecQtMessageBox(kind, text, buttons);
    if (buttons == MessageButtons::Ok) {
        // Kind and text are captured by value because the caller goes on before the box is shown.
        QMetaObject::invokeMethod(qApp, [kind, text] { ExecQtMessageBox(kind, text, MessageButtons::Ok); },
                                  Qt::QueuedConnection);
        return MessageAnswer::Ok;
    }
    if (gClosing) return HeadlessMessageBox(kind, text, buttons);
    // The lambda writes to this local by reference, which holds because the blocking call returns
    // only after it has run. That connection type would deadlock on the GUI thread itself, so that
    // case has to return earlier.
    MessageAnswer answer = CautiousAnswer(buttons);
    QMetaObject::invokeMethod(qApp, [&] { answer = ExecQtMessageBox(kind, text, buttons); },
                              Qt::BlockingQueuedConnection);
    return answer;
}

}  // namespace

QString MessageBoxTitle(MessageKind kind) { return QString::fromUtf8(MessageKindName(kind)); }

MessageAnswer ExecQtMessageBox(MessageKind kind, const std::string& text, MessageButtons buttons) {
    QMessageBox box(IconOf(kind), MessageBoxTitle(kind), QString::fromStdString(PlainLineBreaks(text)));
    box.setTextFormat(Qt::PlainText);
    // Folders, user IDs and error texts are there to be copied.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.setObjectName("MessageBox");
    const std::vector<ButtonSpec> specs = ButtonsOf(buttons);
    for (const ButtonSpec& spec : specs) box.addButton(spec.button)->setText(QString::fromUtf8(spec.caption));
    box.setDefaultButton(specs.front().button);
    // Escape gives the cautious answer.
    const MessageAnswer cautious = CautiousAnswer(buttons);
    for (const ButtonSpec& spec : specs)
        if (spec.answer == cautious) box.setEscapeButton(spec.button);
    // exec() gives the value of the standard button pressed, which is matched back to its answer;
    // a result that matches none counts as the cautious answer.
    const int chosen = box.exec();
    for (const ButtonSpec& spec : specs)
        if (chosen == spec.button) return spec.answer;
    return cautious;
}

// Resetting the flag lets questions from other threads be shown again if the boxes are installed
// anew after a shutdown.
TQtMessageBoxes::TQtMessageBoxes() : FPrevious(SetMessageBoxHandler(QtMessageBoxHandler)) { gClosing = false; }

// Puts back the handler found at construction, so nested instances must end in reverse order.
TQtMessageBoxes::~TQtMessageBoxes() { SetMessageBoxHandler(std::move(FPrevious)); }

// Affects only questions asked afterwards; a thread already blocked in the handler keeps waiting
// for its box.
void TQtMessageBoxes::SetClosing(bool closing) { gClosing = closing; }

}  // namespace melvane
