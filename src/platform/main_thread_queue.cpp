/*
 * Lets other threads hand tasks to the thread that built the queue. Post and Synchronize append
 * under FLock, then signal the condition variable and the handler; ProcessPending, called directly
 * or by RunUntil, takes the whole batch and runs it in order in the calling thread.
 */
#include "platform/main_thread_queue.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>

namespace melvane {

TMainThreadQueue::TMainThreadQueue() : FMainThread(std::this_thread::get_id()) {}

void TMainThreadQueue::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        // After Close a posted task is dropped without a signal.
        if (FClosed) return;
        FTasks.push_back(std::move(task));
    }
    FChanged.notify_all();
    NotifyTaskArrived();
}

void TMainThreadQueue::Synchronize(const std::function<void()>& task) {
    if (IsMainThread()) {
        task();
        return;
    }
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool finished = false;
        std::exception_ptr error;
    };
    auto done = std::make_shared<Done>();
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (!FClosed) {
            FTasks.push_back([task, done] {
                try {
                    task();
                } catch (...) {
                    // The exception is kept for the waiting thread, which rethrows it, so it does
                    // not disturb the thread running the queue.
                    done->error = std::current_exception();
                }
                std::lock_guard<std::mutex> g(done->lock);
                done->finished = true;
                done->changed.notify_all();
            });
        } else {
            done->finished = true;
        }
    }
    if (done->finished) {  // closed: nobody runs the queue any more
        task();
        return;
    }
    FChanged.notify_all();
    NotifyTaskArrived();
    std::unique_lock<std::mutex> wait(done->lock);
    done->changed.wait(wait, [&] { return done->finished; });
    if (done->error) std::rethrow_exception(done->error);
}

int TMainThreadQueue::ProcessPending() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> guard(FLock);
        // The swap frees the lock before the tasks run, so a task may post again; what it posts
        // waits for the next call.
        tasks.swap(FTasks);
    }
    for (auto& task : tasks) task();
    return static_cast<int>(tasks.size());
}

void TMainThreadQueue::RunUntil(const std::function<bool()>& stop, int waitMs) {
    while (!stop()) {
        if (ProcessPending() > 0) continue;
        std::unique_lock<std::mutex> guard(FLock);
        // Comparing with this count tells a real Wake from a spurious wakeup. At the latest after
        // waitMs the loop asks stop again.
        const uint64_t wakes = FWakeCount;
        FChanged.wait_for(guard, std::chrono::milliseconds(waitMs),
                          [&] { return !FTasks.empty() || FWakeCount != wakes; });
    }
    ProcessPending();
}

void TMainThreadQueue::Wake() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        ++FWakeCount;
    }
    FChanged.notify_all();
}

void TMainThreadQueue::SetTaskArrivedHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> guard(FLock);
    FTaskArrived = std::move(handler);
}

void TMainThreadQueue::NotifyTaskArrived() {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> guard(FLock);
        // The handler is copied so that it runs outside the lock and may call the queue itself.
        handler = FTaskArrived;
    }
    if (handler) handler();
}

void TMainThreadQueue::Close() {
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard<std::mutex> guard(FLock);
        // Closing and emptying under one lock leaves no gap in which a task could be queued and
        // forgotten. The rest runs in the closing thread.
        FClosed = true;
        pending.swap(FTasks);
    }
    // Tasks that someone waits for still run, so no caller of Synchronize waits forever.
    for (auto& task : pending) task();
    FChanged.notify_all();
}

}  // namespace melvane
