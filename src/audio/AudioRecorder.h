#pragma once

// Captures the microphone (the chosen input, else the system default) and turns every
// captured buffer into dictation audio: 16 kHz, one channel, 32-bit float samples.
// Per buffer it sends a level, the block's bytes and the same samples with their
// host-clock time. It keeps a recording alive by itself: rebuilds on configuration
// changes and microphone switches, and restarts on the default input when no audio comes.

#include "audio/AudioDevices.h"
#include "audio/SampleRateConverter.h"
#include "audio/TimedSampleRing.h"
#include "audio/TimedSamples.h"
#include "foundation/Clock.h"
#include "foundation/Lifetime.h"
#include "foundation/Published.h"
#include "foundation/SerialQueue.h"
#include "platform/AudioSystem.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <atomic>
#include <mutex>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace talvenor {

enum class AudioRecorderError { engineInitFailed, permissionDenied, startTimedOut, noAudio };
// The case name, as log lines print it.
QString toString(AudioRecorderError error);

// A start error of the capture engine itself, with the sound server's text.
struct AudioEngineError {
    QString message;
};

class AudioRecorder {
public:
    static constexpr double targetSampleRate = 16000;
    static constexpr uint32_t targetChannelCount = 1;
    static constexpr double startTimeout = 6.0;
    static constexpr double watchdogDelay = 1.5;

    AudioRecorder();
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Returns once the capture runs. Throws AudioRecorderError (permissionDenied,
    // startTimedOut, engineInitFailed) or AudioEngineError. Main thread.
    QCoro::Task<void> startRecording();
    // Returns at once; the capture is torn down on the recorder's queue.
    void stopRecording();

    // Sent on the capture thread: the level (0...1), then the block, then the timed samples.
    Subject<QByteArray>& audioDataSubject() { return audioDataSubject_; }
    Subject<TimedSamples>& timedSubject() { return timedSubject_; }
    Subject<double>& audioLevelSubject() { return audioLevelSubject_; }
    // Failures of a running recording, sent on the recorder's queue.
    Subject<AudioRecorderError>& failureSubject() { return failureSubject_; }

    // Waits until the recorder's queue has run what was handed to it so far.
    void waitUntilIdle();

    // Before startRecording (main thread). A recorder handed a ring pushes each block's timed
    // samples there on the capture thread, without lock or allocation, and sends nothing on
    // its subjects. The ring is kept as long as the recorder lives.
    void deliverTo(std::shared_ptr<TimedSampleRing> ring);
    // Before startRecording: asks the sound server for buffers of about this length (a
    // recorder wants tens of milliseconds; dictation keeps the capture's own short default).
    void setBufferDuration(double seconds) { bufferDuration_ = seconds; }
    // Before startRecording: records from the device chosen at the start (the chosen input,
    // else the default input then) for the whole recording. When that device goes away the
    // recording ends with a failure instead of moving to another input.
    void pinDevice() { pinned_ = true; }
    // The pinned device's name, once a start chose it (queue; read after a failure).
    QString pinnedDeviceName() const;

    // 0 at -50 dBFS and below, 1 at -10 dBFS and above, linear in dB between.
    static double calculateRMSLevel(const float* samples, int frameCount);
    // Host-clock time of the first sample the converter delivers for a buffer, given the
    // frames handed to and produced by the converter before it; -1 without a host time.
    static double blockTime(bool hostTimeValid, double hostTime, int64_t convertedInputFrames,
                            int64_t convertedOutputFrames, double sampleRate);

private:
    using Failure = std::variant<AudioRecorderError, AudioEngineError>;
    // One recording's tap statistics, for the stop line. A rebuilt engine counts its sample
    // times from zero again, so each engine is one segment and the device span is their sum.
    struct TapClock {
        int64_t inputFrames = 0;
        int64_t firstFrames = 0;
        double nominalRate = 0;
        std::optional<double> firstArrival;
        std::optional<double> lastArrival;
        double earlierSegments = 0; // seconds of device time of the engines before this one
        bool segmentOpen = false;
        double segmentRate = 1;
        int64_t segmentFirstSampleTime = 0;
        int64_t segmentLastSampleTime = 0;

        double deviceSeconds() const
        {
            return earlierSegments +
                   (segmentOpen ? double(segmentLastSampleTime - segmentFirstSampleTime) / segmentRate : 0.0);
        }
        // Called before a new engine's tap is installed, while nothing writes here.
        void beginSegment()
        {
            earlierSegments = deviceSeconds();
            segmentOpen = false;
        }
    };

    struct StartRace;
    std::shared_ptr<StartRace> beginStart();
    std::optional<Failure> setUp(int64_t generation, bool useDefaultInput);
    void processAudioBuffer(const AudioBuffer& buffer);
    void noteTapClock(const AudioBuffer& buffer);
    void logFirstBufferSize(const AudioBuffer& buffer);
    void scheduleWatchdog(int64_t generation);
    void watchdogCheck(int64_t generation);
    void configurationChanged(const AudioCapture* engine, bool useDefaultInput);
    void switchDevice();
    void dropEngine();
    void makeConverter(double rate, int channels, int maxFrames);
    // Hands a log line to the queue: the capture thread neither blocks nor writes output.
    void logLater(const QString& line);
    static QString describe(const Failure& failure);

    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<AudioCapture> audioEngine_;
    std::unique_ptr<SampleRateConverter> converter_;
    bool isRunning_ = false;
    int64_t startedGeneration_ = 0; // the start whose engine was last started (queue only)
    int64_t noAudioRetries_ = 0;
    // Advanced by starts, stops and the start time-out from several threads.
    std::atomic<int64_t> generation_{0};
    // Set on the capture thread, cleared and read on the queue.
    std::atomic<bool> hasReceivedAudio_{false};
    Subject<QByteArray> audioDataSubject_;
    Subject<TimedSamples> timedSubject_;
    int64_t convertedInputFrames_ = 0;
    int64_t convertedOutputFrames_ = 0;
    Subject<double> audioLevelSubject_;
    Subject<AudioRecorderError> failureSubject_;
    std::atomic<bool> hasLoggedBufferSize_{false};
    Subscription deviceCancellable_;
    std::optional<QString> lastPreferredUID_; // main thread
    TapClock tapClock_;
    std::vector<float> output_; // the converter's output, reserved per set-up
    std::atomic<TimedSampleRing*> ring_{nullptr};
    std::vector<std::shared_ptr<TimedSampleRing>> rings_; // every ring ever handed in
    double bufferDuration_ = 0;
    bool pinned_ = false;
    std::optional<AudioInputDevice> pinnedDevice_; // queue; set by the first set-up
    mutable std::mutex pinnedLock_;
    std::vector<TimerToken> watchdogs_;
    Lifetime lifetime_;
};

} // namespace talvenor
