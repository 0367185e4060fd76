#include "PipeWireDeviceIO.h"

#include "foundation/Log.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvenor {

namespace {

const QString kComponent = QStringLiteral("MeetingMicrophone");

// How long a start waits for the stream or the links to connect before it counts as refused.
constexpr int connectSeconds = 3;

// 10.7 ms cycles: each cycle wakes this process and the host, and a wake-up costs far more
// than the few samples it moves. Half of 256's cost, and the way from the microphone into
// the meeting stays near 40 ms; 1024 would pass 100 ms, because the mixer holds two and a
// half cycles.
constexpr const char* nodeLatency = "512/48000";

class PipeWireIO;

} // namespace

// One node of the graph as the registry describes it, and one of its ports.
struct GraphPort {
    uint32_t node = SPA_ID_INVALID;
    bool output = false;
    bool monitor = false;
    uint32_t index = 0; // the port's number on its node
};

// The filter node that IOs made together share: one input and one output port, each
// serving at most one IO at a time.
struct SharedNode {
    std::string name;
    pw_thread_loop* loop = nullptr;
    pw_filter* filter = nullptr;
    spa_hook listener{};
    void* capturePort = nullptr;
    void* playbackPort = nullptr;
    // Read on the data thread; set and cleared under the loop's lock.
    std::atomic<PipeWireIO*> capture{nullptr};
    std::atomic<PipeWireIO*> playback{nullptr};
    int users = 0; // IOs holding a port (under the loop's lock)
    bool failed = false;
};

struct PipeWireDeviceIOHost::Loop {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    spa_source* fallBack = nullptr; // signalled by the data thread: an IO met another graph rate
    // Under the loop's lock (the registry's events run with it held).
    std::map<uint32_t, std::string> nodes; // id → node.name
    std::map<uint32_t, GraphPort> ports;   // id → port
    std::map<std::string, SharedNode*> shared;
    std::set<PipeWireIO*> ported; // IOs that run as a port of a shared node

    bool open();
    ~Loop();

    std::optional<uint32_t> nodeNamed(const std::string& name) const
    {
        for (const auto& [id, n] : nodes)
            if (n == name)
                return id;
        return std::nullopt;
    }
    // The lowest-numbered port of `node` in that direction (a source's first channel). A
    // node's own outputs come before its monitor; a virtual source made of a null sink has
    // only monitor outputs, and they are what it records. (A sink's monitor is a source of
    // another name, which never names a node, so a sink is never captured here.)
    std::optional<uint32_t> firstPort(uint32_t node, bool output) const
    {
        std::optional<uint32_t> best;
        bool bestMonitor = true;
        uint32_t bestIndex = 0;
        for (const auto& [id, p] : ports) {
            if (p.node != node || p.output != output)
                continue;
            if (!best || (bestMonitor && !p.monitor) || (bestMonitor == p.monitor && p.index < bestIndex)) {
                best = id;
                bestMonitor = p.monitor;
                bestIndex = p.index;
            }
        }
        return best;
    }
    // Waits (the lock held) until `ready` holds or the time is up.
    bool waitFor(const std::function<bool()>& ready)
    {
        timespec deadline{};
        pw_thread_loop_get_time(loop, &deadline, int64_t(connectSeconds) * SPA_NSEC_PER_SEC);
        while (!ready())
            if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0)
                return ready();
        return true;
    }
    // Blocks until the data thread has finished any cycle that began before this call.
    void syncDataThread()
    {
        pw_data_loop_invoke(pw_context_get_data_loop(context), [](spa_loop*, bool, uint32_t, const void*, size_t,
                                                                  void*) { return 0; },
                            0, nullptr, 0, true, nullptr);
    }

    static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props);
    static void onGlobalRemove(void* data, uint32_t id);
    static void onFallBack(void* data, uint64_t);
};

namespace {

// A link we made through the link factory; it goes when the proxy is destroyed or when
// either end leaves the graph.
struct Link {
    pw_proxy* proxy = nullptr;
    spa_hook proxyListener{};
    spa_hook linkListener{};
    pw_thread_loop* loop = nullptr;
    int state = PW_LINK_STATE_INIT;
    bool failed = false;

