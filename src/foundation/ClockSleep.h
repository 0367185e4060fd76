#pragma once

// `co_await ClockSleep(seconds)` in a coroutine on the main thread: resumes on the main
// thread once the process clock has moved on by `seconds` (a virtual clock in tests).

#include "foundation/Clock.h"

#include <coroutine>

namespace talvenor {

class ClockSleep {
public:
    explicit ClockSleep(double seconds) : seconds_(seconds) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        Clock::shared().after(seconds_, nullptr, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}

private:
    double seconds_;
};

} // namespace talvenor
