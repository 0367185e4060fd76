/*
 * Plays audio devices by hand: an IO made by create() enters itself in the host's list, and
 * cycle() or render() then calls its procedure directly on the calling thread. The first running
 * IO with the right UID and direction gets the cycle; if there is none, the caller gets false or
 * an empty vector. One recursive lock guards the list, the failure switches and the event log. IOs
 * keep a reference to the host and leave its list when destroyed, so the host must outlive them.
 */
#include "platform/sim/SimDeviceIO.h"

#include <algorithm>

namespace talvenor {

class SimDeviceIOHost::IO final : public DeviceIO {
public:
    IO(SimDeviceIOHost& host, QString uid, Direction direction, double rate, DeviceIOProc proc, void* client,
       QString together)
        : host_(host), uid_(std::move(uid)), direction_(direction), rate_(rate), proc_(proc), client_(client),
          together_(std::move(together))
    {
        std::lock_guard guard(host_.lock_);
        host_.ios_.push_back(this);
        host_.events_ << QStringLiteral("create ") + uid_;
    }
    ~IO() override
    {
        // Stopping first puts "stop" before "destroy" in the log, and only if the IO was still
        // running.
        stop();
        std::lock_guard guard(host_.lock_);
        std::erase(host_.ios_, this);
        host_.events_ << QStringLiteral("destroy ") + uid_;
    }
    bool start() override
    {
        {
            std::lock_guard guard(host_.lock_);
            // A scripted failure returns before running_ or the log changes, so a refused start
            // leaves no event.
            if (host_.startFails_.contains(uid_))
                return false;
            running_ = true;
            host_.events_ << QStringLiteral("start ") + uid_;
        }
        // Called after the lock is released, so the callback may wait for another thread that
        // itself needs the host.
        if (host_.onStart)
            host_.onStart(uid_);
        return true;
    }
    void stop() override
    {
        std::lock_guard guard(host_.lock_);
        // Only a running IO logs a stop, so stopping twice leaves one event.
        if (running_)
            host_.events_ << QStringLiteral("stop ") + uid_;
        running_ = false;
    }

    SimDeviceIOHost& host_;
    QString uid_;
    Direction direction_;
    double rate_;
    DeviceIOProc proc_;
    void* client_;
    QString together_;
    bool running_ = false;
};

SimDeviceIOHost::SimDeviceIOHost() = default;
SimDeviceIOHost::~SimDeviceIOHost() = default;

void SimDeviceIOHost::setCreateFails(const QString& uid, bool fails)
{
    std::lock_guard guard(lock_);
    // Removing first keeps at most one entry per UID, however often the switch is set.
    createFails_.removeAll(uid);
    if (fails)
        createFails_ << uid;
}

void SimDeviceIOHost::setStartFails(const QString& uid, bool fails)
{
    std::lock_guard guard(lock_);
    startFails_.removeAll(uid);
    if (fails)
        startFails_ << uid;
}

bool SimDeviceIOHost::cycle(const QString& uid, const std::vector<float>& input, double rate,
                            std::optional<uint64_t> hostTime)
{
    // Held while the procedure runs: stop() on another thread waits for the cycle to end, and the
    // procedure may still call the host on this thread because the lock is recursive.
    std::lock_guard guard(lock_);
    for (IO* io : ios_) {
        if (io->uid_ != uid || !io->running_ || io->direction_ != Direction::capture)
            continue;
        DeviceIOCycle c;
        c.input = input.data();
        c.frames = uint32_t(input.size());
        c.channels = 1;
        c.sampleRate = rate;
        c.hostTimeValid = hostTime.has_value();
        c.hostTime = hostTime.value_or(0);
        io->proc_(c, io->client_);
        // Leaves the loop at once, since the procedure may have changed ios_ and made the iterator
        // invalid.
        return true;
    }
    return false;
}

std::vector<float> SimDeviceIOHost::render(const QString& uid, uint32_t frames)
{
    std::lock_guard guard(lock_);
    for (IO* io : ios_) {
        if (io->uid_ != uid || !io->running_ || io->direction_ != Direction::playback)
            continue;
        // Starts as silence, so frames the procedure leaves unwritten come back as 0.
        std::vector<float> out(frames, 0.0f);
        DeviceIOCycle c;
        c.output = out.data();
        c.frames = frames;
        c.channels = 1;
        // Playback uses the rate given to create(), whereas cycle() takes its rate from the
        // caller.
        c.sampleRate = io->rate_;
        io->proc_(c, io->client_);
        return out;
    }
    return {};
}

bool SimDeviceIOHost::isRunning(const QString& uid) const
{
    std::lock_guard guard(lock_);
    return std::any_of(ios_.begin(), ios_.end(), [&](IO* io) { return io->uid_ == uid && io->running_; });
}

int SimDeviceIOHost::existing() const
{
    std::lock_guard guard(lock_);
    return int(ios_.size());
}

QStringList SimDeviceIOHost::events() const
{
    std::lock_guard guard(lock_);
    return events_;
}

void SimDeviceIOHost::clearEvents()
{
    std::lock_guard guard(lock_);
    events_.clear();
}

QString SimDeviceIOHost::together(const QString& uid) const
{
    std::lock_guard guard(lock_);
    for (IO* io : ios_)
        if (io->uid_ == uid && io->running_)
            return io->together_;
    return {};
}

std::unique_ptr<DeviceIO> SimDeviceIOHost::create(const QString& uid, Direction direction, double rate,
                                                  DeviceIOProc proc, void* client, const QString& together)
{
    {
        std::lock_guard guard(lock_);
        if (createFails_.contains(uid))
            return nullptr;
    }
    return std::make_unique<IO>(*this, uid, direction, rate, proc, client, together);
}

} // namespace talvenor
