#include "audio/AudioRecorder.h"

#include "platform/Permissions.h"
#include "platform/Platform.h"

#include "audio/AudioDevices.h"
#include "audio/AudioInputSelection.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"

#include <QCoreApplication>
#include <QLocale>

#include <cmath>
#include <coroutine>

namespace talvenor {

namespace {

const QString component = QStringLiteral("AudioRecorder");

void log(const QString& text)
{
    Log::write(component, text);
}

// A 64-bit float as the logs print it: shortest form, with at least one decimal place.
QString decimal(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && !text.contains(QLatin1Char('n')))
        text += QLatin1String(".0");
    return text;
}

} // namespace

QString toString(AudioRecorderError error)
{
    switch (error) {
    case AudioRecorderError::engineInitFailed:
        return QStringLiteral("engineInitFailed");
    case AudioRecorderError::permissionDenied:
        return QStringLiteral("permissionDenied");
    case AudioRecorderError::startTimedOut:
        return QStringLiteral("startTimedOut");
    case AudioRecorderError::noAudio:
        return QStringLiteral("noAudio");
    }
    return QStringLiteral("unknown");
}

AudioRecorder::AudioRecorder() : queue_(std::make_unique<SerialQueue>(QStringLiteral("io.talvenor.audio-recorder")))
{
    // A change of microphone during a recording rebuilds the capture. The value current
    // now, and repeats of an equal value, change nothing.
    auto& selection = AudioInputSelection::shared();
    lastPreferredUID_ = selection.preferredUID.get();
    deviceCancellable_ = selection.preferredUID.onSet([this, alive = lifetime_.token()](const std::optional<QString>& uid) {
        if (!alive || uid == lastPreferredUID_)
            return;
        lastPreferredUID_ = uid;
        // Observers hear a choice before it is stored; the set-up reads the stored one, so
        // hand over once the assignment has finished.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive] {
                if (!alive)
                    return;
                queue_->async([this, alive] {
                    if (alive)
                        switchDevice();
                });
            },
            Qt::QueuedConnection);
    });
}

AudioRecorder::~AudioRecorder()
{
    lifetime_.end();
    deviceCancellable_.cancel();
    queue_->sync([this] {
        for (TimerToken& t : watchdogs_)
            t.cancel();
        watchdogs_.clear();
        if (audioEngine_) {
            audioEngine_->removeTap();
            audioEngine_->stop();
            dropEngine();
        }
    });
    queue_.reset(); // work still queued finds the recorder gone and does nothing
}

void AudioRecorder::waitUntilIdle()
{
    queue_->sync([] {});
}

void AudioRecorder::deliverTo(std::shared_ptr<TimedSampleRing> ring)
{
    ring_.store(ring.get(), std::memory_order_release);
    if (ring)
        rings_.push_back(std::move(ring));
}

QString AudioRecorder::pinnedDeviceName() const
{
    std::lock_guard lock(pinnedLock_);
    return pinnedDevice_ ? pinnedDevice_->name : QString();
}

// --- Starting and stopping ---------------------------------------------------------------

// The race between a set-up and its time-out; whichever ends first resumes the caller.
struct AudioRecorder::StartRace {
    bool done = false;
    std::optional<Failure> failure;
    std::coroutine_handle<> waiter;
    TimerToken timer;

