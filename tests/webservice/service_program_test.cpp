// The MelvaneService program as the end-to-end tests start it: ephemeral port on the first
// line, folders created, clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "service_fixture.h"


namespace melvane {
namespace {

using servicetest::ClientAdd;
using servicetest::MakeFingerprint;
using servicetest::MakeTag;
using servicetest::TempFolder;

using servicetest::Child;
const auto Start = servicetest::StartService;

// Looks every 10 ms, so 20 seconds are 2000 tries. A normal end gives the exit code and a signal
// gives 128 plus its number, for example 143 for SIGTERM. A program that outlasts the wait is
// killed and reaped, and the result is -1.
int WaitExit(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST(ServiceProgramTest, ServesOnAnEphemeralPortAndStopsOnSigterm) {
    TempFolder temp;
    const std::string data = temp / "new/data";
    const std::string db = temp / "other/place/titles.db";
    // Port 0 lets the system choose a free one. Neither folder exists yet, so the program has to
    // create both.
    Child child = Start({"--listen", "127.0.0.1:0", "--data", data, "--db", db, "--message-en", "hi"});
    ASSERT_GT(child.pid, 0);
    char line[256] = {};
    // This blocks until the program reports its port, so no request is sent before it listens.
    ASSERT_NE(std::fgets(line, sizeof line, child.out), nullptr);
    const std::string first(line);
    ASSERT_TRUE(first.starts_with("listening on 127.0.0.1:")) << first;
    const int port = std::stoi(first.substr(first.rfind(':') + 1));
    EXPECT_GT(port, 0);

    // The base URL is shared by all clients in this process, so it is put back after the requests.
    const std::string saved = TWebAPI::GetBaseURL();
    TWebAPI::SetBaseURL("http://127.0.0.1:" + std::to_string(port) + "/v2/");
    TWebAPI api;
    bool online = false;
    std::string de, en, minvers;
    EXPECT_TRUE(api.getState(online, de, en, minvers));
    EXPECT_EQ(en, "hi");
    const auto added = ClientAdd(MakeFingerprint(1), MakeTag("x"));
    EXPECT_TRUE(added.ok);
    TWebAPI_CacheFiles files;
    EXPECT_TRUE(api.getCacheInf(files));
    ASSERT_EQ(files.Count(), 1);
    // The listed address must carry the port really bound, not the 0 from the command line.
    EXPECT_TRUE(files.Names(0).starts_with("http://127.0.0.1:" + std::to_string(port) + "/v2/cache/afp"));
    TWebAPI::SetBaseURL(saved);

    EXPECT_TRUE(std::filesystem::is_regular_file(db));
    EXPECT_TRUE(std::filesystem::exists(data + "/" + files.Names(0).substr(files.Names(0).rfind('/') + 1)));
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    // Exit code 0 shows that the program ended by itself; death by the signal would give 143.
    EXPECT_EQ(WaitExit(child.pid, 20), 0);
    std::fclose(child.out);
}

TEST(ServiceProgramTest, HelpAndBadArguments) {
    Child help = Start({"--help"});
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, help.out), nullptr);
    EXPECT_TRUE(std::string(line).starts_with("Usage: MelvaneService")) << line;
    std::fclose(help.out);
    EXPECT_EQ(WaitExit(help.pid, 20), 0);
    Child bad = Start({"--listen", "nonsense"});
    std::fclose(bad.out);
    EXPECT_EQ(WaitExit(bad.pid, 20), 2);
}

}  // namespace
}  // namespace melvane
