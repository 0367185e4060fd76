#include "PipeWireDeviceIO.h"

#include "foundation/Log.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <mutex>

namespace talvenor {

namespace {

const QString kComponent = QStringLiteral("MeetingMicrophone");

// How long a start waits for the stream to connect before it counts as refused.
constexpr int connectSeconds = 3;

} // namespace

struct PipeWireDeviceIOHost::Loop {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;

    bool open()
    {
        pw_init(nullptr, nullptr);
        loop = pw_thread_loop_new("io.talvenor.pipewire", nullptr);
        if (!loop)
            return false;
        context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        if (!context || pw_thread_loop_start(loop) < 0)
            return false;
        pw_thread_loop_lock(loop);
        core = pw_context_connect(context, nullptr, 0);
        pw_thread_loop_unlock(loop);
        return core != nullptr;
    }
    ~Loop()
    {
        if (loop)
            pw_thread_loop_stop(loop);
        if (core)
            pw_core_disconnect(core);
        if (context)
            pw_context_destroy(context);
        if (loop)
            pw_thread_loop_destroy(loop);
    }
};

namespace {

class PipeWireIO final : public DeviceIO {
public:
    PipeWireIO(pw_thread_loop* loop, pw_core* core, const QString& uid, DeviceIOHost::Direction direction,
               double rate, DeviceIOProc proc, void* client)
        : loop_(loop), direction_(direction), rate_(rate), proc_(proc), client_(client)
    {
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PipeWireIO::onState;
            e.process = &PipeWireIO::onProcess;
            return e;
        }();
        const bool capture = direction == DeviceIOHost::Direction::capture;
        const QByteArray target = uid.toUtf8();
        const QByteArray rateText = QByteArray::number(qRound(rate));
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, capture ? "Capture" : "Playback", PW_KEY_MEDIA_ROLE,
            "Communication", PW_KEY_APP_NAME, "Talvenor", PW_KEY_APP_ID, "io.talvenor.app", PW_KEY_NODE_NAME,
            capture ? "talvenor.meeting-microphone.capture" : "talvenor.meeting-microphone.feed",
            PW_KEY_NODE_DESCRIPTION, capture ? "Talvenor meeting microphone capture" : "Talvenor meeting mix",
            // Pinned: the stream goes only to this node and never to a fallback.
            PW_KEY_TARGET_OBJECT, target.constData(), PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_AUDIO_CHANNELS,
            "1", PW_KEY_AUDIO_RATE, rateText.constData(),
            // 10.7 ms cycles: each cycle wakes every stream here and in the host, and a wake-up
            // costs far more than the few samples it moves. Half of 256's cost, and the way from
            // the microphone into the meeting stays near 40 ms; 1024 would pass 100 ms, because
            // the mixer holds two and a half cycles.
            PW_KEY_NODE_LATENCY, "512/48000", nullptr);
        pw_thread_loop_lock(loop_);
        stream_ = pw_stream_new(core, capture ? "talvenor-capture" : "talvenor-feed", props);
        if (stream_)
            pw_stream_add_listener(stream_, &listener_, &events, this);
        pw_thread_loop_unlock(loop_);
    }

    ~PipeWireIO() override
    {
        stop();
        pw_thread_loop_lock(loop_);
        if (stream_) {
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_);
        }
        pw_thread_loop_unlock(loop_);
    }

    bool valid() const { return stream_ != nullptr; }

    bool start() override
    {
        if (!stream_)
            return false;
        uint8_t podBuffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = uint32_t(qRound(rate_));
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        pw_thread_loop_lock(loop_);
        failed_ = false;
        const int result = pw_stream_connect(
            stream_, direction_ == DeviceIOHost::Direction::capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
            PW_ID_ANY,
            pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
            params, 1);
        bool connected = false;
        if (result >= 0) {
            for (;;) {
                const pw_stream_state state = pw_stream_get_state(stream_, nullptr);
                if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
                    connected = true;
                    break;
                }
                if (state == PW_STREAM_STATE_ERROR || failed_)
                    break;
                if (pw_thread_loop_timed_wait(loop_, connectSeconds) != 0)
                    break;
            }
            if (!connected)
                pw_stream_disconnect(stream_);
        }
        running_ = connected;
        pw_thread_loop_unlock(loop_);
        if (!connected)
            Log::write(kComponent, QStringLiteral("The sound server did not connect a stream"));
        return connected;
    }

    void stop() override
    {
        pw_thread_loop_lock(loop_);
        if (running_ && stream_)
            pw_stream_disconnect(stream_);
        running_ = false;
        pw_thread_loop_unlock(loop_);
    }

