/*
 * Turns a message request into a modal QMessageBox and the pressed button back into a
 * MessageAnswer. ButtonsOf is the one table for both directions: QtMessageBox adds the first half
 * of each pair as a button and later looks up the second half as the answer.
 */
#include "qt_messagebox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <utility>
#include <vector>

namespace melvane {

namespace {

QMessageBox::Icon IconOf(MessageKind kind) {
    switch (kind) {
        case MessageKind::Warning: return QMessageBox::Warning;
        case MessageKind::Error: return QMessageBox::Critical;
        case MessageKind::Information: return QMessageBox::Information;
        case MessageKind::Confirmation: return QMessageBox::Question;
    }
    // Reached only by a value outside the enumerators above; the box then appears without an icon.
    return QMessageBox::NoIcon;
}

std::vector<std::pair<QMessageBox::StandardButton, MessageAnswer>> ButtonsOf(MessageButtons buttons) {
    using B = QMessageBox;
    switch (buttons) {
        case MessageButtons::Ok: return {{B::Ok, MessageAnswer::Ok}};
        case MessageButtons::OkCancel: return {{B::Ok, MessageAnswer::Ok}, {B::Cancel, MessageAnswer::Cancel}};
        case MessageButtons::OkAbort: return {{B::Ok, MessageAnswer::Ok}, {B::Abort, MessageAnswer::Abort}};
        case MessageButtons::YesNo: return {{B::Yes, MessageAnswer::Yes}, {B::No, MessageAnswer::No}};
        case MessageButtons::YesNoCancel:
            return {{B::Yes, MessageAnswer::Yes}, {B::No, MessageAnswer::No}, {B::Cancel, MessageAnswer::Cancel}};
        case MessageButtons::AbortRetryIgnore:
            return {{B::Abort, MessageAnswer::Abort}, {B::Retry, MessageAnswer::Retry}, {B::Ignore, MessageAnswer::Ignore}};
    }
    // The same fallback for the buttons: the box needs at least one to be answered with.
    return {{B::Ok, MessageAnswer::Ok}};
}

}  // namespace

MessageAnswer QtMessageBox(MessageKind kind, const std::string& text, MessageButtons buttons) {
    QMessageBox box(IconOf(kind), QString::fromUtf8(MessageKindName(kind)), QString::fromStdString(text),
                    QMessageBox::NoButton, QApplication::activeWindow());
    const auto choices = ButtonsOf(buttons);
    for (const auto& [button, answer] : choices) box.addButton(button);
    // exec blocks in its own event loop and returns the pressed button's value. With YesNo, a
    // click on No matches the second pair and gives MessageAnswer::No.
    const auto chosen = static_cast<QMessageBox::StandardButton>(box.exec());
    for (const auto& [button, answer] : choices) {
        if (button == chosen) return answer;
    }
    return CautiousAnswer(buttons);  // closed without a button
}

}  // namespace melvane
