#include "platform/os_api_unit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/file_helpers.h"
#include "platform/text_codec.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace melvane {

namespace {

std::string SystemErrorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// ---------------------------------------------------------------------------------------------
// Operating-system description

// The dotted numeric start of a kernel release: "6.1.0-18-amd64" gives "6.1.0".
std::string NumericReleasePrefix(const std::string& release) {
    std::size_t end = 0;
    while (end < release.size() &&
           (std::isdigit(static_cast<unsigned char>(release[end])) || release[end] == '.')) {
        ++end;
    }
    while (end > 0 && release[end - 1] == '.') --end;
    return release.substr(0, end);
}

void ParseMajorMinor(const std::string& version, int32_t& major, int32_t& minor) {
    int parsedMajor = 0;
    int parsedMinor = 0;
    if (std::sscanf(version.c_str(), "%d.%d", &parsedMajor, &parsedMinor) >= 1) {
        major = parsedMajor;
        minor = parsedMinor;
    }
}

// os-release values may be quoted with ' or " and use backslash escapes inside double quotes.
std::string UnquoteOsReleaseValue(const std::string& raw) {
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
        const char quote = raw.front();
        std::string value;
        for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
            if (quote == '"' && raw[i] == '\\' && i + 2 < raw.size()) ++i;
            value += raw[i];
        }
        return value;
    }
    return raw;
}

std::string ReadPrettyName() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        if (!file) continue;
        std::string line;
        static const std::string key = "PRETTY_NAME=";
        while (std::getline(file, line)) {
            if (line.compare(0, key.size(), key) == 0) {
                return UnquoteOsReleaseValue(line.substr(key.size()));
            }
        }
        return {};
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Processes

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

// A program started with its standard streams closed would get pipe ends numbered 0 to 2, which
// the child's own stream set-up would then overwrite; such ends are moved above them.
int AboveStandardStreams(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

int OpenPipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    pipe.readEnd.reset(AboveStandardStreams(fds[0]));
    pipe.writeEnd.reset(AboveStandardStreams(fds[1]));
    if (pipe.readEnd.get() < 0 || pipe.writeEnd.get() < 0) return EMFILE;
    ::fcntl(pipe.readEnd.get(), F_SETFL, ::fcntl(pipe.readEnd.get(), F_GETFL) | O_NONBLOCK);
    return 0;
}

// Where the child's standard output and error go: a descriptor to duplicate, or /dev/null.
struct ChildStreams {
    int outFd = -1;
    int errFd = -1;
};

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

void RouteStream(posix_spawn_file_actions_t* actions, int fd, int target) {
    if (fd >= 0) {
        ::posix_spawn_file_actions_adddup2(actions, fd, target);
    } else {
        ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
    }
}

// Starts the program in a new process group with default signal handling. glibc's posix_spawn
// reports a failed exec (missing program, no permission) as its return value, so a start failure
// is never mistaken for a process that ran and failed. Returns 0 or the error number.
int SpawnInOwnGroup(const std::vector<std::string>& args, const ChildStreams& streams,
                    const std::string& folder, pid_t& pid) {
    if (args.empty()) return ENOENT;
    SpawnSetup setup;
    posix_spawn_file_actions_t* actions = setup.actions();
    ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    RouteStream(actions, streams.outFd, STDOUT_FILENO);
    RouteStream(actions, streams.errFd, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors of the rest of the program that lack close-on-exec stay out of the child.
    ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#endif
    if (!folder.empty()) ::posix_spawn_file_actions_addchdir_np(actions, folder.c_str());

    posix_spawnattr_t* attributes = setup.attributes();
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, sig);
    }
    ::posix_spawnattr_setpgroup(attributes, 0);
    ::posix_spawnattr_setsigmask(attributes, &emptyMask);
    ::posix_spawnattr_setsigdefault(attributes, &defaults);
    ::posix_spawnattr_setflags(attributes,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return ::posix_spawnp(&pid, argv[0], actions, attributes, argv.data(), environ);
}

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return kSignalExitCodeBase + WTERMSIG(status);
    return 255;
}

// Outcome of waiting for a started process.
struct ProcessEnd {
    bool timedOut = false;
    int exitCode = 255;
};

// A pipe read end whose bytes go into a string or to a sink, up to a size limit.
struct Drain {
    int fd = -1;
    std::string* stream = nullptr;
    const ProcessOutputSink* sink = nullptr;
    std::size_t sizeLimit = 0;
    std::size_t passedOn = 0;  // bytes the stream holds or the sink got so far
    bool open() const { return fd >= 0; }

