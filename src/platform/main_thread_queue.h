#pragma once
// The main thread's task queue: other threads hand work to the thread that owns the user
// interface (or, in headless runs, the server's own loop) and may wait until it has run.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace melvane {

class TMainThreadQueue {
public:
    // The calling thread becomes the main thread.
    TMainThreadQueue();

    bool IsMainThread() const { return std::this_thread::get_id() == FMainThread; }

    // Queues the task and returns at once.
    void Post(std::function<void()> task);
    // Runs the task on the main thread and returns when it has run (inline on the main thread).
    // Exceptions of the task reach the caller. After Close the task runs in the caller's thread,
    // so that a worker never waits for a loop that has ended.
    void Synchronize(const std::function<void()>& task);

    // Main thread: runs queued tasks until `stop` is true; waits at most `waitMs` between checks
    // of `stop` when nothing is queued.
    void RunUntil(const std::function<bool()>& stop, int waitMs = 50);
    // Main thread: runs what is queued now and returns the number of tasks run.
    int ProcessPending();
    // Wakes RunUntil so that it checks its stop condition.
    void Wake();
    // No more waiting for the main thread: Synchronize runs tasks in the caller, Post drops them.
    void Close();
    // An event loop other than RunUntil (the desktop's) learns of new tasks through this: it is
    // called in the queuing thread after each Post or Synchronize has queued a task, and should
    // make the main thread call ProcessPending soon. Set it before other threads queue tasks.
    void SetTaskArrivedHandler(std::function<void()> handler);

private:
    void NotifyTaskArrived();

    std::thread::id FMainThread;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<std::function<void()>> FTasks;
    std::function<void()> FTaskArrived;
    bool FClosed = false;
    uint64_t FWakeCount = 0;
};

}  // namespace melvane
