#pragma once
// Melvane with its desktop shell (tray icon, menu, windows). No Qt in this header: the
// program's start calls it when a display is named and --headless was not given.
#include <string>
#include <vector>

namespace melvane {

// Runs the server with the desktop shell until it ends, and returns true with its exit code.
// Returns false, having started nothing, when Qt cannot open the display (said on standard
// error); the caller then runs the server headless.
bool RunDesktopShell(int& argc, char** argv, const std::vector<std::string>& serverArgs, int& exitCode);

// Whether Qt can open the display. Tried in a child process: Qt ends a process whose display it
// cannot open.
bool QtCanOpenDisplay(int argc, char** argv);

}  // namespace melvane
