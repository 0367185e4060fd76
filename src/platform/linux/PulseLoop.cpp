#include "platform/linux/PulseLoop.h"

#include "foundation/Clock.h"

#include <pthread.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace talvenor {

PulseLoop::PulseLoop() : mainloop_(pa_mainloop_new())
{
    if (mainloop_)
        pa_mainloop_set_poll_func(mainloop_, &PulseLoop::poll, this);
}

PulseLoop::~PulseLoop()
{
    stop();
    if (mainloop_)
        pa_mainloop_free(mainloop_);
}

bool PulseLoop::start(const char* name)
{
    if (!mainloop_ || thread_.joinable())
        return mainloop_ != nullptr;
    char shortName[16] = {}; // what the kernel keeps of a thread's name
    std::strncpy(shortName, name, sizeof shortName - 1);
    thread_ = std::thread([this, shortName] {
        pthread_setname_np(pthread_self(), shortName);
        run();
    });
    return true;
}

void PulseLoop::stop()
{
    if (!thread_.joinable())
        return;
    lock();
    pa_mainloop_quit(mainloop_, 0);
    unlock();
    thread_.join();
}

void PulseLoop::run()
{
    std::lock_guard hold(mutex_);
    threadId_ = std::this_thread::get_id();
    lastWake_ = SystemClock::monotonicSeconds();
    int result = 0;
    pa_mainloop_run(mainloop_, &result);
}

pa_mainloop_api* PulseLoop::api() const
{
    return mainloop_ ? pa_mainloop_get_api(mainloop_) : nullptr;
}

void PulseLoop::lock()
{
    nudge(); // whatever this thread asks of the loop is done now, not after a pause
    mutex_.lock();
}

void PulseLoop::unlock()
{
    mutex_.unlock();
}

// An answer is awaited: no pause until it has come.
struct PulseLoop::Awaiting {
    explicit Awaiting(PulseLoop& loop) : loop_(loop)
    {
        ++loop_.waiting_;
        loop_.nudge();
    }
    ~Awaiting() { --loop_.waiting_; }
    Awaiting(const Awaiting&) = delete;
    Awaiting& operator=(const Awaiting&) = delete;
    PulseLoop& loop_;
};

void PulseLoop::wait()
{
    const Awaiting awaiting(*this);
    signalled_.wait(mutex_);
}

bool PulseLoop::wait(double seconds)
{
    if (seconds <= 0)
        return false;
    const Awaiting awaiting(*this);
    return signalled_.wait_for(mutex_, std::chrono::duration<double>(seconds)) == std::cv_status::no_timeout;
}

void PulseLoop::signal()
{
    signalled_.notify_all();
}

void PulseLoop::catchUp(double seconds)
{
    if (!thread_.joinable() || inThread())
        return;
    catchingUp_ = true;
    {
        const Awaiting awaiting(*this);
        pa_mainloop_wakeup(mainloop_); // a loop asleep in poll looks again at once
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (catchingUp_ && signalled_.wait_until(mutex_, until) == std::cv_status::no_timeout) {
        }
    }
    catchingUp_ = false;
}

bool PulseLoop::inThread() const
{
    return threadId_.load() == std::this_thread::get_id();
}

void PulseLoop::captureBegins(double bufferSeconds)
{
    ++captures_[std::max(bufferSeconds, 0.0)];
    updatePace();
}

void PulseLoop::captureEnds(double bufferSeconds)
{
    const auto it = captures_.find(std::max(bufferSeconds, 0.0));
    if (it != captures_.end() && --it->second <= 0)
        captures_.erase(it);
    updatePace();
}

void PulseLoop::updatePace()
{
    // The map is ordered: its first entry is the shortest buffer asked for, 0 for a capture
    // that wants every piece as it comes.
    pace_ = captures_.empty() ? 0.0 : captures_.begin()->first;
}

void PulseLoop::nudge()
{
    {
        std::lock_guard hold(pausing_);
        nudged_ = true;
    }
    pauseEnds_.notify_one();
}

// The loop's thread, called with the lock held: releases it while it waits for the server.
int PulseLoop::poll(struct pollfd* fds, unsigned long count, int timeout, void* userdata)
{
    auto* self = static_cast<PulseLoop*>(userdata);
    if (self->catchingUp_) {
        // Whatever is there is read, turn after turn; once nothing is, the loop has caught up.
        self->mutex_.unlock();
        const int ready = ::poll(fds, nfds_t(count), 0);
        self->mutex_.lock();
        if (ready != 0)
            return ready;
        self->catchingUp_ = false;
        self->signalled_.notify_all();
    }
    const double pace = self->waiting_.load() > 0 ? 0.0 : self->pace_.load(std::memory_order_relaxed);
    self->mutex_.unlock();
    // A timeout of 0 means libpulse has work of its own queued: never kept waiting.
    if (pace > 0 && timeout != 0) {
        // libpulse reads one packet per turn: what is there already is read at once, turn
        // after turn, and only a loop that has read everything pauses.
        if (const int ready = ::poll(fds, nfds_t(count), 0); ready != 0) {
            self->mutex_.lock();
            return ready;
        }
        const double began = SystemClock::monotonicSeconds();
        const double until = self->lastWake_ + pace;
        if (until > began) {
            std::unique_lock hold(self->pausing_);
            self->pauseEnds_.wait_for(hold, std::chrono::duration<double>(until - began),
                                      [self] { return self->nudged_; });
            // libpulse's timeout counted from before the pause.
            if (timeout > 0)
                timeout = std::max(0, timeout - int(std::lround((SystemClock::monotonicSeconds() - began) * 1000)));
        }
    }
    {
        std::lock_guard hold(self->pausing_);
        self->nudged_ = false;
    }
    const int result = ::poll(fds, nfds_t(count), timeout);
    self->lastWake_ = SystemClock::monotonicSeconds();
    self->mutex_.lock();
    return result;
}

} // namespace talvenor