    ~Link()
    {
        if (proxy) {
            spa_hook_remove(&linkListener);
            spa_hook_remove(&proxyListener);
            pw_proxy_destroy(proxy);
        }
    }
    static void onInfo(void* data, const pw_link_info* info)
    {
        auto* self = static_cast<Link*>(data);
        if (info->change_mask & PW_LINK_CHANGE_MASK_STATE) {
            self->state = info->state;
            if (info->state == PW_LINK_STATE_ERROR)
                self->failed = true;
        }
        pw_thread_loop_signal(self->loop, false);
    }
    static void onError(void* data, int, int, const char*)
    {
        auto* self = static_cast<Link*>(data);
        self->failed = true;
        pw_thread_loop_signal(self->loop, false);
    }
    static void onRemoved(void* data)
    {
        auto* self = static_cast<Link*>(data);
        self->failed = true; // an end left the graph
        pw_thread_loop_signal(self->loop, false);
    }
};

// Makes the link (the loop locked) and waits until it carries data; null when refused.
std::unique_ptr<Link> makeLink(PipeWireDeviceIOHost::Loop& loop, uint32_t outNode, uint32_t outPort, uint32_t inNode,
                               uint32_t inPort)
{
    static const pw_link_events linkEvents = [] {
        pw_link_events e{};
        e.version = PW_VERSION_LINK_EVENTS;
        e.info = &Link::onInfo;
        return e;
    }();
    static const pw_proxy_events proxyEvents = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.error = &Link::onError;
        e.removed = &Link::onRemoved;
        return e;
    }();
    const std::string outNodeText = std::to_string(outNode), outPortText = std::to_string(outPort),
                      inNodeText = std::to_string(inNode), inPortText = std::to_string(inPort);
    pw_properties* props = pw_properties_new(
        PW_KEY_LINK_OUTPUT_NODE, outNodeText.c_str(), PW_KEY_LINK_OUTPUT_PORT, outPortText.c_str(),
        PW_KEY_LINK_INPUT_NODE, inNodeText.c_str(), PW_KEY_LINK_INPUT_PORT, inPortText.c_str(),
        // Ours alone: it goes with this process.
        PW_KEY_OBJECT_LINGER, "false", nullptr);
    auto link = std::make_unique<Link>();
    link->loop = loop.loop;
    link->proxy = static_cast<pw_proxy*>(
        pw_core_create_object(loop.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    if (!link->proxy)
        return nullptr;
    pw_proxy_add_listener(link->proxy, &link->proxyListener, &proxyEvents, link.get());
    pw_proxy_add_object_listener(link->proxy, &link->linkListener, &linkEvents, link.get());
    if (!loop.waitFor([&] { return link->failed || link->state >= PW_LINK_STATE_PAUSED; }) || link->failed)
        return nullptr;
    return link;
}

class PipeWireIO final : public DeviceIO {
public:
    PipeWireIO(PipeWireDeviceIOHost::Loop& loop, const QString& uid, DeviceIOHost::Direction direction, double rate,
               DeviceIOProc proc, void* client, const QString& together)
        : loop_(loop), uid_(uid.toUtf8().toStdString()), together_(together.toUtf8().toStdString()),
          direction_(direction), rate_(rate), proc_(proc), client_(client)
    {
    }

    ~PipeWireIO() override
    {
        stop();
        pw_thread_loop_lock(loop_.loop);
        destroyStream();
        pw_thread_loop_unlock(loop_.loop);
    }

    bool start() override
    {
        pw_thread_loop_lock(loop_.loop);
        mismatch_ = false;
        // Running from here: a port that meets another graph rate while it is being linked
        // goes on as a stream at once.
        running_ = true;
        const bool started = (!together_.empty() && startAsPort()) || startStream();
        running_ = started;
        pw_thread_loop_unlock(loop_.loop);
        if (!started)
            Log::write(kComponent, QStringLiteral("The sound server did not connect a stream"));
        return started;
    }

    void stop() override
    {
        pw_thread_loop_lock(loop_.loop);
        running_ = false;
        SharedNode* node = std::exchange(node_, nullptr);
        if (node) {
            slot(*node).store(nullptr, std::memory_order_release);
            loop_.ported.erase(this);
        }
        if (stream_ && streamConnected_) {
            pw_stream_disconnect(stream_);
            streamConnected_ = false;
        }
        pw_thread_loop_unlock(loop_.loop);
        if (!node)
            return;
        // No cycle may still run this IO's procedure once stop returns: its client goes next.
        loop_.syncDataThread();
        pw_thread_loop_lock(loop_.loop);
        link_.reset();
        releaseNode(node);
        pw_thread_loop_unlock(loop_.loop);
    }

    // The loop thread, locked: the graph runs at another rate than asked for, so this IO
    // leaves its port and goes on as a stream of its own, which converts.
    void fallBackToStream()
    {
        SharedNode* node = std::exchange(node_, nullptr);
        if (!node)
            return;
        slot(*node).store(nullptr, std::memory_order_release);
        loop_.ported.erase(this);
        link_.reset();
        releaseNode(node);
        if (!running_)
            return;
        Log::write(kComponent, QStringLiteral("The sound graph runs at another rate than ")
                                   + QString::number(qRound(rate_))
                                   + QStringLiteral(" Hz; the meeting microphone converts it in a stream"));
        if (!startStream(false))
            Log::write(kComponent, QStringLiteral("The sound server did not connect a stream"));
    }

    bool mismatched() const { return mismatch_.load(std::memory_order_acquire); }

    // The data thread, from the shared node's cycle: one block of this IO's frames at the
    // graph's rate. No locks, no allocation.
    void portCycle(SharedNode& node, float* samples, uint32_t frames, const spa_io_position* position)
    {
        const uint32_t graphRate = position->clock.rate.num == 1 ? position->clock.rate.denom : 0;
        if (graphRate != uint32_t(qRound(rate_))) {
            if (samples && direction_ == DeviceIOHost::Direction::playback)
                std::memset(samples, 0, frames * sizeof(float));
            PipeWireIO* self = this;
            if (slot(node).compare_exchange_strong(self, nullptr, std::memory_order_acq_rel)) {
                mismatch_.store(true, std::memory_order_release);
                pw_loop_signal_event(pw_thread_loop_get_loop(loop_.loop), loop_.fallBack);
            }
            return;
        }
        if (!samples || frames == 0)
            return;
        DeviceIOCycle cycle;
        cycle.channels = 1;
        cycle.sampleRate = rate_;
        cycle.frames = frames;
        if (direction_ == DeviceIOHost::Direction::capture) {
            cycle.input = samples;
            // The cycle's own time: what a stream reports for a source that adds no latency
            // (the graph gives a port no latency of its source).
            if (position->clock.nsec > 0) {
                cycle.hostTimeValid = true;
                cycle.hostTime = position->clock.nsec;
            }
        } else {
            cycle.output = samples;
        }
        proc_(cycle, client_);
    }

private:
    std::atomic<PipeWireIO*>& slot(SharedNode& node)
    {
        return direction_ == DeviceIOHost::Direction::capture ? node.capture : node.playback;
    }

    // The loop locked. Joins the shared node (made on first use) and links its port to the
    // device's node; false when another IO holds that port or the device cannot be linked.
    bool startAsPort()
    {
        SharedNode* node = sharedNode();
        if (!node)
            return false;
        const bool capture = direction_ == DeviceIOHost::Direction::capture;
        for (PipeWireIO* other : loop_.ported)
            if (other->node_ == node && other->direction_ == direction_) {
                releaseNode(node);
                return false;
            }
        std::optional<uint32_t> device, devicePort, ourPort;
        const uint32_t ourNode = pw_filter_get_node_id(node->filter);
        loop_.waitFor([&] {
            device = loop_.nodeNamed(uid_);
            devicePort = device ? loop_.firstPort(*device, capture) : std::nullopt;
            ourPort = loop_.firstPort(ourNode, !capture);
            return devicePort && ourPort;
        });
        if (!devicePort || !ourPort) {
            releaseNode(node);
            return false;
        }
        // Joined before linking: the first cycle after the link already runs the procedure.
        node_ = node;
        loop_.ported.insert(this);
        slot(*node).store(this, std::memory_order_release);
        std::unique_ptr<Link> link = capture ? makeLink(loop_, *device, *devicePort, ourNode, *ourPort)
                                             : makeLink(loop_, ourNode, *ourPort, *device, *devicePort);
        if (node_ != node)
            return streamConnected_; // the graph's rate sent it to a stream meanwhile; the link goes
        link_ = std::move(link);
        if (link_)
            return true;
        node_ = nullptr;
        loop_.ported.erase(this);
        slot(*node).store(nullptr, std::memory_order_release);
        pw_thread_loop_unlock(loop_.loop);
        loop_.syncDataThread();
        pw_thread_loop_lock(loop_.loop);
        releaseNode(node);
        return false;
    }

    // The loop locked: the shared node of `together_`, connected, with one more user.
    SharedNode* sharedNode()
    {
        auto found = loop_.shared.find(together_);
        if (found != loop_.shared.end()) {
            ++found->second->users;
            return found->second;
        }
        static const pw_filter_events events = [] {
            pw_filter_events e{};
            e.version = PW_VERSION_FILTER_EVENTS;
            e.state_changed = &PipeWireIO::onFilterState;
            e.process = &PipeWireIO::onFilterProcess;
            return e;
        }();
        auto* node = new SharedNode;
        node->name = together_;
        node->loop = loop_.loop;
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex", PW_KEY_MEDIA_ROLE, "Communication",
            PW_KEY_APP_NAME, "Talvenor", PW_KEY_APP_ID, "io.talvenor.app", PW_KEY_NODE_NAME, together_.c_str(),
            PW_KEY_NODE_DESCRIPTION, "Talvenor meeting microphone", PW_KEY_NODE_LATENCY, nodeLatency,
            // Linked by us only: the session manager neither links it nor offers it as a device.
            PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
        node->filter = pw_filter_new(loop_.core, together_.c_str(), props);
        if (!node->filter) {
            delete node;
            return nullptr;
        }
        pw_filter_add_listener(node->filter, &node->listener, &events, node);
        const auto port = [&](pw_direction direction, const char* name) {
            return pw_filter_add_port(node->filter, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                      pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio",
                                                        PW_KEY_PORT_NAME, name, nullptr),
                                      nullptr, 0);
        };
        node->capturePort = port(PW_DIRECTION_INPUT, "capture");
        node->playbackPort = port(PW_DIRECTION_OUTPUT, "feed");
        node->users = 1;
        const bool connected =
            node->capturePort && node->playbackPort
            && pw_filter_connect(node->filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) >= 0
            && loop_.waitFor([&] {
                   return node->failed || pw_filter_get_node_id(node->filter) != SPA_ID_INVALID;
               })
            && !node->failed;
        if (!connected) {
            destroyNode(node);
            return nullptr;
        }
        loop_.shared[together_] = node;
        return node;
    }

    void releaseNode(SharedNode* node)
    {
        if (--node->users > 0)
            return;
        loop_.shared.erase(node->name);
        destroyNode(node);
    }

    void destroyNode(SharedNode* node)
    {
        spa_hook_remove(&node->listener);
        pw_filter_destroy(node->filter);
        delete node;
    }

    static void onFilterState(void* data, pw_filter_state, pw_filter_state state, const char*)
    {
        auto* node = static_cast<SharedNode*>(data);
        if (state == PW_FILTER_STATE_ERROR)
            node->failed = true;
        pw_thread_loop_signal(node->loop, false);
    }

    // The data thread: the capture first, so the playback computed from it has this cycle's
    // frames. No locks, no allocation.
    static void onFilterProcess(void* data, spa_io_position* position)
    {
        auto* node = static_cast<SharedNode*>(data);
        const uint32_t frames = position->clock.duration;
        auto* in = static_cast<float*>(pw_filter_get_dsp_buffer(node->capturePort, frames));
        auto* out = static_cast<float*>(pw_filter_get_dsp_buffer(node->playbackPort, frames));
        if (PipeWireIO* capture = node->capture.load(std::memory_order_acquire))
            capture->portCycle(*node, in, frames, position);
        if (PipeWireIO* playback = node->playback.load(std::memory_order_acquire))
            playback->portCycle(*node, out, frames, position);
        else if (out)
            std::memset(out, 0, frames * sizeof(float));
    }

    // The loop locked: a pw_stream aimed at the device's node (made on first use).
    bool startStream(bool wait = true)
    {
        if (!stream_) {
            static const pw_stream_events events = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.state_changed = &PipeWireIO::onState;
                e.process = &PipeWireIO::onProcess;
                return e;
            }();
            const bool capture = direction_ == DeviceIOHost::Direction::capture;
            const QByteArray rateText = QByteArray::number(qRound(rate_));
            // The meeting microphone's own streams are told apart from any other of this process.
            const std::string name = (together_.empty() ? std::string("talvenor") : together_)
                                     + (capture ? ".capture" : (together_.empty() ? ".playback" : ".feed"));
            const char* description = together_.empty()
                                          ? (capture ? "Talvenor capture" : "Talvenor playback")
                                          : (capture ? "Talvenor meeting microphone capture" : "Talvenor meeting mix");
            pw_properties* props = pw_properties_new(
                PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, capture ? "Capture" : "Playback",
                PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_APP_NAME, "Talvenor", PW_KEY_APP_ID, "io.talvenor.app",
                PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION, description,
                // Pinned: the stream goes only to this node and never to a fallback.
                PW_KEY_TARGET_OBJECT, uid_.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_AUDIO_CHANNELS, "1",
                PW_KEY_AUDIO_RATE, rateText.constData(), PW_KEY_NODE_LATENCY, nodeLatency, nullptr);
            stream_ = pw_stream_new(loop_.core, name.c_str(), props);
            if (!stream_)
                return false;
            pw_stream_add_listener(stream_, &listener_, &events, this);
        }
        uint8_t podBuffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = uint32_t(qRound(rate_));
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        failed_ = false;
        const int result = pw_stream_connect(
            stream_, direction_ == DeviceIOHost::Direction::capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
            PW_ID_ANY,
            pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
            params, 1);
        if (result < 0)
            return false;
        streamConnected_ = true;
        if (!wait)
            return true;
        const bool connected = loop_.waitFor([&] {
            const pw_stream_state state = pw_stream_get_state(stream_, nullptr);
            return state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING
                   || state == PW_STREAM_STATE_ERROR || failed_;
        }) && !failed_ && pw_stream_get_state(stream_, nullptr) != PW_STREAM_STATE_ERROR;
        if (!connected) {
            pw_stream_disconnect(stream_);
            streamConnected_ = false;
        }
        return connected;
    }

