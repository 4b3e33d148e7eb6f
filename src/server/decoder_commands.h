#pragma once
// Melvane's console commands for the decoder settings, the settings window's work for users
// without a desktop: show the stored [DECODER] values, apply a preset, set single values, and
// run the decoder test on a file. They read and write Melvane.ini in the data folder directly,
// so the three that change it are refused while a server of this user runs (see
// commandline_unit.h).
#include <vector>

#include "server/commandline_unit.h"

namespace melvane {

// --decoder-show, --decoder-preset, --decoder-set, --decoder-test, in this order.
std::vector<TConsoleCommand> DecoderConsoleCommands();

}  // namespace melvane
