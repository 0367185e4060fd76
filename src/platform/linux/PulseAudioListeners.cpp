// The sound server's change notifications: the default input and the device list for the
// meeting microphone, the default output for the ringer, who records for the meeting
// detector. They run on a main loop and connection of their own, so a slow listener never
// holds up the queries and captures of PulseAudioSystem. The connection outlives the
// server: when it goes (or is not there yet) the loop connects again after a pause and
// the listeners keep their ids, hearing from the new server as from the old one.

#include "platform/linux/PulseAudioSystem.h"

#include <pulse/pulseaudio.h>
#include <pulse/timeval.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <map>
#include <mutex>

namespace talvenor {

class PulseAudioSystem::Listeners : public std::enable_shared_from_this<PulseAudioSystem::Listeners> {
public:
    // `server`: where to connect, the desktop's own server when empty. `connected` runs on
    // the listener loop's thread each time a connection becomes ready.
    Listeners(QByteArray server, std::function<void()> connected)
        : server_(std::move(server)), connected_(std::move(connected))
    {
    }

    ~Listeners()
    {
        if (!loop_)
            return;
        pa_threaded_mainloop_lock(loop_);
        if (retry_) {
            api()->time_free(retry_);
            retry_ = nullptr;
        }
        dropContextLocked();
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    // Main thread. Starts the listener loop and waits for the first answer of the server,
    // so that a listener added now hears every later change. Without a server the loop
    // keeps trying in the background, after a pause that grows as for the looks; false
    // only when no loop could be made.
    bool start()
    {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_)
            return false;
        pa_threaded_mainloop_set_name(loop_, "io.talvenor.pulse-listen");
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
            return false;
        }
        pa_threaded_mainloop_lock(loop_);
        connectLocked();
        while (context_) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state))
                break;
            pa_threaded_mainloop_wait(loop_);
        }
        pa_threaded_mainloop_unlock(loop_);
        return true;
    }

    int add(AudioSystemEvent event, std::function<void()> handler)
    {
        std::lock_guard guard(mutex_);
        const int id = next_++;
        entries_[id] = Entry{event, std::make_shared<std::function<void()>>(std::move(handler))};
        return id;
    }

    void remove(int id)
    {
        std::lock_guard guard(mutex_);
        entries_.erase(id);
    }

    std::optional<double> rate(uint32_t index)
    {
        struct Answer {
            pa_threaded_mainloop* loop;
            bool done = false;
            double rate = 0;
        } answer{loop_};
        pa_threaded_mainloop_lock(loop_);
        pa_operation* op = context_ && pa_context_get_state(context_) == PA_CONTEXT_READY
                               ? pa_context_get_source_info_by_index(
                                     context_, index,
                                     [](pa_context*, const pa_source_info* i, int eol, void* data) {
                                         auto* a = static_cast<Answer*>(data);
                                         if (eol == 0 && i)
                                             a->rate = i->sample_spec.rate;
                                         else
                                             a->done = true;
                                         pa_threaded_mainloop_signal(a->loop, 0);
                                     },
                                     &answer)
                               : nullptr;
        if (op) {
            while (!answer.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
                pa_threaded_mainloop_wait(loop_);
            pa_operation_unref(op);
        }
        pa_threaded_mainloop_unlock(loop_);
        if (answer.rate <= 0)
            return std::nullopt;
        return answer.rate;
    }

private:
    struct Entry {
        AudioSystemEvent event;
        std::shared_ptr<std::function<void()>> handler;
    };

    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

    // Under the loop's lock: a new connection; its state callback takes it from there.
    void connectLocked()
    {
        dropContextLocked();
        context_ = pa_context_new(api(), "Talvenor listener");
        if (!context_) {
            retryLaterLocked();
            return;
        }
        pa_context_set_state_callback(context_, &Listeners::onState, this);
        if (pa_context_connect(context_, server_.isEmpty() ? nullptr : server_.constData(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr)
            < 0) {
            dropContextLocked();
            retryLaterLocked();
        }
    }

    void dropContextLocked()
    {
        if (!context_)
            return;
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    // Under the loop's lock. The server is away (never came, refused us or ended): try
    // again after the pause, which doubles up to its longest while nobody answers.
    void retryLaterLocked()
    {
        away_ = true;
        if (retry_)
            return;
        pause_ = std::clamp(pause_ * 2, PulseAudioSystem::firstReconnectPause, PulseAudioSystem::longestReconnectPause);
        timeval when;
        pa_gettimeofday(&when);
        pa_timeval_add(&when, pa_usec_t(pause_ * PA_USEC_PER_SEC));
        retry_ = api()->time_new(api(), &when, &Listeners::onRetry, this);
    }

    // The listener loop's thread.
    static void onRetry(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data)
    {
        auto* self = static_cast<Listeners*>(data);
        api->time_free(event);
        self->retry_ = nullptr;
        self->connectLocked();
    }

    // The listener loop's thread.
    static void onState(pa_context* context, void* data)
    {
        auto* self = static_cast<Listeners*>(data);
        pa_threaded_mainloop_signal(self->loop_, 0);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            self->ready(context);
        } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            // The context is dropped by the retry, outside its own callback.
            self->retryLaterLocked();
        }
    }

    // The listener loop's thread, on a ready connection.
    void ready(pa_context* context)
    {
        pause_ = 0;
        pa_context_set_subscribe_callback(context, &Listeners::onEvent, this);
        if (pa_operation* op = pa_context_subscribe(
                context,
                pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE
                                       | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
                nullptr, nullptr))
            pa_operation_unref(op);
        // The defaults as they are now: told apart from the last ones known, so a default
        // that moved while the server was away is reported like any other move.
        if (pa_operation* op = pa_context_get_server_info(context, &Listeners::onServerInfo, this))
            pa_operation_unref(op);
        if (std::exchange(away_, false)) {
            // Nothing was heard while the server was away (or until it first came).
            post(AudioSystemEvent::deviceList);
            post(AudioSystemEvent::recordingStreams);
        }
        if (connected_)
            connected_();
    }

    // The listener loop's thread.
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t, void* data)
    {
        auto* self = static_cast<Listeners*>(data);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            if (pa_operation* op = pa_context_get_server_info(context, &Listeners::onServerInfo, self))
                pa_operation_unref(op);
        } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE
                   && (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE)) {
            self->post(AudioSystemEvent::deviceList);
        } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
            self->post(AudioSystemEvent::recordingStreams);
        }
    }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* data)
    {
        auto* self = static_cast<Listeners*>(data);
        if (!info)
            return;
        const QByteArray source(info->default_source_name ? info->default_source_name : "");
        const QByteArray sink(info->default_sink_name ? info->default_sink_name : "");
        const bool first = !self->knowsDefault_;
        self->knowsDefault_ = true;
        const bool inputMoved = std::exchange(self->lastDefault_, source) != source;
        const bool outputMoved = std::exchange(self->lastDefaultSink_, sink) != sink;
        if (first)
            return;
        if (inputMoved)
            self->post(AudioSystemEvent::defaultInput);
        if (outputMoved)
            self->post(AudioSystemEvent::defaultOutput);
    }

    void post(AudioSystemEvent event)
    {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [weak = weak_from_this(), event] {
                const auto self = weak.lock();
                if (!self)
                    return;
                std::vector<std::weak_ptr<std::function<void()>>> handlers;
                {
                    std::lock_guard guard(self->mutex_);
                    for (const auto& [id, entry] : self->entries_)
                        if (entry.event == event)
                            handlers.push_back(entry.handler);
                }
                // A handler removed by an earlier one in this round is not called.
                for (const auto& h : handlers)
                    if (const auto handler = h.lock())
                        (*handler)();
            },
            Qt::QueuedConnection);
    }

    const QByteArray server_;
    const std::function<void()> connected_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr; // under the loop's lock, as are the three below
    pa_time_event* retry_ = nullptr;
    double pause_ = 0;
    bool away_ = false; // no ready connection since the last one ended (or ever)
    std::mutex mutex_;
    std::map<int, Entry> entries_;
    int next_ = 1;
    QByteArray lastDefault_; // the listener loop's thread
    QByteArray lastDefaultSink_; // the listener loop's thread
    bool knowsDefault_ = false;
};

PulseAudioSystem::Listeners* PulseAudioSystem::listeners()
{
    if (!listeners_) {
        // A server that answers the listeners is there for the looks too: their pause ends.
        auto made = std::make_shared<Listeners>(server_, [this] { connectRetryAt_ = 0; });
        if (!made->start())
            return nullptr;
        listeners_ = std::move(made);
    }
    return listeners_.get();
}

std::optional<int> PulseAudioSystem::addListener(AudioSystemEvent event, uint32_t, std::function<void()> handler)
{
    // Our streams run at the rate they were opened with and the server converts, so a
    // device's own rate change needs nothing from the mixer: no rate listener here.
    if (event == AudioSystemEvent::nominalRate)
        return std::nullopt;
    Listeners* made = listeners();
    if (!made)
        return std::nullopt;
    return made->add(event, std::move(handler));
}

void PulseAudioSystem::removeListener(int id)
{
    if (listeners_)
        listeners_->remove(id);
}

std::optional<double> PulseAudioSystem::nominalSampleRate(uint32_t id)
{
    Listeners* made = listeners();
    if (!made)
        return std::nullopt;
    return made->rate(id);
}

} // namespace talvenor
