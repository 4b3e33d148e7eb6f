#include "platform/heap_release.h"

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/memory_stats.h"
#include "platform/platform_test_support.h"

namespace melvane {
namespace {

// Scripts of work beginning ("a+") and ending ("a-"), and how often the action must have run
// after each step.
struct QuietCase {
    const char* name;
    std::vector<std::string> steps;
    std::vector<int> callsAfter;
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class QuietPointScripts : public ::testing::TestWithParam<QuietCase> {};

TEST_P(QuietPointScripts, ActionRunsOnlyWhenTheLastPieceEnds) {
    const QuietCase& c = GetParam();
    ASSERT_EQ(c.steps.size(), c.callsAfter.size());
    int calls = 0;
    TQuietPoint point([&] { ++calls; });
    std::map<char, std::unique_ptr<TQuietPoint::Scope>> open;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const std::string& step = c.steps[i];
        if (step[1] == '+') {
            open[step[0]] = std::make_unique<TQuietPoint::Scope>(point);
        } else {
            open.erase(step[0]);
        }
        EXPECT_EQ(calls, c.callsAfter[i]) << "after step " << i << " (" << step << ")";
        EXPECT_EQ(point.InFlight(), open.size()) << "after step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuietPointScripts,
    ::testing::Values(
        QuietCase{"single", {"a+", "a-"}, {0, 1}},
        QuietCase{"one_after_another", {"a+", "a-", "b+", "b-"}, {0, 1, 1, 2}},
        QuietCase{"overlapping", {"a+", "b+", "a-", "b-"}, {0, 0, 0, 1}},
        QuietCase{"first_ends_last", {"a+", "b+", "b-", "a-"}, {0, 0, 0, 1}},
        QuietCase{"chain_never_quiet", {"a+", "b+", "a-", "c+", "b-", "c-"}, {0, 0, 0, 0, 0, 1}},
        QuietCase{"two_bursts",
                  {"a+", "b+", "b-", "a-", "c+", "d+", "c-", "d-"},
                  {0, 0, 0, 1, 1, 1, 1, 2}}),
    [](const ::testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

// Threads that all begin before any ends: one call, made by whichever ends last, with the
// count already back at zero and the lock free (the action may look at the point).
TEST(QuietPoint, ConcurrentBurstCallsTheActionOnceAfterTheLastEnds) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> calls{0};
        std::atomic<std::size_t> seenInFlight{99};
        std::unique_ptr<TQuietPoint> point;
        point = std::make_unique<TQuietPoint>([&] {
            seenInFlight = point->InFlight();
            ++calls;
        });
        std::barrier allInside(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                const TQuietPoint::Scope scope(*point);
                allInside.arrive_and_wait();
            });
        }
        for (std::thread& t : threads) t.join();
        ASSERT_EQ(calls.load(), 1) << "round " << round;
        EXPECT_EQ(seenInFlight.load(), 0u);
        EXPECT_EQ(point->InFlight(), 0u);
    }
}

// A failing action must not escape a destructor (it may run during unwinding) and must not
// leave the count wrong for the next burst.
TEST(QuietPoint, ThrowingActionIsContainedAndTheNextBurstStillCalls) {
    int calls = 0;
    TQuietPoint point([&] {
        ++calls;
        throw std::runtime_error("no memory to give back");
    });
    try {
        const TQuietPoint::Scope scope(point);
        throw std::logic_error("the work failed");
    } catch (const std::logic_error&) {}
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(point.InFlight(), 0u);
    { const TQuietPoint::Scope scope(point); }
    EXPECT_EQ(calls, 2);
}

// glibc raises its mapping threshold to the size of a mapped block that is freed, so the next
// block of that size would stay in an arena after its free. With the thresholds fixed it is
// mapped again, and so given back again.
TEST(HeapThresholds, FreedLargeBlockDoesNotMoveTheNextOneIntoAnArena) {
    if (testing::kSanitizedHeap) GTEST_SKIP() << "the sanitizer's allocator replaces the C heap";
    FixHeapThresholds();
    constexpr std::size_t kBlock = 1 << 20;
    static_assert(kBlock > kHeapMmapThreshold);
    for (int i = 0; i < 3; ++i) {
        const std::size_t mappedBefore = ReadMemoryStats().largeBlockCount;
        char* volatile block = static_cast<char*>(std::malloc(kBlock));
        ASSERT_NE(block, nullptr);
        block[0] = 1;
        EXPECT_EQ(ReadMemoryStats().largeBlockCount, mappedBefore + 1) << "allocation " << i;
        std::free(block);
        EXPECT_EQ(ReadMemoryStats().largeBlockCount, mappedBefore) << "allocation " << i;
    }
}

}  // namespace
}  // namespace melvane
