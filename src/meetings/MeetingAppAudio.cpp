/*
 * Captures one app's playback and hands it on as blocks of 16-bit mono samples. start() finds the
 * app's stream and taps it; the tap fills ring_, and a timer on queue_ drains it, converts the
 * samples and calls onAudio. stop() detaches the tap and drains what is left. streamEnded_ marks a
 * capture that ended by itself: stream_ stays set, but isRunning() turns false and start() may
 * replace it.
 */
#include "meetings/MeetingAppAudio.h"

#include "foundation/Log.h"
#include "foundation/SerialQueue.h"
#include "meetings/ProcessIdentity.h"
#include "platform/CapturePermission.h"

#include <QtEndian>

#include <cmath>

namespace talvenor {

namespace {
const QString kComponent = QStringLiteral("MeetingAppAudio");
constexpr double workerInterval = 0.02;
} // namespace

MeetingAppAudio::MeetingAppAudio() : ring_(std::make_shared<TimedSampleRing>(10.0, rate)) {}

MeetingAppAudio::~MeetingAppAudio()
{
    worker_.cancel();
    if (stream_) {
        stream_->removeTap();
        stream_->stop();
    }
    queue_.reset();
}

bool MeetingAppAudio::matches(const PlaybackStream& stream, const QString& appID)
{
    if (appID.isEmpty())
        return false;
    // Only the stream's side is lowered, so appID must already be in lower case: "Firefox" would
    // match nothing here.
    for (const QString& id : {stream.applicationID, stream.binary, stream.applicationName})
        if (!id.isEmpty() && id.toLower() == appID)
            return true;
    return false;
}

bool MeetingAppAudio::belongsTo(const PlaybackStream& stream, const QString& appID)
{
    if (matches(stream, appID))
        return true;
    // Desktop programs seldom give the sound server the ids the meeting detector keeps
    // (us.zoom.xos, org.mozilla.firefox): the process and its parents tell.
    return !appID.isEmpty()
           && ProcessIdentity::appID(ProcessTable::shared(), stream.processID, {stream.applicationID, stream.binary})
                  == appID;
}

int16_t MeetingAppAudio::toInt16(float x)
{
    if (std::isnan(x) || x >= 1.0f)
        return 32767;
    if (x < -1.0f)
        return -32768;
    return int16_t(x >= 0 ? x * 32767.0f : x * 32768.0f); // truncated toward zero
}

QByteArray MeetingAppAudio::toInt16Block(const float* samples, int frames, int channels)
{
    QByteArray out(qsizetype(frames) * 2, Qt::Uninitialized);
    auto* bytes = reinterpret_cast<uchar*>(out.data());
    // Samples are interleaved, so stepping by `channels` picks the first channel of each frame.
    for (int i = 0; i < frames; ++i)
        qToLittleEndian<qint16>(toInt16(samples[qsizetype(i) * channels]), bytes + 2 * i);
    return out;
}

QCoro::Task<void> MeetingAppAudio::start(QString appID)
{
    if (stream_ && !streamEnded_.load())
        co_return;
    if (stream_) {
        stream_->removeTap();
        stream_.reset();
    }
    if (!CapturePermission::granted())
        throw CaptureError{CaptureError::Kind::permissionDenied, appID, {}};
    AudioSystem& server = AudioSystem::shared();
    std::optional<uint32_t> found;
    for (const PlaybackStream& s : server.playbackStreams()) {
        if (belongsTo(s, appID)) {
            found = s.id;
            break;
        }
    }
    if (!found)
        throw CaptureError{CaptureError::Kind::appNotFound, appID, {}};
    std::unique_ptr<AudioCapture> stream = server.makePlaybackCapture(*found, rate);
    if (!stream)
        throw CaptureError{CaptureError::Kind::noDisplay, appID, {}};
    streamEnded_ = false;
    stream->setConfigurationChangeHandler([this] { streamEnded(); });
    // Capture thread: copy into the ring, nothing else. Channel 0 only.
    stream->installTap([ring = ring_](const AudioBuffer& buffer) {
        // Buffers with more than one channel are dropped. A time of -1 marks a block whose host
        // time is not valid.
        if (buffer.channels == 1)
            ring->push(buffer.samples, buffer.frames, buffer.hostTimeValid ? buffer.hostTime : -1);
    });
    // stream_ is still unset here, so after a failed start isRunning() stays false and start() can
    // be tried again.
    if (const QString error = stream->start(); !error.isEmpty()) {
        stream->removeTap();
        throw CaptureError{CaptureError::Kind::startFailed, appID, error};
    }
    if (!queue_)
        queue_ = std::make_unique<SerialQueue>(QStringLiteral("io.talvenor.meeting-app-audio"));
    worker_ = Clock::shared().every(workerInterval, queue_->context(), [this] { processDeliveries(); });
    stream_ = std::move(stream);
}

void MeetingAppAudio::streamEnded()
{
    // The exchange lets only the first report of an ended stream through to the log, until start()
    // or stop() resets the flag.
    if (!stream_ || stream_->isRunning() || streamEnded_.exchange(true))
        return;
    Log::write(kComponent, QStringLiteral("Stream stopped: the sound server ended the capture"));
}

QCoro::Task<void> MeetingAppAudio::stop()
{
    if (!stream_)
        co_return;
    std::unique_ptr<AudioCapture> stream = std::move(stream_);
    stream->removeTap();
    stream->stop();
    streamEnded_ = false;
    worker_.cancel();
    // Comes after the tap is gone, so that the samples still in the ring reach onAudio before
    // stop() completes.
    processDeliveries();
}

bool MeetingAppAudio::isRunning() const
{
    return stream_ && !streamEnded_.load();
}

void MeetingAppAudio::processDeliveries()
{
    // The timer and stop() can both get here; the lock keeps one consumer at a time on the ring
    // and the blocks in order. It is held during onAudio, so a handler must not call stop().
    std::lock_guard consumer(consumer_);
    TimedSamples block;
    while (ring_->pop(block)) {
        if (onAudio)
            onAudio(toInt16Block(block.samples.data(), int(block.samples.size()), 1));
    }
}

} // namespace talvenor
