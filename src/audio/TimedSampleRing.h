#pragma once

// Hands timed blocks from one capture thread to one worker without locking or allocating
// on the capture side. Its size is time, not blocks: it holds `seconds` of audio however
// small the capture's blocks are, in one preallocated ring of samples with a ring of block
// headers beside it (room for blocks down to a millisecond). A block that does not fit
// whole is dropped and its samples counted.

#include "audio/TimedSamples.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace talvenor {

class TimedSampleRing {
public:
    TimedSampleRing(double seconds, double rate);
    TimedSampleRing(const TimedSampleRing&) = delete;
    TimedSampleRing& operator=(const TimedSampleRing&) = delete;

    // Producer thread only: never waits, never allocates. False when the block was dropped.
    bool push(const float* samples, int64_t count, double time);
    bool push(const TimedSamples& block) { return push(block.samples.data(), int64_t(block.samples.size()), block.time); }
    // Consumer thread only: the oldest block, whole. False when the ring is empty.
    bool pop(TimedSamples& out);

    // How much audio the ring holds when the consumer takes nothing.
    double seconds() const { return double(sampleCapacity_) / rate_; }
    int64_t sampleCapacity() const { return sampleCapacity_; }
    // Samples dropped because the ring was full.
    int64_t overruns() const { return overruns_.load(std::memory_order_relaxed); }

private:
    struct Header {
        int64_t count = 0;
        double time = -1;
    };
    std::vector<float> samples_; // sized and touched at set-up
    std::vector<Header> headers_;
    int64_t sampleCapacity_;
    double rate_;
    // Running totals; the producer owns the write side, the consumer the read side.
    std::atomic<uint64_t> samplesWritten_{0};
    std::atomic<uint64_t> samplesRead_{0};
    std::atomic<uint64_t> blocksWritten_{0};
    std::atomic<uint64_t> blocksRead_{0};
    std::atomic<int64_t> overruns_{0};
};

} // namespace talvenor
