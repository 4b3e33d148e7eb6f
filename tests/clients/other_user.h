#pragma once
// Runs a piece of a test with the rights of an ordinary user. Root may read and write anything,
// so a test of unreadable or unwritable files runs that piece in a child process as the user
// "nobody"; anyone else runs it in place (the test's own permissions then hold).
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace melvane::test {

inline constexpr uid_t kNobody = 65534;

inline bool RunsAsRoot() { return ::geteuid() == 0; }

// The text `work` returns; nothing when the child could not be run or failed.
inline std::optional<std::string> RunAsOrdinaryUser(const std::function<std::string()>& work) {
    if (!RunsAsRoot()) return work();
    int report[2];
    if (::pipe(report) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(report[0]);
        // Root's supplementary groups would otherwise stay with the child.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::geteuid() == 0)
            ::_exit(2);
        const std::string text = work();
        const bool sent = ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

}  // namespace melvane::test
