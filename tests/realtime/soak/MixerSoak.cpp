// The mixer under real threads for a few seconds: the microphone IO thread, the feed IO
// thread, the tap reader, the callers' writer and a control thread that toggles mute and
// the microphone rate and reads the statistics. Run under ThreadSanitizer it proves the
// hand-overs race-free; the IO threads run inside RealtimeScopes, so an allocation or a
// lock there aborts. Usage: soak_mixer <seconds>

#include "meetings/RealtimeMixer.h"
#include "RealtimeDetector.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using talvenor::test::RealtimeScope;
using namespace std::chrono;

namespace {

std::atomic<bool> gRunning{true};
std::atomic<int> gFailures{0};

void fail(const char* what)
{
    std::fprintf(stderr, "soak_mixer: %s\n", what);
    gFailures.fetch_add(1);
}

// Paces a loop at a period, catching up after a late wake-up without bunching forever.
class Pacer {
public:
    explicit Pacer(microseconds period) : period_(period), next_(steady_clock::now()) {}
    void wait()
    {
        // Advances from the planned time, not from now, so small delays do not add up. With a 10
        // ms period, waking 15 ms late puts the next deadline in the past and the following wait
        // returns at once.
        next_ += period_;
        const auto now = steady_clock::now();
        // More than 20 periods behind, which is 200 ms for a 10 ms period, the lost time is given
        // up and the rhythm restarts from now.
        if (next_ < now - 20 * period_)
            next_ = now;
        std::this_thread::sleep_until(next_);
    }

private:
    microseconds period_;
    steady_clock::time_point next_;
};

// Delivers 480 stereo frames every 10 ms, which is real time at 48 kHz.
void microphoneThread(MMMixer* mixer)
{
    constexpr uint32_t frames = 480;
    std::vector<float> block(frames * 2);
    uint64_t sampleIndex = 0;
    Pacer pacer(microseconds(10000));
    while (gRunning.load()) {
        for (uint32_t i = 0; i < frames; ++i) {
            // A ramp that repeats every 200 samples, from 0 to 199/400 = 0.4975. The index
            // continues across blocks, and the second channel carries the negated value.
            const float v = static_cast<float>(((sampleIndex + i) % 200) / 400.0);
            block[2 * i] = v;
            block[2 * i + 1] = -v;
        }
        // An ideal host clock keeps every tap time exactly derivable from the sample index.
        MMAudioTimeStamp time{};
        // Nanoseconds computed from the total index, so rounding does not build up: block 0 gets
        // 1,000,000,000 and block 1 gets 1,010,000,000. The offset of one second keeps the first
        // stamp away from 0, which the tap reader takes as "no time".
        time.mHostTime = 1'000'000'000ull + sampleIndex * 1'000'000'000ull / 48000;
        // Blocks 3, 10, 17 and so on are marked as having no valid host time, although the field
        // is filled, so the mixer also meets unstamped blocks among stamped ones.
        time.mFlags = (sampleIndex / frames) % 7 == 3 ? 0 : kMMTimeStampHostTimeValid;
        MMAudioBufferList list{};
        list.mNumberBuffers = 1;
        // Two interleaved channels of four-byte floats: 480 * 2 * 4 = 3840 bytes.
        list.mBuffers[0] = {2, frames * 2 * 4, block.data()};
        {
            RealtimeScope rt;
            MMMicrophoneIOProc(1, nullptr, &list, &time, nullptr, nullptr, mixer);
        }
        sampleIndex += frames;
        pacer.wait();
    }
}

void feedThread(MMMixer* mixer)
{
    constexpr uint32_t frames = 512;
    std::vector<float> stereo(frames * 2);
    std::vector<float> other(frames);
    // Holds two buffers in place and is passed through a cast, so its layout must stay in step
    // with MMAudioBufferList.
    struct {
        uint32_t mNumberBuffers;
        MMAudioBuffer mBuffers[2];
    } list{};
    // 512 frames last 10.667 ms at 48 kHz. Since the microphone works in blocks of 480, reads and
    // writes keep meeting at different offsets.
    Pacer pacer(microseconds(10667));
    while (gRunning.load()) {
        // Filled in anew on each pass, so every call starts with the full buffer count and byte
        // sizes, whatever the previous call did to the list.
        list.mNumberBuffers = 2;
        list.mBuffers[0] = {2, frames * 2 * 4, stereo.data()};
        list.mBuffers[1] = {1, frames * 4, other.data()};
        {
            RealtimeScope rt;
            MMFeedIOProc(4, nullptr, nullptr, nullptr, reinterpret_cast<MMAudioBufferList*>(&list), nullptr, mixer);
        }
        // Checked after the scope has closed, because fail prints through stdio. Both channels
        // must carry the same value although the microphone's two channels differ.
        for (uint32_t i = 0; i < frames; ++i)
            if (stereo[2 * i] != stereo[2 * i + 1] || stereo[2 * i] > 1.0f || stereo[2 * i] < -1.0f) {
                fail("feed channels differ or leave [-1, 1]");
                break;
            }
        pacer.wait();
    }
}

// Writes a constant mono signal, 960 frames every 20 ms, which is again real time at 48 kHz.
void callersThread(MMMixer* mixer)
{
    std::vector<float> block(960, 0.125f);
    Pacer pacer(microseconds(20000));
    while (gRunning.load()) {
        {
            RealtimeScope rt;
            MMMixerWrite(mixer, 1, block.data(), 960, 1, 48000);
        }
        pacer.wait();
    }
}

// Polls every 5 ms while the microphone delivers every 10 ms, so reads that return nothing are
// normal and not a failure.
void tapThread(MMMixer* mixer)
{
    std::vector<float> destination(4096);
    uint64_t lastHost = 0;
    uint64_t reads = 0;
    Pacer pacer(microseconds(5000));
    while (gRunning.load()) {
        uint64_t host = 0;
        double rate = 0;
        uint32_t n = 0;
        {
            RealtimeScope rt;
            n = MMMixerReadMicrophoneTap(mixer, destination.data(), 4096, &host, &rate);
        }
        // Empty reads and reads with host time 0 are skipped and leave lastHost unchanged, so the
        // next stamped block is compared with the last stamped one.
        if (n > 0 && host != 0) {
            if (host <= lastHost)
                fail("tap host times must rise strictly");
            lastHost = host;
            ++reads;
        }
        pacer.wait();
    }
    // Without a stamped block the order check above would have passed without testing anything.
    if (reads == 0)
        fail("the tap reader never read a stamped block");
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    MMMixer* mixer = MMMixerCreate();
    // Set before the threads start, so the first microphone block already meets a mixer with a
    // known rate.
    MMMixerSetMicrophoneRate(mixer, 48000);

    std::thread threads[] = {std::thread(microphoneThread, mixer), std::thread(feedThread, mixer),
                             std::thread(callersThread, mixer), std::thread(tapThread, mixer)};

    const auto end = steady_clock::now() + duration<double>(seconds);
    uint64_t toggles = 0;
    while (steady_clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(37));
        // Mutes at steps 1, 4, 7 and so on, for one step of about 37 ms each. The rate below
        // changes at steps 2, 7, 12, so step 7 has both at once and every combination comes up
        // within 15 steps.
        MMMixerSetMicrophoneMuted(mixer, toggles % 3 == 1);
        // A nominal rate a hundred parts per million off, then back.
        MMMixerSetMicrophoneRate(mixer, toggles % 5 == 2 ? 47995.2 : 48000.0);
        MMMixerStats stats{};
        MMMixerGetStats(mixer, &stats);
        // Both speed factors must stay within half a percent of 1 throughout the run, including
        // while muting and rate changes are going on.
        if (stats.micRatio < 0.995 || stats.micRatio > 1.005 || stats.callersRatio < 0.995 ||
            stats.callersRatio > 1.005)
            fail("speed factor out of range");
        ++toggles;
    }
    gRunning.store(false);
    // The threads hold plain pointers to the mixer, so all of them must have ended before it is
    // destroyed. Joining first also makes the final statistics settled numbers.
    for (auto& thread : threads)
        thread.join();

    MMMixerStats stats{};
    MMMixerGetStats(mixer, &stats);
    std::printf("soak_mixer: %.1f s, rendered %llu, mic written %llu (dry %u, skips %u, speed %.5f), "
                "callers written %llu (dry %u, skips %u, speed %.5f)\n",
                seconds, static_cast<unsigned long long>(stats.rendered),
                static_cast<unsigned long long>(stats.micWritten), stats.micUnderruns, stats.micResyncs,
                stats.micRatio, static_cast<unsigned long long>(stats.callersWritten), stats.callersUnderruns,
                stats.callersResyncs, stats.callersRatio);
    // Covers the feed, microphone and callers threads; the tap reader makes the same check for
    // itself.
    if (stats.rendered == 0 || stats.micWritten == 0 || stats.callersWritten == 0)
        fail("some thread never ran");
    MMMixerDestroy(mixer);
    return gFailures.load() == 0 ? 0 : 1;
}
