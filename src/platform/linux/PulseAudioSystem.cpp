/*
 * Looks up the sound server's devices, reads and sets its defaults, and records from one of its
 * inputs. A query builds a Locked, which takes the main loop's lock and connects through
 * connectLocked() when needed, then sends a libpulse request and waits while a callback on the
 * loop's thread fills a reply on the caller's stack. Replies are copied into plain records, so
 * results outlive the callback. PulseCapture uses the same loop and context: its start() runs on
 * the caller's thread, its audio arrives on the loop's. Without a server, lookups come back empty
 * and start() returns an error text.
 */
#include "platform/linux/PulseAudioSystem.h"
#include "platform/linux/PulseLoop.h"
#include "platform/linux/PulseQueries.h"
#include "platform/linux/PulseRecordStream.h"

#include "foundation/Clock.h"
#include "foundation/Replaceable.h"

#include <pulse/pulseaudio.h>

#include <QByteArray>
#include <QMap>

#include <algorithm>
#include <atomic>
#include <ctime>

namespace talvenor {

namespace {

Replaceable<AudioSystem> processSystem;

using pulse_query::await;
using pulse_query::serverInfo;
using pulse_query::transportFrom;
using pulse_query::Waiter;

// An own copy of what is needed from pa_source_info, because libpulse keeps that struct and its
// strings only while the callback runs.
struct SourceRecord {
    uint32_t index = PA_INVALID_INDEX;
    QByteArray name;
    QString description;
    int channels = 0;
    bool monitor = false;
    double rate = 0;
    AudioTransport transport = AudioTransport::other;
};

SourceRecord recordOf(const pa_source_info* i)
{
    SourceRecord r;
    r.index = i->index;
    r.name = QByteArray(i->name ? i->name : "");
    r.description = QString::fromUtf8(i->description ? i->description : "");
    r.channels = i->sample_spec.channels;
    r.rate = i->sample_spec.rate;
    // For a real input monitor_of_sink is PA_INVALID_INDEX; any other value is the index of the
    // output whose sound this source repeats.
    r.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    r.transport = transportFrom(i->driver, i->proplist);
    return r;
}

// The reply to all three source queries below. It lives on the stack of the waiting function,
// which must not return while libpulse can still call back with its address.
struct SourceList : Waiter {
    using Waiter::Waiter;
    std::vector<SourceRecord> sources;
};

void onSourceList(pa_context*, const pa_source_info* i, int eol, void* userdata)
{
    auto* w = static_cast<SourceList*>(userdata);
    // libpulse calls once per source with eol 0, then a last time with eol positive at the end of
    // the list or negative on an error. The last call carries no source, so `i` must not be read
    // then.
    if (eol != 0) {
        w->finish(eol > 0);
        return;
    }
    w->sources.push_back(recordOf(i));
}

void onSuccess(pa_context*, int success, void* userdata)
{
    static_cast<Waiter*>(userdata)->finish(success != 0);
}

// An empty list can mean no connection, a failed query or a server without sources; callers can't
// tell these apart.
std::vector<SourceRecord> allSources(PulseAudioSystem::Locked& lock, PulseLoop* loop)
{
    SourceList w(loop);
    if (!lock.context())
        return {};
    if (!await(lock, w, pa_context_get_source_info_list(lock.context(), onSourceList, &w)))
        return {};
    // `sources` is a member of a local, not a local itself, so without the move the whole list
    // would be copied.
    return std::move(w.sources);
}

std::optional<SourceRecord> sourceByIndex(PulseAudioSystem::Locked& lock, PulseLoop* loop, uint32_t id)
{
    SourceList w(loop);
    if (!lock.context())
        return std::nullopt;
    if (!await(lock, w, pa_context_get_source_info_by_index(lock.context(), id, onSourceList, &w))
        || w.sources.empty())
        return std::nullopt;
    return w.sources.front();
}

std::optional<SourceRecord> sourceByName(PulseAudioSystem::Locked& lock, PulseLoop* loop,
                                         const QByteArray& name)
{
    SourceList w(loop);
    if (!lock.context() || name.isEmpty())
        return std::nullopt;
    if (!await(lock, w, pa_context_get_source_info_by_name(lock.context(), name.constData(), onSourceList, &w))
        || w.sources.empty())
        return std::nullopt;
    return w.sources.front();
}

// A node that takes sound in but is no output (the virtual microphone's feed is one, so that
// it is never offered or chosen as the default output): a recording stream by its node name.
std::optional<uint32_t> recordingNodeByName(PulseAudioSystem::Locked& lock, PulseLoop* loop,
                                            const QByteArray& name)
{
    // Collects the reply and also carries the wanted name to the callback, which has no captures
    // because libpulse takes a plain function pointer.
    struct Reply : Waiter {
        using Waiter::Waiter;
        QByteArray name;
        std::optional<uint32_t> index;
    } w(loop);
    w.name = name;
    if (!lock.context() || name.isEmpty())
        return std::nullopt;
    auto onOutput = [](pa_context*, const pa_source_output_info* i, int eol, void* userdata) {
        auto* r = static_cast<Reply*>(userdata);
        if (eol != 0) {
            r->finish(eol > 0);
            return;
        }
        const char* node = pa_proplist_gets(i->proplist, "node.name");
        // The first match wins. The server still sends the rest of the list, so later streams of
        // the same name must be passed over here rather than overwrite the index.
        if (!r->index && node && r->name == node)
            r->index = i->index;
    };
    if (!await(lock, w, pa_context_get_source_output_info_list(lock.context(), onOutput, &w)))
        return std::nullopt;
    return w.index;
}

// The server's index becomes the id and the source's name the uid. An index holds only as long as
// the server keeps the source, while deviceID() finds the current index again from the name.
AudioSystemDevice deviceOf(const SourceRecord& s)
{
    return AudioSystemDevice{s.index, QString::fromUtf8(s.name), s.description, s.channels};
}

// Only wakes the waiting threads: connectLocked() reads the context's state again itself after
// each wake, so nothing about the change needs to be passed on.
void onContextState(pa_context*, void* userdata)
{
    static_cast<PulseLoop*>(userdata)->signal();
}

// A record stream on one source.
class PulseCapture final : public pulse_record::Capture {
public:
    explicit PulseCapture(PulseAudioSystem& system) : Capture(system) {}
    // The stream's callbacks hold a pointer to this object, so the stream must end before the
    // fields below are destroyed.
    ~PulseCapture() override { stop(); }

