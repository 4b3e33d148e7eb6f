#include "server/console_commands.h"

namespace melvane {

const std::vector<TConsoleCommand>& MelvaneConsoleCommands() {
    static const std::vector<TConsoleCommand> commands = {};
    return commands;
}

}  // namespace melvane
