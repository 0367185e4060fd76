#pragma once

// The driver's 48 kHz sample clock as the host keeps it on a PipeWire graph of any rate and
// quantum. The graph counts its position in its own rate (44.1 kHz when the user forces it,
// or when 44.1 kHz music plays); the feed and the microphone, converted to 48 kHz by their
// streams, see a number of frames per cycle that need not be the graph's duration and may
// differ by a frame from cycle to cycle. So the graph's position is never a sample time:
// the feed writes its frames back to back on a counter of its own frames, and the
// microphone reads back to back on the same counter, one graph cycle behind the feed.
//
// Nothing is skipped or played twice while the graph keeps time: a quantum change keeps
// both counters going. When the microphone would run ahead of what the feed had finished
// before its cycle (the quantum just grew, or the feed was not run) it plays silence for the
// frames it lacks and goes on from where it stood. The feed's counter never jumps: a feed
// that runs late sees the position of a cycle it has not had its frames for yet, so a jump
// in the position tells nothing about frames lost on the feed's side, and counting it would
// leave a hole and put the microphone a cycle further behind each time, for the rest of the
// meeting. The microphone, whose frames nobody takes when it is not run, moves on by the
// cycles it missed; and it is placed anew when what it would read has left the ring, and
// on its first cycle.
//
// Threads: the data thread only (both streams' process callbacks run on the one data loop),
// except restartMicrophone, which any thread may call.

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace talvenor::audiohost {

// One graph cycle as a stream sees it: the graph's position and duration, in ticks of its
// rate (seconds per tick: rateNum / rateDenom). A position of `unknown` when the graph has
// not told the stream yet.
struct GraphCycle {
    static constexpr uint64_t unknown = UINT64_MAX;
    uint64_t position = unknown;
    uint64_t duration = 0;
    uint32_t rateNum = 0;
    uint32_t rateDenom = 0;

    bool known() const { return position != unknown && rateNum > 0 && rateDenom > 0; }
    // Graph ticks in 48 kHz frames, rounded up.
    int64_t frames48k(uint64_t ticks) const
    {
        if (!known())
            return 0;
        const unsigned __int128 scaled = (unsigned __int128)ticks * 48000u * rateNum;
        return int64_t((scaled + rateDenom - 1) / rateDenom);
    }
    bool resampled() const { return known() && uint64_t(rateDenom) != 48000ull * rateNum; }
};

class DriverSampleClock {
public:
    // How much further than one cycle behind the feed the microphone may fall (about 43 ms).
    static constexpr int64_t kMaxLag = 2048;

    // How far behind the feed the microphone may fall before the ring has overwritten what
    // it would read: the driver's readable window.
    explicit DriverSampleClock(int64_t readableFrames) : readable_(readableFrames) {}

    // The feed's `frames` of graph cycle `cycle`: the sample time to write them at.
    int64_t feedCycle(const GraphCycle& cycle, uint32_t frames)
    {
        feedWriteStart_ = feedEnd_;
        feedLast_ = cycle;
        const int64_t time = feedEnd_;
        feedEnd_ += frames;
        fed_ = true;
        return time;
    }

    struct Read {
        int64_t time = 0;    // sample time of the first frame to read
        uint32_t frames = 0; // frames to read there; the cycle's remaining frames are silence
    };

    // The microphone's cycle `cycle`, wanting `frames`. `margin` frames of extra delay are
    // taken when the microphone is placed: room for the cycle-to-cycle difference of two
    // sample-rate converters (0 when the graph runs at 48 kHz).
    Read microphoneCycle(const GraphCycle& cycle, uint32_t frames, uint32_t margin)
    {
        if (restart_.exchange(false, std::memory_order_acquire))
            placed_ = false;
        const int64_t skipped = missed(micLast_, cycle);
        micLast_ = cycle;
        if (!fed_)
            return {};
        // What the feed has surely finished: all but its write of this graph cycle. A feed
        // that ran late writes twice in one cycle; the first of them counts as finished.
        const bool feedRanThisCycle = cycle.known() && feedLast_.known() && cycle.position == feedLast_.position;
        const int64_t ready = feedRanThisCycle ? feedWriteStart_ : feedEnd_;
        const int64_t behind = ready - int64_t(frames) - int64_t(margin); // one cycle behind
        if (!placed_ || next_ < feedEnd_ - readable_ || next_ > feedEnd_) {
            next_ = behind;
            placed_ = true;
        } else if (skipped > 0) {
            // What the missed cycles would have played is gone; but a microphone that only
            // ran late must not skip what the feed has not even caught up with.
            next_ = std::max(next_, std::min(next_ + skipped, behind));
        }
        // Lateness the cycles above cannot tell from a quantum change adds up; past a bound
        // the listener would notice, the frames in between are dropped rather than heard
        // ever later.
        if (next_ < behind - kMaxLag)
            next_ = behind;
        // Never the frames the feed wrote in this very cycle: whether it ran first is chance,
        // and reading them would put the microphone nearer than a cycle, to fall back later.
        const auto available = uint32_t(std::clamp<int64_t>(ready - next_, 0, frames));
        const Read read{next_, available};
        next_ += available;
        return read;
    }

    // A new microphone stream: it is placed afresh on its first cycle instead of going on
    // from where the last one stopped.
    void restartMicrophone() { restart_.store(true, std::memory_order_release); }

    int64_t feedEnd() const { return feedEnd_; }

private:
    // 48 kHz frames of the graph cycles between `last` and `now` that did not reach us.
    static int64_t missed(const GraphCycle& last, const GraphCycle& now)
    {
        if (!last.known() || !now.known() || now.position <= last.position)
            return 0;
        const uint64_t expected = last.position + last.duration;
        return now.position > expected ? now.frames48k(now.position - expected) : 0;
    }

    const int64_t readable_;
    int64_t feedEnd_ = 0;        // sample time after the feed's last frame
    int64_t feedWriteStart_ = 0; // the sample time of the feed's latest write
    GraphCycle feedLast_;
    bool fed_ = false;
    int64_t next_ = 0; // the microphone's next sample time
    GraphCycle micLast_;
    bool placed_ = false;
    std::atomic<bool> restart_{false};
};

} // namespace talvenor::audiohost
