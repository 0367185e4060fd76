// Captures of what the sound server plays: the default output's monitor (everything it
// plays), or one playback stream alone, by a record stream on the monitor of that stream's
// output that the server restricts to the stream (pa_stream_set_monitor_stream). The server
// converts to one channel of float at the rate asked for.

#include "platform/linux/PulseAudioSystem.h"
#include "platform/linux/PulseQueries.h"
#include "platform/linux/PulseRecordStream.h"

#include "foundation/Clock.h"

#include <pulse/pulseaudio.h>

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <atomic>

namespace talvenor {

namespace {

using pulse_query::await;
using pulse_query::property;
using pulse_query::Waiter;

// The playback streams (with the output the last one plays on) or the recording streams.
struct StreamList : Waiter {
    using Waiter::Waiter;
    uint32_t sink = PA_INVALID_INDEX;
    std::vector<PlaybackStream> streams;
    std::vector<RecordingStream> recordings;
};

// The application's own id: the one it gives, else the sandbox's as PipeWire's portal
// check names it (a Flatpak application's id).
QString applicationID(const pa_proplist* props)
{
    for (const char* key : {PA_PROP_APPLICATION_ID, "pipewire.access.portal.app_id"}) {
        const QString id = property(props, key);
        if (!id.isEmpty())
            return id;
    }
    return {};
}

int64_t processID(const pa_proplist* props)
{
    bool ok = false;
    const qlonglong pid = property(props, PA_PROP_APPLICATION_PROCESS_ID).toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

void onSourceOutput(pa_context*, const pa_source_output_info* i, int eol, void* userdata)
{
    auto* p = static_cast<StreamList*>(userdata);
    if (eol != 0) {
        p->finish(eol > 0);
        return;
    }
    RecordingStream s;
    s.id = i->index;
    s.sourceID = i->source;
    s.applicationID = applicationID(i->proplist);
    s.applicationName = property(i->proplist, PA_PROP_APPLICATION_NAME);
    s.binary = property(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    s.processID = processID(i->proplist);
    s.corked = i->corked != 0;
    p->recordings.push_back(s);
}

void onSinkInput(pa_context*, const pa_sink_input_info* i, int eol, void* userdata)
{
    auto* p = static_cast<StreamList*>(userdata);
    if (eol != 0) {
        p->finish(eol > 0);
        return;
    }
    PlaybackStream s;
    s.id = i->index;
    s.applicationID = applicationID(i->proplist);
    s.applicationName = property(i->proplist, PA_PROP_APPLICATION_NAME);
    s.binary = property(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    s.processID = processID(i->proplist);
    s.corked = i->corked != 0;
    p->streams.push_back(s);
    p->sink = i->sink;
}

// The monitor source of the default output, or of the output a playback stream plays on.
QByteArray monitorOf(PulseAudioSystem::Locked& lock, PulseLoop* loop, std::optional<uint32_t> stream)
{
    pa_context* c = lock.context();
    if (!c)
        return {};
    std::optional<pulse_query::SinkInfo> sink;
    if (stream) {
        StreamList input(loop);
        if (!await(lock, input, pa_context_get_sink_input_info(c, *stream, onSinkInput, &input)) || input.streams.empty())
            return {};
        sink = pulse_query::sinkByIndex(lock, loop, input.sink);
    } else {
        const auto server = pulse_query::serverInfo(lock, loop);
        if (!server || server->defaultSink.isEmpty())
            return {};
        sink = pulse_query::sinkByName(lock, loop, server->defaultSink);
    }
    return sink ? sink->monitor : QByteArray();
}

// One channel at the rate asked for, from an output's monitor.
class PulseMonitorCapture final : public pulse_record::Capture {
public:
    PulseMonitorCapture(PulseAudioSystem& system, double rate, std::optional<uint32_t> stream)
        : Capture(system), rate_(rate), playbackStream_(stream)
    {
        capturedBeforeDelivery_ = false;
    }
    ~PulseMonitorCapture() override { stop(); }

    bool selectDevice(uint32_t) override { return false; }
    AudioFormat inputFormat() override { return AudioFormat{rate_, 1}; }

    QString start() override
    {
        PulseAudioSystem::Locked lock(system_);
        if (stream_)
            return {};
        pa_context* context = lock.context();
        if (!context)
            return QStringLiteral("The sound server is not available");
        const QByteArray monitor = monitorOf(lock, system_.mainloop(), playbackStream_);
        if (monitor.isEmpty())
            return playbackStream_ ? QStringLiteral("The playback stream is gone")
                                   : QStringLiteral("The sound server has no output to record");
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(rate_), 1};
        if (!pa_sample_spec_valid(&spec))
            return QStringLiteral("The capture format is not usable");
        pa_channel_map map;
        pa_channel_map_init_mono(&map);
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
        stream_ = pa_stream_new_with_proplist(context, playbackStream_ ? "Application audio" : "System audio", &spec,
                                              &map, props);
        pa_proplist_free(props);
        if (!stream_)
            return QString::fromUtf8(pa_strerror(pa_context_errno(context)));
        if (playbackStream_ && pa_stream_set_monitor_stream(stream_, *playbackStream_) < 0) {
            const QString error = QString::fromUtf8(pa_strerror(pa_context_errno(context)));
            dropStreamLocked();
            return error;
        }
        preparingStream(sizeof(float), &PulseMonitorCapture::onRead, this);
        const int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE;
        QString error;
        const size_t fragment = fragmentBytes(rate_, sizeof(float), 1024);
        coalesceBytes_ = fragment;
        if (!pulse_record::connectAndAwaitReady(lock, context, stream_, monitor.constData(), fragment, flags, error)) {
            dropStreamLocked();
            return error;
        }
        pulse_record::updateTiming(lock, system_.mainloop(), stream_);
        awaitingTiming_ = false;
        running_ = true;
        return {};
    }

private:
    // The capture thread: no allocation, no lock beyond the loop's own, no log.
    static void onRead(pa_stream* s, size_t readable, void* userdata)
    {
        auto* self = static_cast<PulseMonitorCapture*>(userdata);
        if (self->holdBack(s, readable))
            return;
        self->readJoined(s, sizeof(float), self->rate_, [self](const char* data, int64_t frames, const Run& run) {
            self->deliver(reinterpret_cast<const float*>(data), frames, run);
        });
    }

    // The capture thread: hands one delivery, placed on the host clock, to the tap. A monitor
    // hands over what the output is about to play; its frames are placed by when they are
    // heard (the server's report counts the output's own buffer back in), so they line up
    // with a microphone that hears them.
    void deliver(const float* samples, int64_t frames, const Run& run)
    {
        for (int64_t offset = 0; offset < frames; offset += maxFramesPerBuffer) {
            AudioBuffer buffer;
            buffer.frames = int(std::min<int64_t>(maxFramesPerBuffer, frames - offset));
            buffer.samples = samples + offset;
            buffer.channels = 1;
            buffer.sampleRate = rate_;
            buffer.hostTimeValid = run.timed;
            buffer.hostTime = run.timed ? run.first + double(offset) / rate_ : 0.0;
            if (tap_)
                tap_(buffer);
        }
    }

    double rate_;
    std::optional<uint32_t> playbackStream_;
};

} // namespace

std::unique_ptr<AudioCapture> PulseAudioSystem::makeOutputCapture(double rate)
{
    if (!mainloop())
        return nullptr;
    {
        Locked lock(*this);
        if (monitorOf(lock, mainloop(), std::nullopt).isEmpty())
            return nullptr;
    }
    return std::make_unique<PulseMonitorCapture>(*this, rate, std::nullopt);
}

std::vector<PlaybackStream> PulseAudioSystem::playbackStreams()
{
    Locked lock(*this, Locked::Connect::unlessRefusedLately);
    if (!lock.context())
        return {};
    if (playbacks_.current())
        return *playbacks_.streams;
    // Events that arrive while the list is read make the next look read it again.
    const uint64_t events = playbacks_.events;
    StreamList p(mainloop());
    if (!await(lock, p, pa_context_get_sink_input_info_list(lock.context(), onSinkInput, &p)))
        return {};
    playbacks_.streams = p.streams;
    playbacks_.readAt = events;
    return std::move(p.streams);
}

std::vector<RecordingStream> PulseAudioSystem::recordingStreams()
{
    Locked lock(*this, Locked::Connect::unlessRefusedLately);
    if (!lock.context())
        return {};
    if (recordings_.current())
        return *recordings_.streams;
    const uint64_t events = recordings_.events;
    StreamList p(mainloop());
    if (!await(lock, p, pa_context_get_source_output_info_list(lock.context(), onSourceOutput, &p)))
        return {};
    recordings_.streams = p.recordings;
    recordings_.readAt = events;
    return std::move(p.recordings);
}

std::unique_ptr<AudioCapture> PulseAudioSystem::makePlaybackCapture(uint32_t streamID, double rate)
{
    if (!mainloop())
        return nullptr;
    return std::make_unique<PulseMonitorCapture>(*this, rate, streamID);
}

} // namespace talvenor