    // Keeps the name, not the index, and start() looks it up again. A stream already open keeps
    // its device. An unknown id returns false and leaves the earlier choice in place.
    bool selectDevice(uint32_t id) override
    {
        PulseAudioSystem::Locked lock(system_);
        const auto source = sourceByIndex(lock, system_.mainloop(), id);
        if (!source)
            return false;
        device_ = source->name;
        return true;
    }

    AudioFormat inputFormat() override
    {
        PulseAudioSystem::Locked lock(system_);
        return formatLocked(lock);
    }

    QString start() override
    {
        PulseAudioSystem::Locked lock(system_);
        // Starting twice is no error: an empty string means success, and the open stream is left
        // as it is.
        if (stream_)
            return {};
        pa_context* context = lock.context();
        if (!context)
            return QStringLiteral("The sound server is not available");
        QByteArray source;
        // `source` is filled in only when a usable input was found, so an empty name stands for no
        // server, no such device and a monitor alike.
        const AudioFormat format = formatLocked(lock, &source);
        if (source.isEmpty())
            return QStringLiteral("There is no microphone.");
        // The server converts to float samples but is asked for the device's own rate and channel
        // count. The check below rejects what libpulse can't carry, such as a rate or channel
        // count of 0.
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(format.sampleRate), uint8_t(format.channels)};
        if (!pa_sample_spec_valid(&spec))
            return QStringLiteral("The input has no usable format");
        pa_channel_map map;
        // Channel counts without a standard layout get the extra channels marked as auxiliary; a
        // plain default map would fail for them.
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
        stream_ = pa_stream_new_with_proplist(context, "Microphone", &spec, &map, props);
        // The stream has its own copy of the properties, so this one is freed whether or not the
        // stream was made.
        pa_proplist_free(props);
        if (!stream_)
            return QString::fromUtf8(pa_strerror(pa_context_errno(context)));
        rate_ = format.sampleRate;
        channels_ = format.channels;
        // Bytes for one sample of every channel: stereo floats make 2 * 4 = 8, so 1024 frames are
        // 8192 bytes.
        frameBytes_ = pa_frame_size(&spec);
        preparingStream(frameBytes_, &PulseCapture::onRead, this);
        pa_stream_set_moved_callback(stream_, &PulseCapture::onMoved, this);

