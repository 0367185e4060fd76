/*
 * Puts a driver core on the PipeWire graph as two mono 48 kHz streams: a feed that programs play
 * into and a microphone that they record from. The feed's process callback writes its frames into
 * the driver and the microphone's reads them back, both at sample times from one shared clock. The
 * main loop does the control work: links to the feed's node start and stop its IO, and the
 * driver's device list decides whether the microphone stream exists. `start` must come before
 * `run`, and `stop` clears up after either, including a start that failed halfway.
 */
#include "audiohost/PipeWireHost.h"

#include "audiohost/DriverSampleClock.h"
#include "driver/TalvenorAudioDriver.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace talvenor::audiohost {

namespace {

using namespace talvenor::driver;

constexpr ClientID kFeedClient = 1;
constexpr ClientID kMicrophoneClient = 1;
// The microphone's extra delay while the graph runs at another rate, in 48 kHz frames.
constexpr uint32_t kResamplingMargin = 32;

// `detail` is the only argument passed to the format, so a message may hold one %s and no other
// conversion.
void logLine(const char* format, const char* detail = "")
{
    std::fprintf(stderr, "[talvenor-audio] ");
    std::fprintf(stderr, format, detail);
    std::fputc('\n', stderr);
}

// One stream's real-time side: the driver, the object ids it speaks for and the graph
// position that PipeWire hands the node. Read on the data thread only.
struct StreamSide {
    DriverRef driver = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    // Stored by `onIOChanged` and loaded by `graphCycle`; null makes the cycle unknown to the
    // clock.
    std::atomic<spa_io_position*> position{nullptr};
    DriverSampleClock* clock = nullptr; // shared by both sides
};

// Except for `propertiesChanged`, the control callbacks run on the main loop, so the link map and
// the running flags need no lock. The process callbacks use a `StreamSide` and the clock instead
// of these members.
class Host {
public:
    bool start(int argc, char** argv);
    int run();
    void stop();

private:
    static Status propertiesChanged(const HostInterface* host, ObjectID object, uint32_t count,
                                    const PropertyAddress* addresses);
    static void onPublishEvent(void* data, uint64_t count);
    static void onSignal(void* data, int signalNumber);
    static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);
    static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                         const spa_dict* props);
    static void onGlobalRemove(void* data, uint32_t id);
    static void onIOChanged(void* data, uint32_t id, void* area, uint32_t size);
    static void onFeedState(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void onFeedProcess(void* data);
    static void onMicrophoneProcess(void* data);

    pw_stream* makeStream(StreamSide& side, const char* name, const char* description, const char* mediaClass,
                          pw_direction direction, const pw_stream_events* events);
    void reconcileMicrophone();
    void reconcileFeedIO();

    HostInterface hostInterface_{&Host::propertiesChanged};
    DriverRef driver_ = nullptr;

    pw_main_loop* mainLoop_ = nullptr;
    pw_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    spa_hook coreListener_{};
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    spa_source* publishEvent_ = nullptr;

    // The readable window is the ring less its guard frames; a microphone position further behind
    // the feed than this is placed anew.
    DriverSampleClock clock_{kRingFrames - kIOGuardFrames};
    StreamSide feed_;
    StreamSide microphone_;
    bool microphoneStarted_ = false;
    // Invalid until the stream gets its node; `reconcileFeedIO` counts no links until then.
    uint32_t feedNode_ = SPA_ID_INVALID;
    std::map<uint32_t, uint32_t> linkInputs_; // link id → the node it feeds into
    bool feedRunning_ = false;
    // The result of `run`: 0 after a signal, 1 once the server is gone or the feed has failed.
    int status_ = 0;

    // The core's publish queue signals from its own thread; the loop may be gone by then.
    static std::mutex signalMutex_;
    // The way from the driver's callback to the host, since `propertiesChanged` is static and gets
    // no host pointer of ours.
    static Host* signalTarget_;
};

std::mutex Host::signalMutex_;
Host* Host::signalTarget_ = nullptr;

