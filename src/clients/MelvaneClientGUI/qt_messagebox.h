#pragma once
// The message boxes of platform/msgbox.h as modal Qt message boxes, for the dialog client.
#include "platform/msgbox.h"

namespace melvane {

// Shows a modal QMessageBox titled with the kind's German name; call from the main thread.
MessageAnswer QtMessageBox(MessageKind kind, const std::string& text, MessageButtons buttons);

}  // namespace melvane
