/*
 * Starts the client with a changed environment and hands back what it wrote and how it ended.
 * RunClient builds the environment and argument arrays, opens a pipe for standard output and a
 * pipe or pseudo-terminal for standard error, then spawns the process. It closes its own copies of
 * the child's ends before DrainBoth reads, because an open copy would keep the end of output from
 * arriving. It waits for the exit status after reading.
 */
#pragma once
// Runs the console client as a process with MELVANE_PIPE set, and collects its standard output,
// its standard error (from a pipe, or from a terminal when the test needs one) and exit code.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace melvane::test {

struct ProcessResult {
    // Stays -1 when a descriptor could not be set up or the process did not start.
    int exitCode = -1;
    std::string output;
    std::string errors;
};

enum class ErrorOutput { Pipe, Terminal };

namespace detail {

// Reads both descriptors until each reports its end (a terminal's master reports EIO then).
inline void DrainBoth(int out, int err, ProcessResult& result) {
    // Both streams are read as they fill, since a child blocked on one full pipe would never
    // finish the other.
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* targets[2] = {&result.output, &result.errors};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                targets[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips entries with a negative descriptor, so a finished stream is no longer
                // waited on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace detail

inline ProcessResult RunClient(const std::vector<std::string>& arguments, const std::string& socketPath,
                               ErrorOutput errorOutput = ErrorOutput::Pipe) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (std::string(*entry).rfind("MELVANE_PIPE=", 0) != 0) environment.push_back(*entry);
    }
    environment.push_back("MELVANE_PIPE=" + socketPath);
    // Pointers are taken only once the strings are all in place; growing that vector later could
    // move them.
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argvStrings{MELVANE_CLIENT_CMD};
    argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    int err[2];  // [0] is read by the test, [1] is the child's standard error
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    if (errorOutput == ErrorOutput::Pipe) {
        if (::pipe2(err, O_CLOEXEC) != 0) return {};
    } else {
        err[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[0] < 0 || ::grantpt(err[0]) != 0 || ::unlockpt(err[0]) != 0) return {};
        err[1] = ::open(::ptsname(err[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[1] < 0) return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose the close-on-exec flag, so they survive the exec while the
    // originals do not.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ProcessResult result;
    if (spawned == 0) detail::DrainBoth(out[0], err[0], result);
    ::close(out[0]);
    ::close(err[0]);
    if (spawned != 0) return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 137, as in a shell.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace melvane::test
