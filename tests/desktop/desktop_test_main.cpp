// The widget tests run inside one application object of the shell's own kind, on Qt's offscreen
// platform unless another one is named.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "desktop/exception_hook.h"

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    melvane::TMelvaneApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