    // Keeps the part of `data` that still fits below the limit.
    void Keep(const char* data, std::size_t size) {
        const std::size_t room = passedOn < sizeLimit ? sizeLimit - passedOn : 0;
        const std::size_t n = size < room ? size : room;
        if (n == 0) return;
        passedOn += n;
        if (sink != nullptr) {
            (*sink)(data, n);
        } else {
            stream->append(data, n);
        }
    }
};

// Reads of this size empty a widened pipe in one call.
constexpr std::size_t kPipeReadSize = 1024 * 1024;
// Standard output pipes are widened to this size (the unprivileged maximum by default), so that
// a fast writer blocks less often and each wake-up of the reader brings more bytes.
constexpr int kWidePipeSize = 1024 * 1024;

// Reads what the pipe holds now. Bytes beyond the limit are read and dropped so the writer
// never stalls. Returns false at end of stream (the descriptor is then marked closed).
bool ReadAvailable(Drain& drain, std::vector<char>& buffer) {
    for (;;) {
        const ssize_t got = ::read(drain.fd, buffer.data(), buffer.size());
        if (got > 0) {
            drain.Keep(buffer.data(), std::size_t(got));
            continue;
        }
        if (got == 0) {
            drain.fd = -1;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        drain.fd = -1;
        return false;
    }
}

int OpenProcessFd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        return int(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// Checks whether the child ended; fills the exit code when it did.
bool ReapIfEnded(pid_t pid, ProcessEnd& end) {
    int status = 0;
    for (;;) {
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid) {
            end.exitCode = ExitCodeOf(status);
            return true;
        }
        if (result == 0) return false;
        if (errno == EINTR) continue;
        // Already collected elsewhere (SIGCHLD ignored): the code cannot be read.
        end.exitCode = 255;
        return true;
    }
}

void KillGroupAndReap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

using Clock = std::chrono::steady_clock;

// Waits for the child while draining its pipes. After the child has ended the pipes are read
// until their end (a background process may still hold them) or until the time-out.
ProcessEnd WaitAndDrainUnguarded(pid_t pid, Drain* drains, std::size_t drainCount, uint32_t timeoutMs,
                                 bool killOnTimeout, bool& ended) {
    ProcessEnd end;
    const bool infinite = timeoutMs == kInfiniteTimeout;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    UniqueFd processFd(OpenProcessFd(pid));
    std::vector<char> buffer(drainCount > 0 ? kPipeReadSize : 0);

    for (;;) {
        if (!ended) ended = ReapIfEnded(pid, end);
        const bool pipesOpen = std::any_of(drains, drains + drainCount, [](const Drain& d) { return d.open(); });
        if (ended && !pipesOpen) break;

        int waitMs = -1;
        if (!infinite) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                if (!ended) {
                    end.timedOut = true;
                    if (killOnTimeout) KillGroupAndReap(pid);
                    ended = true;
                }
                break;
            }
            waitMs = int(std::min<long long>(left, 0x7FFFFFFF));
        }
        // Without a process descriptor the child's end is noticed by looking every 20 ms.
        if (!ended && processFd.get() < 0) waitMs = waitMs < 0 ? 20 : std::min(waitMs, 20);

        pollfd fds[3];
        nfds_t count = 0;
        for (std::size_t i = 0; i < drainCount; ++i) {
            if (drains[i].open()) fds[count++] = pollfd{drains[i].fd, POLLIN, 0};
        }
        if (!ended && processFd.get() >= 0) fds[count++] = pollfd{processFd.get(), POLLIN, 0};
        const int ready = ::poll(fds, count, waitMs);
        if (ready < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < drainCount; ++i) {
            if (drains[i].open()) ReadAvailable(drains[i], buffer);
        }
    }
    // Whatever is left after a kill or at the time-out.
    for (std::size_t i = 0; i < drainCount; ++i) {
        if (drains[i].open()) ReadAvailable(drains[i], buffer);
    }
    return end;
}

// A sink that throws must not leave the process running unattended.
ProcessEnd WaitAndDrain(pid_t pid, Drain* drains, std::size_t drainCount, uint32_t timeoutMs,
                        bool killOnTimeout = true) {
    bool ended = false;
    try {
        return WaitAndDrainUnguarded(pid, drains, drainCount, timeoutMs, killOnTimeout, ended);
    } catch (...) {
        if (!ended) KillGroupAndReap(pid);
        throw;
    }
}

