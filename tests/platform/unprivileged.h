#pragma once
// Running part of a test with the rights of an ordinary user. Root may read and write any file,
// so a test of unreadable or unwritable files runs that part in a forked child as "nobody" when
// it runs as root (as CI does); anyone else runs it as themselves, and the test's own
// permissions then hold.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace melvane::test {

inline bool RunsAsRoot() { return ::geteuid() == 0; }

// The user such a part runs as: nobody when the test runs as root, the test's own user
// otherwise.
struct UnprivilegedUser {
    uid_t uid = 0;
    gid_t gid = 0;
    bool dropFromRoot = false;
};

inline std::optional<UnprivilegedUser> FindUnprivilegedUser() {
    if (!RunsAsRoot()) return UnprivilegedUser{::geteuid(), ::getegid(), false};
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
    return UnprivilegedUser{nobody->pw_uid, nobody->pw_gid, true};
}

// Gives the paths to that user (when dropping from root), so the child owns its test files.
inline void GiveTo(const UnprivilegedUser& user, const std::vector<std::string>& paths) {
    if (!user.dropFromRoot) return;
    for (const std::string& path : paths) {
        if (::chown(path.c_str(), user.uid, user.gid) != 0) ::perror(path.c_str());
    }
}

// In a forked child: becomes the user. Root's supplementary groups would otherwise stay.
inline bool BecomeUser(const UnprivilegedUser& user) {
    return !user.dropFromRoot || (::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 &&
                                  ::setuid(user.uid) == 0 && ::geteuid() != 0);
}

// The exit code that says the child could not drop its rights.
inline constexpr int kCannotDrop = 77;

// Runs body in a forked child as the user; the child's exit code is body's result. Nothing when
// the child could not become that user or did not end normally.
inline std::optional<int> RunAs(const UnprivilegedUser& user, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) ::_exit(BecomeUser(user) ? body() : kCannotDrop);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == kCannotDrop) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

// The text `work` returns, run as an ordinary user (in place when the test is not root);
// nothing when no such user could run it or the child failed.
inline std::optional<std::string> RunAsOrdinaryUser(const std::function<std::string()>& work) {
    if (!RunsAsRoot()) return work();
    const std::optional<UnprivilegedUser> user = FindUnprivilegedUser();
    int report[2];
    if (!user || ::pipe(report) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(report[0]);
        if (!BecomeUser(*user)) ::_exit(kCannotDrop);
        const std::string text = work();
        const bool sent =
            ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

}  // namespace melvane::test
