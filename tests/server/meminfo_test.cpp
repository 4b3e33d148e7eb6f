/*
 * Checks the text of the memory window: first the number format, then the whole text built from
 * fixed statistics, and at last the text for the real heap. The first two use fixed values and can
 * compare exactly; the last one can only compare the layout and a change.
 */
#include "server/meminfo_unit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/platform_test_support.h"

using namespace melvane;

TEST(MemoryNumber, NineteenCharactersInFiveDottedGroups) {
    struct Case {
        std::uint64_t value;
        const char* expected;
    };
    // Five groups of three characters and four dots make 19. Missing digits are filled with
    // blanks, but the dots stay: 1000 gives "  1" and "000" behind three blank groups.
    const Case cases[] = {
        {1234567, "   .   .  1.234.567"},
        {0, "   .   .   .   .  0"},
        {999, "   .   .   .   .999"},
        {1000, "   .   .   .  1.000"},
        {123456789012345ULL, "123.456.789.012.345"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatMemoryNumber(c.value), c.expected) << c.value;
        EXPECT_EQ(FormatMemoryNumber(c.value).size(), kMemoryNumberWidth) << c.value;
    }
    // Beyond 15 digits nothing is cut: the leading digits stand before the first group.
    EXPECT_EQ(FormatMemoryNumber(12345678901234567ULL), "12345.678.901.234.567");
}

TEST(MemoryInfo, TenLinesWithTheirLabelsAndFields) {
    MemoryStats stats;
    stats.smallBlockCount = 7;
    stats.smallReservedBytes = 1024;
    stats.mediumBlockCount = 12;
    stats.mediumAllocatedBytes = 1234567;
    stats.mediumReservedBytes = 2000000;
    stats.largeBlockCount = 3;
    stats.largeAllocatedBytes = 4096000;
    stats.largeReservedBytes = 4096000;
    // The statistics are grouped by block size with an empty line between groups, and the last
    // line has no line break.
    EXPECT_EQ(MemoryInfoText(stats),
              "ReservedSmallBlockCount:         7\n"
              "ReservedSmallBlockAddressSpace:     .   .   .  1.024\n"
              "\n"
              "AllocatedMediumBlockCount:       12\n"
              "TotalAllocatedMediumBlockSize:      .   .  1.234.567\n"
              "ReservedMediumBlockAddressSpace:    .   .  2.000.000\n"
              "\n"
              "AllocatedLargeBlockCount:        3\n"
              "TotalAllocatedLargeBlockSize:       .   .  4.096.000\n"
              "ReservedLargeBlockAddressSpace:     .   .  4.096.000");
}

TEST(MemoryInfo, DatenladenShowsTheHeapNow) {
    // A block far above the mmap threshold is a large block while it lives.
    const std::string before = datenladen();
    // 64 << 20 is 67,108,864 bytes. The second text must be taken before the block is freed.
    void* block = std::malloc(64 << 20);
    ASSERT_NE(block, nullptr);
    const std::string during = datenladen();
    std::free(block);
    std::istringstream lines(during);
    std::vector<std::string> rows;
    for (std::string row; std::getline(lines, row);) rows.push_back(row);
    // Eight values and two empty lines make ten rows, so the large blocks start at row 7.
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[7].rfind("AllocatedLargeBlockCount:        ", 0), 0u);
    // The sanitizer's own allocator is not the C heap the window describes.
    if (!melvane::testing::kSanitizedHeap) EXPECT_NE(before, during);
}
