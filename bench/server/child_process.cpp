/*
 * Runs benchmark programs as child processes and reads CPU, memory and load figures from /proc. A
 * ChildProcess forks, execs with its output sent to files, and enters its pid in a global table
 * that the signal handler walks to kill the process groups. Running, Stop and the destructor all
 * reap through Wait, which records the exit code once. An interrupt also sets a lasting flag,
 * which later surfaces as a BenchFailure from ordinary code. InstallInterruptHandler has to be
 * called before the table and flag have any effect.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace melvane::serverbench {

namespace {

constexpr int kMaxChildren = 64;
// Setup failures in the child, such as an output file that cannot be opened, reach the parent as
// this exit code and not as an exception. A program that itself exits with 127 looks the same.
constexpr int kExecFailedCode = 127;
constexpr int kSignalExitBase = 128;
constexpr auto kStopPollInterval = std::chrono::milliseconds(20);
// Fields of /proc/<pid>/stat counted from the one after the command name: utime is field 14
// of the whole line, stime field 15, and the command name is field 2.
constexpr int kUtimeAfterName = 11;
// The state letter, field 3, is index 0 here, so field 14 becomes 11 and field 15 becomes 12.
constexpr int kStimeAfterName = 12;

// Children the interrupt handler kills; 0 marks a free slot. Lock-free, since the handler
// reads it.
std::atomic<pid_t> gChildren[kMaxChildren];
// Nothing resets this to 0, so after one interrupt every new ChildProcess throws.
volatile sig_atomic_t gInterrupted = 0;

static_assert(std::atomic<pid_t>::is_always_lock_free);

void OnInterrupt(int) {
    // Set before the table is walked: a child registered too late for the walk is then caught by
    // the constructor, which checks the flag after registering.
    gInterrupted = 1;
    for (auto& child : gChildren) {
        const pid_t pid = child.load();
        // The check skips free slots; kill with pid 0 would signal the caller's own process group.
        if (pid > 0) ::kill(-pid, SIGKILL);  // its own process group: the child and anything it started
    }
}

int Register(pid_t pid) {
    for (int i = 0; i < kMaxChildren; ++i) {
        // Reset for each slot, because a failed exchange overwrites it with the pid found there.
        pid_t expected = 0;
        if (gChildren[i].compare_exchange_strong(expected, pid)) return i;
    }
    return -1;
}

// Folds a wait status into one number as shells do: exit(3) gives 3, death by SIGKILL (9) gives
// 128 + 9 = 137.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return kSignalExitBase + WTERMSIG(status);
    return kSignalExitBase;
}

// Between fork and exec only async-signal-safe calls: everything is prepared before.
[[noreturn]] void ExecChild(pid_t parent, char* const* argv, char* const* envp, const char* out, const char* err) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come, so a changed parent
    // pid ends the child here.
    if (::getppid() != parent) ::_exit(kExecFailedCode);
    const int in = ::open("/dev/null", O_RDONLY);
    const int outFd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = ::open(err, O_WRONLY | O_CREAT | (std::strcmp(out, err) == 0 ? O_APPEND : O_TRUNC), 0600);
    if (in < 0 || outFd < 0 || errFd < 0) ::_exit(kExecFailedCode);
    ::dup2(in, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    // A blocked-signal mask survives execve, so it is cleared; otherwise the program could start
    // with SIGTERM blocked and ignore Stop's request.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, envp);
    ::_exit(kExecFailedCode);
}

// Builds the null-terminated array execve expects. The pointers refer into texts, which must
// outlive the result and stay unmodified.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

void InstallInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a blocking wait can return EINTR when one of these arrives, which is why
    // Wait retries.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return gInterrupted != 0; }

void ThrowIfInterrupted() {
    if (Interrupted()) throw BenchFailure("interrupted");
}

// Overrides replace inherited entries of the same name and are appended last; removed applies only
// to inherited ones. With overrides {"A=2"} and removed {"B"}, an inherited A=1, B=5, C=3 becomes
// C=3, A=2.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides,
                                         const std::vector<std::string>& removed) {
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = nameOf(text);
        bool drop = false;
        for (const auto& r : removed) drop = drop || r == name;
        for (const auto& o : overrides) drop = drop || nameOf(o) == name;
        if (!drop) result.push_back(text);
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           const std::string& stdoutFile, const std::string& stderrFile) {
    if (argv.empty()) throw BenchFailure("no program to start");
    ThrowIfInterrupted();
    std::vector<char*> args = Pointers(argv);
    std::vector<char*> envp = Pointers(environment);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw BenchFailure("fork failed: " + std::string(std::strerror(errno)));
    if (pid_ == 0) ExecChild(parent, args.data(), envp.data(), stdoutFile.c_str(), stderrFile.c_str());
    // The parent sets the group as well, so that a kill of the group cannot miss a child that
    // has not run yet.
    ::setpgid(pid_, pid_);
    slot_ = Register(pid_);
    if (slot_ < 0) {
        ::kill(pid_, SIGKILL);
        // The destructor does not run when a constructor throws, so the child must be reaped here.
        Wait();
        throw BenchFailure("too many child processes");
    }
    if (Interrupted()) {  // the handler may have run just before the registration
        ::kill(-pid_, SIGKILL);
        Wait();
        ThrowIfInterrupted();
    }
}

// Kills the whole group at once, with no grace period; call Stop first if the program needs to
// shut down in order.
ChildProcess::~ChildProcess() {
    if (ended_) return;
    ::kill(-pid_, SIGKILL);
    Wait();
}

bool ChildProcess::Running() {
    if (ended_) return false;
    // With WNOHANG, waitid also returns 0 when the child is still running. Zeroing info leaves
    // si_pid at 0 in that case, which tells the two apart.
    siginfo_t info{};
    const bool ended =
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    if (ended) Wait();
    return !ended;
}

// The child is looked at without reaping it first (WNOWAIT) and only unregistered before it is
// reaped: its process id cannot be given to another process while it is a zombie, so the
// interrupt handler never kills a stranger.
int ChildProcess::Wait() {
    // Repeated calls return the stored code, since a reaped child cannot be waited for again.
    if (ended_) return exitCode_;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) break;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (slot_ >= 0) gChildren[slot_].store(0);
    slot_ = -1;
    ended_ = true;
    exitCode_ = ExitCodeOf(status);
    return exitCode_;
}

// SIGTERM goes to the child alone, SIGKILL after the grace period to its whole group. A grace of
// zero skips the polling and kills right away. An exit code is returned on every path, because
// Running reaps a finished child through Wait.
int ChildProcess::Stop(std::chrono::milliseconds grace) {
    if (!Running()) return exitCode_;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!Running()) return exitCode_;
        std::this_thread::sleep_for(kStopPollInterval);
    }
    ::kill(-pid_, SIGKILL);
    return Wait();
}

int RunToEnd(const std::vector<std::string>& argv, const std::string& stdoutFile, const std::string& stderrFile) {
    ChildProcess child(argv, EnvironmentWith({}, {}), stdoutFile, stderrFile);
    const int code = child.Wait();
    // A child killed by the handler would otherwise look like an ordinary result of 137.
    ThrowIfInterrupted();
    return code;
}

int64_t StatusKiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The colon makes the match cover the whole field name, not just the start of a longer one.
    const std::string prefix = std::string(field) + ":";
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        // strtoll skips the padding and stops at the unit, so "VmRSS:   1234 kB" yields 1234. A
        // missing field or process gives -1.
        return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

double ProcessCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    // The command name may itself contain spaces and parentheses, so fields are counted from the
    // last closing one.
    const std::size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos) return -1;
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string field;
    double utime = -1, stime = -1;
    for (int i = 0; fields >> field; ++i) {
        if (i == kUtimeAfterName) utime = std::atof(field.c_str());
        if (i == kStimeAfterName) {
            stime = std::atof(field.c_str());
            break;
        }
    }
    if (utime < 0 || stime < 0) return -1;
    // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3.0
    // seconds.
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double LoadAverage1() {
    std::ifstream loadavg("/proc/loadavg");
    // Stays -1 if the file cannot be opened; otherwise the first number, the one-minute average,
    // replaces it.
    double load = -1;
    loadavg >> load;
    return load;
}

}  // namespace melvane::serverbench
