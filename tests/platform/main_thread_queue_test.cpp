/*
 * Checks how work given to the queue by a worker thread gets executed, and by which thread. Two
 * tests pump the queue with RunUntil until the worker sets a flag, and one polls ProcessPending
 * itself. The test that closes the queue first pumps nothing, since the task must then run in the
 * caller.
 */
#include "platform/main_thread_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace melvane;

TEST(MainThreadQueue, SynchronizeRunsOnTheMainThreadAndWaits) {
    TMainThreadQueue queue;
    std::atomic<bool> done{false};
    std::thread::id ranOn;
    int value = 0;
    std::thread worker([&] {
        queue.Synchronize([&] {
            ranOn = std::this_thread::get_id();
            value = 42;
        });
        EXPECT_EQ(value, 42);  // the task has run when Synchronize returns
        done = true;
        // Wake comes after the flag is set: a RunUntil roused earlier could still read false and
        // go on waiting.
        queue.Wake();
    });
    queue.RunUntil([&] { return done.load(); });
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainThreadQueue, ExceptionsReachTheWaitingCaller) {
    TMainThreadQueue queue;
    std::atomic<bool> done{false};
    bool caught = false;
    std::thread worker([&] {
        try {
            queue.Synchronize([] { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
            caught = true;
        }
        done = true;
        queue.Wake();
    });
    queue.RunUntil([&] { return done.load(); });
    worker.join();
    EXPECT_TRUE(caught);
}

TEST(MainThreadQueue, AfterCloseSynchronizeRunsInTheCaller) {
    TMainThreadQueue queue;
    queue.Close();
    std::thread::id ranOn;
    std::thread worker([&] { queue.Synchronize([&] { ranOn = std::this_thread::get_id(); }); });
    // The id is taken before the join, because a joined thread object returns the default id.
    const auto workerId = worker.get_id();
    worker.join();
    EXPECT_EQ(ranOn, workerId);
}

TEST(MainThreadQueue, PostedTasksRunInOrder) {
    TMainThreadQueue queue;
    std::string order;
    queue.Post([&] { order += 'a'; });
    queue.Post([&] { order += 'b'; });
    // Posting from the main thread still queues instead of running inline, so both tasks are
    // counted here.
    EXPECT_EQ(queue.ProcessPending(), 2);
    EXPECT_EQ(order, "ab");
}

TEST(MainThreadQueue, AnotherEventLoopLearnsOfEveryQueuedTask) {
    TMainThreadQueue queue;
    std::atomic<int> arrived{0};
    queue.SetTaskArrivedHandler([&] { ++arrived; });
    // A plain int is enough: the increments and the loop's reads all happen on the main thread.
    int ran = 0;
    std::thread worker([&] {
        queue.Post([&] { ++ran; });
        queue.Synchronize([&] { ++ran; });  // waits until the main thread has run it
    });
    // The main thread runs tasks only when told, as a foreign event loop would.
    while (ran < 2) {
        if (arrived.load() > 0) queue.ProcessPending();
        std::this_thread::yield();
    }
    worker.join();
    EXPECT_EQ(arrived.load(), 2);
    EXPECT_EQ(ran, 2);
    queue.Synchronize([&] { ++ran; });  // inline on the main thread: nothing queued
    EXPECT_EQ(arrived.load(), 2);
}