    void finish(std::optional<Failure> f)
    {
        if (done)
            return;
        done = true;
        failure = std::move(f);
        timer.cancel();
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};

namespace {
template <typename Race>
struct RaceAwaiter {
    Race* race;
    bool await_ready() const noexcept { return race->done; }
    void await_suspend(std::coroutine_handle<> h) const noexcept { race->waiter = h; }
    void await_resume() const noexcept {}
};
} // namespace

// Kept out of the coroutine on purpose: the coroutine body holds no lambdas or
// temporaries with owners inside them, which this compiler has been known to destroy twice.
std::shared_ptr<AudioRecorder::StartRace> AudioRecorder::beginStart()
{
    auto race = std::make_shared<StartRace>();
    // Without an installed desktop (headless tools) the sound server alone decides.
    if (Permissions* permissions = Platform::current().permissions) {
        switch (permissions->microphoneAuthorization()) {
        case MicrophoneAuthorization::notDetermined:
            // The answer is not awaited: this start fails, the next one may succeed.
            permissions->requestMicrophoneAccess([](bool) {});
            race->finish(Failure(AudioRecorderError::permissionDenied));
            return race;
        case MicrophoneAuthorization::restricted:
        case MicrophoneAuthorization::denied:
            race->finish(Failure(AudioRecorderError::permissionDenied));
            return race;
        case MicrophoneAuthorization::authorized:
            break;
        }
    }

    const int64_t generation = ++generation_;
    race->timer = Clock::shared().after(startTimeout, nullptr, [this, race, generation, alive = lifetime_.token()] {
        if (race->done)
            return;
        if (alive) {
            log(QStringLiteral("Start did not finish in %1 s; abandoning it").arg(int(startTimeout)));
            ++generation_;
            // The set-up may have started its engine just before the time-out, its answer still
            // on the way: the caller hears of a failure, so the microphone must not stay open.
            queue_->async([this, generation, alive] {
                if (!alive || startedGeneration_ != generation || !audioEngine_)
                    return;
                audioEngine_->removeTap();
                audioEngine_->stop();
                dropEngine();
                isRunning_ = false;
                log(QStringLiteral("Engine started for a recording that is over; dropped"));
            });
        }
        race->finish(Failure(AudioRecorderError::startTimedOut));
    });
    queue_->async([this, race, generation, alive = lifetime_.token()] {
        if (!alive)
            return;
        // Restarts are counted per recording: one that gave up on a silent microphone
        // must not make the next give up at its first check, without a restart.
        noAudioRetries_ = 0;
        // A recording that ended by itself left its statistics behind: they are not this one's.
        tapClock_ = TapClock{};
        std::optional<Failure> result = setUp(generation, false);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [race, result = std::move(result)] { race->finish(result); },
            Qt::QueuedConnection);
    });
    return race;
}

QCoro::Task<void> AudioRecorder::startRecording()
{
    const std::shared_ptr<StartRace> race = beginStart();
    co_await RaceAwaiter<StartRace>{race.get()};
    if (race->failure) {
        if (const auto* e = std::get_if<AudioRecorderError>(&*race->failure))
            throw *e;
        throw std::get<AudioEngineError>(*race->failure);
    }
}

void AudioRecorder::stopRecording()
{
    ++generation_;
    queue_->async([this, alive = lifetime_.token()] {
        if (!alive)
            return;
        // A rebuild that found its recording over leaves no engine, but the recording is over too.
        isRunning_ = false;
        if (!audioEngine_)
            return;
        audioEngine_->removeTap();
        audioEngine_->stop();
        dropEngine();
        noAudioRetries_ = 0;
        hasReceivedAudio_ = false;

        const TapClock& c = tapClock_;
        if (c.firstArrival && c.lastArrival && *c.lastArrival > *c.firstArrival) {
            const double elapsed = *c.lastArrival - *c.firstArrival;
            const double deviceSpan = std::max(c.deviceSeconds(), 0.001);
            log(QString::asprintf("Stopped recording: %lld input frames at %.0f Hz nominal; %.1f Hz by the wall "
                                  "clock over %.1f s, %.1f Hz by the device's sample times",
                                  static_cast<long long>(c.inputFrames), c.nominalRate,
                                  double(c.inputFrames - c.firstFrames) / elapsed, elapsed,
                                  double(c.inputFrames) / deviceSpan));
        } else {
            log(QStringLiteral("Stopped recording"));
        }
        tapClock_ = TapClock{};
    });
}

// --- Set-up (on the queue) -----------------------------------------------------------------

