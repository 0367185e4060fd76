/*
 * Runs delayed and repeating callbacks against real time or against a time moved by hand. In both
 * clocks the TimerToken shares an atomic flag with the scheduled work, and that flag is tested
 * just before the callback runs. The system clock leaves the waiting to QTimer; the virtual one
 * keeps a map ordered by due time, which advance() works through up to its target.
 */
#include "foundation/Clock.h"

#include "foundation/Replaceable.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <ctime>

namespace talvenor {

namespace {
Replaceable<Clock> processClock;

QObject* contextOrMain(QObject* context)
{
    return context ? context : QCoreApplication::instance();
}

// Rounds up, so a timer is not set shorter than asked: 0.0004 s becomes 1 ms, not 0. Negative
// delays become 0.
int toMilliseconds(double seconds)
{
    return int(std::max(0.0, std::ceil(seconds * 1000.0)));
}

// Runs `fn` on `context`'s thread: now when already there, else by a queued call.
void onThreadOf(QObject* context, std::function<void()> fn)
{
    if (!context || context->thread() == QThread::currentThread())
        fn();
    else
        QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}
} // namespace

Clock& Clock::shared()
{
    return processClock.get([]() -> Clock& {
        static SystemClock system;
        return system;
    });
}

void Clock::install(Clock* clock)
{
    processClock.install(clock);
}

double SystemClock::now() const
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

double SystemClock::uptime() const
{
    return monotonicSeconds();
}

double SystemClock::monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

TimerToken SystemClock::after(double seconds, QObject* context, std::function<void()> fn)
{
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    QObject* target = contextOrMain(context);
    const int ms = toMilliseconds(seconds);
    onThreadOf(target, [target, ms, cancelled, fn = std::move(fn)]() mutable {
        QTimer::singleShot(ms, Qt::PreciseTimer, target, [cancelled, fn = std::move(fn)] {
            if (!cancelled->exchange(true))
                fn();
        });
    });
    return TimerToken(cancelled);
}

TimerToken SystemClock::every(double seconds, QObject* context, std::function<void()> fn)
{
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    QObject* target = contextOrMain(context);
    // The timer is made later, on the target's thread, so the token gets this shared holder, which
    // is filled and read on that thread. The QPointer turns null if the target deletes its child
    // timer first.
    auto timerHolder = std::make_shared<QPointer<QTimer>>();
    const int ms = toMilliseconds(seconds);
    onThreadOf(target, [target, ms, cancelled, timerHolder, fn = std::move(fn)]() mutable {
        if (cancelled->load())
            return;
        auto* timer = new QTimer(target);
        timer->setInterval(ms);
        QObject::connect(timer, &QTimer::timeout, timer, [cancelled, timer, fn] {
            if (cancelled->load())
                timer->deleteLater();
            else
                fn();
        });
        *timerHolder = timer;
        timer->start();
    });
    return TimerToken(cancelled, [timerHolder, target] {
        onThreadOf(target, [timerHolder] {
            if (*timerHolder)
                (*timerHolder)->deleteLater();
        });
    });
}

VirtualClock::VirtualClock(double startWall, double startUptime)
    : startWall_(startWall), startUptime_(startUptime)
{
}

VirtualClock::~VirtualClock() = default;

double VirtualClock::now() const
{
    std::lock_guard lock(lock_);
    return startWall_ + offset_;
}

double VirtualClock::uptime() const
{
    std::lock_guard lock(lock_);
    return startUptime_ + offset_;
}

TimerToken VirtualClock::after(double seconds, QObject* context, std::function<void()> fn)
{
    return schedule(seconds, 0.0, context, std::move(fn));
}

TimerToken VirtualClock::every(double seconds, QObject* context, std::function<void()> fn)
{
    // An interval of 0 marks a one-shot, so every(0) gets a tiny period instead, which also keeps
    // advance() from looping forever at one instant.
    return schedule(seconds, std::max(seconds, 1e-6), context, std::move(fn));
}

TimerToken VirtualClock::schedule(double delay, double interval, QObject* context, std::function<void()> fn)
{
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(lock_);
    // The sequence number breaks ties: tasks due at the same time run in the order they were
    // queued. A negative delay is due at the present offset.
    tasks_.emplace(std::make_pair(offset_ + std::max(0.0, delay), sequence_++),
                   Task{interval, context, std::move(fn), cancelled});
    return TimerToken(cancelled);
}

void VirtualClock::advance(double seconds)
{
    double target;
    {
        std::lock_guard lock(lock_);
        target = offset_ + seconds;
    }
    for (;;) {
        Task task;
        {
            std::lock_guard lock(lock_);
            auto it = tasks_.begin();
            while (it != tasks_.end() && it->second.cancelled->load())
                it = tasks_.erase(it);
            // The tolerance absorbs rounding: with every(0.1) from offset 0, the third due time is
            // 0.30000000000000004, which advance(0.3) must still reach.
            if (it == tasks_.end() || it->first.first > target + 1e-9)
                break;
            // Time stops at the task's due moment, so a callback run directly reads that moment
            // from now(), not the final target.
            offset_ = std::max(offset_, it->first.first);
            task = std::move(it->second);
            tasks_.erase(it);
            // Queued again before it runs and with the same flag, so a cancel() from inside the
            // callback also stops the next round.
            if (task.interval > 0)
                tasks_.emplace(std::make_pair(offset_ + task.interval, sequence_++), task);
        }
        // From here the mutex is free: the callback may call now(), after() or every(), which lock
        // it again and would otherwise deadlock.
        auto fn = task.fn;
        auto cancelled = task.cancelled;
        const bool repeating = task.interval > 0;
        onThreadOf(task.context, [fn, cancelled, repeating] {
            // A one-shot marks itself spent as it runs, so its token reads as no longer scheduled.
            if (repeating ? !cancelled->load() : !cancelled->exchange(true))
                fn();
        });
    }
    std::lock_guard lock(lock_);
    offset_ = std::max(offset_, target);
}

// Cancelled tasks stay in the map until advance() meets them at its front, so they are left out of
// the count here.
int VirtualClock::pendingCount() const
{
    std::lock_guard lock(lock_);
    int n = 0;
    for (const auto& [key, task] : tasks_)
        n += task.cancelled->load() ? 0 : 1;
    return n;
}

} // namespace talvenor