// The status line replaces the first bytes of the error stream; a longer stream keeps its length.
void WriteLineAtStart(std::string& stream, const std::string& text) {
    const std::string line = text + "\r\n";
    if (stream.size() < line.size()) stream.resize(line.size());
    stream.replace(0, line.size(), line);
}

std::string TimeoutText(uint32_t timeoutMs) {
    char text[64];
    std::snprintf(text, sizeof text, "processtimeout after %d ms", int(timeoutMs));
    return text;
}

std::string ExitCodeText(int exitCode) {
    char text[64];
    std::snprintf(text, sizeof text, "process exit code %d", exitCode);
    return text;
}

// Runs the command with standard output going to `outDrain` (its fd and limit are set here) and
// standard error appended to `err`; writes the status line on failure.
bool RunWithOutputDrain(const std::string& commandLine, Drain outDrain, std::string& err,
                        uint32_t timeoutMs, std::size_t sizeLimit) {
    Pipe outPipe;
    Pipe errPipe;
    int error = OpenPipe(outPipe);
    if (error == 0) error = OpenPipe(errPipe);
    pid_t pid = -1;
    if (error == 0) {
        // Best effort: a smaller pipe only costs more wake-ups.
        ::fcntl(outPipe.readEnd.get(), F_SETPIPE_SZ, kWidePipeSize);
        const ChildStreams streams{outPipe.writeEnd.get(), errPipe.writeEnd.get()};
        error = SpawnInOwnGroup(SplitCommandLine(commandLine), streams, {}, pid);
    }
    if (error != 0) {
        WriteLineAtStart(err, SystemErrorText(error));
        return false;
    }
    outPipe.writeEnd.reset();
    errPipe.writeEnd.reset();

    outDrain.fd = outPipe.readEnd.get();
    outDrain.sizeLimit = sizeLimit;
    Drain errDrain;
    errDrain.fd = errPipe.readEnd.get();
    errDrain.stream = &err;
    errDrain.passedOn = err.size();
    errDrain.sizeLimit = sizeLimit;
    Drain drains[2] = {errDrain, outDrain};
    const ProcessEnd end = WaitAndDrain(pid, drains, 2, timeoutMs);
    if (end.timedOut) {
        WriteLineAtStart(err, TimeoutText(timeoutMs));
        return false;
    }
    if (end.exitCode != 0) {
        WriteLineAtStart(err, ExitCodeText(end.exitCode));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// File moves

bool IsRegularFile(const std::string& path, struct stat& info) {
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

constexpr std::size_t kCopyChunk = 64 * 1024;

bool CopyAll(int from, int to) {
    char buffer[kCopyChunk];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!WriteAll(to, std::string_view(buffer, std::size_t(got)))) return false;
    }
}

// Rename that refuses an existing target. Some file systems lack RENAME_NOREPLACE; a hard link
// gives the same guarantee there.
bool RenameNoReplace(const std::string& source, const std::string& target, int& error) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    error = errno;
    if (error != EINVAL && error != ENOSYS) return false;
    if (::link(source.c_str(), target.c_str()) == 0) {
        ::unlink(source.c_str());
        return true;
    }
    error = errno;
    return false;
}

// Copy to a temporary file beside the target, flush it, then put it in place and delete the
// source: the target is never seen half written.
bool MoveAcrossFileSystems(const std::string& source, const std::string& target, bool failIfExists) {
    struct stat info {};
    if (!IsRegularFile(source, info)) return false;
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return false;
    std::string temp = target + ".moveXXXXXX";
    UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (out.get() < 0) return false;
    bool ok = CopyAll(in.get(), out.get()) && ::fchmod(out.get(), info.st_mode & 07777) == 0 &&
              ::fsync(out.get()) == 0;
    out.reset();
    if (ok) {
        int error = 0;
        ok = failIfExists ? RenameNoReplace(temp, target, error) : ::rename(temp.c_str(), target.c_str()) == 0;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    UniqueFd folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return ::unlink(source.c_str()) == 0;
}

}  // namespace

// =============================================================================================

std::string FormatAppVersion(int major, int minor, int release, int build, bool full) {
    char text[64];
    if (full) {
        std::snprintf(text, sizeof text, "%d.%.2d.%.2d.%.2d", major, minor, release, build);
        return text;
    }
    std::snprintf(text, sizeof text, "%d.%.2d", major, minor);
    std::string result = text;
    // The release letter: 1 gives "a"; letters beyond "z" stay valid text.
    if (release > 0) AppendUtf8(result, 96u + unsigned(release));
    return result;
}

