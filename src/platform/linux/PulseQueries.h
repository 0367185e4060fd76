#pragma once

// Questions to the sound server shared by the device listing and the captures of what
// the outputs play: waiting for one answer, reading a property, the server's defaults
// and one output's details. Every call expects the main-loop lock to be held.

#include "platform/linux/PulseAudioSystem.h"
#include "platform/linux/PulseLoop.h"

#include "foundation/Clock.h"

#include <pulse/pulseaudio.h>

#include <QByteArray>
#include <QMap>
#include <QString>

#include <cstdint>
#include <optional>

namespace talvenor::pulse_query {

// One request's answer; the server's callback fills it in and calls `finish`.
struct Waiter {
    explicit Waiter(PulseLoop* l) : loop(l) {}
    PulseLoop* loop;
    bool done = false;
    bool ok = false;

    void finish(bool succeeded)
    {
        ok = succeeded;
        done = true;
        loop->signal();
    }
};

// Runs one server request and waits for its answer (the lock is released meanwhile), for
// `seconds` at most when given. A request the server never answers ends when the context
// fails.
inline bool await(PulseAudioSystem::Locked& lock, Waiter& w, pa_operation* op,
                  std::optional<double> seconds = std::nullopt)
{
    if (!op)
        return false;
    const double until = seconds ? SystemClock::monotonicSeconds() + *seconds : 0;
    while (!w.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        if (!seconds)
            lock.wait();
        else if (!lock.wait(until - SystemClock::monotonicSeconds()))
            break;
    }
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa_operation_cancel(op); // its answer must not reach a waiter that is gone
    pa_operation_unref(op);
    return w.done && w.ok;
}

inline QString property(const pa_proplist* p, const char* key)
{
    const char* v = p ? pa_proplist_gets(p, key) : nullptr;
    return v ? QString::fromUtf8(v) : QString();
}

inline AudioTransport transportFrom(const char* driverName, const pa_proplist* p)
{
    QMap<QString, QString> properties;
    for (const char* key : {"device.class", "media.class", "factory.name", "device.bus", "device.form_factor"}) {
        const QString value = property(p, key);
        if (!value.isEmpty())
            properties.insert(QString::fromLatin1(key), value);
    }
    return PulseAudioSystem::transportOf(QString::fromUtf8(driverName ? driverName : ""), properties);
}

struct ServerInfo {
    QByteArray defaultSource;
    QByteArray defaultSink;
};

inline std::optional<ServerInfo> serverInfo(PulseAudioSystem::Locked& lock, PulseLoop* loop)
{
    struct Reply : Waiter {
        using Waiter::Waiter;
        ServerInfo info;
    } w(loop);
    if (!lock.context())
        return std::nullopt;
    auto onServer = [](pa_context*, const pa_server_info* i, void* userdata) {
        auto* r = static_cast<Reply*>(userdata);
        if (i) {
            r->info.defaultSource = QByteArray(i->default_source_name ? i->default_source_name : "");
            r->info.defaultSink = QByteArray(i->default_sink_name ? i->default_sink_name : "");
        }
        r->finish(i != nullptr);
    };
    if (!await(lock, w, pa_context_get_server_info(lock.context(), onServer, &w)))
        return std::nullopt;
    return w.info;
}

// One output (sink): where its monitor source is, how it is attached, and whether its
// active port is headphones (unknown without a port).
struct SinkInfo {
    uint32_t index = PA_INVALID_INDEX;
    QByteArray name;
    QByteArray monitor;
    QString description;
    AudioTransport transport = AudioTransport::other;
    std::optional<bool> headphones;
};

namespace detail {
struct SinkReply : Waiter {
    using Waiter::Waiter;
    std::optional<SinkInfo> sink;
};

inline void onSink(pa_context*, const pa_sink_info* i, int eol, void* userdata)
{
    auto* r = static_cast<SinkReply*>(userdata);
    if (eol != 0) {
        r->finish(eol > 0);
        return;
    }
    if (r->sink)
        return;
    SinkInfo s;
    s.index = i->index;
    s.name = QByteArray(i->name ? i->name : "");
    s.monitor = QByteArray(i->monitor_source_name ? i->monitor_source_name : "");
    s.description = QString::fromUtf8(i->description ? i->description : "");
    s.transport = transportFrom(i->driver, i->proplist);
    if (i->active_port) {
        const QByteArray port(i->active_port->name ? i->active_port->name : "");
        s.headphones = i->active_port->type == PA_DEVICE_PORT_TYPE_HEADPHONES || port.toLower().contains("headphone");
    }
    r->sink = std::move(s);
}
} // namespace detail

inline std::optional<SinkInfo> sinkByName(PulseAudioSystem::Locked& lock, PulseLoop* loop,
                                          const QByteArray& name)
{
    detail::SinkReply w(loop);
    if (!lock.context() || name.isEmpty())
        return std::nullopt;
    if (!await(lock, w, pa_context_get_sink_info_by_name(lock.context(), name.constData(), detail::onSink, &w)))
        return std::nullopt;
    return w.sink;
}

inline std::optional<SinkInfo> sinkByIndex(PulseAudioSystem::Locked& lock, PulseLoop* loop, uint32_t index)
{
    detail::SinkReply w(loop);
    if (!lock.context())
        return std::nullopt;
    if (!await(lock, w, pa_context_get_sink_info_by_index(lock.context(), index, detail::onSink, &w)))
        return std::nullopt;
    return w.sink;
}

} // namespace talvenor::pulse_query
