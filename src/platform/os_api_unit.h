#pragma once
// Operating-system services of the program: version texts, running outside programs with their
// output captured, opening documents with the desktop's handler, and moving files.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace melvane {

// Time-out value meaning "wait as long as the process runs".
inline constexpr uint32_t kInfiniteTimeout = 0xFFFFFFFFu;

// Result of ShellOpen when nothing was started (verb or file empty).
inline constexpr int kShellOpenNothingStarted = 2147483647;

// Exit code reported for a process ended by a signal: 128 + the signal number, as shells do.
inline constexpr int kSignalExitCodeBase = 128;

// "3.05a" (short) or "3.05.01.17" (full) from the four version numbers.
std::string FormatAppVersion(int major, int minor, int release, int build, bool full);

// The version compiled into the program, formatted as FormatAppVersion does.
std::string GetAppVersionStr(bool full);

// Text "Linux 6.1.0 [Debian GNU/Linux 12 (bookworm)]"; major/minor from the kernel release.
bool GetOSVersion(int32_t& major, int32_t& minor, std::string& text);

// Always false on Linux: there is no compatibility layer to detect.
bool IsWine();

// Splits a command line into arguments: blanks (space, tab) separate; double quotes group
// (blanks inside stay) and are removed; a quoted empty text ("") is an argument of its own.
// Backslashes have no special meaning. Nothing is expanded.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Runs the command line (split by SplitCommandLine, no shell, program looked up in PATH) in a
// process group of its own, standard input from /dev/null. Standard output and error are read
// while the process runs and appended to `out` and `err`; once a stream holds `sizeLimit` bytes
// further output is read and discarded (a stream is cut at exactly `sizeLimit` bytes).
// True only when the process ended by itself with exit code 0. Otherwise a status line plus
// CR LF is written at position 0 of `err`, over the first bytes the process wrote there:
// the system's error text when the program could not be started, "processtimeout after %d ms"
// when the time-out expired (the whole process group is killed), or "process exit code %d"
// (a process ended by a signal reports 128 + the signal number).
// After the process has ended its pipes are still read until every writer has closed them (a
// background child it left running may hold them), but never beyond the time-out. The exit code
// is collected with waitpid() on the child; where something else reaps it first (SIGCHLD set to
// SIG_IGN, a waitpid(-1) elsewhere) the code cannot be read and counts as 255.
bool ExecuteProcessCaptured(const std::string& commandLine, std::string& out, std::string& err,
                            uint32_t timeoutMs, std::size_t sizeLimit);

// Receives a process's standard output in order, a run of bytes at a time, while it runs.
using ProcessOutputSink = std::function<void(const char* data, std::size_t size)>;

// As ExecuteProcessCaptured, but standard output is handed to `outSink` as it arrives instead of
// being collected (so the caller can work on it while the process still runs); the sink sees
// at most `sizeLimit` bytes in all. Standard error, the result and the status line are exactly
// those of ExecuteProcessCaptured; the sink may have received output of a process that then
// fails. An exception from the sink kills the process group of a child still running, collects
// the child and is passed on.
bool ExecuteProcessStreamed(const std::string& commandLine, const ProcessOutputSink& outSink,
                            std::string& err, uint32_t timeoutMs, std::size_t sizeLimit);

// As ExecuteProcessCaptured, but the process's standard streams go to /dev/null and the status
// text (without line end) goes to `errorText`, which is emptied first.
bool ExecuteProcess(const std::string& commandLine, std::string& errorText, uint32_t timeoutMs);

// The text in double quotes unless it is empty, or already begins or ends with a double quote.
std::string QuoteIfNeeded(const std::string& text);

// Opens `file` with the desktop's handler (xdg-open, the file as its one argument, started in
// `folder` when that is given). 0 on success, xdg-open's exit code otherwise, 127 when xdg-open
// could not be started, kShellOpenNothingStarted when verb or file is empty. Parameters and
// show mode have no Linux counterpart and are ignored.
int ShellOpen(const std::string& verb, const std::string& file, const std::string& parameters,
              const std::string& folder, int showMode);

// Moves a file; with failIfExists an existing target makes it fail, otherwise the target is
// replaced. Works across file systems for regular files (copy, flush, rename, delete source).
bool MoveFileSafe(const std::string& source, const std::string& target, bool failIfExists);

}  // namespace melvane