std::optional<AudioRecorder::Failure> AudioRecorder::setUp(int64_t generation, bool useDefaultInput)
{
    // 1. The chosen device, unless it is the default input anyway. A pinned recording
    //    stays on the device its first set-up found, the default input included.
    std::optional<AudioInputDevice> chosen;
    std::optional<AudioInputDevice> pinned;
    {
        std::lock_guard lock(pinnedLock_);
        pinned = pinnedDevice_;
    }
    if (pinned_) {
        if (pinned) {
            chosen = AudioDevices::device(pinned->uid);
            if (!chosen)
                return Failure(AudioEngineError{QStringLiteral("The microphone %1 is gone").arg(pinned->name)});
        } else {
            if (const auto uid = DefaultsStore::standard().string(AudioInputSelection::defaultsKey))
                chosen = AudioDevices::device(*uid);
            if (!chosen)
                chosen = AudioDevices::defaultInput();
            if (!chosen)
                return Failure(AudioEngineError{QStringLiteral("There is no microphone.")});
            std::lock_guard lock(pinnedLock_);
            pinnedDevice_ = chosen;
        }
    } else if (!useDefaultInput) {
        if (const auto uid = DefaultsStore::standard().string(AudioInputSelection::defaultsKey)) {
            chosen = AudioDevices::device(*uid);
            if (chosen) {
                const auto current = AudioDevices::defaultInput();
                if (current && current->uid == chosen->uid)
                    chosen.reset();
            }
        }
    }

    // 2. Away with the previous engine.
    if (audioEngine_) {
        audioEngine_->removeTap();
        audioEngine_->stop();
        dropEngine();
    }

    // 3. A new engine.
    audioEngine_ = std::shared_ptr<AudioCapture>(AudioSystem::shared().makeCapture());
    AudioCapture* engine = audioEngine_.get();
    if (bufferDuration_ > 0)
        engine->setBufferDuration(bufferDuration_);

    // 4. The device.
    if (chosen && pinned_) {
        if (!engine->selectDevice(chosen->id)) {
            dropEngine();
            return Failure(AudioEngineError{QStringLiteral("The microphone %1 is gone").arg(chosen->name)});
        }
        log(QStringLiteral("Input device %1: selected for the whole recording").arg(chosen->name));
    } else if (chosen) {
        if (engine->selectDevice(chosen->id))
            log(QStringLiteral("Input device %1: selected").arg(chosen->name));
        else
            log(QStringLiteral("Input device %1: could not select, using default").arg(chosen->name));
    }

    // 5. Configuration changes: forwarded to the queue.
    engine->setConfigurationChangeHandler([this, engine, useDefaultInput, alive = lifetime_.token()] {
        if (!alive)
            return;
        queue_->async([this, engine, useDefaultInput, alive] {
            if (alive)
                configurationChanged(engine, useDefaultInput);
        });
    });

    // 6-7. The native format.
    const AudioFormat format = engine->inputFormat();
    log(QStringLiteral("Input format: %1Hz, %2 channels").arg(decimal(format.sampleRate)).arg(format.channels));
    if (!(format.sampleRate > 0) || format.channels <= 0) {
        dropEngine();
        return Failure(AudioRecorderError::engineInitFailed);
    }

    // 8. Nothing heard yet from this engine.
    hasReceivedAudio_ = false;

    // The capture thread must not allocate: converter and output room are made here, for
    // the format the device announced (a different format later makes its own).
    makeConverter(format.sampleRate, format.channels, AudioCapture::maxFramesPerBuffer);

    // 9. The tap.
    tapClock_.beginSegment();
    engine->installTap([this](const AudioBuffer& buffer) {
        hasReceivedAudio_.store(true, std::memory_order_relaxed);
        logFirstBufferSize(buffer);
        noteTapClock(buffer);
        processAudioBuffer(buffer);
    });

    // 10. Start.
    const QString startError = engine->start();
    if (!startError.isEmpty()) {
        engine->removeTap();
        dropEngine();
        return Failure(AudioEngineError{startError});
    }

    // 11-12. Still wanted?
    if (generation_.load() == generation) {
        isRunning_ = true;
        startedGeneration_ = generation;
        scheduleWatchdog(generation);
        log(QStringLiteral("Started recording"));
    } else {
        engine->removeTap();
        engine->stop();
        dropEngine();
        // Whatever ran before belonged to a recording that is over as well.
        isRunning_ = false;
        log(QStringLiteral("Engine started for a recording that is over; dropped"));
    }
    return std::nullopt;
}

void AudioRecorder::dropEngine()
{
    if (audioEngine_) {
        audioEngine_->setConfigurationChangeHandler({});
        audioEngine_->stop();
    }
    audioEngine_.reset();
    converter_.reset();
}

