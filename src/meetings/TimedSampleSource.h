#pragma once

// A feed of timed 16 kHz mono blocks that can be started and stopped: the recorder's own
// microphone capture, or its system audio capture.

#include "audio/TimedSampleRing.h"
#include "audio/TimedSamples.h"
#include "foundation/Published.h"

#include <QCoro/QCoroTask>

#include <memory>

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

    // Main thread, before start(): every block from now on also goes into `ring` on the
    // delivering thread; null stops that. A capture that runs on a real-time thread pushes
    // there directly (no lock, no allocation); this default copies from samples(). The
    // source keeps the ring alive as long as a late delivery could reach it.
    virtual void deliverTo(std::shared_ptr<TimedSampleRing> ring)
    {
        ringSubscription_.cancel();
        if (ring)
            ringSubscription_ = samples().subscribe([ring](const TimedSamples& block) { ring->push(block); });
    }

private:
    Subscription ringSubscription_;
};

} // namespace talvenor
