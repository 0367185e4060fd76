#pragma once

// Record-stream plumbing shared by the microphone capture and the captures of what the
// outputs play: connecting a stream and waiting until it is ready, learning its timing,
// and taking it down again. Every call expects the main-loop lock to be held.

#include "platform/linux/PulseAudioSystem.h"

#include <pulse/pulseaudio.h>

#include <QString>

#include <cstddef>
#include <cstdint>

namespace talvenor::pulse_record {

inline QString contextError(pa_context* context)
{
    return QString::fromUtf8(pa_strerror(pa_context_errno(context)));
}

// Connects `stream` for recording from `device` (null: the server's default) with about
// `fragmentBytes` per delivery, and waits until it is ready. Returns false, with the
// server's error in `error`, when the stream fails on the way; the caller takes a failed
// stream down.
inline bool connectAndAwaitReady(PulseAudioSystem::Locked& lock, pa_context* context, pa_stream* stream,
                                 const char* device, size_t fragmentBytes, int flags, QString& error)
{
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(fragmentBytes);
    if (pa_stream_connect_record(stream, device, &attr, pa_stream_flags_t(flags)) < 0) {
        error = contextError(context);
        return false;
    }
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY)
            return true;
        if (!PA_STREAM_IS_GOOD(state)) {
            error = contextError(context);
            return false;
        }
        lock.wait();
    }
}

// Asks the server for the stream's timing and waits for the answer (the lock is released
// meanwhile). A request the server never answers ends when the context fails.
inline bool updateTiming(PulseAudioSystem::Locked& lock, pa_threaded_mainloop* loop, pa_stream* stream)
{
    struct Reply {
        pa_threaded_mainloop* loop;
        bool done = false;
        bool ok = false;
    } reply{loop};
    pa_operation* op = pa_stream_update_timing_info(
        stream,
        [](pa_stream*, int success, void* userdata) {
            auto* r = static_cast<Reply*>(userdata);
            r->ok = success != 0;
            r->done = true;
            pa_threaded_mainloop_signal(r->loop, 0);
        },
        &reply);
    if (!op)
        return false;
    while (!reply.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        lock.wait();
    pa_operation_unref(op);
    return reply.done && reply.ok;
}

// Detaches the state and read callbacks, disconnects the stream if it is still live,
// releases it and clears `stream`. Nothing happens when there is no stream.
inline void release(pa_stream*& stream)
{
    if (!stream)
        return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

} // namespace talvenor::pulse_record
