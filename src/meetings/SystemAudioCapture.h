#pragma once

// Captures what the desktop plays (the default output, through the sound server) and hands
// it on as 16 kHz mono TimedSamples on the host clock: the system channel of a meeting
// recording.
//
// Threads: start and stop on the main thread. Buffers arrive on the sound server's capture
// thread; conversion, stamping and publishing happen there without locks or allocation
// (the block handed out reuses one buffer), so subscribers must only copy.

#include "audio/SampleRateConverter.h"
#include "audio/TimedSamples.h"
#include "foundation/Published.h"
#include "meetings/TimedSampleSource.h"
#include "platform/AudioSystem.h"

#include <QString>

#include <atomic>
#include <memory>
#include <optional>

namespace talvenor {

struct SystemAudioCaptureError {
    enum class Kind {
        noDisplay,        // the server has no output whose sound could be captured
        permissionDenied, // recording what the desktop plays is not allowed
        startFailed,      // the server refused the capture; `message` has its text
    };
    Kind kind;
    QString message;
};
QString toString(const SystemAudioCaptureError& error);

class SystemAudioCapture final : public TimedSampleSource {
public:
    static constexpr double captureRate = 48000;
    static constexpr double targetRate = 16000;

    SystemAudioCapture();
    ~SystemAudioCapture() override;

    // Does nothing while running. Throws SystemAudioCaptureError.
    QCoro::Task<void> start() override;
    // Does nothing when stopped; logs the clock line.
    QCoro::Task<void> stop() override;
    Subject<TimedSamples>& samples() override { return subject_; }
    // Pushed from the capture thread itself, instead of through samples().
    void deliverTo(std::shared_ptr<TimedSampleRing> ring) override;
    // Before start(): the length of the buffers asked of the sound server (0: its default).
    void setBufferDuration(double seconds) { bufferDuration_ = seconds; }
    // A capture asked for long buffers (a recording) converts in steps, at a tenth of the
    // cost; the block times count what the converter holds back.
    SampleRateConverter::Pace converterOutput() const
    {
        return bufferDuration_ > 0 ? SampleRateConverter::Pace::blockwise : SampleRateConverter::Pace::steady;
    }

    bool isRunning() const { return stream_ != nullptr && !streamEnded_.load(); }

private:
    // Wall-clock rate against presentation-time rate, for the stop line only.
    struct StreamClock {
        int64_t inputFrames = 0;
        int64_t firstFrames = 0;
        double nominalRate = 0;
        std::optional<double> firstArrival;
        std::optional<double> lastArrival;
        double firstTimestamp = 0;
        double lastTimestamp = 0;
    };

    void handleBuffer(const AudioBuffer& buffer); // capture thread
    void streamEnded();                           // the server ended the stream

    Subject<TimedSamples> subject_;
    int64_t convertedInputFrames_ = 0;
    int64_t convertedOutputFrames_ = 0;
    std::unique_ptr<AudioCapture> stream_;
    std::unique_ptr<SampleRateConverter> converter_;
    StreamClock clock_;
    std::vector<float> output_; // sized at set-up
    TimedSamples block_;        // reused for every published block
    std::atomic<bool> streamEnded_{false};
    std::atomic<TimedSampleRing*> ring_{nullptr};
    std::vector<std::shared_ptr<TimedSampleRing>> rings_; // every ring ever handed in
    double bufferDuration_ = 0;
};

} // namespace talvenor
