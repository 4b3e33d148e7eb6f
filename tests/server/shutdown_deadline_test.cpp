/*
 * Lets a shutdown deadline pass, first with a counting action in this process, then with the
 * default action in a forked child, whose end can be watched from outside.
 */
#include "server/shutdown_deadline.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

using namespace melvane;
using namespace std::chrono_literals;

TEST(ShutdownDeadline, RunsItsActionOnlyWhenTheLimitPasses) {
    std::atomic<int> expired{0};
    {
        // The wait is fifteen times the limit, and the count of 1 also shows that the action
        // doesn't repeat.
        TShutdownDeadline deadline(20ms, [&] { ++expired; });
        std::this_thread::sleep_for(300ms);  // a shutdown that hangs
    }
    EXPECT_EQ(expired.load(), 1);
    {
        TShutdownDeadline deadline(60s, [&] { ++expired; });
    }  // a shutdown that finished in time disarms it at once
    EXPECT_EQ(expired.load(), 1);
}

TEST(ShutdownDeadline, EndsAHangingProcessWithItsMessage) {
    int errPipe[2];
    ASSERT_EQ(::pipe(errPipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(errPipe[1], STDERR_FILENO);
        TShutdownDeadline deadline(50ms);
        ::pause();  // the shutdown never ends on its own
        ::_exit(0);
    }
    ::close(errPipe[1]);
    std::string err;
    char buffer[512];
    // read returns 0 once no write end is open. The parent has closed its own, so the loop ends
    // when the child does.
    for (ssize_t n; (n = ::read(errPipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
    ::close(errPipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 1 comes from the deadline; had pause returned, the child would have left with 0.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, std::string("Melvane: ") + kShutdownGraceExpiredText + "\n");
}
