/*
 * Posts a call of ProcessPending to Qt's event loop whenever the queue reports a task; the queue
 * is captured by reference.
 */
#include "desktop/qt_main_thread.h"

#include <QCoreApplication>

#include "platform/main_thread_queue.h"

namespace melvane {

void RunMainThreadTasksInQt(TMainThreadQueue& queue) {
    queue.SetTaskArrivedHandler([&queue] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&queue] { queue.ProcessPending(); }, Qt::QueuedConnection);
    });
}

}  // namespace melvane