// Ignores which property changed and only wakes the main loop, where the device list is read
// again. Streams are thus created and destroyed on the loop's thread, not on the caller's.
Status Host::propertiesChanged(const HostInterface*, ObjectID, uint32_t, const PropertyAddress*)
{
    // Held across the signal as well as the check, so `stop` cannot destroy the loop in between.
    std::lock_guard lock(signalMutex_);
    if (signalTarget_ && signalTarget_->publishEvent_)
        pw_loop_signal_event(signalTarget_->loop_, signalTarget_->publishEvent_);
    return kStatusOK;
}

// The count does not matter: several notifications may arrive as one event, and the reconciling
// works from the current state.
void Host::onPublishEvent(void* data, uint64_t)
{
    static_cast<Host*>(data)->reconcileMicrophone();
}

void Host::onSignal(void* data, int)
{
    pw_main_loop_quit(static_cast<Host*>(data)->mainLoop_);
}

// Only a broken connection on the core object ends the host; errors on other objects or with other
// codes leave it running.
void Host::onCoreError(void* data, uint32_t id, int, int res, const char* message)
{
    auto* host = static_cast<Host*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
        logLine("The PipeWire server went away: %s", message ? message : "");
        host->status_ = 1;
        pw_main_loop_quit(host->mainLoop_);
    }
}

// Keeps the links of all nodes, not just the feed's, because a link may be announced before the
// feed's node id is known. The registry also announces objects that existed before the listener
// was added, so earlier links count too.
void Host::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
{
    auto* host = static_cast<Host*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0 || !props)
        return;
    const char* input = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
    if (!input)
        return;
    host->linkInputs_[id] = static_cast<uint32_t>(std::strtoul(input, nullptr, 10));
    host->reconcileFeedIO();
}

// A removal carries just the id, hence the map. Erasing an id that was not a link returns 0 and
// changes nothing.
void Host::onGlobalRemove(void* data, uint32_t id)
{
    auto* host = static_cast<Host*>(data);
    if (host->linkInputs_.erase(id))
        host->reconcileFeedIO();
}

// Serves both streams. The release store pairs with the acquire load in `graphCycle`, and an area
// too small for a position counts as none.
void Host::onIOChanged(void* data, uint32_t id, void* area, uint32_t size)
{
    auto* side = static_cast<StreamSide*>(data);
    if (id == SPA_IO_Position)
        side->position.store(size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr,
                             std::memory_order_release);
}

void Host::onFeedState(void* data, pw_stream_state, pw_stream_state state, const char* error)
{
    auto* host = static_cast<Host*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        logLine("Talvenor Feed failed: %s", error ? error : "");
        host->status_ = 1;
        pw_main_loop_quit(host->mainLoop_);
        return;
    }
    // The node id appears as the stream connects and may change if it gets a new node, so it is
    // read at each state change and the links are counted again when it differs.
    const uint32_t node = pw_stream_get_node_id(host->feed_.stream);
    if (node != host->feedNode_) {
        host->feedNode_ = node;
        host->reconcileFeedIO();
    }
}

// The graph cycle a stream runs in: the same for both streams while they share a driver.
static GraphCycle graphCycle(StreamSide& side)
{
    GraphCycle cycle;
    spa_io_position* io = side.position.load(std::memory_order_acquire);
    // The default cycle has an unknown position; the clock then reports no missed cycles and goes
    // on by its own frame counters.
    if (!io)
        return cycle;
    cycle.position = io->clock.position;
    cycle.duration = io->clock.duration;
    cycle.rateNum = io->clock.rate.num;
    cycle.rateDenom = io->clock.rate.denom;
    return cycle;
}