    void destroyStream()
    {
        if (stream_) {
            spa_hook_remove(&listener_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
    }

    static void onState(void* data, pw_stream_state, pw_stream_state state, const char*)
    {
        auto* self = static_cast<PipeWireIO*>(data);
        if (state == PW_STREAM_STATE_ERROR)
            self->failed_ = true;
        pw_thread_loop_signal(self->loop_.loop, false);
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

    PipeWireDeviceIOHost::Loop& loop_;
    std::string uid_;
    std::string together_;
    DeviceIOHost::Direction direction_;
    double rate_;
    DeviceIOProc proc_;
    void* client_;
    // As a port of a shared node (under the loop's lock).
    SharedNode* node_ = nullptr;
    std::unique_ptr<Link> link_;
    std::atomic<bool> mismatch_{false};
    // As a stream of its own.
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    bool streamConnected_ = false;
    bool running_ = false;
    bool failed_ = false;
};

std::mutex loopMutex;

} // namespace

bool PipeWireDeviceIOHost::Loop::open()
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
    if (core) {
        static const pw_registry_events events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = &Loop::onGlobal;
            e.global_remove = &Loop::onGlobalRemove;
            return e;
        }();
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        if (registry)
            pw_registry_add_listener(registry, &registryListener, &events, this);
        fallBack = pw_loop_add_event(pw_thread_loop_get_loop(loop), &Loop::onFallBack, this);
    }
    pw_thread_loop_unlock(loop);
    return core != nullptr && registry != nullptr;
}

