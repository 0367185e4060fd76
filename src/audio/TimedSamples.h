#pragma once

#include <vector>

namespace talvenor {

// One converted block of dictation audio with the host-clock time of its first sample.
struct TimedSamples {
    // One channel, 16 kHz, 32-bit float: the same values as the block's bytes.
    std::vector<float> samples;
    // Host-clock (monotonic) seconds of the first sample, or -1 when no time is known.
    double time = -1;
};

} // namespace talvenor