private:
    static void onState(void* data, pw_stream_state, pw_stream_state state, const char*)
    {
        auto* self = static_cast<PipeWireIO*>(data);
        if (state == PW_STREAM_STATE_ERROR)
            self->failed_ = true;
        pw_thread_loop_signal(self->loop_, false);
    }

    // The data thread: no locks, no allocation.
    static void onProcess(void* data)
    {
        auto* self = static_cast<PipeWireIO*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (!buffer)
            return;
        spa_data& plane = buffer->buffer->datas[0];
        if (plane.data && plane.chunk) {
            DeviceIOCycle cycle;
            cycle.channels = 1;
            cycle.sampleRate = self->rate_;
            if (self->direction_ == DeviceIOHost::Direction::capture) {
                const uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
                const uint32_t size = std::min(plane.chunk->size, plane.maxsize - offset);
                cycle.input = reinterpret_cast<const float*>(static_cast<const uint8_t*>(plane.data) + offset);
                cycle.frames = size / sizeof(float);
                pw_time time{};
                if (pw_stream_get_time_n(self->stream_, &time, sizeof time) == 0 && time.now > 0) {
                    // The first frame was captured `delay` graph ticks before this cycle's time.
                    int64_t delayNs = 0;
                    if (time.rate.denom > 0)
                        delayNs = time.delay * int64_t(SPA_NSEC_PER_SEC) * time.rate.num / time.rate.denom;
                    cycle.hostTimeValid = true;
                    cycle.hostTime = uint64_t(std::max<int64_t>(0, time.now - delayNs));
                }
                if (cycle.frames > 0)
                    self->proc_(cycle, self->client_);
            } else {
                uint32_t frames = plane.maxsize / sizeof(float);
                if (buffer->requested > 0)
                    frames = std::min<uint32_t>(frames, uint32_t(buffer->requested));
                cycle.output = static_cast<float*>(plane.data);
                cycle.frames = frames;
                self->proc_(cycle, self->client_);
                plane.chunk->offset = 0;
                plane.chunk->stride = sizeof(float);
                plane.chunk->size = frames * sizeof(float);
            }
        }
        pw_stream_queue_buffer(self->stream_, buffer);
    }

    pw_thread_loop* loop_;
    DeviceIOHost::Direction direction_;
    double rate_;
    DeviceIOProc proc_;
    void* client_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    bool running_ = false;
    bool failed_ = false;
};

std::mutex loopMutex;

} // namespace

PipeWireDeviceIOHost::PipeWireDeviceIOHost() = default;

PipeWireDeviceIOHost::~PipeWireDeviceIOHost()
{
    delete loop_;
}

std::unique_ptr<DeviceIO> PipeWireDeviceIOHost::create(const QString& uid, Direction direction, double rate,
                                                       DeviceIOProc proc, void* client)
{
    {
        std::lock_guard guard(loopMutex);
        if (!loop_) {
            auto* made = new Loop;
            if (!made->open()) {
                delete made;
                Log::write(kComponent, QStringLiteral("PipeWire is not reachable"));
                return nullptr;
            }
            loop_ = made;
        }
    }
    auto io = std::make_unique<PipeWireIO>(loop_->loop, loop_->core, uid, direction, rate > 0 ? rate : 48000, proc,
                                           client);
    if (!io->valid())
        return nullptr;
    return io;
}

void installPipeWireDeviceIO()
{
    static PipeWireDeviceIOHost host;
    DeviceIOHost::install(&host);
}

} // namespace talvenor