        // Ask for about 1024 frames per delivery (as a tap of that size would get) unless a
        // duration was asked for. The stream names its device: the server's default moves
        // to an output's monitor when the last microphone goes, and a microphone stream must
        // never follow it there. A device that goes away ends the stream instead, so the
        // recorder hears of it.
        const int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE;
        const size_t fragment = fragmentBytes(rate_, frameBytes_, 1024);
        coalesceBytes_ = fragment;
        QString error;
        if (!pulse_record::connectAndAwaitReady(lock, context, stream_, source.constData(), fragment, flags, error)) {
            // Clears the failed stream, as a stream_ left set would make the next start() report
            // success without recording.
            dropStreamLocked();
            return error;
        }
        // Timing must be known before the first buffer, or its host time would be missing.
        pulse_record::updateTiming(lock, system_.mainloop(), stream_);
        awaitingTiming_ = false;
        running_ = true;
        return {};
    }

private:
    // The format of the device this capture records from, and its name in `name`: the one
    // selected, else the server's default input, unless that is an output's monitor.
    AudioFormat formatLocked(PulseAudioSystem::Locked& lock, QByteArray* name = nullptr)
    {
        QByteArray device = device_;
        if (device.isEmpty()) {
            const auto server = serverInfo(lock, system_.mainloop());
            if (!server)
                return {};
            device = server->defaultSource;
        }
        const auto source = sourceByName(lock, system_.mainloop(), device);
        // A monitor is refused here even when it was selected by id, not only when the server
        // names it as the default. `name` stays untouched on each failing path, which start()
        // relies on.
        if (!source || source->monitor)
            return {};
        if (name)
            *name = source->name;
        return AudioFormat{source->rate, source->channels};
    }

    // Runs on the loop's thread with its lock held. A handler that queries the system from here
    // gets a Locked without a context, and so an empty answer.
    static void onMoved(pa_stream*, void* userdata)
    {
        auto* self = static_cast<PulseCapture*>(userdata);
        if (self->configurationChanged_)
            self->configurationChanged_();
    }

    // The capture thread: no allocation, no lock beyond the loop's own, no log.
    static void onRead(pa_stream* s, size_t readable, void* userdata)
    {
        auto* self = static_cast<PulseCapture*>(userdata);
        // Audio that arrives before the stream's timing is known waits in the stream's
        // buffer for the next delivery, so that every buffer carries its host time.
        if (self->holdBack(s, readable))
            return;
        self->readJoined(s, self->frameBytes_, self->rate_, [self](const char* data, int64_t frames, const Run& run) {
            self->deliver(reinterpret_cast<const float*>(data), frames, run);
        });
    }

    // The capture thread: hands one delivery, placed on the host clock, to the tap.
    void deliver(const float* samples, int64_t frames, const Run& run)
    {
        // Cuts a delivery into pieces the tap accepts. Were the limit 4096, then 10000 frames
        // would go out as 4096, 4096 and 1808, at offsets 0, 4096 and 8192.
        for (int64_t offset = 0; offset < frames; offset += maxFramesPerBuffer) {
            AudioBuffer buffer;
            buffer.frames = int(std::min<int64_t>(maxFramesPerBuffer, frames - offset));
            // Samples are interleaved, so a frame offset is multiplied by the channel count: frame
            // 4096 of a stereo stream starts at float 8192.
            buffer.samples = samples + offset * channels_;
            buffer.channels = channels_;
            buffer.sampleRate = rate_;
            buffer.hostTimeValid = run.timed;
            // run.first is the time of the delivery's first frame, so later pieces add their
            // offset in seconds: at 48000 Hz a piece at offset 4096 is stamped about 0.085 s
            // later.
            buffer.hostTime = run.timed ? run.first + double(offset) / rate_ : 0.0;
            buffer.sampleTimeValid = true;
            // Counts frames, not floats. position_ is only read here, so the offset must be added
            // for each piece.
            buffer.sampleTime = position_ + offset;
            if (tap_)
                tap_(buffer);
        }
    }

