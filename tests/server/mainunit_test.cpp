/*
 * Checks by table which shell is chosen: the headless flag wins over both display names, and
 * without it one non-empty name is enough for the desktop.
 */
#include "server/mainunit.h"

#include <gtest/gtest.h>

using namespace melvane;

TEST(ShellChoice, HeadlessFlagOrNoDisplayRunsWithoutWindows) {
    struct Case {
        bool flag;
        const char* display;
        const char* wayland;
        TShellKind expected;
    };
    const Case cases[] = {
        {false, ":0", nullptr, TShellKind::Desktop},
        {false, nullptr, "wayland-0", TShellKind::Desktop},
        {false, ":1", "wayland-0", TShellKind::Desktop},
        {true, ":0", "wayland-0", TShellKind::Headless},
        {false, nullptr, nullptr, TShellKind::Headless},
        {false, "", "", TShellKind::Headless},
    };
    // A null pointer can't be streamed as a C string, so the failure text shows "-" instead.
    for (const auto& c : cases)
        EXPECT_EQ(ChooseShell(c.flag, c.display, c.wayland), c.expected)
            << c.flag << " " << (c.display ? c.display : "-") << " " << (c.wayland ? c.wayland : "-");
}
