#pragma once

// Every delay, time-out, poll and countdown goes through a Clock, so tests can drive
// time with a VirtualClock instead of waiting.

#include <QDateTime>
#include <QObject>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace talvenor {

// Handle of a scheduled callback; cancel() guarantees it will not run afterwards
// (when called on the callback's own thread).
class TimerToken {
public:
    TimerToken() = default;
    explicit TimerToken(std::shared_ptr<std::atomic<bool>> cancelled,
                        std::function<void()> onCancel = {})
        : cancelled_(std::move(cancelled)), onCancel_(std::move(onCancel))
    {
    }
    void cancel()
    {
        if (cancelled_ && !cancelled_->exchange(true) && onCancel_)
            onCancel_();
    }
    bool isScheduled() const { return cancelled_ && !cancelled_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::function<void()> onCancel_;
};

class Clock {
public:
    virtual ~Clock() = default;

    // Wall time in seconds since 1970.
    virtual double now() const = 0;
    // Monotonic seconds (the host clock that audio timestamps use).
    virtual double uptime() const = 0;
    QDateTime date() const { return QDateTime::fromMSecsSinceEpoch(qint64(now() * 1000.0), Qt::UTC); }

    // Runs `fn` once, `seconds` from now, on `context`'s thread (the main thread when null).
    virtual TimerToken after(double seconds, QObject* context, std::function<void()> fn) = 0;
    // Runs `fn` every `seconds` until cancelled.
    virtual TimerToken every(double seconds, QObject* context, std::function<void()> fn) = 0;

    TimerToken after(double seconds, std::function<void()> fn) { return after(seconds, nullptr, std::move(fn)); }

    // The process clock; a SystemClock unless a test installed another.
    static Clock& shared();
    // Installs `clock` as the process clock (not owned); nullptr restores the system clock.
    static void install(Clock* clock);
};

class SystemClock final : public Clock {
public:
    double now() const override;
    double uptime() const override;
    using Clock::after;
    TimerToken after(double seconds, QObject* context, std::function<void()> fn) override;
    TimerToken every(double seconds, QObject* context, std::function<void()> fn) override;

    // The host clock itself, whichever clock is installed: audio timestamps always use it.
    static double monotonicSeconds();
};

// Time stands still until advance() is called; due callbacks then run in time order.
// Callbacks for a context on another thread are posted to that thread.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(double startWall = 1'800'000'000.0, double startUptime = 1000.0);
    ~VirtualClock() override;

    double now() const override;
    double uptime() const override;
    using Clock::after;
    TimerToken after(double seconds, QObject* context, std::function<void()> fn) override;
    TimerToken every(double seconds, QObject* context, std::function<void()> fn) override;

    void advance(double seconds);
    int pendingCount() const;

    // Installs itself as the process clock for its lifetime.
    class Installed;

private:
    struct Task {
        double interval; // 0 for one-shot
        QObject* context;
        std::function<void()> fn;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    TimerToken schedule(double delay, double interval, QObject* context, std::function<void()> fn);

    mutable std::mutex lock_;
    double offset_ = 0.0;
    double startWall_;
    double startUptime_;
    uint64_t sequence_ = 0;
    std::multimap<std::pair<double, uint64_t>, Task> tasks_;
};

class VirtualClock::Installed {
public:
    Installed() { Clock::install(&clock); }
    ~Installed() { Clock::install(nullptr); }
    VirtualClock clock;
};

} // namespace talvenor
