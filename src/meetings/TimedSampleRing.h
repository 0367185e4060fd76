#pragma once

// Hands timed blocks from one capture thread to one worker without locking or allocating
// on the capture side: a fixed ring of preallocated slots. A block longer than a slot is
// split (its pieces keep their times); when the ring is full the rest is dropped and counted.

#include "audio/TimedSamples.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace talvenor {

class TimedSampleRing {
public:
    TimedSampleRing(int slots, int slotCapacity, double rate = 16000);
    TimedSampleRing(const TimedSampleRing&) = delete;
    TimedSampleRing& operator=(const TimedSampleRing&) = delete;

    // Producer thread only: never waits, never allocates. False when anything was dropped.
    bool push(const float* samples, int64_t count, double time);
    bool push(const TimedSamples& block) { return push(block.samples.data(), int64_t(block.samples.size()), block.time); }
    // Consumer thread only. False when the ring is empty.
    bool pop(TimedSamples& out);

    // Samples dropped because the ring was full.
    int64_t overruns() const { return overruns_.load(std::memory_order_relaxed); }

private:
    struct Slot {
        std::vector<float> samples; // sized at set-up
        int64_t count = 0;
        double time = -1;
    };
    std::vector<Slot> slots_;
    int capacity_;
    double rate_;
    std::atomic<uint64_t> write_{0};
    std::atomic<uint64_t> read_{0};
    std::atomic<int64_t> overruns_{0};
};

} // namespace talvenor
