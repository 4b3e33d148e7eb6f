/*
 * Checks a lock that throws an assertion when one thread enters twice or a thread leaves without
 * holding it, and a ring of 100 log slots that fills while logging is on. Enter and Acquire are
 * the waiting ways in, TryEnter answers at once, and Leave or Release must come from the thread
 * that got in. The number passed to these calls shows up in the log lines; entering and leaving
 * may use different numbers. Second threads are joined before their results are read.
 */
#include "store/synobj_unit.h"

#include <gtest/gtest.h>

#include <thread>

namespace melvane {
namespace {

TEST(TExtCriticalSection, LeaveOnFreshLockIsAnAssertion) {
    TExtCriticalSection cs("t");
    try {
        cs.Leave(0);
        FAIL() << "no assertion";
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.text(), "TExtCriticalSection() not active!");
        EXPECT_EQ(e.file(), "synobj_unit.cpp");
        // The line is checked only for being positive, since its value moves whenever the source
        // is edited.
        EXPECT_GT(e.line(), 0);
        EXPECT_NE(std::string(e.what()).find("TExtCriticalSection() not active! (synobj_unit.cpp, line "),
                  std::string::npos);
    }
    EXPECT_FALSE(cs.IsActive());
}

TEST(TExtCriticalSection, SecondEnterOnOneThreadIsAnAssertionAndTheLockStaysUsable) {
    TExtCriticalSection cs("t");
    cs.Enter(0);
    EXPECT_TRUE(cs.IsActive());
    try {
        cs.Enter(0);
        FAIL() << "no assertion";
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.text(), "TExtCriticalSection() still active!");
    }
    EXPECT_TRUE(cs.IsActive());
    cs.Leave(0);
    EXPECT_FALSE(cs.IsActive());
    // The failed second entry was given back: another thread can take the lock now.
    bool taken = false;
    // The probe must run on another thread: a lock that admits its owner again would hide an entry
    // that was never given back. It also leaves on that same thread, as only the holder can.
    std::thread other([&] {
        taken = cs.TryEnter(1);
        if (taken) cs.Leave(1);
    });
    other.join();
    EXPECT_TRUE(taken);
}

TEST(TExtCriticalSection, TryEnterFromSecondThreadFailsWhileHeld) {
    TExtCriticalSection cs("t");
    cs.Acquire(0);
    // Starts as true, so the check below passes only if the thread ran and TryEnter really
    // answered false.
    bool obtained = true;
    std::thread other([&] { obtained = cs.TryEnter(7); });
    other.join();
    EXPECT_FALSE(obtained);
    EXPECT_TRUE(cs.IsActive());
    // A thread that does not hold the lock cannot leave it.
    bool asserted = false;
    std::thread leaver([&] {
        try {
            cs.Leave(0);
        } catch (const EAssertionFailed&) {
            asserted = true;
        }
    });
    leaver.join();
    EXPECT_TRUE(asserted);
    // The refused Leave of the other thread must not have freed the lock, so the owner can still
    // release it in the ordinary way.
    EXPECT_TRUE(cs.IsActive());
    cs.Release(0);
    EXPECT_FALSE(cs.IsActive());
}

TEST(TExtCriticalSection, FreshLogIsHundredEmptySlots) {
    TExtCriticalSection cs("t");
    // Every slot is followed by a carriage return even when it is empty, which gives 100 of them
    // here.
    EXPECT_EQ(cs.GetLog(), std::string(100, '\r'));
}

TEST(TExtCriticalSection, LogLinesAndCallback) {
    TExtCriticalSection cs("t");
    std::vector<std::string> seen;
    cs.SetOnLog([&](const std::string& s) { seen.push_back(s); });
    cs.SetDoLog(true);
    cs.Enter(255);
    cs.Leave(255);
    cs.Acquire(1);
    cs.Release(0x1234ABCD);
    // Enter and Acquire log a request and a done line, Leave and Release one line: 2 + 1 + 2 + 1 =
    // 6. Numbers appear as eight upper-case hex digits, so 255 becomes 000000FF.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], "Enter (request)000000FF");
    EXPECT_EQ(seen[1], "Enter (done)000000FF");
    EXPECT_EQ(seen[2], "Leave000000FF");
    EXPECT_EQ(seen[3], "Aquire (request)00000001");
    EXPECT_EQ(seen[4], "Aquire (done)00000001");
    EXPECT_EQ(seen[5], "Release1234ABCD");
    // The stored line carries a time in front, eight characters plus "> ", which the callback text
    // lacks.
    const std::string log = cs.GetLog();
    const std::string first = log.substr(0, log.find('\r'));
    // "hh:nn:ss> text"
    ASSERT_EQ(first.size(), 10 + std::string("Enter (request)000000FF").size());
    EXPECT_EQ(first.substr(2, 1), ":");
    EXPECT_EQ(first.substr(5, 1), ":");
    EXPECT_EQ(first.substr(8), "> Enter (request)000000FF");
}

TEST(TExtCriticalSection, TryEnterLogsDoneOrFail) {
    TExtCriticalSection cs("t");
    std::vector<std::string> seen;
    cs.SetOnLog([&](const std::string& s) { seen.push_back(s); });
    cs.SetDoLog(true);
    ASSERT_TRUE(cs.TryEnter(2));
    std::thread other([&] { cs.TryEnter(3); });
    // Joining before the Leave keeps the lock held during the second attempt, which could
    // otherwise succeed and log done.
    other.join();
    cs.Leave(2);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "TryEnter (done)00000002");
    EXPECT_EQ(seen[1], "TryEnter (fail)00000003");
}

TEST(TExtCriticalSection, HundredAndFirstEntryReplacesSlotZero) {
    TExtCriticalSection cs("t");
    cs.SetDoLog(true);
    // Each pass writes two entries, so 50 passes fill the ring exactly.
    for (int i = 0; i < 50; ++i) {
        cs.TryEnter(static_cast<uint32_t>(i));  // "done"
        cs.Leave(static_cast<uint32_t>(i));
    }
    // 100 entries written: slots 0..99 full, the next goes to slot 0.
    cs.TryEnter(0xABCDEF01);
    const std::string log = cs.GetLog();
    const std::string slot0 = log.substr(0, log.find('\r'));
    EXPECT_NE(slot0.find("TryEnter (done)ABCDEF01"), std::string::npos);
    // The count stays at 100 because the new entry replaces an old one instead of lengthening the
    // log.
    std::size_t crs = 0;
    for (char c : log) crs += c == '\r';
    EXPECT_EQ(crs, 100u);
    // Slot 1 still holds the second entry of the first round.
    const std::size_t end0 = log.find('\r');
    const std::string slot1 = log.substr(end0 + 1, log.find('\r', end0 + 1) - end0 - 1);
    EXPECT_NE(slot1.find("Leave00000000"), std::string::npos);
    cs.Leave(0);
}

TEST(TExtCriticalSection, ManyThreadsCountUnderTheLock) {
    TExtCriticalSection cs("t");
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The counter is a plain int, so only the guard keeps increments from being lost; 4
            // threads times 2000 passes must give 8000.
            for (int i = 0; i < 2000; ++i) {
                TExtCriticalSectionGuard guard(cs);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_FALSE(cs.IsActive());
}

}  // namespace
}  // namespace melvane