    QByteArray device_; // empty: the server's default input
    double rate_ = 0;
    int channels_ = 0;
    size_t frameBytes_ = 1;
};

} // namespace

AudioSystem& AudioSystem::shared()
{
    // The function's static is built once even if several threads ask at the same moment.
    return processSystem.get([]() -> AudioSystem& {
        // Kept for the whole process: captures and late queries may run during exit.
        static PulseAudioSystem* pulse = new PulseAudioSystem;
        return *pulse;
    });
}

void AudioSystem::install(AudioSystem* system)
{
    processSystem.install(system);
}

// Null, filter and pipe modules (and PipeWire's virtual nodes) are not hardware.
AudioTransport PulseAudioSystem::transportOf(const QString& driver, const QMap<QString, QString>& properties)
{
    const QString deviceClass = properties.value("device.class");
    // Matched as prefixes of the driver's name: "module-null-" covers both module-null-sink and
    // module-null-source, and "module-combine" has no closing dash so that it also fits the bare
    // name.
    static const char* const virtualModules[] = {"module-null-",  "module-virtual-", "module-remap-",
                                                 "module-pipe-",  "module-combine",  "module-loopback",
                                                 "module-ladspa", "module-echo-cancel"};
    // Tested before the bus, so a virtual device that also reports a bus is still virtual. The
    // comparisons are case-sensitive: "Audio/Source/Virtual" matches, "audio/source/virtual" does
    // not.
    bool isVirtual = deviceClass == QLatin1String("abstract") || deviceClass == QLatin1String("filter")
                     || properties.value("media.class").contains(QLatin1String("Virtual"))
                     || properties.value("factory.name").contains(QLatin1String("null"));
    for (const char* m : virtualModules)
        isVirtual = isVirtual || driver.startsWith(QLatin1String(m));
    if (isVirtual)
        return AudioTransport::virtualDevice;
    const QString bus = properties.value("device.bus");
    if (bus == QLatin1String("bluetooth"))
        return AudioTransport::bluetooth;
    if (bus == QLatin1String("usb"))
        return AudioTransport::usb;
    // Comes after bluetooth and usb, so a built-in microphone wired over USB counts as usb
    // although its form factor is "internal".
    if (properties.value("device.form_factor") == QLatin1String("internal") || bus == QLatin1String("pci")
        || bus == QLatin1String("platform") || bus == QLatin1String("isa"))
        return AudioTransport::builtIn;
    return AudioTransport::other;
}

// Starts the loop's thread but does not connect; the first Locked that asks for a context does. If
// no loop can be made, mainloop_ stays null, and a Locked then takes no lock and has no context.
PulseAudioSystem::PulseAudioSystem(QByteArray server) : server_(std::move(server))
{
    mainloop_ = std::make_unique<PulseLoop>();
    if (!mainloop_->start("io.talvenor.pulse"))
        mainloop_.reset();
}

