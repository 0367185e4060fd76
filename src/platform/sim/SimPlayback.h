#pragma once

// What the simulated sound server's outputs play: its playback streams, and captures of
// all of it or of one stream. feed() delivers synchronously on the caller's thread, which
// thereby plays the server's capture thread.

#include "platform/AudioSystem.h"

#include <mutex>
#include <optional>
#include <vector>

namespace talvenor {

// A buffer over interleaved samples, as the simulated server hands it to a tap.
AudioBuffer simulatedBuffer(const std::vector<float>& interleaved, int channels, double rate,
                            std::optional<double> hostTime, std::optional<int64_t> sampleTime = std::nullopt);

class SimPlayback {
public:
    SimPlayback() = default;
    SimPlayback(const SimPlayback&) = delete;
    SimPlayback& operator=(const SimPlayback&) = delete;

    void setStreams(std::vector<PlaybackStream> streams);
    std::vector<PlaybackStream> streams() const;
    // Every capture start fails with this text (empty: starts succeed).
    void setStartError(const QString& error);
    // No output to capture: makeCapture(nullopt) gives null.
    void setNoOutput(bool none);

    // Hands one buffer that stream `streamID` plays to every running output capture and to
    // that stream's own captures. Returns how many took it.
    int feed(uint32_t streamID, const std::vector<float>& interleaved, int channels, double rate,
             std::optional<double> hostTime);
    // A buffer stream `streamID` played that a capture still holds when it stops (a last
    // piece short of its buffer): handed to each running capture's tap as it stops, before
    // it stops running, as a real server's capture hands on its rest.
    void holdUntilStop(uint32_t streamID, std::vector<float> interleaved, int channels, double rate,
                       std::optional<double> hostTime);
    // The server ends every running capture (they stop and are told).
    void endCaptures();
    int runningCaptures() const;

    // nullopt: the whole output; else one stream. Null when there is nothing to capture.
    std::unique_ptr<AudioCapture> makeCapture(std::optional<uint32_t> streamID, double rate);

private:
    class Capture;
    friend class Capture;
    mutable std::mutex lock_;
    std::vector<PlaybackStream> streams_;
    QString startError_;
    bool noOutput_ = false;
    std::vector<Capture*> captures_;
    struct Held {
        uint32_t stream = 0;
        std::vector<float> samples;
        int channels = 1;
        double rate = 0;
        std::optional<double> hostTime;
    };
    std::vector<Held> held_;
};

} // namespace talvenor
