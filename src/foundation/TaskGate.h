#pragma once

// The end of a main-thread task that other tasks may wait for: `co_await gate->wait()`
// resumes (on a later turn of the event loop) once finish() was called, or at once when
// it already was. Main thread only.

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <memory>
#include <vector>

namespace talvenor {

class TaskGate {
public:
    bool finished() const { return finished_; }

    void finish()
    {
        finished_ = true;
        for (std::coroutine_handle<> waiter : std::exchange(waiters_, {}))
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }

    struct Wait {
        std::shared_ptr<TaskGate> gate;
        bool await_ready() const noexcept { return !gate || gate->finished_; }
        void await_suspend(std::coroutine_handle<> handle) { gate->waiters_.push_back(handle); }
        void await_resume() const noexcept {}
    };

private:
    bool finished_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

} // namespace talvenor
