/*
 * Lets a test play the part of a sample source: it pushes blocks to subscribers with send, makes
 * start throw through failStart, and reads back the call counts and the running flag.
 */
#pragma once

// A timed-samples feed the test drives by hand.

#include "meetings/TimedSampleSource.h"

#include <stdexcept>

namespace talvenor::test {

class FakeSource final : public TimedSampleSource {
public:
    QCoro::Task<void> start() override
    {
        ++starts;
        // A refused start is counted too, but leaves running as it was.
        if (failStart)
            throw std::runtime_error("capture refused");
        running = true;
        co_return;
    }
    QCoro::Task<void> stop() override
    {
        ++stops;
        running = false;
        co_return;
    }
    Subject<TimedSamples>& samples() override { return subject; }
    void send(std::vector<float> samples, double time) { subject.send(TimedSamples{std::move(samples), time}); }

    Subject<TimedSamples> subject;
    int starts = 0;
    int stops = 0;
    bool running = false;
    bool failStart = false;
};

} // namespace talvenor::test
