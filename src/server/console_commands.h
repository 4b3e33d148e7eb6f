#pragma once
// The console commands of `Melvane` (see commandline_unit.h for the rules of the command line).
#include <vector>

#include "server/commandline_unit.h"

namespace melvane {

// Every command in the order --help lists them.
const std::vector<TConsoleCommand>& MelvaneConsoleCommands();

}  // namespace melvane
