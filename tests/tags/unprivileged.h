#pragma once
// Running part of a test as a user without root's rights. Root may write any file, so tests of
// permission checks drop to "nobody" in a forked child when they run as root (as CI does).
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace melvane::tagtest {

// The user the child runs as: nobody when the test runs as root, the test's own user otherwise.
struct UnprivilegedUser {
    uid_t uid = 0;
    gid_t gid = 0;
    bool dropFromRoot = false;
};

inline std::optional<UnprivilegedUser> FindUnprivilegedUser()
{
    if (::geteuid() != 0)
        return UnprivilegedUser{::geteuid(), ::getegid(), false};
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0)
        return std::nullopt;
    return UnprivilegedUser{nobody->pw_uid, nobody->pw_gid, true};
}

// Gives the paths to that user (when dropping from root), so the child owns its test folder.
inline void GiveTo(const UnprivilegedUser& user, const std::vector<std::string>& paths)
{
    if (!user.dropFromRoot)
        return;
    for (const std::string& path : paths)
        if (::chown(path.c_str(), user.uid, user.gid) != 0)
            ::perror(path.c_str());
}

// The exit code that says the child could not drop its rights.
constexpr int kCannotDrop = 77;

// Runs body in a forked child as the user; the child's exit code is body's result. Nothing when
// the child could not become that user or did not end normally.
inline std::optional<int> RunAs(const UnprivilegedUser& user, const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        if (user.dropFromRoot &&
            (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0 ||
             ::geteuid() == 0))
            ::_exit(kCannotDrop);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == kCannotDrop)
        return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace melvane::tagtest
