#pragma once
// The core's main-thread task queue served by Qt's event loop: a task queued from any thread
// makes the GUI thread run the queue soon. Set up before other threads queue tasks.
namespace melvane {

class TMainThreadQueue;

void RunMainThreadTasksInQt(TMainThreadQueue& queue);

}  // namespace melvane