PipeWireDeviceIOHost::Loop::~Loop()
{
    if (loop)
        pw_thread_loop_stop(loop);
    if (registry) {
        spa_hook_remove(&registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core)
        pw_core_disconnect(core);
    if (context)
        pw_context_destroy(context);
    if (loop)
        pw_thread_loop_destroy(loop);
}

void PipeWireDeviceIOHost::Loop::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                                          const spa_dict* props)
{
    auto* self = static_cast<Loop*>(data);
    if (!props)
        return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        if (const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME))
            self->nodes[id] = name;
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
        const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
        if (!node || !direction)
            return;
        GraphPort port;
        port.node = uint32_t(std::strtoul(node, nullptr, 10));
        port.output = std::strcmp(direction, "out") == 0;
        const char* monitor = spa_dict_lookup(props, PW_KEY_PORT_MONITOR);
        port.monitor = monitor && std::strcmp(monitor, "true") == 0;
        if (const char* index = spa_dict_lookup(props, PW_KEY_PORT_ID))
            port.index = uint32_t(std::strtoul(index, nullptr, 10));
        self->ports[id] = port;
    } else {
        return;
    }
    pw_thread_loop_signal(self->loop, false);
}

void PipeWireDeviceIOHost::Loop::onGlobalRemove(void* data, uint32_t id)
{
    auto* self = static_cast<Loop*>(data);
    self->nodes.erase(id);
    self->ports.erase(id);
}

void PipeWireDeviceIOHost::Loop::onFallBack(void* data, uint64_t)
{
    auto* self = static_cast<Loop*>(data);
    std::vector<PipeWireIO*> moving;
    for (PipeWireIO* io : self->ported)
        if (io->mismatched())
            moving.push_back(io);
    for (PipeWireIO* io : moving)
        io->fallBackToStream();
}

PipeWireDeviceIOHost::PipeWireDeviceIOHost() = default;

PipeWireDeviceIOHost::~PipeWireDeviceIOHost()
{
    delete loop_;
}

std::unique_ptr<DeviceIO> PipeWireDeviceIOHost::create(const QString& uid, Direction direction, double rate,
                                                       DeviceIOProc proc, void* client, const QString& together)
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
    return std::make_unique<PipeWireIO>(*loop_, uid, direction, rate > 0 ? rate : 48000, proc, client, together);
}

void installPipeWireDeviceIO()
{
    static PipeWireDeviceIOHost host;
    DeviceIOHost::install(&host);
}

} // namespace talvenor
