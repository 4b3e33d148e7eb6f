/*
 * Compares the product texts and addresses with exact strings, then sets a file's modification
 * time by hand and reads it back as a date text.
 */
#include "server/productinfo_unit.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <ctime>

#include "platform/platform_test_support.h"

using namespace melvane;

TEST(ProductInfo, LinesAndAddresses) {
    EXPECT_EQ(InfoVersionLine("3.05a 64Bit"), "Melvane Version 3.05a 64Bit");
    EXPECT_EQ(InfoDateLine("24.12.2024"), "(24.12.2024)");
    EXPECT_EQ(PrivacyStatementAddress("https://www.example.org"), "https://www.example.org/legal_de/");
    struct Case {
        const char* version;
        const char* expected;
    };
    // The version goes into the address up to its first blank, so "3.05a 64Bit UWP" gives "3.05a";
    // "1.00" has no blank and is taken whole.
    const Case cases[] = {
        {"3.05a 64Bit", "https://m.example/Melvane/version.html?3.05a"},
        {"3.05a 64Bit UWP", "https://m.example/Melvane/version.html?3.05a"},
        {"1.00", "https://m.example/Melvane/version.html?1.00"},
        // An unreadable version leaves only " 64Bit": nothing stands before the first blank.
        {" 64Bit", "https://m.example/Melvane/version.html?"},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateCheckAddress("https://m.example", c.version), c.expected);
}

TEST(ProductInfo, FileDateIsTheModificationDayOrZeros) {
    melvane::testing::TempFolder folder;
    const auto file = folder.path() / "Melvane";
    melvane::testing::WriteFile(file, "x");
    std::tm day{};
    day.tm_year = 2023 - 1900;
    // tm_mon counts from 0, so 2 is March, written as "03" below.
    day.tm_mon = 2;
    day.tm_mday = 7;
    // Noon leaves hours on both sides, so a clock shift of an hour can't move the file to another
    // day.
    day.tm_hour = 12;
    const std::time_t when = std::mktime(&day);
    const struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
    EXPECT_EQ(FileDateText(file.string()), "07.03.2023");
    EXPECT_EQ(FileDateText((folder.path() / "missing").string()), "00.00.0000");
    EXPECT_EQ(FileDateText(""), "00.00.0000");
    // The build day varies, so just the length is checked: ten characters, as in "07.03.2023".
    EXPECT_EQ(BuildDateText().size(), 10u);
}