// Runs on the data thread. Takes one buffer, gets its sample time from the clock and hands the
// frames to the driver as a mix write, with the begin and end calls around it.
void Host::onFeedProcess(void* data)
{
    auto* side = static_cast<StreamSide*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(side->stream);
    if (!buffer)
        return;
    spa_data& plane = buffer->buffer->datas[0];
    if (plane.data && plane.chunk) {
        // The offset is clamped first, so `maxsize - offset` cannot wrap below zero and the frame
        // count stays inside the mapped buffer.
        const uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
        const uint32_t frames = std::min(plane.chunk->size, plane.maxsize - offset) / sizeof(float);
        IOCycleInfo cycle{};
        // This call also advances the feed's counter, so it must be made once per buffer: three
        // buffers of 1024 frames get the times 0, 1024 and 2048.
        cycle.mOutputTime.mSampleTime = double(side->clock->feedCycle(graphCycle(*side), frames));
        cycle.mOutputTime.mFlags = kTimeStampSampleTimeValid;
        auto* samples = static_cast<float*>(SPA_PTROFF(plane.data, offset, void));
        DriverRef driver = side->driver;
        (*driver)->BeginIOOperation(driver, kObjectID_Feed, kFeedClient, kIOOperationWriteMix, frames, &cycle);
        (*driver)->DoIOOperation(driver, kObjectID_Feed, kObjectID_FeedStream, kFeedClient, kIOOperationWriteMix,
                                 frames, &cycle, samples, nullptr);
        (*driver)->EndIOOperation(driver, kObjectID_Feed, kFeedClient, kIOOperationWriteMix, frames, &cycle);
    }
    // Goes back even when it held no usable data, or the stream would run out of buffers.
    pw_stream_queue_buffer(side->stream, buffer);
}

// Runs on the data thread. Decides how many frames the cycle wants, asks the clock where to read
// and how many of them are ready, and fills the rest with silence.
void Host::onMicrophoneProcess(void* data)
{
    auto* side = static_cast<StreamSide*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(side->stream);
    if (!buffer)
        return;
    spa_data& plane = buffer->buffer->datas[0];
    if (plane.data && plane.chunk) {
        const GraphCycle graph = graphCycle(*side);
        uint32_t frames = plane.maxsize / sizeof(float);
        // Without a requested size the graph's duration is converted: 1024 ticks at 44.1 kHz are
        // 1114.6 frames, rounded up to 1115. With an unknown cycle the whole buffer is filled.
        if (buffer->requested)
            frames = std::min<uint32_t>(frames, uint32_t(buffer->requested));
        else if (const int64_t cycleFrames = graph.frames48k(graph.duration); cycleFrames > 0)
            frames = std::min<uint32_t>(frames, uint32_t(cycleFrames));
        // Two converters between the feed and the microphone differ by a frame or two from
        // cycle to cycle: a little delay keeps the microphone from catching up with the feed.
        const DriverSampleClock::Read read =
            side->clock->microphoneCycle(graph, frames, graph.resampled() ? kResamplingMargin : 0);
        auto* samples = static_cast<float*>(plane.data);
        IOCycleInfo cycle{};
        // At 48 kHz with 1024-frame cycles, if the feed has just written 4096 to 5119 in this
        // cycle, the microphone reads 3072 to 4095.
        cycle.mInputTime.mSampleTime = double(read.time);
        cycle.mInputTime.mFlags = kTimeStampSampleTimeValid;
        DriverRef driver = side->driver;
        if (read.frames > 0)
            (*driver)->DoIOOperation(driver, kObjectID_Microphone, kObjectID_MicrophoneStream, kMicrophoneClient,
                                     kIOOperationReadInput, read.frames, &cycle, samples, nullptr);
        // The output buffer may hold old samples, so what the driver did not fill is zeroed;
        // before the feed's first cycle that is the whole buffer.
        std::fill(samples + read.frames, samples + frames, 0.0f);
        plane.chunk->offset = 0;
        plane.chunk->stride = sizeof(float);
        plane.chunk->size = frames * sizeof(float);
    }
    pw_stream_queue_buffer(side->stream, buffer);
}

