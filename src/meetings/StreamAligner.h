#pragma once

// Lines one timed stream (the system audio) up against another (the microphone), which
// asks for exactly as many samples as it writes, at its own host-clock times. Gaps become
// silence, stale and overlapping audio is dropped, a late start is padded, and the slow
// drift between the two clocks is absorbed by taking up to 1 % more or fewer samples per
// request and stretching or squeezing them to the count asked for.
//
// Not thread-safe: the owner serialises every call (the meeting recorder holds its lock).

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace talvenor {

class StreamAligner {
public:
    static constexpr double gapTolerance = 0.004; // seconds
    static constexpr int64_t queueLimit = 64000;  // samples; also the most silence one step inserts
    static constexpr double lagTolerance = 480;   // samples
    static constexpr double correctionGain = 0.05;

    explicit StreamAligner(double rate = 16000) : rate_(rate) {}

    // Adds one block of the aligned stream; `time` < 0 means the block follows on directly.
    void append(const std::vector<float>& samples, double time) { append(samples.data(), int64_t(samples.size()), time); }
    void append(const float* samples, int64_t count, double time);
    // Exactly `count` samples (none when count < 1) of the queued stream meant to play from `time` on.
    std::vector<float> take(int64_t count, double time);
    // Stretches or squeezes a block to `count` samples by linear interpolation.
    static std::vector<float> resample(const std::vector<float>& samples, int64_t count);
    // One line with every counter, for the log.
    QString summary() const;

    double rate() const { return rate_; }
    std::optional<double> headTime() const { return headTime_; }
    int64_t queueLength() const { return pad_ + int64_t(buffer_.size() - head_); }
    // The queued samples, oldest first (a copy; for inspection).
    std::vector<float> queue() const;
    // Samples actually held in memory: leading silence is only counted.
    int64_t storedSamples() const { return int64_t(buffer_.size()); }

    int64_t gapFilled() const { return gapFilled_; }
    int64_t aheadFilled() const { return aheadFilled_; }
    int64_t staleDropped() const { return staleDropped_; }
    int64_t overlapDropped() const { return overlapDropped_; }
    int64_t shortfall() const { return shortfall_; }
    int64_t nudged() const { return nudged_; }
    int64_t taken() const { return taken_; }
    int64_t maxQueue() const { return maxQueue_; }

private:
    void appendZeros(int64_t count);
    void appendSamples(const float* samples, int64_t count);
    // Removes `count` samples from the front, copying them to `out` when given.
    void removeFront(int64_t count, float* out);
    void compact();

    double rate_;
    // The queue is `pad_` zeros (silence inserted in front, never stored) followed by
    // buffer_[head_...]. Requests far ahead of a stopped stream would otherwise grow it
    // by up to a queue limit of zeros each time.
    std::vector<float> buffer_;
    size_t head_ = 0;
    int64_t pad_ = 0;
    std::optional<double> headTime_;
    int64_t gapFilled_ = 0;
    int64_t aheadFilled_ = 0;
    int64_t staleDropped_ = 0;
    int64_t overlapDropped_ = 0;
    int64_t shortfall_ = 0;
    int64_t nudged_ = 0;
    int64_t taken_ = 0;
    int64_t maxQueue_ = 0;
};

} // namespace talvenor
