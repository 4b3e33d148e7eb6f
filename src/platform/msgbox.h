#pragma once
// Message boxes of the core, shown through a replaceable handler: the Qt programs install modal
// dialogs, headless runs keep the default, which writes the text to standard error and takes
// the cautious answer.
#include <functional>
#include <string>

namespace melvane {

// Line break inside message texts: a line feed followed by a carriage return.
inline constexpr const char* kMessageLineBreak = "\n\r";

enum class MessageKind { Warning, Error, Information, Confirmation };

enum class MessageButtons { Ok, OkCancel, OkAbort, YesNo, YesNoCancel, AbortRetryIgnore };

enum class MessageAnswer { Ok, Cancel, Abort, Retry, Ignore, Yes, No };

using MessageBoxHandler = std::function<MessageAnswer(MessageKind, const std::string&, MessageButtons)>;

// Shows a message and returns the button chosen. Safe to call from any thread; the handler
// decides how a message from a worker thread reaches the user.
MessageAnswer ShowMessageBox(MessageKind kind, const std::string& text, MessageButtons buttons);

// The usual buttons of a kind: Yes/No for confirmations, OK for the others.
MessageAnswer ShowMessageBox(MessageKind kind, const std::string& text);

// Installs a handler for the whole process and returns the one it replaces; an empty handler
// brings back the headless default.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

// The headless default: writes "[<kind>] text" to standard error (line breaks as plain line
// feeds) and answers cautiously: Ok for OK-only boxes, Cancel, Abort or No otherwise.
MessageAnswer HeadlessMessageBox(MessageKind kind, const std::string& text, MessageButtons buttons);

// The text with every line break (LF CR, CR LF, a lone CR or LF) as one line feed, as a
// terminal or a widget wants it.
std::string PlainLineBreaks(const std::string& text);

// The answer a headless run gives for a set of buttons.
MessageAnswer CautiousAnswer(MessageButtons buttons);

// German name of a kind as shown by the headless handler ("Warnung", "Fehler", ...).
const char* MessageKindName(MessageKind kind);

// Installs a handler for the life of the object and puts the previous one back afterwards.
class ScopedMessageBoxHandler {
public:
    explicit ScopedMessageBoxHandler(MessageBoxHandler handler) : previous_(SetMessageBoxHandler(std::move(handler))) {}
    ScopedMessageBoxHandler(const ScopedMessageBoxHandler&) = delete;
    ScopedMessageBoxHandler& operator=(const ScopedMessageBoxHandler&) = delete;
    ~ScopedMessageBoxHandler() { SetMessageBoxHandler(std::move(previous_)); }

private:
    MessageBoxHandler previous_;
};

}  // namespace melvane