// Creates and connects one stream and returns null on failure, with `side.stream` null as well.
// The `events` must suit the data pointer chosen below, because the callbacks cast it without a
// check.
pw_stream* Host::makeStream(StreamSide& side, const char* name, const char* description, const char* mediaClass,
                            pw_direction direction, const pw_stream_events* events)
{
    // The shared node group has PipeWire schedule both streams under one driver, which lets the
    // clock compare their graph positions. The stream takes ownership of the properties.
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, mediaClass, PW_KEY_NODE_NAME, name,
                                             PW_KEY_NODE_DESCRIPTION, description, PW_KEY_NODE_NICK, description,
                                             PW_KEY_NODE_GROUP, "talvenor-audio", PW_KEY_NODE_WANT_DRIVER, "true",
                                             PW_KEY_NODE_VIRTUAL, "true", PW_KEY_AUDIO_CHANNELS, "1",
                                             PW_KEY_AUDIO_RATE, "48000", "audio.position", "MONO",
                                             // Never chosen as a default on its own: the program decides.
                                             "priority.session", "0", "priority.driver", "0", nullptr);
    side.driver = driver_;
    side.clock = &clock_;
    // Set before the listener is added, because `onFeedState` reads the feed's stream from here.
    side.stream = pw_stream_new(core_, name, props);
    if (!side.stream)
        return nullptr;
    // An input stream, the feed, reports to the host for `onFeedState`; an output stream, the
    // microphone, reports to its own side for the IO callbacks.
    pw_stream_add_listener(side.stream, &side.listener, events, direction == PW_DIRECTION_INPUT ? (void*)this : (void*)&side);

    uint8_t podBuffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
    spa_audio_info_raw info{};
    // This one format is the only one offered, so the stream converts whatever the graph runs at,
    // and the process callbacks can treat a frame as a single float.
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = 48000;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // Without the autoconnect flag the stream makes no links by itself. Buffer mapping provides
    // `plane.data`, and the real-time flag puts the process callback on the data thread.
    const int result = pw_stream_connect(
        side.stream, direction, PW_ID_ANY,
        pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
    if (result < 0) {
        logLine("Could not connect %s", description);
        pw_stream_destroy(side.stream);
        side.stream = nullptr;
    }
    return side.stream;
}

// Brings the driver's feed IO in line with the link count, and does nothing when they already
// agree. As links go 0, 1, 2, 1, 0, IO starts at the first and stops at the last.
void Host::reconcileFeedIO()
{
    size_t links = 0;
    if (feedNode_ != SPA_ID_INVALID)
        links = size_t(std::count_if(linkInputs_.begin(), linkInputs_.end(),
                                     [&](const auto& entry) { return entry.second == feedNode_; }));
    if (links > 0 && !feedRunning_) {
        feedRunning_ = true;
        (*driver_)->StartIO(driver_, kObjectID_Feed, kFeedClient);
        logLine("Feed started%s");
    } else if (links == 0 && feedRunning_) {
        feedRunning_ = false;
        (*driver_)->StopIO(driver_, kObjectID_Feed, kFeedClient);
        logLine("Feed stopped%s");
    }
}

// Makes the microphone stream exist exactly while the driver lists the device. Safe to repeat; if
// creating the stream fails, `stream` stays null and the next publish event tries again.
void Host::reconcileMicrophone()
{
    ObjectID devices[8] = {};
    uint32_t size = 0;
    const PropertyAddress address{sel::DeviceList, kScopeGlobal, 0};
    if ((*driver_)->GetPropertyData(driver_, kObjectID_PlugIn, 0, &address, 0, nullptr, sizeof devices, &size,
                                    devices) != kStatusOK)
        return;
    // `size` comes back in bytes, so it is divided to get the end of the listed ids.
    const bool published =
        std::find(devices, devices + size / sizeof(ObjectID), kObjectID_Microphone) != devices + size / sizeof(ObjectID);
    if (published && !microphone_.stream) {
        // Its events reach the StreamSide, which has no Host; the microphone needs no state changes.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.io_changed = &Host::onIOChanged;
            e.process = &Host::onMicrophoneProcess;
            return e;
        }();
        // Must come before the stream can run: the clock would otherwise go on from the position
        // where the previous microphone stream stopped.
        clock_.restartMicrophone();
        if (makeStream(microphone_, kMicrophoneUID, "Talvenor Microphone", "Audio/Source", PW_DIRECTION_OUTPUT,
                       &events)) {
            (*driver_)->StartIO(driver_, kObjectID_Microphone, kMicrophoneClient);
            microphoneStarted_ = true;
            logLine("Talvenor Microphone published%s");
        }
    } else if (!published && microphone_.stream) {
        pw_stream_destroy(microphone_.stream);
        microphone_.stream = nullptr;
        // The position area belonged to the destroyed stream's node. It is cleared after the
        // destroy, when no process callback can still be reading it.
        microphone_.position.store(nullptr);
        if (microphoneStarted_)
            (*driver_)->StopIO(driver_, kObjectID_Microphone, kMicrophoneClient);
        microphoneStarted_ = false;
        logLine("Talvenor Microphone withdrawn%s");
    }
}

