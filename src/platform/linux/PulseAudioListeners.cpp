// The sound server's change notifications: the default input and the device list for the
// meeting microphone, the default output for the ringer. They run on a main loop and connection of their own, so a slow
// listener never holds up the queries and captures of PulseAudioSystem.

#include "platform/linux/PulseAudioSystem.h"

#include <pulse/pulseaudio.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>

#include <map>
#include <mutex>

namespace talvenor {

class PulseAudioSystem::Listeners : public std::enable_shared_from_this<PulseAudioSystem::Listeners> {
public:
    ~Listeners()
    {
        if (!loop_)
            return;
        pa_threaded_mainloop_lock(loop_);
        if (context_) {
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    // Main thread.
    bool connect()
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
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Talvenor listener");
        bool ready = false;
        if (context_) {
            pa_context_set_state_callback(context_, &Listeners::onState, loop_);
            if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
                for (;;) {
                    const pa_context_state_t state = pa_context_get_state(context_);
                    if (state == PA_CONTEXT_READY) {
                        ready = true;
                        break;
                    }
                    if (!PA_CONTEXT_IS_GOOD(state))
                        break;
                    pa_threaded_mainloop_wait(loop_);
                }
            }
        }
        if (ready) {
            pa_context_set_subscribe_callback(context_, &Listeners::onEvent, this);
            if (pa_operation* op = pa_context_subscribe(
                    context_,
                    pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE
                                           | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
                    nullptr, nullptr))
                pa_operation_unref(op);
            // The default as it is now, so the first change can be told apart.
            if (pa_operation* op = pa_context_get_server_info(context_, &Listeners::onServerInfo, this))
                pa_operation_unref(op);
        }
        pa_threaded_mainloop_unlock(loop_);
        return ready;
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
        pa_operation* op = context_ ? pa_context_get_source_info_by_index(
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

    static void onState(pa_context*, void* loop)
    {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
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

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::mutex mutex_;
    std::map<int, Entry> entries_;
    int next_ = 1;
    QByteArray lastDefault_; // the listener loop's thread
    QByteArray lastDefaultSink_; // the listener loop's thread
    bool knowsDefault_ = false;
};

std::optional<int> PulseAudioSystem::addListener(AudioSystemEvent event, uint32_t, std::function<void()> handler)
{
    // Our streams run at the rate they were opened with and the server converts, so a
    // device's own rate change needs nothing from the mixer: no rate listener here.
    if (event == AudioSystemEvent::nominalRate)
        return std::nullopt;
    if (!listeners_) {
        auto made = std::make_shared<Listeners>();
        if (!made->connect())
            return std::nullopt;
        listeners_ = std::move(made);
    }
    return listeners_->add(event, std::move(handler));
}

void PulseAudioSystem::removeListener(int id)
{
    if (listeners_)
        listeners_->remove(id);
}

std::optional<double> PulseAudioSystem::nominalSampleRate(uint32_t id)
{
    if (!listeners_) {
        auto made = std::make_shared<Listeners>();
        if (!made->connect())
            return std::nullopt;
        listeners_ = std::move(made);
    }
    return listeners_->rate(id);
}

} // namespace talvenor