void AudioRecorder::makeConverter(double rate, int channels, int maxFrames)
{
    // A recording that asked for long buffers wants no low latency either: the cheaper
    // converter, whose steps the block times account for as backlog.
    const auto output = bufferDuration_ > 0 ? SampleRateConverter::Pace::blockwise : SampleRateConverter::Pace::steady;
    converter_ = std::make_unique<SampleRateConverter>(rate, channels, targetSampleRate, maxFrames, output);
    if (!converter_->isValid())
        converter_.reset();
    convertedInputFrames_ = 0;
    convertedOutputFrames_ = 0;
    const size_t room = size_t(int(targetSampleRate / rate * maxFrames) + 16 + 1024);
    if (output_.size() < room)
        output_.resize(room);
}

void AudioRecorder::logLater(const QString& line)
{
    queue_->async([line, alive = lifetime_.token()] {
        if (alive)
            Log::write(line);
    });
}

QString AudioRecorder::describe(const Failure& failure)
{
    if (const auto* e = std::get_if<AudioRecorderError>(&failure))
        return toString(*e);
    return std::get<AudioEngineError>(failure).message;
}

// --- The capture thread ------------------------------------------------------------------

double AudioRecorder::calculateRMSLevel(const float* samples, int frameCount)
{
    float sum = 0;
    for (int i = 0; i < frameCount; ++i)
        sum += samples[i] * samples[i];
    const float rms = std::sqrt(sum / float(frameCount));
    const float db = 20.0f * std::log10(std::max(rms, 0.00001f));
    const double level = double((db + 50.0f) / 40.0f);
    return std::max(0.0, std::min(1.0, level));
}

double AudioRecorder::blockTime(bool hostTimeValid, double hostTime, int64_t convertedInputFrames,
                                int64_t convertedOutputFrames, double sampleRate)
{
    if (!hostTimeValid || !(sampleRate > 0))
        return -1;
    const double ratio = targetSampleRate / sampleRate;
    const double backlog = double(convertedInputFrames) - double(convertedOutputFrames) / ratio;
    return hostTime - backlog / sampleRate;
}

void AudioRecorder::logFirstBufferSize(const AudioBuffer& buffer)
{
    if (hasLoggedBufferSize_.exchange(true))
        return;
    const double ms = buffer.sampleRate > 0 ? double(buffer.frames) / buffer.sampleRate * 1000.0 : 0.0;
    logLater(QStringLiteral("[AudioRecorder] Tap delivers %1 frames, %2 ms per level update")
                 .arg(buffer.frames)
                 .arg(QString::asprintf("%.0f", ms)));
}

void AudioRecorder::noteTapClock(const AudioBuffer& buffer)
{
    const double now = Clock::shared().now();
    const int64_t frames = buffer.frames;
    TapClock& c = tapClock_;
    if (!c.firstArrival) {
        c.firstArrival = now;
        c.firstFrames = frames;
        c.nominalRate = buffer.sampleRate;
    }
    if (!c.segmentOpen) {
        c.segmentOpen = true;
        c.segmentRate = buffer.sampleRate > 1 ? buffer.sampleRate : 1.0;
        c.segmentFirstSampleTime = buffer.sampleTimeValid ? buffer.sampleTime : 0;
        c.segmentLastSampleTime = c.segmentFirstSampleTime;
    }
    c.lastArrival = now;
    c.segmentLastSampleTime = (buffer.sampleTimeValid ? buffer.sampleTime : c.segmentLastSampleTime) + frames;
    c.inputFrames += frames;
}

