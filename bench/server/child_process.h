#pragma once
// Processes the server benchmark starts: the web service, the server, the audio tools and the
// fingerprint program. Every child is registered, so that an interrupt of the benchmark kills
// them all (the handler only calls kill), and every child dies with the benchmark process
// (parent-death signal), so no server outlives a crashed run.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace melvane::serverbench {

// Raised when the run was interrupted (SIGINT, SIGTERM, SIGHUP) or a child failed.
class BenchFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Installs the interrupt handler: it kills every registered child and sets the flag below.
void InstallInterruptHandler();
bool Interrupted();
// Raises BenchFailure("interrupted") once the run was interrupted.
void ThrowIfInterrupted();

// The current environment with `overrides` ("NAME=value") replacing or adding entries and
// `removed` names taken out.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides,
                                         const std::vector<std::string>& removed);

class ChildProcess {
public:
    // Starts argv[0] (a path) with `environment`; standard output and error go to the files
    // (created or truncated; "/dev/null" discards). Raises BenchFailure when it cannot start.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 const std::string& stdoutFile, const std::string& stderrFile);
    // Kills the child if it still runs and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // False once the child has ended (it is reaped then).
    bool Running();
    // Waits for the end; the exit code, or 128 + signal number.
    int Wait();
    // SIGTERM, then SIGKILL when it has not ended within `grace`; the exit code as in Wait().
    int Stop(std::chrono::milliseconds grace);

private:
    pid_t pid_ = -1;
    int slot_ = -1;
    bool ended_ = false;
    int exitCode_ = 0;
};

// Runs a program to its end; its exit code (128 + signal when killed).
int RunToEnd(const std::vector<std::string>& argv, const std::string& stdoutFile = "/dev/null",
             const std::string& stderrFile = "/dev/null");

// A "Vm..." line of /proc/<pid>/status in KiB; -1 when it cannot be read.
int64_t StatusKiB(pid_t pid, const char* field);
// User plus system processor time of a running process, in seconds; -1 when unreadable.
double ProcessCpuSeconds(pid_t pid);
// The 1-minute load average.
double LoadAverage1();

}  // namespace melvane::serverbench
