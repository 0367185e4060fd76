#pragma once

// A feed of timed 16 kHz mono blocks that can be started and stopped: the recorder's own
// microphone capture, or its system audio capture.

#include "audio/TimedSamples.h"
#include "foundation/Published.h"

#include <QCoro/QCoroTask>

namespace talvenor {

class TimedSampleSource {
public:
    virtual ~TimedSampleSource() = default;
    // Main thread. Throws what the capture throws.
    virtual QCoro::Task<void> start() = 0;
    // Main thread. Never throws; a block already being delivered may still arrive.
    virtual QCoro::Task<void> stop() = 0;
    // Sent on the source's own thread.
    virtual Subject<TimedSamples>& samples() = 0;
};

} // namespace talvenor
