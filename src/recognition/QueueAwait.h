#pragma once

// Awaiting work on a serial queue from a coroutine: the work runs on the queue, and the
// coroutine resumes on the thread that awaited (through that thread's event loop), so a
// caller on the main thread stays on the main thread.

#include "foundation/SerialQueue.h"

#include <QObject>
#include <QPointer>

#include <coroutine>
#include <functional>

namespace talvenor {

class QueueAwait {
public:
    QueueAwait(SerialQueue& queue, std::function<void()> work) : queue_(queue), work_(std::move(work)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // Lives on the awaiting thread; resuming through it lands back on that thread.
        auto* home = new QObject;
        queue_.async([work = std::move(work_), home, handle] {
            work();
            QMetaObject::invokeMethod(
                home,
                [home, handle] {
                    home->deleteLater();
                    handle.resume();
                },
                Qt::QueuedConnection);
        });
    }
    void await_resume() const noexcept {}

private:
    SerialQueue& queue_;
    std::function<void()> work_;
};

} // namespace talvenor
