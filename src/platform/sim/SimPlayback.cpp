/*
 * Plays the capture side of a sound server: captures enter themselves in the owner's list, and
 * feed() calls the tap of each running one that covers the stream. Pieces set aside by
 * holdUntilStop() reach the taps when a capture stops. One non-recursive mutex guards the owner
 * and the state of its captures, and taps run while it is held, so a tap must not call back into
 * either. The owner must outlive its captures.
 */
#include "platform/sim/SimPlayback.h"

#include <algorithm>

namespace talvenor {

AudioBuffer simulatedBuffer(const std::vector<float>& interleaved, int channels, double rate,
                            std::optional<double> hostTime, std::optional<int64_t> sampleTime)
{
    AudioBuffer buffer;
    // The buffer borrows the samples, so it is valid only while the vector lives unchanged; a tap
    // that wants them later must copy them.
    buffer.samples = interleaved.data();
    buffer.channels = channels;
    // Whole frames only: 7 samples in 2 channels give 3 frames and the last sample is left out.
    // The check keeps zero channels from dividing by zero.
    buffer.frames = channels > 0 ? int(interleaved.size()) / channels : 0;
    buffer.sampleRate = rate;
    buffer.hostTimeValid = hostTime.has_value();
    buffer.hostTime = hostTime.value_or(0.0);
    buffer.sampleTimeValid = sampleTime.has_value();
    buffer.sampleTime = sampleTime.value_or(0);
    return buffer;
}

class SimPlayback::Capture final : public AudioCapture {
public:
    Capture(SimPlayback& owner, std::optional<uint32_t> stream, double rate)
        : owner_(owner), stream_(stream), rate_(rate)
    {
        std::lock_guard lock(owner_.lock_);
        owner_.captures_.push_back(this);
    }
    ~Capture() override
    {
        std::lock_guard lock(owner_.lock_);
        std::erase(owner_.captures_, this);
    }

    bool selectDevice(uint32_t) override { return false; }
    AudioFormat inputFormat() override { return AudioFormat{rate_, 1}; }
    void setConfigurationChangeHandler(std::function<void()> handler) override
    {
        std::lock_guard lock(owner_.lock_);
        changed_ = std::move(handler);
    }
    void installTap(Tap tap) override
    {
        std::lock_guard lock(owner_.lock_);
        tap_ = std::move(tap);
    }
    void removeTap() override
    {
        std::lock_guard lock(owner_.lock_);
        tap_ = nullptr;
    }
    QString start() override
    {
        std::lock_guard lock(owner_.lock_);
        // An empty string means success, here and in the value returned.
        if (!owner_.startError_.isEmpty())
            return owner_.startError_;
        running_ = true;
        return {};
    }
    void stop() override
    {
        std::lock_guard lock(owner_.lock_);
        // Held pieces go out only if the capture still runs, so a stop after endCaptures() or a
        // second stop delivers nothing. held_ is not emptied: another capture that stops later
        // gets the same pieces.
        if (running_ && tap_)
            for (const Held& held : owner_.held_)
                if (!stream_ || *stream_ == held.stream)
                    tap_(simulatedBuffer(held.samples, held.channels, held.rate, held.hostTime));
        running_ = false;
    }
    bool isRunning() const override
    {
        std::lock_guard lock(owner_.lock_);
        return running_;
    }

    SimPlayback& owner_;
    std::optional<uint32_t> stream_;
    double rate_;
    bool running_ = false;
    Tap tap_;
    std::function<void()> changed_;
};

void SimPlayback::setStreams(std::vector<PlaybackStream> streams)
{
    std::lock_guard lock(lock_);
    streams_ = std::move(streams);
}

std::vector<PlaybackStream> SimPlayback::streams() const
{
    std::lock_guard lock(lock_);
    return streams_;
}

void SimPlayback::setStartError(const QString& error)
{
    std::lock_guard lock(lock_);
    startError_ = error;
}

void SimPlayback::setNoOutput(bool none)
{
    std::lock_guard lock(lock_);
    noOutput_ = none;
}

int SimPlayback::feed(uint32_t streamID, const std::vector<float>& interleaved, int channels, double rate,
                      std::optional<double> hostTime)
{
    std::lock_guard lock(lock_);
    const AudioBuffer buffer = simulatedBuffer(interleaved, channels, rate, hostTime);
    int delivered = 0;
    for (Capture* c : captures_) {
        // A capture without a stream takes every stream; one with a stream takes only its own.
        if (!c->running_ || !c->tap_ || (c->stream_ && *c->stream_ != streamID))
            continue;
        c->tap_(buffer);
        ++delivered;
    }
    return delivered;
}

void SimPlayback::holdUntilStop(uint32_t streamID, std::vector<float> interleaved, int channels, double rate,
                                std::optional<double> hostTime)
{
    std::lock_guard lock(lock_);
    held_.push_back(Held{streamID, std::move(interleaved), channels, rate, hostTime});
}

void SimPlayback::endCaptures()
{
    // Handlers are copied under the lock and called after it is released, because a handler that
    // calls stop() or isRunning() would otherwise deadlock on the mutex.
    std::vector<std::function<void()>> told;
    {
        std::lock_guard lock(lock_);
        for (Capture* c : captures_) {
            if (!c->running_)
                continue;
            // Cleared before any handler runs, so each handler already finds all the captures
            // stopped.
            c->running_ = false;
            if (c->changed_)
                told.push_back(c->changed_);
        }
    }
    for (auto& handler : told)
        handler();
}

int SimPlayback::runningCaptures() const
{
    std::lock_guard lock(lock_);
    return int(std::count_if(captures_.begin(), captures_.end(), [](Capture* c) { return c->running_; }));
}

std::unique_ptr<AudioCapture> SimPlayback::makeCapture(std::optional<uint32_t> streamID, double rate)
{
    {
        // The lock must end with this block: the Capture constructor takes the same mutex.
        std::lock_guard lock(lock_);
        if (!streamID && noOutput_)
            return nullptr;
        // A stream can be captured only while setStreams() lists it; captures already made are not
        // affected when the list changes.
        if (streamID && std::none_of(streams_.begin(), streams_.end(),
                                     [&](const PlaybackStream& s) { return s.id == *streamID; }))
            return nullptr;
    }
    return std::make_unique<Capture>(*this, streamID, rate);
}

} // namespace talvenor