PulseAudioSystem::~PulseAudioSystem()
{
    listeners_.reset(); // its loop reports connections to this one
    if (!mainloop_)
        return;
    mainloop_->lock();
    if (context_) {
        // Disconnecting changes the context's state, which would call back into the loop during
        // the teardown.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    // The lock must be released first: stop() takes it itself and then joins the loop's thread,
    // which needs it to come out of its poll. The loop is freed last, after the context that was
    // built on its api.
    mainloop_->unlock();
    mainloop_->stop();
    mainloop_.reset();
}

// Returns the ready context, or null after a failure. Call it with the loop's lock held and never
// on the loop's thread, since it waits for state changes which that thread delivers.
pa_context* PulseAudioSystem::connectLocked()
{
    if (context_) {
        // The context may still be connecting on behalf of another thread, because wait() releases
        // the lock. A wake may also be meant for someone else, so the state is read anew each
        // turn.
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY)
                return context_;
            if (!PA_CONTEXT_IS_GOOD(state))
                break;
            mainloop_->wait();
        }
        // The server went away: start over with a new connection.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    // These lists came over the old connection, and changes during the gap were not counted.
    // Dropping them makes current() false even where the event counts still agree.
    recordings_.streams.reset();
    playbacks_.streams.reset();
    // The common end of each failed attempt: drops the half-made context, so that the next call
    // starts afresh, and sets the time before which patient callers don't try again.
    auto refused = [this]() -> pa_context* {
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        // Starting from 0 the pauses are 2, 4, 8, 16 and 32 seconds, then stay at 32: the lower
        // bound lifts the first doubling of 0 to 2.
        connectPause_ = std::clamp(connectPause_ * 2, firstReconnectPause, longestReconnectPause);
        connectRetryAt_ = SystemClock::monotonicSeconds() + connectPause_;
        return nullptr;
    };
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Talvenor");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "io.talvenor.app");
    context_ = pa_context_new_with_proplist(mainloop_->api(), "Talvenor", props);
    pa_proplist_free(props);
    if (!context_)
        return refused();
    // Set before connecting, so that no state change goes by without waking the loop below.
    pa_context_set_state_callback(context_, onContextState, mainloop_.get());
    // PA_CONTEXT_NOAUTOSPAWN keeps libpulse from launching a server of its own when none runs. A
    // null address lets it choose the default server.
    if (pa_context_connect(context_, server_.isEmpty() ? nullptr : server_.constData(), PA_CONTEXT_NOAUTOSPAWN, nullptr)
        < 0)
        return refused();
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state))
            return refused();
        mainloop_->wait();
    }
    // The next failure begins again with the shortest pause, and mayTryConnecting() holds nobody
    // back.
    connectPause_ = 0;
    connectRetryAt_ = 0;
    // Told of every stream that comes, changes (corked, moved) or goes, the looks ask
    // the server only after a change.
    pa_context_set_subscribe_callback(
        context_, [](pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* self) {
            onSubscription(c, int(t), index, self);
        }, this);
    const auto streams = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SINK_INPUT);
    // The reply is not awaited. Releasing the operation only gives up this reference; the request
    // still goes out.
    if (pa_operation* op = pa_context_subscribe(context_, streams, nullptr, nullptr))
        pa_operation_unref(op);
    return context_;
}

// A source output is a recording stream and a sink input a playing one. New, changed and removed
// all raise the count alike, which puts `events` ahead of `readAt` and so makes current() false.
// It runs on the loop's thread with the lock held, so the counts need no atomics.
void PulseAudioSystem::onSubscription(pa_context*, int event, uint32_t, void* self)
{
    auto* system = static_cast<PulseAudioSystem*>(self);
    switch (event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: ++system->recordings_.events; break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT: ++system->playbacks_.events; break;
    default: break;
    }
}

// Only holds back a new attempt. With a context present, connectLocked() is let through to check
// its state, and replaces it at once if the server has gone.
bool PulseAudioSystem::mayTryConnecting() const
{
    return context_ || SystemClock::monotonicSeconds() >= connectRetryAt_;
}

PulseAudioSystem::Locked::Locked(PulseAudioSystem& system, bool connect)
    : Locked(system, connect ? Connect::yes : Connect::no)
{
}

// Ends in one of three states: not locked and no context, locked without a context, or locked with
// a ready one. Callers must therefore test context() before using it.
PulseAudioSystem::Locked::Locked(PulseAudioSystem& system, Connect connect) : system_(system)
{
    // Waiting for the server from its own loop's thread would never end.
    if (!system.mainloop_ || system.mainloop_->inThread())
        return;
    system.mainloop_->lock();
    locked_ = true;
    if (connect == Connect::yes || (connect == Connect::unlessRefusedLately && system.mayTryConnecting()))
        context_ = system.connectLocked();
}

PulseAudioSystem::Locked::~Locked()
{
    // Unlocks only what the constructor locked; on the loop's own thread the lock belongs to the
    // running loop.
    if (locked_)
        system_.mainloop_->unlock();
}

