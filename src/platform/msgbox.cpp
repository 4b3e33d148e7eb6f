/*
 * Routes each message to the one handler installed for the process, or to the headless default
 * while none is set. Both ShowMessageBox forms end in the same lookup, which shares the handler
 * and its mutex with SetMessageBoxHandler. The headless path picks its answer from the button set
 * alone, so it never blocks for input.
 */
#include "platform/msgbox.h"

#include <cstdio>
#include <mutex>

namespace melvane {

namespace {

// A function-local static is built on first use, so a handler can be installed even during the
// static initialisation of other files.
std::mutex& HandlerLock() {
    static std::mutex lock;
    return lock;
}

MessageBoxHandler& CurrentHandler() {
    static MessageBoxHandler handler;
    return handler;
}

const char* AnswerName(MessageAnswer answer) {
    switch (answer) {
        case MessageAnswer::Ok: return "OK";
        case MessageAnswer::Cancel: return "Abbrechen";
        case MessageAnswer::Abort: return "Abbrechen";
        case MessageAnswer::Retry: return "Wiederholen";
        case MessageAnswer::Ignore: return "Ignorieren";
        case MessageAnswer::Yes: return "Ja";
        case MessageAnswer::No: return "Nein";
    }
    return "";
}

}  // namespace

std::string PlainLineBreaks(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            const char pair = c == '\r' ? '\n' : '\r';
            // Only the opposite character completes a pair, so blank lines survive: "\n\r\n\r"
            // gives two line feeds, and so does "\n\n".
            if (i + 1 < text.size() && text[i + 1] == pair) ++i;
            result += '\n';
        } else {
            result += c;
        }
    }
    return result;
}

const char* MessageKindName(MessageKind kind) {
    switch (kind) {
        case MessageKind::Warning: return "Warnung";
        case MessageKind::Error: return "Fehler";
        case MessageKind::Information: return "Information";
        case MessageKind::Confirmation: return "Bestätigung";
    }
    return "";
}

MessageAnswer CautiousAnswer(MessageButtons buttons) {
    switch (buttons) {
        case MessageButtons::Ok: return MessageAnswer::Ok;
        case MessageButtons::OkCancel: return MessageAnswer::Cancel;
        case MessageButtons::OkAbort: return MessageAnswer::Abort;
        case MessageButtons::YesNo: return MessageAnswer::No;
        case MessageButtons::YesNoCancel: return MessageAnswer::Cancel;
        case MessageButtons::AbortRetryIgnore: return MessageAnswer::Abort;
    }
    // Reached only by a value outside the enumeration.
    return MessageAnswer::Cancel;
}

MessageAnswer HeadlessMessageBox(MessageKind kind, const std::string& text, MessageButtons buttons) {
    const MessageAnswer answer = CautiousAnswer(buttons);
    std::string line = std::string("[") + MessageKindName(kind) + "] " + PlainLineBreaks(text);
    // A YesNo confirmation "Weiter?" becomes "[Bestätigung] Weiter? -> Nein"; OK-only boxes offer
    // no choice worth logging.
    if (buttons != MessageButtons::Ok) line += std::string(" -> ") + AnswerName(answer);
    line += '\n';
    // The finished line goes out in one call, so messages from several threads don't mix within a
    // line.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return answer;
}

MessageAnswer ShowMessageBox(MessageKind kind, const std::string& text, MessageButtons buttons) {
    MessageBoxHandler handler;
    {
        // The lock covers only the copy. The handler runs without it, so it may show another
        // message or replace the handler without deadlock, and a replacement meanwhile doesn't
        // destroy the copy in use.
        std::lock_guard<std::mutex> guard(HandlerLock());
        handler = CurrentHandler();
    }
    return handler ? handler(kind, text, buttons) : HeadlessMessageBox(kind, text, buttons);
}

MessageAnswer ShowMessageBox(MessageKind kind, const std::string& text) {
    return ShowMessageBox(kind, text, kind == MessageKind::Confirmation ? MessageButtons::YesNo : MessageButtons::Ok);
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard<std::mutex> guard(HandlerLock());
    MessageBoxHandler previous = std::move(CurrentHandler());
    CurrentHandler() = std::move(handler);
    return previous;
}

}  // namespace melvane
