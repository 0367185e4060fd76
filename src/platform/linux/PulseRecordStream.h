#pragma once

// Record-stream plumbing shared by the microphone capture and the captures of what the
// outputs play: connecting a stream and waiting until it is ready, learning its timing,
// taking it down again (these expect the main-loop lock to be held), and the captures'
// common part.

#include "platform/linux/PulseAudioSystem.h"
#include "platform/linux/PulseQueries.h"

#include "foundation/Clock.h"

#include <pulse/pulseaudio.h>

#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <cstddef>
#include <cstdint>
#include <ctime>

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
// meanwhile), for `seconds` at most when given. A request the server never answers ends
// when the context fails.
inline bool updateTiming(PulseAudioSystem::Locked& lock, PulseLoop* loop, pa_stream* stream,
                         std::optional<double> seconds = std::nullopt)
{
    pulse_query::Waiter reply(loop);
    pa_operation* op = pa_stream_update_timing_info(
        stream,
        [](pa_stream*, int success, void* userdata) { static_cast<pulse_query::Waiter*>(userdata)->finish(success != 0); },
        &reply);
    return pulse_query::await(lock, reply, op, seconds);
}

// Detaches the state, read and moved callbacks, disconnects the stream if it is still
// live, releases it and clears `stream`. Nothing happens when there is no stream.
inline void release(pa_stream*& stream)
{
    if (!stream)
        return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

// What every record-stream capture shares, whatever it records: the tap and the end
// handler, the stream's lifetime and its state callback. Buffers are handed to the tap on
// the main loop's thread inside the read callback, with the loop locked; install, remove
// and stop take the same lock, so none of them overlaps a delivery. A subclass starts the
// stream, reads it, and calls stop() from its own destructor (its read callback uses its
// members).
class Capture : public AudioCapture {
public:
    explicit Capture(PulseAudioSystem& system) : system_(system) {}

    void setConfigurationChangeHandler(std::function<void()> handler) override
    {
        PulseAudioSystem::Locked lock(system_, false);
        configurationChanged_ = std::move(handler);
    }
    void installTap(Tap tap) override
    {
        PulseAudioSystem::Locked lock(system_, false);
        tap_ = std::move(tap);
    }
    void removeTap() override
    {
        PulseAudioSystem::Locked lock(system_, false);
        tap_ = nullptr;
    }
    void stop() override
    {
        PulseAudioSystem::Locked lock(system_, false);
        handOnWhatCameLocked(lock);
        dropStreamLocked();
    }
    bool isRunning() const override { return running_.load(); }
    void setBufferDuration(double seconds) override { bufferDuration_ = seconds; }

protected:
    // The bytes to ask the server for per delivery: the duration asked for, else `frames`.
    size_t fragmentBytes(double rate, size_t frameBytes, size_t frames) const
    {
        if (bufferDuration_ > 0)
            return std::max<size_t>(size_t(bufferDuration_ * rate), 1) * frameBytes;
        return frames * frameBytes;
    }
    // Inside a read callback, with the bytes the stream holds (the callback's own count: asking
    // libpulse again would cost a call, and a system call, for every packet the server sends):
    // whether to leave what arrived in the stream's buffer for now.
    // Until the stream is ready and its timing known; until a whole fragment is there
    // (servers that post in small pieces, a few milliseconds, would otherwise wake the
    // capture for each of them); and, before the first delivery and after the source was
    // suspended, until the server has reported the stream's timing again. The timing read
    // at connection is carried forward as if audio had flowed since, but a source may post
    // its first audio much later (an output's monitor stays silent until what the output had
    // buffered, up to two seconds, has played): stamped by the old timing, that first audio
    // would pass for up to a second older than it is, and a recorder would drop it as stale.
    bool holdBack(pa_stream* s, size_t readable)
    {
        if (draining_)
            system_.mainloop()->signal();
        if (awaitingTiming_ || (bufferDuration_ > 0 && readable < coalesceBytes_ && !finishing_))
            return true;
        // The rest handed on at a stop cannot wait for a report: samples placed by the last
        // one (or by none) are kept rather than lost.
        if (timingFresh_ || finishing_)
            return false;
        if (timingRequest_)
            return true;
        timingRequest_ = pa_stream_update_timing_info(s, &Capture::onTiming, static_cast<Capture*>(this));
        if (!timingRequest_) { // the request could not be sent: the old timing is all there is
            timingFresh_ = true;
            return false;
        }
        return true;
    }

    // Where a delivery stands on the host clock: `first` is when its first frame was captured
    // (or, from a monitor, is heard).
    struct Run {
        bool timed = false;
        double first = 0;
    };

    // Where the stream's frames stand on the host clock. Frames are counted from the stream's
    // start (holes too), and each frame lies 1/rate after the one before it: the server's
    // timing reports only say where that count stands. A report is a snapshot taken by the
    // server (its own clock, the frames written so far, the source's and a monitored output's
    // latency), so it places the count the same however long it waited before being read;
    // the moment of reading, or libpulse's interpolation from it, says nothing reliable when
    // the loop reads several packets at once. Reports of sources that post in pieces scatter
    // by up to a piece, so the count follows the median of the last few, moving by at most
    // half a percent of each delivery's length (a recorder's aligner absorbs 1 %, and a
    // delivery never lands more than a few samples from where the one before it ended); a
    // report far off (the source was suspended, or posted nothing for a while) places it anew.
    static constexpr int reportsKept = 5;
    static constexpr double placedAnewBeyond = 0.25; // seconds
    static constexpr double steering = 0.005;        // of each delivery's length

    // Inside a read callback, before the frames at the stream's read position are taken.
    Run place(pa_stream* s, double rate, int64_t frames)
    {
        takeReport(s, rate);
        Run run;
        if (!placed_)
            return run;
        const double step = steering * double(frames) / rate;
        anchor_ += std::clamp(median() - anchor_, -step, step);
        double first = anchor_ + double(position_) / rate;
        if (capturedBeforeDelivery_) {
            // Every frame at hand was captured before now: a report that places them later is
            // wrong by that much. Yet a delivery never starts before the one before it did,
            // and none of the pieces it is handed over in starts after now. (A monitor's
            // frames are heard later, after an output latency that comes and goes with each
            // piece the output renders: no such bound holds for them.)
            const double now = SystemClock::monotonicSeconds();
            first = std::min(first, now - double(frames) / rate);
            if (lastFirst_)
                first = std::max(first, *lastFirst_);
            const int64_t lastPiece = (frames - 1) / maxFramesPerBuffer * maxFramesPerBuffer;
            first = std::min(first, now - double(lastPiece) / rate);
        }
        anchor_ = first - double(position_) / rate;
        lastFirst_ = first;
        run.timed = true;
        run.first = first;
        return run;
    }

    // Notes the server's latest timing report, once.
    void takeReport(pa_stream* s, double rate)
    {
        const pa_timing_info* timing = pa_stream_get_timing_info(s);
        if (!timing || timing->write_index_corrupt || rate <= 0)
            return;
        const int64_t at = int64_t(timing->timestamp.tv_sec) * 1000000 + timing->timestamp.tv_usec;
        if (placed_ && at == reportAt_)
            return;
        reportAt_ = at;
        const pa_sample_spec* spec = pa_stream_get_sample_spec(s);
        const size_t frameBytes = spec ? pa_frame_size(spec) : 0;
        if (frameBytes == 0)
            return;
        // The report's moment on the host clock: it is stamped by the wall clock.
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        const double wallToHost =
            SystemClock::monotonicSeconds() - (double(wall.tv_sec) + double(wall.tv_nsec) / 1e9);
        const double when = double(at) / 1e6 + wallToHost;
        // Captured (or heard) at that moment: the frame after the last one written, moved on
        // by what the source still held and back by what the monitored output had yet to play.
        const double written = double(timing->write_index) / double(frameBytes) / rate;
        const double anchor = when - written - double(timing->source_usec) / 1e6 + double(timing->sink_usec) / 1e6;
        if (!placed_ || std::abs(anchor - median()) > placedAnewBeyond) {
            placed_ = true;
            anchor_ = anchor;
            reports_ = 0;
        }
        recent_[size_t(reports_ % reportsKept)] = anchor;
        ++reports_;
    }

    double median() const
    {
        const int n = int(std::min<int64_t>(reports_, reportsKept));
        if (n == 0)
            return anchor_;
        std::array<double, reportsKept> sorted{};
        std::copy_n(recent_.begin(), n, sorted.begin());
        std::sort(sorted.begin(), sorted.begin() + n);
        return n % 2 ? sorted[size_t(n / 2)] : (sorted[size_t(n / 2 - 1)] + sorted[size_t(n / 2)]) / 2;
    }

    // Inside a read callback: takes everything the stream holds. Servers hand a fragment over
    // in the pieces their source posted (a few milliseconds each with some): contiguous pieces
    // are joined in room made at start, up to maxFramesPerBuffer frames, so each delivery is
    // converted, queued and written as one buffer. `deliver(data, frames, run)` gets each
    // joined run, placed on the host clock; a hole in the stream ends a run, and its frames
    // count as the stream's own.
    template <typename Deliver>
    void readJoined(pa_stream* s, size_t frameBytes, double rate, Deliver&& deliver)
    {
        const int64_t room = int64_t(join_.size() / frameBytes);
        int64_t joined = 0;
        Run run;
        auto flush = [&] {
            if (joined > 0) {
                deliver(join_.data(), joined, run);
                position_ += joined;
            }
            joined = 0;
        };
        for (;;) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
                break;
            const int64_t frames = int64_t(bytes / frameBytes);
            if (!data) { // a hole: the stream's position moves on
                flush();
                position_ += frames;
                pa_stream_drop(s);
                continue;
            }
            if (joined > 0 && joined + frames > room)
                flush();
            if (joined == 0)
                run = place(s, rate, frames);
            if (frames > room) { // too long to join: handed over where it lies
                deliver(static_cast<const char*>(data), frames, run);
                position_ += frames;
            } else {
                std::memcpy(join_.data() + size_t(joined) * frameBytes, data, size_t(frames) * frameBytes);
                joined += frames;
            }
            pa_stream_drop(s);
        }
        flush();
    }

    // Before connecting a new stream: no stop under way, no timing yet, room to join pieces.
    // `read` is the stream's read callback, called with `reader`; it is called again once
    // fresh timing has come for audio held back by holdBack().
    void preparingStream(size_t frameBytes, pa_stream_request_cb_t read, void* reader)
    {
        join_.assign(size_t(maxFramesPerBuffer) * frameBytes, 0);
        stopping_ = false;
        awaitingTiming_ = true;
        timingFresh_ = false;
        placed_ = false;
        reports_ = 0;
        position_ = 0;
        lastFirst_.reset();
        read_ = read;
        reader_ = reader;
        pa_stream_set_state_callback(stream_, &Capture::onState, static_cast<Capture*>(this));
        pa_stream_set_read_callback(stream_, read, reader);
        pa_stream_set_suspended_callback(stream_, &Capture::onSuspended, static_cast<Capture*>(this));
        if (!paced_) {
            paced_ = true;
            pacedSeconds_ = bufferDuration_;
            system_.mainloop()->captureBegins(pacedSeconds_);
        }
    }

    // Before a stop: what the source captured before it belongs to the capture. The loop reads
    // what the server has for the stream (a paced loop may not have read it yet), and what
    // waits short of a whole buffer is handed on as it is, instead of going with the stream.
    void handOnWhatCameLocked(PulseAudioSystem::Locked& lock)
    {
        if (!stream_ || !running_ || !read_ || !tap_ || system_.mainloop()->inThread())
            return;
        if (!awaitWhatTheServerHoldsLocked(lock, 0.5))
            system_.mainloop()->catchUp();
        if (!stream_ || !running_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
            return;
        const size_t readable = pa_stream_readable_size(stream_);
        if (readable == 0 || readable == size_t(-1))
            return;
        finishing_ = true;
        read_(stream_, readable, reader_);
        finishing_ = false;
    }

    // The server writes a stream's audio into the connection only as fast as the client reads
    // it (the connection holds about 64 KiB, a third of a second of 48 kHz mono float), so a
    // client that reads until nothing more is there may still leave audio its source posted
    // in the server's queue. The server's timing report counts what the source has written to
    // the stream in all: the loop, unpaced while this waits, reads until that much has come.
    // False when no report came within `seconds`; gives up, keeping what came, after them.
    bool awaitWhatTheServerHoldsLocked(PulseAudioSystem::Locked& lock, double seconds)
    {
        const double until = SystemClock::monotonicSeconds() + seconds;
        if (!updateTiming(lock, system_.mainloop(), stream_, seconds))
            return false;
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
        if (!timing || timing->write_index_corrupt || !spec)
            return false;
        const int64_t frameBytes = int64_t(pa_frame_size(spec));
        const int64_t written = timing->write_index; // later reports count audio from after the stop
        const auto arrived = [&] {
            const size_t unread = pa_stream_readable_size(stream_);
            return position_ * frameBytes + (unread == size_t(-1) ? 0 : int64_t(unread));
        };
        draining_ = true; // each packet read signals
        while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && arrived() < written
               && lock.wait(until - SystemClock::monotonicSeconds())) {
        }
        draining_ = false;
        return true;
    }

    void dropStreamLocked()
    {
        running_ = false;
        if (paced_) {
            paced_ = false;
            system_.mainloop()->captureEnds(pacedSeconds_);
        }
        // A reply still under way would otherwise reach a capture that may be gone.
        if (timingRequest_) {
            pa_operation_cancel(timingRequest_);
            pa_operation_unref(timingRequest_);
            timingRequest_ = nullptr;
        }
        if (!stream_)
            return;
        stopping_ = true;
        release(stream_);
    }

    // A stream that fails or ends while running (not by our stop) ends the capture.
    static void onState(pa_stream* s, void* userdata)
    {
        auto* self = static_cast<Capture*>(userdata);
        self->system_.mainloop()->signal();
        const pa_stream_state_t state = pa_stream_get_state(s);
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->running_ && !self->stopping_) {
            self->running_ = false;
            if (self->configurationChanged_)
                self->configurationChanged_();
        }
    }

    // A source that was suspended posts nothing meanwhile, and its frames resume later than
    // their count says: the audio that comes next waits for a report from after the pause.
    static void onSuspended(pa_stream* s, void* userdata)
    {
        auto* self = static_cast<Capture*>(userdata);
        if (!pa_stream_is_suspended(s))
            self->timingFresh_ = false;
    }

    // The server's timing has come: the audio held back for it is read now.
    static void onTiming(pa_stream* s, int, void* userdata)
    {
        auto* self = static_cast<Capture*>(userdata);
        if (self->timingRequest_) {
            pa_operation_unref(self->timingRequest_);
            self->timingRequest_ = nullptr;
        }
        self->timingFresh_ = true;
        // This report came after the audio began: it places the stream's frames, whatever
        // the reports before the audio said.
        self->placed_ = false;
        self->reports_ = 0;
        if (s != self->stream_ || !self->read_)
            return;
        if (const size_t readable = pa_stream_readable_size(s); readable != size_t(-1) && readable > 0)
            self->read_(s, readable, self->reader_);
    }

    PulseAudioSystem& system_;
    std::function<void()> configurationChanged_;
    Tap tap_;
    pa_stream* stream_ = nullptr;
    std::atomic<bool> running_{false};
    bool stopping_ = false;
    bool finishing_ = false; // handing on the rest before a stop
    bool draining_ = false;  // a stop awaits what the server still holds
    bool awaitingTiming_ = false;
    bool timingFresh_ = false;               // timing reported after audio began to arrive
    pa_operation* timingRequest_ = nullptr; // that report, while under way
    pa_stream_request_cb_t read_ = nullptr;
    void* reader_ = nullptr;
    double bufferDuration_ = 0;
    // Told to the loop, which paces its wake-ups by the shortest buffer of the captures on it.
    bool paced_ = false;
    double pacedSeconds_ = 0;
    size_t coalesceBytes_ = 0;
    std::vector<char> join_; // made before the stream starts: the capture thread never allocates
    // The stream's frames on the host clock (see place()): the next unread frame's position
    // in the stream, and the host time of frame 0 with the reports that steer it.
    int64_t position_ = 0;
    bool placed_ = false;
    double anchor_ = 0;
    bool capturedBeforeDelivery_ = true; // false for a monitor: see place()
    std::optional<double> lastFirst_; // where the last delivery started
    int64_t reportAt_ = 0;
    std::array<double, reportsKept> recent_{};
    int64_t reports_ = 0;
};

} // namespace talvenor::pulse_record