// The build sets the four numbers from the project version; a part the project leaves out
// arrives as an empty definition and counts as 0.
#ifndef MELVANE_VERSION_MAJOR
#define MELVANE_VERSION_MAJOR 0
#endif
#ifndef MELVANE_VERSION_MINOR
#define MELVANE_VERSION_MINOR 0
#endif
#ifndef MELVANE_VERSION_RELEASE
#define MELVANE_VERSION_RELEASE 0
#endif
#ifndef MELVANE_VERSION_BUILD
#define MELVANE_VERSION_BUILD 0
#endif

std::string GetAppVersionStr(bool full) {
    return FormatAppVersion((MELVANE_VERSION_MAJOR + 0), (MELVANE_VERSION_MINOR + 0), (MELVANE_VERSION_RELEASE + 0),
                            (MELVANE_VERSION_BUILD + 0), full);
}

bool GetOSVersion(int32_t& major, int32_t& minor, std::string& text) {
    major = 0;
    minor = 0;
    text.clear();
    struct utsname names {};
    if (::uname(&names) != 0) {
        text = "Linux Version nicht ermittelbar";
        return true;
    }
    const std::string version = NumericReleasePrefix(names.release);
    ParseMajorMinor(version, major, minor);
    text = std::string(names.sysname) + " " + version + " [" + ReadPrettyName() + "]";
    return true;
}

bool IsWine() { return false; }

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> args;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (const char c : commandLine) {
        if (c == '"') {
            quoted = !quoted;
            inArgument = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArgument) args.push_back(std::move(current));
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument) args.push_back(std::move(current));
    return args;
}

bool ExecuteProcessCaptured(const std::string& commandLine, std::string& out, std::string& err,
                            uint32_t timeoutMs, std::size_t sizeLimit) {
    Drain outDrain;
    outDrain.stream = &out;
    outDrain.passedOn = out.size();  // what the caller left in it counts towards the limit
    return RunWithOutputDrain(commandLine, outDrain, err, timeoutMs, sizeLimit);
}

bool ExecuteProcessStreamed(const std::string& commandLine, const ProcessOutputSink& outSink,
                            std::string& err, uint32_t timeoutMs, std::size_t sizeLimit) {
    Drain outDrain;
    outDrain.sink = &outSink;
    return RunWithOutputDrain(commandLine, outDrain, err, timeoutMs, sizeLimit);
}

bool ExecuteProcess(const std::string& commandLine, std::string& errorText, uint32_t timeoutMs) {
    errorText.clear();
    pid_t pid = -1;
    const int error = SpawnInOwnGroup(SplitCommandLine(commandLine), ChildStreams{}, {}, pid);
    if (error != 0) {
        errorText = SystemErrorText(error);
        return false;
    }
    const ProcessEnd end = WaitAndDrain(pid, nullptr, 0, timeoutMs);
    if (end.timedOut) {
        errorText = TimeoutText(timeoutMs);
        return false;
    }
    if (end.exitCode != 0) {
        errorText = ExitCodeText(end.exitCode);
        return false;
    }
    return true;
}

std::string QuoteIfNeeded(const std::string& text) {
    if (text.empty() || text.front() == '"' || text.back() == '"') return text;
    return "\"" + text + "\"";
}

int ShellOpen(const std::string& verb, const std::string& file, const std::string& parameters,
              const std::string& folder, int showMode) {
    (void)parameters;
    (void)showMode;
    if (verb.empty() || file.empty()) return kShellOpenNothingStarted;
    pid_t pid = -1;
    if (SpawnInOwnGroup({"xdg-open", file}, ChildStreams{}, folder, pid) != 0) return 127;
    // xdg-open normally hands over and ends at once; one that keeps running (a handler started
    // in the foreground) counts as started and is collected in the background.
    constexpr uint32_t kHandOverMs = 10000;
    const ProcessEnd end = WaitAndDrain(pid, nullptr, 0, kHandOverMs, false);
    if (end.timedOut) {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return 0;
    }
    return end.exitCode;
}

bool MoveFileSafe(const std::string& source, const std::string& target, bool failIfExists) {
    if (source.empty() || target.empty()) return false;
    int error = 0;
    if (failIfExists) {
        if (RenameNoReplace(source, target, error)) return true;
    } else {
        if (::rename(source.c_str(), target.c_str()) == 0) return true;
        error = errno;
    }
    if (error == EXDEV) return MoveAcrossFileSystems(source, target, failIfExists);
    return false;
}

}  // namespace melvane
