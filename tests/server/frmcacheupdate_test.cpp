/*
 * Drives the cache update window against an address where nothing listens and checks what reaches
 * the attached display. The recorder collects the calls while the main thread queue runs, until
 * the last caption starts with "Abgebrochen". The captions, the bar position and the unused line
 * callback are then compared.
 */
#include "server/frmcacheupdate_unit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/main_thread_queue.h"
#include "platform/platform_test_support.h"
#include "service/cacheaccess_unit.h"
#include "web/webapi_unit.h"

using namespace melvane;

namespace {

// Records what the update shows, the way the desktop's window receives it.
class RecordingDisplay : public TCacheUpdateDisplay {
public:
    void ShowAtStart() override { ++shown; }
    void SetAction(const std::string& caption) override { actions.push_back(caption); }
    void SetMainBar(int32_t maximum, int32_t position) override { mainBar = {maximum, position}; }
    void SetFileBar(int32_t maximum, int32_t position) override { fileBar = {maximum, position}; }
    void SetBarsFull() override { ++barsFull; }
    void HideAfterReady() override { ++hidden; }
    void ShowProblem(const std::string& text) override { problems.push_back(text); }

    int shown = 0;
    int barsFull = 0;
    int hidden = 0;
    std::vector<std::string> actions;
    std::vector<std::string> problems;
    // The pair -1, -1 means that no call has arrived yet; it differs from the expected 100, 0, so
    // a bar that was never set can't pass.
    std::pair<int32_t, int32_t> mainBar{-1, -1};
    std::pair<int32_t, int32_t> fileBar{-1, -1};
};

}  // namespace

TEST(CacheUpdateWindow, StepsReachTheDisplayInsteadOfProgressLines) {
    melvane::testing::TempFolder folder;
    TWebAPI::SetBaseURL("http://127.0.0.1:1/v2/");  // nothing listens there
    TCacheAccess access((folder.path() / "sock").string());
    TMainThreadQueue mainThread;
    std::vector<std::string> lines;
    RecordingDisplay display;
    {
        Tfrmcacheupdate window(mainThread, [&](const std::string& line) { lines.push_back(line); });
        // The display is attached before start, because shown must already be 1 when start
        // returns.
        window.SetDisplay(&display);
        window.start(access, "", (folder.path() / "Cache/").string(), "1.00 64Bit");
        EXPECT_EQ(display.shown, 1);
        // The limit lets the wait end even without a stop caption; the checks below then fail.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        mainThread.RunUntil([&] {
            return (!display.actions.empty() && display.actions.back().rfind("Abgebrochen", 0) == 0) ||
                   std::chrono::steady_clock::now() > give_up;
        });
        window.Destroy();
    }
    ASSERT_GE(display.actions.size(), 2u);
    EXPECT_EQ(display.actions.front(), "Abfrage der Cache Informationen");
    // rfind with position 0 tests only for a prefix, so the text after it may vary.
    EXPECT_EQ(display.actions.back().rfind(
                  "Abgebrochen Der Service ist nicht erreichbar, möglicherweise sind Sie offline! ", 0),
              0u)
        << display.actions.back();
    EXPECT_EQ(display.mainBar, std::make_pair(100, 0));
    EXPECT_EQ(display.hidden, 0);  // a failed update keeps its window with the stop text
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(access.PipeServerState(), TPipeServerState::serverInit);
}