// Sets up in dependency order: library, driver, loop, driver callbacks, server connection,
// streams. A false return leaves what was made so far in the members for `stop` to release.
bool Host::start(int argc, char** argv)
{
    pw_init(&argc, &argv);

    void* reference = TalvenorAudio_Create(nullptr, &kPlugInTypeUUID);
    void* queried = nullptr;
    if (!reference || (*static_cast<DriverRef>(reference))->QueryInterface(reference, kDriverInterfaceUUID, &queried) != 0 ||
        !queried) {
        logLine("The driver core could not be loaded%s");
        return false;
    }
    driver_ = static_cast<DriverRef>(queried);

    mainLoop_ = pw_main_loop_new(nullptr);
    if (!mainLoop_)
        return false;
    loop_ = pw_main_loop_get_loop(mainLoop_);
    pw_loop_add_signal(loop_, SIGINT, &Host::onSignal, this);
    pw_loop_add_signal(loop_, SIGTERM, &Host::onSignal, this);
    publishEvent_ = pw_loop_add_event(loop_, &Host::onPublishEvent, this);
    {
        // Set once the event exists and before `Initialize`, so a notification sent during
        // initialisation is kept as a pending event. The loop handles it in `run`, when the core
        // connection is there.
        std::lock_guard lock(signalMutex_);
        signalTarget_ = this;
    }
    if ((*driver_)->Initialize(driver_, &hostInterface_) != kStatusOK) {
        logLine("The driver core did not initialise%s");
        return false;
    }

    context_ = pw_context_new(loop_, nullptr, 0);
    if (!context_)
        return false;
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
        logLine("Could not connect to PipeWire%s");
        return false;
    }
    // Static because a listener keeps a pointer to its event table instead of copying it; the same
    // holds for the other tables here.
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = &Host::onCoreError;
        return e;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &Host::onGlobal;
        e.global_remove = &Host::onGlobalRemove;
        return e;
    }();
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);

    static const pw_stream_events feedEvents = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = &Host::onFeedState;
        return e;
    }();
    // The feed's state goes to the host; its real-time side listens separately.
    if (!makeStream(feed_, kFeedUID, "Talvenor Feed", "Stream/Input/Audio", PW_DIRECTION_INPUT, &feedEvents))
        return false;
    static const pw_stream_events feedIO = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.io_changed = &Host::onIOChanged;
        e.process = &Host::onFeedProcess;
        return e;
    }();
    static spa_hook feedIOListener{};
    // A second listener on the same stream, since the IO callbacks need `feed_` as their data
    // while the state callback needs the host.
    pw_stream_add_listener(feed_.stream, &feedIOListener, &feedIO, &feed_);
    // Covers a microphone that is published already. Its failure does not fail the start.
    reconcileMicrophone();
    logLine("Talvenor Feed is ready%s");
    return true;
}

int Host::run()
{
    pw_main_loop_run(mainLoop_);
    return status_;
}

// Also runs after a failed start, hence the null checks.
void Host::stop()
{
    {
        std::lock_guard lock(signalMutex_);
        // From here on `propertiesChanged` returns without touching the loop, which is destroyed
        // below.
        signalTarget_ = nullptr;
    }
    if (microphone_.stream)
        pw_stream_destroy(microphone_.stream);
    microphone_.stream = nullptr;
    if (feed_.stream)
        pw_stream_destroy(feed_.stream);
    feed_.stream = nullptr;
    if (driver_ && feedRunning_)
        (*driver_)->StopIO(driver_, kObjectID_Feed, kFeedClient);
    feedRunning_ = false;
    // The registry is a proxy on the core, the core belongs to the context and the context runs on
    // the loop, so they are released in that order.
    if (registry_)
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_)
        pw_core_disconnect(core_);
    if (context_)
        pw_context_destroy(context_);
    if (mainLoop_)
        pw_main_loop_destroy(mainLoop_);
    pw_deinit();
}

} // namespace

int runPipeWireHost(int argc, char** argv)
{
    static Host host; // the core's publish queue may still call in after main returns
    int status = 1;
    if (host.start(argc, argv))
        status = host.run();
    host.stop();
    return status;
}

} // namespace talvenor::audiohost
