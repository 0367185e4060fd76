#include "meetings/SystemAudioCapture.h"

#include "audio/AudioRecorder.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "platform/CapturePermission.h"

#include <algorithm>
#include <cstdio>

namespace talvenor {

namespace {
const QString kComponent = QStringLiteral("SystemAudioCapture");
// Room for the largest buffer a capture hands over, at the lowest input rate we accept, and
// for what a converter working in steps releases beyond its share.
constexpr int maxOutputFrames = AudioCapture::maxFramesPerBuffer * 2 + 64 + 1024;
} // namespace

QString toString(const SystemAudioCaptureError& error)
{
    switch (error.kind) {
    case SystemAudioCaptureError::Kind::noDisplay:
        return QStringLiteral("There is no sound output to record");
    case SystemAudioCaptureError::Kind::permissionDenied:
        return QStringLiteral("Recording what this computer plays is not allowed");
    case SystemAudioCaptureError::Kind::startFailed:
        return error.message;
    }
    return error.message;
}

SystemAudioCapture::SystemAudioCapture()
{
    output_.assign(size_t(maxOutputFrames), 0.0f);
    block_.samples.reserve(size_t(maxOutputFrames));
}

SystemAudioCapture::~SystemAudioCapture()
{
    if (stream_) {
        stream_->removeTap();
        stream_->stop();
    }
}

void SystemAudioCapture::deliverTo(std::shared_ptr<TimedSampleRing> ring)
{
    ring_.store(ring.get(), std::memory_order_release);
    if (ring)
        rings_.push_back(std::move(ring));
}

QCoro::Task<void> SystemAudioCapture::start()
{
    if (stream_ && !streamEnded_.load())
        co_return;
    if (stream_) { // ended by the server: a fresh start
        stream_->removeTap();
        stream_.reset();
    }
    if (!CapturePermission::granted())
        throw SystemAudioCaptureError{SystemAudioCaptureError::Kind::permissionDenied, {}};
    std::unique_ptr<AudioCapture> stream = AudioSystem::shared().makeOutputCapture(captureRate);
    if (!stream)
        throw SystemAudioCaptureError{SystemAudioCaptureError::Kind::noDisplay, {}};
    streamEnded_ = false;
    // Made here for the rate asked for, so the first buffer does not allocate one.
    converter_ = std::make_unique<SampleRateConverter>(captureRate, 1, targetRate, AudioCapture::maxFramesPerBuffer,
                                                       converterOutput());
    if (!converter_->isValid())
        converter_.reset();
    convertedInputFrames_ = 0;
    convertedOutputFrames_ = 0;
    if (bufferDuration_ > 0)
        stream->setBufferDuration(bufferDuration_);
    stream->setConfigurationChangeHandler([this] { streamEnded(); });
    stream->installTap([this](const AudioBuffer& buffer) { handleBuffer(buffer); });
    if (const QString error = stream->start(); !error.isEmpty()) {
        stream->removeTap();
        throw SystemAudioCaptureError{SystemAudioCaptureError::Kind::startFailed, error};
    }
    stream_ = std::move(stream);
    Log::write(kComponent, QStringLiteral("Started (48 kHz mono in, 16 kHz out)"));
}

void SystemAudioCapture::streamEnded()
{
    if (!stream_ || stream_->isRunning() || streamEnded_.exchange(true))
        return;
    Log::write(kComponent, QStringLiteral("Stream stopped: the sound server ended the capture"));
}

QCoro::Task<void> SystemAudioCapture::stop()
{
    if (!stream_)
        co_return;
    std::unique_ptr<AudioCapture> stream = std::move(stream_);
    // Stopped with the tap still on: what the output played before the stop still comes.
    stream->stop();
    stream->removeTap();
    const bool ended = streamEnded_.exchange(false);
    // After stop() and removeTap() no buffer is being handled: the fields are ours again.
    converter_.reset();
    const StreamClock clock = clock_;
    clock_ = StreamClock{};
    if (ended) // the server had ended it: there was no stream left to stop
        co_return;
    if (clock.firstArrival && clock.lastArrival && *clock.lastArrival > *clock.firstArrival) {
        const double span = *clock.lastArrival - *clock.firstArrival;
        char line[256];
        std::snprintf(line, sizeof line,
                      "Stopped: %lld input frames at %.0f Hz nominal; %.1f Hz by the wall clock over %.1f s, "
                      "%.1f Hz by the presentation times",
                      static_cast<long long>(clock.inputFrames), clock.nominalRate,
                      double(clock.inputFrames - clock.firstFrames) / span, span,
                      double(clock.inputFrames) / std::max(clock.lastTimestamp - clock.firstTimestamp, 0.001));
        Log::write(kComponent, QString::fromLatin1(line));
    } else {
        Log::write(kComponent, QStringLiteral("Stopped"));
    }
}

// Capture thread: no lock, no allocation, no log.
void SystemAudioCapture::handleBuffer(const AudioBuffer& buffer)
{
    const int frames = buffer.frames;
    if (frames <= 0 || !buffer.samples || buffer.channels <= 0 || buffer.sampleRate <= 0)
        return;
    const double now = Clock::shared().uptime();
    const double pts = buffer.hostTime;
    const double rate = buffer.sampleRate;
    if (!clock_.firstArrival) {
        clock_.firstArrival = now;
        clock_.firstFrames = frames;
        clock_.firstTimestamp = pts;
        clock_.nominalRate = rate;
    }
    clock_.lastArrival = now;
    clock_.lastTimestamp = pts + double(frames) / (rate > 1 ? rate : 1.0);
    clock_.inputFrames += frames;

    if (!converter_ || converter_->inputRate() != rate || converter_->inputChannels() != buffer.channels) {
        // A new format: a new converter, and its backlog starts from nothing.
        converter_ = std::make_unique<SampleRateConverter>(rate, buffer.channels, targetRate,
                                                           AudioCapture::maxFramesPerBuffer, converterOutput());
        convertedInputFrames_ = 0;
        convertedOutputFrames_ = 0;
        if (!converter_->isValid()) {
            converter_.reset();
            return;
        }
    }
    // The converter's own room: one that works in steps may release more than this buffer's share.
    const int capacity = std::min(converter_->outputCapacity(frames), int(output_.size()));
    const char* error = nullptr;
    const int produced = converter_->convert(buffer.samples, frames, output_.data(), capacity, &error);
    if (produced < 0)
        return;
    const double time = AudioRecorder::blockTime(buffer.hostTimeValid, pts, convertedInputFrames_,
                                                 convertedOutputFrames_, rate);
    // A buffer the converter took in without giving anything back yet is part of its backlog:
    // left out of the count, every later block would be stamped that much too late.
    convertedInputFrames_ += frames;
    if (produced == 0)
        return;
    convertedOutputFrames_ += produced;
    if (TimedSampleRing* ring = ring_.load(std::memory_order_acquire)) {
        ring->push(output_.data(), produced, time);
        return;
    }
    block_.samples.assign(output_.begin(), output_.begin() + produced);
    block_.time = time;
    subject_.send(block_);
}

} // namespace talvenor
