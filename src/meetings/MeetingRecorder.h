#pragma once

// Records one meeting into one stereo file: channel 0 the user's microphone (the master
// clock: every block is written, at least two blocks behind), channel 1 the system audio,
// lined up against each microphone block's host-clock time by a StreamAligner.
//
// A microphone block also waits for the system audio of its time, up to
// `systemWaitSeconds`: the two captures deliver in pieces of their own, at their own
// moments, and a block written before the system audio of its time had come would take
// silence for it and leave that audio to be dropped as stale when it arrives.
//
// Threads: start, stop, useMicrophone and the mute switch run on the main thread. Capture
// threads only copy their blocks into lock-free rings that hold `queueSeconds` of audio
// each; one worker ("io.talvenor.meeting-recorder") takes them from there every 100 ms, does
// the bookkeeping under `lock_` and writes the file, so writes never overlap and keep the
// order in which blocks left `pending`. A writer that stalls for longer than the queue
// loses the blocks that no longer fit; the log says how many samples. `level` is sent on
// the worker (or on the main thread during stop).
//
// The microphone is the device chosen when the recording starts; should it go away the
// file stops growing (the log says why) rather than taking another input.

#include "audio/TimedSamples.h"
#include "foundation/Clock.h"
#include "foundation/Published.h"
#include "meetings/AudioFileWriter.h"
#include "meetings/MeetingFiles.h"
#include "meetings/StreamAligner.h"
#include "audio/TimedSampleRing.h"
#include "meetings/TimedSampleSource.h"

#include <QCoro/QCoroTask>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace talvenor {

class SerialQueue;

enum class MicrophoneSource { engine, tap };

// A failure to create or open the recording's file; the text names the folder or the file.
struct MeetingFileError {
    QString message;
};

class MeetingRecorder {
public:
    static constexpr double sampleRate = 16000;
    // How long the writer may stall without a sample being lost.
    static constexpr double queueSeconds = 10;
    // The capture buffers asked of the sound server: a recorder needs no short latency, and
    // every delivery wakes the sound-server thread (a tenth of a second: ten a second when no
    // other program asks for less).
    static constexpr double captureBufferSeconds = 0.1;
    // How much newer microphone audio may pile up while a block waits for the system audio
    // of its time; beyond it the block is written with whatever has come (silence when
    // nothing plays).
    static constexpr double systemWaitSeconds = 0.5;

    // What a recorder is made of; tests hand in their own.
    struct Parts {
        std::unique_ptr<TimedSampleSource> microphone;
        std::unique_ptr<TimedSampleSource> system;
        // Creates the file; by default MeetingFiles::create at the clock's current second.
        std::function<MeetingFiles::OpenedFile()> createFile;
        // Makes the encoder on the file; by default the installed AudioFileWriter factory.
        AudioFileWriter::Factory makeWriter;
        // Seconds of audio each capture's queue holds.
        double queueSeconds = MeetingRecorder::queueSeconds;
    };
    static Parts defaultParts();

    MeetingRecorder();
    explicit MeetingRecorder(Parts parts);
    ~MeetingRecorder();
    MeetingRecorder(const MeetingRecorder&) = delete;
    MeetingRecorder& operator=(const MeetingRecorder&) = delete;

    // Opens the file and starts both captures. Throws MeetingFileError, or the captures'
    // own errors unchanged; what an earlier step did stays until stop().
    QCoro::Task<void> start();
    // Stops both captures, writes what is pending, completes the file; its location, or
    // none when start() never opened one.
    QCoro::Task<std::optional<QString>> stop();
    // Takes channel 0 from `tap` from now on; null goes back to the recorder's own microphone.
    QCoro::Task<void> useMicrophone(Subject<TimedSamples>* tap);

    void setMicrophoneMuted(bool muted);
    bool microphoneMuted() const;
    int64_t framesWritten() const { return framesWritten_.load(); }
    bool heardSystemAudio() const { return heardSystemAudio_.load(); }
    std::optional<QString> fileURL() const;
    int64_t systemSamplesReceived() const;
    MicrophoneSource microphoneSource() const;
    // Loudness (0…1) of each block written.
    Subject<double>& level() { return level_; }

    // Takes in what the capture threads handed over so far (the worker's periodic step;
    // callable from any thread, serialised).
    void processDeliveries();

    // Joins the first block of a new feed to the old feed's end time: a gap of up to 2 s
    // becomes silence stamped at `end`, an overlap is cut.
    static std::vector<TimedSamples> splice(const TimedSamples& block, double end);
    // Loudness of one written block: RMS of the two channels' sum, -50…-10 dB mapped to 0…1.
    static double levelOf(double sumOfSquares, int64_t count);

private:
    void resetAlignment();
    void enqueueSystem(const TimedSamples& block);
    void receiveMicrophone(TimedSamples block, MicrophoneSource source);
    void writeReady();
    bool systemAudioCovers(const TimedSamples& block) const;
    void write(const TimedSamples& block);
    QString finishWriting();
    void drainLocked();
    void noteOverruns();

    Parts parts_;
    std::vector<Subscription> cancellables_;
    Subscription tapCancellable_;
    std::unique_ptr<AudioFileWriter> file_;
    std::optional<QString> fileURL_;

    mutable std::mutex lock_; // guards the fields below up to microphoneMuted_
    StreamAligner aligner_{sampleRate};
    std::deque<TimedSamples> pending_;
    int64_t pendingSamples_ = 0;
    double lastChunkEnd_ = 0;
    MicrophoneSource microphoneSource_ = MicrophoneSource::engine;
    bool spliceNext_ = false;
    double lastReceivedEnd_ = -1;
    int64_t systemSamplesReceived_ = 0;
    bool microphoneMuted_ = false;

    std::mutex consumer_; // one taker of the rings and one writer of the file at a time
    std::shared_ptr<TimedSampleRing> systemRing_;
    std::shared_ptr<TimedSampleRing> engineRing_;
    std::shared_ptr<TimedSampleRing> tapRing_;
    std::vector<float> channel0_, channel1_; // the worker's scratch
    TimedSamples delivered_;                  // the worker's scratch
    int64_t microphoneDropsLogged_ = 0;       // consumer_
    int64_t systemDropsLogged_ = 0;           // consumer_

    std::atomic<int64_t> framesWritten_{0};
    std::atomic<bool> heardSystemAudio_{false};
    Subject<double> level_;
    TimerToken worker_;
    std::unique_ptr<SerialQueue> queue_; // last: its thread ends before the rest goes
};

} // namespace talvenor