// Needs a Locked that really holds the lock, since waiting releases it and takes it again.
// Anything guarded by the lock may have changed on return.
void PulseAudioSystem::Locked::wait()
{
    system_.mainloop_->wait();
}

bool PulseAudioSystem::Locked::wait(double seconds)
{
    return system_.mainloop_->wait(seconds);
}

std::vector<AudioSystemDevice> PulseAudioSystem::inputDevices()
{
    Locked lock(*this);
    std::vector<AudioSystemDevice> list;
    for (const SourceRecord& s : allSources(lock, mainloop_.get()))
        if (!s.monitor)
            list.push_back(deviceOf(s));
    return list;
}

// Tries sources, then outputs, then recording streams, so a source wins if names coincide. The
// server numbers each kind separately, so the same number can stand for a source and for an
// output, and the result doesn't say which kind was found.
std::optional<uint32_t> PulseAudioSystem::deviceID(const QString& uid)
{
    Locked lock(*this);
    if (!lock.context() || uid.isEmpty())
        return std::nullopt;
    const QByteArray name = uid.toUtf8();
    if (const auto source = sourceByName(lock, mainloop_.get(), name))
        return source->index;
    if (const auto sink = pulse_query::sinkByName(lock, mainloop_.get(), name))
        return sink->index;
    return recordingNodeByName(lock, mainloop_.get(), name);
}

std::optional<AudioSystemDevice> PulseAudioSystem::defaultInput()
{
    Locked lock(*this);
    const auto server = serverInfo(lock, mainloop_.get());
    if (!server)
        return std::nullopt;
    const auto source = sourceByName(lock, mainloop_.get(), server->defaultSource);
    // With no microphone left the server names an output's monitor as its default source:
    // that is the desktop's sound, not an input.
    if (!source || source->monitor || source->name.isEmpty() || source->description.isEmpty())
        return std::nullopt;
    return deviceOf(*source);
}

// Looks among sources only, so an index that deviceID() found for an output or a recording stream
// does not lead back to its name. Monitors are found here, though inputDevices() leaves them out.
std::optional<QString> PulseAudioSystem::deviceUID(uint32_t id)
{
    Locked lock(*this);
    const auto source = sourceByIndex(lock, mainloop_.get(), id);
    if (!source || source->name.isEmpty())
        return std::nullopt;
    return QString::fromUtf8(source->name);
}

std::optional<QString> PulseAudioSystem::deviceName(uint32_t id)
{
    Locked lock(*this);
    const auto source = sourceByIndex(lock, mainloop_.get(), id);
    if (!source || source->description.isEmpty())
        return std::nullopt;
    return source->description;
}

// An unknown id and a missing server both give `other`, the same as a device whose attachment
// isn't recognised.
AudioTransport PulseAudioSystem::transport(uint32_t id)
{
    Locked lock(*this);
    const auto source = sourceByIndex(lock, mainloop_.get(), id);
    return source ? source->transport : AudioTransport::other;
}

std::optional<AudioOutputInfo> PulseAudioSystem::defaultOutput()
{
    Locked lock(*this);
    const auto server = serverInfo(lock, mainloop_.get());
    if (!server || server->defaultSink.isEmpty())
        return std::nullopt;
    const auto sink = pulse_query::sinkByName(lock, mainloop_.get(), server->defaultSink);
    if (!sink)
        return std::nullopt;
    return AudioOutputInfo{sink->index, sink->transport, sink->headphones, sink->description};
}

// The server takes its default by name, so the index is looked up first. That lookup succeeds only
// with a context, which is why it isn't tested again. True means the server acknowledged the
// change.
bool PulseAudioSystem::writeDefaultInput(uint32_t id)
{
    Locked lock(*this);
    const auto source = sourceByIndex(lock, mainloop_.get(), id);
    if (!source)
        return false;
    Waiter w(mainloop_.get());
    return await(lock, w, pa_context_set_default_source(lock.context(), source->name.constData(), onSuccess, &w));
}

// The capture keeps a reference to this system and takes its lock, so it must not outlive it.
std::unique_ptr<AudioCapture> PulseAudioSystem::makeCapture()
{
    return std::make_unique<PulseCapture>(*this);
}

} // namespace talvenor