void AudioRecorder::processAudioBuffer(const AudioBuffer& buffer)
{
    if (buffer.frames <= 0 || !(buffer.sampleRate > 0) || buffer.channels <= 0)
        return;

    // 1. A converter for this format (made on the queue in the usual case).
    if (!converter_ || converter_->inputRate() != buffer.sampleRate || converter_->inputChannels() != buffer.channels)
        makeConverter(buffer.sampleRate, buffer.channels, std::max(buffer.frames, AudioCapture::maxFramesPerBuffer));

    // 2-4. The time of the first sample the converter delivers for this buffer.
    const double time = blockTime(buffer.hostTimeValid, buffer.hostTime, convertedInputFrames_,
                                  convertedOutputFrames_, buffer.sampleRate);
    convertedInputFrames_ += buffer.frames;

    // 5-7. Convert.
    if (!converter_)
        return;
    const int capacity = converter_->outputCapacity(buffer.frames);
    if (output_.size() < size_t(capacity))
        output_.resize(size_t(capacity)); // only for a buffer larger than announced
    const char* error = nullptr;
    const int produced = converter_->convert(buffer.samples, buffer.frames, output_.data(), capacity, &error);

    // 8. A failed buffer yields nothing; the next one is tried again.
    if (produced < 0) {
        logLater(QStringLiteral("[AudioRecorder] Conversion error: ") + QString::fromUtf8(error ? error : "unknown"));
        return;
    }

    // 9. Level, block, timed samples.
    if (produced == 0)
        return;
    convertedOutputFrames_ += produced;
    const float* samples = output_.data();
    if (TimedSampleRing* ring = ring_.load(std::memory_order_acquire)) {
        ring->push(samples, produced, time);
        return;
    }
    audioLevelSubject_.send(calculateRMSLevel(samples, produced));
    audioDataSubject_.send(QByteArray(reinterpret_cast<const char*>(samples), qsizetype(produced) * 4));
    // The copy is only made for someone who listens.
    if (timedSubject_.subscriberCount() > 0)
        timedSubject_.send(TimedSamples{std::vector<float>(samples, samples + produced), time});
}

// --- Keeping the recording alive (on the queue) -------------------------------------------

void AudioRecorder::scheduleWatchdog(int64_t generation)
{
    std::erase_if(watchdogs_, [](const TimerToken& t) { return !t.isScheduled(); });
    watchdogs_.push_back(Clock::shared().after(watchdogDelay, queue_->context(), [this, generation, alive = lifetime_.token()] {
        if (alive)
            watchdogCheck(generation);
    }));
}

void AudioRecorder::watchdogCheck(int64_t generation)
{
    if (generation_.load() != generation || !isRunning_)
        return;
    if (hasReceivedAudio_.load()) {
        noAudioRetries_ = 0;
        return;
    }
    if (noAudioRetries_ > 1) {
        log(QStringLiteral("No audio from the microphone after two restarts; giving up"));
        if (audioEngine_) {
            audioEngine_->removeTap();
            audioEngine_->stop();
        }
        dropEngine();
        isRunning_ = false;
        failureSubject_.send(AudioRecorderError::noAudio);
        return;
    }
    ++noAudioRetries_;
    log(QStringLiteral("No audio after 1.5s, restarting the engine on the system default input (attempt %1)")
            .arg(noAudioRetries_));
    if (const auto failure = setUp(generation_.load(), true)) {
        log(QStringLiteral("Restart failed: ") + describe(*failure));
        isRunning_ = false;
        const auto* e = std::get_if<AudioRecorderError>(&*failure);
        failureSubject_.send(e ? *e : AudioRecorderError::engineInitFailed);
    }
}

void AudioRecorder::configurationChanged(const AudioCapture* engine, bool useDefaultInput)
{
    if (!isRunning_ || audioEngine_.get() != engine || audioEngine_->isRunning())
        return;
    log(QStringLiteral("Audio configuration changed and the engine stopped; rebuilding it"));
    if (const auto failure = setUp(generation_.load(), useDefaultInput)) {
        log(QStringLiteral("Rebuild after configuration change failed: ") + describe(*failure));
        isRunning_ = false;
        failureSubject_.send(AudioRecorderError::engineInitFailed);
    }
}

void AudioRecorder::switchDevice()
{
    // A pinned recording keeps the device it started on.
    if (!isRunning_ || pinned_)
        return;
    const int64_t generation = generation_.load();
    const auto failure = setUp(generation, false);
    if (!failure) {
        log(QStringLiteral("Switched microphone while recording"));
        return;
    }
    log(QStringLiteral("Microphone switch failed: %1; falling back to the default input").arg(describe(*failure)));
    if (const auto again = setUp(generation, true)) {
        log(QStringLiteral("Default input failed too: ") + describe(*again));
        isRunning_ = false;
        failureSubject_.send(AudioRecorderError::engineInitFailed);
    }
}

} // namespace talvenor
