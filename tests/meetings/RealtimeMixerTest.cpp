// The real-time mixer driven the way its threads drive it, every IO call made inside a
// RealtimeScope: the test binary links the allocation and lock detector, so any
// allocation, free or mutex on those paths aborts the test with a stack.

#include "meetings/RealtimeMixer.h"
#include "realtime/RealtimeDetector.h"

#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <vector>

using talvenor::test::RealtimeScope;

namespace {

// Lets Mixer own the C handle, so a test that returns early from a failed QVERIFY or QCOMPARE
// still destroys its mixer.
struct MixerDeleter {
    void operator()(MMMixer* mixer) const { MMMixerDestroy(mixer); }
};
using Mixer = std::unique_ptr<MMMixer, MixerDeleter>;

Mixer makeMixer()
{
    return Mixer(MMMixerCreate());
}

// Writes one mono block of a constant value. Source 0 is the microphone and source 1 the callers,
// as the statistics read by the tests show. A constant input lets a test recognise which audio a
// render returned by its value alone.
void write(MMMixer* mixer, uint32_t source, uint32_t frames, float value, double rate)
{
    // The block is allocated before the scope opens. Locals are destroyed in reverse order, so the
    // scope also ends before the vector frees its memory; swapping these two lines would make the
    // detector abort.
    const std::vector<float> block(frames, value);
    RealtimeScope rt;
    MMMixerWrite(mixer, source, block.data(), frames, 1, rate);
}

// Renders one mono block and returns it. The buffer exists before the inner braces open the scope,
// and the scope is closed again before anything else happens to the vector.
std::vector<float> render(MMMixer* mixer, uint32_t frames = 512)
{
    // 9.0 is a value the tests do not expect, so a sample the mixer fails to write cannot pass as
    // silence.
    std::vector<float> out(frames, 9.0f);
    {
        RealtimeScope rt;
        MMMixerRender(mixer, out.data(), frames);
    }
    return out;
}

// Takes a snapshot of the counters. Reading has a side effect: the peaks start again from zero, so
// two calls in a row give different peaks, which the clipping test relies on.
MMMixerStats stats(MMMixer* mixer)
{
    MMMixerStats s{};
    MMMixerGetStats(mixer, &s);
    return s;
}

// Compares exactly, without tolerance, because a constant input has to come out bit for bit. A
// block that is half audio and half silence matches neither value, and an empty vector counts as
// equal.
bool allEqual(const std::vector<float>& samples, float value)
{
    for (float s : samples)
        if (s != value)
            return false;
    return true;
}

// With valid set to false the host time stays in the stamp and the flag alone is cleared, so the
// mixer has to go by the flag and not by the number.
MMAudioTimeStamp hostStamp(uint64_t hostTime, bool valid = true)
{
    MMAudioTimeStamp stamp{};
    stamp.mHostTime = hostTime;
    stamp.mFlags = valid ? kMMTimeStampHostTimeValid : 0;
    return stamp;
}

// One microphone IO cycle: interleaved frames of `channels` channels.
void microphoneCycle(MMMixer* mixer, const std::vector<float>& interleaved, uint32_t channels,
                     const MMAudioTimeStamp* time)
{
    // The size is in bytes, hence 4 for each float, and counts the samples of every channel: 512
    // stereo frames are 1024 samples and 4096 bytes. The const_cast is needed because the buffer
    // struct holds a mutable pointer.
    MMAudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {channels, static_cast<uint32_t>(interleaved.size() * 4),
                        const_cast<float*>(interleaved.data())};
    int32_t status = -1;
    {
        RealtimeScope rt;
        status = MMMicrophoneIOProc(1, nullptr, &list, time, nullptr, nullptr, mixer);
    }
    // Checked after the scope has closed, since reporting a failure may allocate. A failed
    // QCOMPARE returns from this helper only, and the calling test runs on although it is marked
    // as failed.
    QCOMPARE(status, 0);
}

// A buffer list with room for two buffers, for the feed test that passes a non-interleaved list.
// It is handed over through a cast to MMAudioBufferList.
struct TwoBufferList {
    uint32_t mNumberBuffers;
    MMAudioBuffer mBuffers[2];
};
// The cast is usable only if the buffers start at the same offset in both structs, padding after
// the count included.
static_assert(offsetof(TwoBufferList, mBuffers) == offsetof(MMAudioBufferList, mBuffers));

// Writes `blocks` blocks to a source at 48 kHz and renders 512 frames after each, until
// the source runs steadily.
void runSteadily(MMMixer* mixer, uint32_t source, uint32_t block, int blocks, float value)
{
    for (int i = 0; i < blocks; ++i) {
        write(mixer, source, block, value, 48000);
        // Keeps reading in step with writing: a block of 2048 frames is followed by four renders
        // of 512. A block shorter than 512 still gets one render.
        const uint32_t renders = std::max<uint32_t>(1, block / 512);
        for (uint32_t r = 0; r < renders; ++r)
            render(mixer);
    }
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. Tests of the mixer build a fresh one, so no counters carry over. Many
// start with one write and one render, because the render that first sees a writer sets the point
// from which priming counts; the blocks written after it then have to reach the target before
// sound is heard.
class RealtimeMixerTest : public QObject {
    Q_OBJECT

private slots:
    void unwrittenMixerRendersSilenceAndCountsFrames()
    {
        auto mixer = makeMixer();
        QVERIFY(allEqual(render(mixer.get(), 512), 0.0f));
        QVERIFY(allEqual(render(mixer.get(), 300), 0.0f));
        const MMMixerStats s = stats(mixer.get());
        // 512 + 300 = 812: frames are counted even when there is nothing to play, and a source
        // that has not been written to does not count as an underrun.
        QCOMPARE(s.rendered, uint64_t(812));
        QCOMPARE(s.micUnderruns, 0u);
        QCOMPARE(s.callersUnderruns, 0u);
        QCOMPARE(s.micRatio, 1.0);
        QCOMPARE(s.callersRatio, 1.0);
        QCOMPARE(s.micPeak, 0.0f);
    }

    // The latency rows are latency times rate: 0.030 × 48000 = 1440, 0.080 × 48000 = 3840 and
    // 0.030 × 44100 = 1323 frames. In the last row the block size decides: 144 + 3072 + 512 = 3728
    // frames, which is more than the microphone's 1440.
    void primingWaitsForTheTargetThenPlaysExactly_data()
    {
        QTest::addColumn<uint32_t>("source");
        QTest::addColumn<double>("rate");
        QTest::addColumn<uint32_t>("block");
        QTest::addColumn<double>("target");
        QTest::newRow("microphone at 48 kHz in 512-frame blocks primes on its 30 ms latency")
            << 0u << 48000.0 << 512u << 1440.0;
        QTest::newRow("callers at 48 kHz in 960-frame blocks prime on their 80 ms latency")
            << 1u << 48000.0 << 960u << 3840.0;
        QTest::newRow("microphone at 44.1 kHz in 441-frame blocks primes on 1323 frames")
            << 0u << 44100.0 << 441u << 1323.0;
        QTest::newRow("a large writer block raises the target above the latency")
            << 0u << 48000.0 << 2048u << 144.0 + 1.5 * 2048 + 512;
    }

    void primingWaitsForTheTargetThenPlaysExactly()
    {
        QFETCH(uint32_t, source);
        QFETCH(double, rate);
        QFETCH(uint32_t, block);
        QFETCH(double, target);
        auto mixer = makeMixer();
        // The render that first sees the new writer marks where priming starts.
        write(mixer.get(), source, block, 0.25f, rate);
        QVERIFY(allEqual(render(mixer.get()), 0.0f));
        // Rounded up to whole blocks: 1440 / 512 gives 3, 3840 / 960 gives 4, 1323 / 441 gives 3
        // and 3728 / 2048 gives 2. The block written above is not among them, as it arrived before
        // priming began.
        const auto blocksNeeded = static_cast<uint32_t>(std::ceil(target / block));
        // Runs for one block fewer than needed, so each of these renders must still be silent; the
        // write after the loop is the one that completes the target.
        for (uint32_t i = 0; i + 1 < blocksNeeded; ++i) {
            write(mixer.get(), source, block, 0.25f, rate);
            QVERIFY2(allEqual(render(mixer.get()), 0.0f), "audible before the target arrived");
        }
        write(mixer.get(), source, block, 0.25f, rate);
        QVERIFY2(allEqual(render(mixer.get()), 0.25f), "a constant input must render exactly");
        const MMMixerStats s = stats(mixer.get());
        const double fill = source == 0 ? s.micFillSeconds : s.callersFillSeconds;
        // The fill is reported in seconds, so it is multiplied by the rate to give frames. In the
        // 512-frame row 1536 frames have arrived, yet the fill must be the target of 1440 and not
        // the arrived amount.
        QCOMPARE(fill * rate, target);
        QCOMPARE(source == 0 ? s.micUnderruns : s.callersUnderruns, 0u);
        QCOMPARE(source == 0 ? s.micRatio : s.callersRatio, 1.0);
    }

    void writerThatStopsUnderrunsOnceThenPrimesAgain()
    {
        auto mixer = makeMixer();
        runSteadily(mixer.get(), 0, 512, 20, 0.25f);
        QCOMPARE(stats(mixer.get()).micUnderruns, 0u);

        // The buffered audio plays out, then one underrun, then silence without counting.
        int audible = 0;
        // Each render must be wholly audio or wholly silence, so a partly filled block fails. Far
        // more renders follow than the buffer can serve, which shows that the continuing silence
        // adds no further underruns.
        for (int i = 0; i < 30; ++i) {
            const auto out = render(mixer.get());
            if (allEqual(out, 0.25f))
                ++audible;
            else
                QVERIFY(allEqual(out, 0.0f));
        }
        // The buffer holds around the 1440 frames of the target, and that is less than three full
        // renders of 512 plus what the last write left, so the sound must end within three.
        QVERIFY(audible >= 1 && audible <= 3);
        QCOMPARE(stats(mixer.get()).micUnderruns, 1u);

        // Audio returns: silent until the target has arrived after the underrun.
        write(mixer.get(), 0, 512, 0.5f, 48000);
        // After an underrun the first new block already counts: 512 and 1024 frames are below
        // 1440, and the third block brings 1536. No extra block is needed here, unlike with a new
        // writer.
        QVERIFY(allEqual(render(mixer.get()), 0.0f));
        write(mixer.get(), 0, 512, 0.5f, 48000);
        QVERIFY(allEqual(render(mixer.get()), 0.0f));
        write(mixer.get(), 0, 512, 0.5f, 48000);
        QVERIFY(allEqual(render(mixer.get()), 0.5f));
        QCOMPARE(stats(mixer.get()).micUnderruns, 1u);
    }

    void rateChangePrimesAgain()
    {
        auto mixer = makeMixer();
        runSteadily(mixer.get(), 0, 512, 10, 0.25f);
        write(mixer.get(), 0, 441, 0.5f, 44100);
        // This render sees the new rate first and so marks the start of priming. Old audio at 0.25
        // may still be buffered, but it must not be heard at the wrong rate.
        QVERIFY2(allEqual(render(mixer.get()), 0.0f), "a new rate must silence the source while it primes");
        write(mixer.get(), 0, 441, 0.5f, 44100);
        write(mixer.get(), 0, 441, 0.5f, 44100);
        // Three blocks of 441 have been written at the new rate, 1323 frames in all, but the first
        // came before the mark. Only 882 count, so the source is still silent until the next block
        // makes 1323.
        QVERIFY(allEqual(render(mixer.get()), 0.0f));
        write(mixer.get(), 0, 441, 0.5f, 44100);
        QVERIFY(allEqual(render(mixer.get()), 0.5f));
        QCOMPARE(stats(mixer.get()).micUnderruns, 0u);
    }

    // The limit is the smaller of three targets and 32768 frames. For 512-frame blocks three
    // targets are 4320: eight extra blocks add 4096 to what is already buffered and pass it, while
    // four add just 2048. For 8192-frame blocks the sum from the priming table is 144 + 12288 +
    // 512 = 12944, three times that is 38832, and so the 32768 limit is the one that applies.
    void pileUpResyncsToTheNewestAudio_data()
    {
        QTest::addColumn<uint32_t>("block");
        QTest::addColumn<int>("extraBlocks");
        QTest::addColumn<bool>("resync");
        QTest::newRow("more than three times the target jumps") << 512u << 8 << true;
        QTest::newRow("less than three times the target keeps playing") << 512u << 4 << false;
        QTest::newRow("more than 32768 frames jumps even under three targets") << 8192u << 4 << true;
        QTest::newRow("just under 32768 frames keeps playing") << 8192u << 3 << false;
    }

    void pileUpResyncsToTheNewestAudio()
    {
        QFETCH(uint32_t, block);
        QFETCH(int, extraBlocks);
        QFETCH(bool, resync);
        auto mixer = makeMixer();
        runSteadily(mixer.get(), 0, block, 12, 0.25f);
        QCOMPARE(stats(mixer.get()).micResyncs, 0u);
        // The extra blocks carry 0.5 and the steady ones 0.25, so the next render shows whether
        // the read position jumped to new audio or went on with the old.
        for (int i = 0; i < extraBlocks; ++i)
            write(mixer.get(), 0, block, 0.5f, 48000);
        const auto out = render(mixer.get());
        const MMMixerStats s = stats(mixer.get());
        QCOMPARE(s.micResyncs, resync ? 1u : 0u);
        QVERIFY(allEqual(out, resync ? 0.5f : 0.25f));
        // A jump must not show up as a change of speed: the ratio stays within half a percent
        // whether or not the source resynced.
        QVERIFY(s.micRatio >= 0.995 && s.micRatio <= 1.005);
        QCOMPARE(s.micUnderruns, 0u);
    }

    void speedFactorStaysWithinHalfAPercent()
    {
        auto mixer = makeMixer();
        // Callers: a long way above the target without a resync (under 3 targets and 32768).
        runSteadily(mixer.get(), 1, 512, 12, 0.25f);
        // Fourteen blocks add 7168 frames to a buffer near the callers' target of 3840. The sum
        // stays below three targets, 11520 frames, so the surplus has to be worked off by speed
        // and not by a jump.
        for (int i = 0; i < 14; ++i)
            write(mixer.get(), 1, 512, 0.25f, 48000);
        double highest = 0;
        // Nothing is written during these 40 renders, so the source also runs dry. That is why the
        // test keeps the highest ratio seen and makes no check on underruns.
        for (int i = 0; i < 40; ++i) {
            render(mixer.get());
            highest = std::max(highest, stats(mixer.get()).callersRatio);
        }
        QCOMPARE(stats(mixer.get()).callersResyncs, 0u);
        // The first check shows that the mixer does speed up above the target. Without it a ratio
        // fixed at 1.0 would pass the upper limit too.
        QVERIFY(highest > 1.0);
        QVERIFY(highest <= 1.005);
    }

    void hugeWriteKeepsTheReadPositionInsideTheRing()
    {
        auto mixer = makeMixer();
        runSteadily(mixer.get(), 0, 512, 10, 0.25f);
        // 70000 frames: the first 4464 are dropped, the kept 65536 form a ramp whose
        // values tell the stored position of each frame.
        std::vector<float> ramp(70000, 0.9f);
        // Multiples of 1/65536 below one are exact in a float, so neighbouring samples differ by
        // exactly one step and a skipped or repeated frame shows up in the differences.
        for (uint32_t k = 0; k < 65536; ++k)
            ramp[4464 + k] = static_cast<float>(k) / 65536.0f;
        {
            // Calls the mixer directly because the write helper can only send a constant block.
            RealtimeScope rt;
            MMMixerWrite(mixer.get(), 0, ramp.data(), 70000, 1, 48000);
        }
        const auto first = render(mixer.get());
        const auto second = render(mixer.get());
        QCOMPARE(stats(mixer.get()).micResyncs, 1u);
        // Consecutive newest frames, in order, continued by the next render.
        const float startValue = first[0];
        // A sample's value times 65536 is its place in the ring, with 0 the oldest kept frame. The
        // read position may lie at most the largest target, plus two frames, behind the newest
        // one.
        QVERIFY2(startValue >= static_cast<float>(65536 - kMMMaxTargetFrames - 2) / 65536.0f,
                 "the read position left the newest audio");
        for (uint32_t i = 1; i < 512; ++i)
            QCOMPARE(first[i] - first[i - 1], 1.0f / 65536.0f);
        // The step across the two renders must equal the steps inside the first, so the position
        // carries over without a gap or a repeat.
        QCOMPARE(second[0] - first[511], 1.0f / 65536.0f);

        // Normal writes bring the target back down: one more jump, then steady playing.
        for (int i = 0; i < 20; ++i) {
            write(mixer.get(), 0, 512, 0.5f, 48000);
            render(mixer.get());
        }
        // The buffer now plays the 0.5 of the normal writes, so the ramp and its long delay are
        // gone.
        QVERIFY(allEqual(render(mixer.get()), 0.5f));
        const MMMixerStats s = stats(mixer.get());
        QCOMPARE(s.micResyncs, 2u);
        QCOMPARE(s.micUnderruns, 0u);
    }

    void sumIsClippedAndPeaksAreTakenBeforeTheSum_data()
    {
        QTest::addColumn<float>("microphone");
        QTest::addColumn<float>("callers");
        QTest::addColumn<float>("mixed");
        QTest::newRow("above one clips to one") << 0.75f << 0.75f << 1.0f;
        QTest::newRow("below minus one clips to minus one") << -0.75f << -0.75f << -1.0f;
        QTest::newRow("inside the range adds") << 0.25f << 0.5f << 0.75f;
        QTest::newRow("one source alone beyond one clips") << 1.5f << 0.0f << 1.0f;
    }

    void sumIsClippedAndPeaksAreTakenBeforeTheSum()
    {
        QFETCH(float, microphone);
        QFETCH(float, callers);
        QFETCH(float, mixed);
        auto mixer = makeMixer();
        // One block for each source and a render start the priming of both. The statistics read
        // that follows throws away any peak from this phase.
        write(mixer.get(), 0, 512, microphone, 48000);
        write(mixer.get(), 1, 512, callers, 48000);
        render(mixer.get());
        stats(mixer.get());
        // Eight blocks are 4096 frames, enough to pass both targets, 1440 for the microphone and
        // 3840 for the callers, so the next render contains both sources.
        for (int i = 0; i < 8; ++i) {
            write(mixer.get(), 0, 512, microphone, 48000);
            write(mixer.get(), 1, 512, callers, 48000);
        }
        QVERIFY(allEqual(render(mixer.get()), mixed));
        MMMixerStats s = stats(mixer.get());
        // Peaks are absolute values taken from each source alone: -0.75 gives 0.75, and the row
        // with 1.5 keeps 1.5 although the mix is clipped to 1.0.
        QCOMPARE(s.micPeak, std::fabs(microphone));
        QCOMPARE(s.callersPeak, std::fabs(callers));
        // The read above has cleared the peaks and nothing was rendered since, so both are zero.
        // The next render sets them again from audio still in the buffer.
        s = stats(mixer.get());
        QCOMPARE(s.micPeak, 0.0f);
        QCOMPARE(s.callersPeak, 0.0f);
        render(mixer.get());
        QCOMPARE(stats(mixer.get()).micPeak, std::fabs(microphone));
    }

    void mutedMicrophoneKeepsPaceAndTheTapKeepsTheVoice()
    {
        auto mixer = makeMixer();
        // Without a rate the microphone's frames would go to the tap alone, and the mix would be
        // silent whether muted or not.
        MMMixerSetMicrophoneRate(mixer.get(), 48000);
        MMMixerSetMicrophoneMuted(mixer.get(), true);
        const std::vector<float> voice(512, 0.5f);
        std::vector<float> tap(512);
        // Priming is over after a few cycles, so most of these 50 silent renders can be explained
        // by the mute and not by a source still waiting for its target.
        for (int i = 0; i < 50; ++i) {
            microphoneCycle(mixer.get(), voice, 1, nullptr);
            QVERIFY(allEqual(render(mixer.get()), 0.0f));
            uint64_t host = 0;
            double rate = 0;
            uint32_t n = 0;
            {
                RealtimeScope rt;
                n = MMMixerReadMicrophoneTap(mixer.get(), tap.data(), 512, &host, &rate);
            }
            if (n != 512 || !allEqual(tap, 0.5f))
                QFAIL("the tap must carry the microphone while muted");
        }
        MMMixerStats s = stats(mixer.get());
        QCOMPARE(s.micUnderruns, 0u);
        // Muted frames are counted as written, 50 × 512 = 25600. The source therefore stays
        // primed, and unmuting does not have to wait for the target again.
        QCOMPARE(s.micWritten, uint64_t(50 * 512));

        MMMixerSetMicrophoneMuted(mixer.get(), false);
        // Ten cycles are 5120 frames, more than the 1440 frames of microphone latency, so the
        // audio from the muted time has passed before the voice is expected.
        for (int i = 0; i < 10; ++i) {
            microphoneCycle(mixer.get(), voice, 1, nullptr);
            render(mixer.get());
        }
        microphoneCycle(mixer.get(), voice, 1, nullptr);
        QVERIFY(allEqual(render(mixer.get()), 0.5f));
        QCOMPARE(stats(mixer.get()).micUnderruns, 0u);
    }

    void microphoneWithoutRateFeedsOnlyTheTap()
    {
        auto mixer = makeMixer();
        const std::vector<float> voice(256, 0.5f);
        microphoneCycle(mixer.get(), voice, 1, nullptr);
        QCOMPARE(stats(mixer.get()).micWritten, uint64_t(0));
        std::vector<float> tap(256);
        // Both start at 7 to show that a read which returns samples does write them: with no rate
        // and no time stamp known they must become 0.
        uint64_t host = 7;
        double rate = 7;
        QCOMPARE(MMMixerReadMicrophoneTap(mixer.get(), tap.data(), 256, &host, &rate), 256u);
        QCOMPARE(host, uint64_t(0));
        QCOMPARE(rate, 0.0);
    }

    void stereoMicrophoneGivesChannelZeroToMixAndTap()
    {
        auto mixer = makeMixer();
        MMMixerSetMicrophoneRate(mixer.get(), 48000);
        std::vector<float> stereo(2 * 512);
        // The channels differ in sign and size, so a wrong choice is visible: the second channel
        // would give -0.75 and an average -0.25.
        for (size_t i = 0; i < 512; ++i) {
            stereo[2 * i] = 0.25f;
            stereo[2 * i + 1] = -0.75f;
        }
        microphoneCycle(mixer.get(), stereo, 2, nullptr);
        render(mixer.get());
        for (int i = 0; i < 3; ++i)
            microphoneCycle(mixer.get(), stereo, 2, nullptr);
        QVERIFY(allEqual(render(mixer.get()), 0.25f));
        std::vector<float> tap(4096, 1.0f);
        uint64_t host = 0;
        double rate = 0;
        // More is asked for than exists: one cycle plus three of 512 frames leave 2048 mono
        // samples, which also shows that frames are counted and not the 4096 interleaved samples.
        QCOMPARE(MMMixerReadMicrophoneTap(mixer.get(), tap.data(), 4096, &host, &rate), 2048u);
        tap.resize(2048);
        QVERIFY(allEqual(tap, 0.25f));
        QCOMPARE(stats(mixer.get()).micWritten, uint64_t(2048));
    }

    void tapStampsGiveTheFirstSampleItsHostTime_data()
    {
        // Each block: 480 frames at 48 kHz; a host time of 0 means "no valid host time".
        QTest::addColumn<QList<quint64>>("blockHostTimes");
        QTest::addColumn<QList<quint32>>("reads");
        QTest::addColumn<QList<quint32>>("counts");
        QTest::addColumn<QList<quint64>>("hostTimes");
        // Host times count nanoseconds here: 480 frames at 48 kHz last 10 ms, or 10,000,000. A
        // read that starts 240 frames after the stamp is therefore due at h + 5,000,000.
        const quint64 h = 5'000'000'000ull;
        QTest::newRow("one stamped block read whole")
            << QList<quint64>{h} << QList<quint32>{1000} << QList<quint32>{480} << QList<quint64>{h};
        QTest::newRow("a block without host time keeps the earlier stamp, extrapolated at the nominal rate")
            << QList<quint64>{h, 0} << QList<quint32>{240, 720} << QList<quint32>{240, 720}
            << QList<quint64>{h, h + 5'000'000};
        QTest::newRow("samples before the latest stamp get times before it")
            << QList<quint64>{h, h + 10'000'000} << QList<quint32>{960} << QList<quint32>{960}
            << QList<quint64>{h};
        QTest::newRow("reads before any stamp give host time 0")
            << QList<quint64>{0, 0} << QList<quint32>{500} << QList<quint32>{500} << QList<quint64>{0};
        // The second stamp is 500,000 later than the nominal rate predicts. The first read starts
        // 480 frames before it, so it gets h + 10,500,000 - 10,000,000 = h + 500,000 and not the h
        // it was recorded with.
        QTest::newRow("the latest stamp times every read, backwards as well")
            << QList<quint64>{h, h + 10'500'000} << QList<quint32>{480, 480} << QList<quint32>{480, 480}
            << QList<quint64>{h + 500'000, h + 10'500'000};
    }

    void tapStampsGiveTheFirstSampleItsHostTime()
    {
        QFETCH(QList<quint64>, blockHostTimes);
        QFETCH(QList<quint32>, reads);
        QFETCH(QList<quint32>, counts);
        QFETCH(QList<quint64>, hostTimes);
        auto mixer = makeMixer();
        MMMixerSetMicrophoneRate(mixer.get(), 48000);
        const std::vector<float> block(480, 0.125f);
        // The blocks all go in before the first read, so even the oldest samples are timed from
        // the latest valid stamp.
        for (quint64 host : blockHostTimes) {
            const MMAudioTimeStamp stamp = hostStamp(host, host != 0);
            microphoneCycle(mixer.get(), block, 1, &stamp);
        }
        std::vector<float> destination(2048);
        for (qsizetype i = 0; i < reads.size(); ++i) {
            // Starts at 1 so that the row expecting host time 0 fails if the read leaves the value
            // untouched.
            uint64_t host = 1;
            double rate = 0;
            uint32_t n = 0;
            {
                RealtimeScope rt;
                n = MMMixerReadMicrophoneTap(mixer.get(), destination.data(), reads[i], &host, &rate);
            }
            QCOMPARE(n, counts[i]);
            QCOMPARE(host, hostTimes[i]);
            QCOMPARE(rate, 48000.0);
        }
    }

    void emptyTapLeavesTheOutValuesAlone()
    {
        auto mixer = makeMixer();
        MMMixerSetMicrophoneRate(mixer.get(), 48000);
        float destination[64];
        uint64_t host = 1234;
        double rate = 5.5;
        // When the tap returns 0 samples the caller must not use the host time and rate: they keep
        // whatever was in them, here 1234 and 5.5.
        QCOMPARE(MMMixerReadMicrophoneTap(mixer.get(), destination, 16, &host, &rate), 0u);
        QCOMPARE(host, uint64_t(1234));
        QCOMPARE(rate, 5.5);

        const std::vector<float> block(64, 0.5f);
        const MMAudioTimeStamp stamp = hostStamp(99);
        microphoneCycle(mixer.get(), block, 1, &stamp);
        QCOMPARE(MMMixerReadMicrophoneTap(mixer.get(), destination, 16, &host, &rate), 16u);
        // Asking for 0 samples consumes nothing, so of the 64 samples written 64 - 16 = 48 are
        // left for the next read.
        QCOMPARE(MMMixerReadMicrophoneTap(mixer.get(), destination, 0, &host, &rate), 0u);
        host = 1234;
        QCOMPARE(MMMixerReadMicrophoneTap(mixer.get(), destination, 64, &host, &rate), 48u);
        QCOMPARE(MMMixerReadMicrophoneTap(mixer.get(), destination, 64, &host, &rate), 0u);
    }

    void tapOverrunDropsTheOldestSamples()
    {
        auto mixer = makeMixer();
        MMMixerSetMicrophoneRate(mixer.get(), 48000);
        std::vector<float> block(1024);
        uint32_t index = 0;
        // Nothing reads during these 130 cycles, so 133120 samples go into the tap. Each sample
        // holds its own running number, and a float holds whole numbers of this size exactly.
        for (int b = 0; b < 130; ++b) {
            for (float& s : block)
                s = static_cast<float>(index++);
            microphoneCycle(mixer.get(), block, 1, nullptr);
        }
        std::vector<float> destination(kMMTapRingSamples);
        uint64_t host = 0;
        double rate = 0;
        // A reader that was overrun gets the ring less a guard zone, not the full ring, even if it
        // asks for the full ring.
        const uint32_t readable = kMMTapRingSamples - kMMTapGuardSamples;
        QCOMPARE(MMMixerReadMicrophoneTap(mixer.get(), destination.data(), kMMTapRingSamples, &host, &rate),
                 readable);
        // The samples returned are the newest ones: the last is number 133119 and the first lies
        // the readable count before the end, so the loss is at the old end.
        QCOMPARE(destination[0], static_cast<float>(index - readable));
        QCOMPARE(destination[readable - 1], static_cast<float>(index - 1));
    }

    void feedBuffersReceiveTheMonoMix_data()
    {
        QTest::addColumn<uint32_t>("channels");
        QTest::addColumn<uint32_t>("frames");
        QTest::addColumn<bool>("secondBuffer");
        QTest::newRow("mono buffer") << 1u << 512u << false;
        QTest::newRow("stereo interleaved buffer gets the mix in both channels") << 2u << 512u << false;
        QTest::newRow("three interleaved channels, more frames than one render chunk") << 3u << 5000u << false;
        QTest::newRow("a second buffer of a non-interleaved list is cleared") << 1u << 512u << true;
    }

    void feedBuffersReceiveTheMonoMix()
    {
        QFETCH(uint32_t, channels);
        QFETCH(uint32_t, frames);
        QFETCH(bool, secondBuffer);
        auto mixer = makeMixer();
        write(mixer.get(), 1, 512, 0.25f, 48000);
        render(mixer.get());
        // 24 blocks are 12288 frames, which covers the longest row, where one IO cycle asks for
        // 5000.
        for (int i = 0; i < 24; ++i)
            write(mixer.get(), 1, 512, 0.25f, 48000);
        // Filled with 7.0 so that a channel or a tail the feed leaves unwritten is noticed.
        std::vector<float> main(size_t(frames) * channels, 7.0f);
        std::vector<float> other(frames, 7.0f);
        TwoBufferList list{};
        list.mNumberBuffers = secondBuffer ? 2 : 1;
        list.mBuffers[0] = {channels, static_cast<uint32_t>(main.size() * 4), main.data()};
        list.mBuffers[1] = {1, static_cast<uint32_t>(other.size() * 4), other.data()};
        int32_t status = -1;
        {
            RealtimeScope rt;
            status = MMFeedIOProc(4, nullptr, nullptr, nullptr, reinterpret_cast<MMAudioBufferList*>(&list), nullptr,
                                  mixer.get());
        }
        QCOMPARE(status, 0);
        QVERIFY(allEqual(main, 0.25f));
        // A second buffer that is in the list must be cleared. When the list announces one buffer,
        // the other must keep its 7.0, as the mixer has to go by the count.
        QVERIFY(allEqual(other, secondBuffer ? 0.0f : 7.0f));
        // Frames count once whatever the number of channels; the extra 512 come from the render
        // that started the priming.
        QCOMPARE(stats(mixer.get()).rendered, uint64_t(frames) + 512);
    }

    void ioProceduresIgnoreMissingPieces_data()
    {
        QTest::addColumn<QString>("missing");
        QTest::newRow("no buffer list") << "list";
        QTest::newRow("an empty buffer list") << "buffers";
        QTest::newRow("no data in buffer 0") << "data";
        QTest::newRow("no client data") << "client";
        QTest::newRow("no channels in the microphone buffer") << "channels";
    }

    // Leaves out one piece at a time and expects both IO procedures to return 0 and change
    // nothing: no frames counted, no samples in the tap and the buffer still at 7.0.
    void ioProceduresIgnoreMissingPieces()
    {
        QFETCH(QString, missing);
        auto mixer = makeMixer();
        MMMixerSetMicrophoneRate(mixer.get(), 48000);
        std::vector<float> samples(512, 7.0f);
        MMAudioBufferList list{};
        list.mNumberBuffers = missing == "buffers" ? 0 : 1;
        list.mBuffers[0] = {missing == "channels" ? 0u : 1u, 512 * 4,
                            missing == "data" ? nullptr : samples.data()};
        MMAudioBufferList* pointer = missing == "list" ? nullptr : &list;
        void* client = missing == "client" ? nullptr : mixer.get();
        const MMAudioTimeStamp stamp = hostStamp(42);
        int32_t micStatus = -1;
        int32_t feedStatus = 0;
        {
            RealtimeScope rt;
            micStatus = MMMicrophoneIOProc(1, nullptr, pointer, &stamp, nullptr, nullptr, client);
            // The row without channels concerns the microphone alone. The feed is not called
            // there, and its status keeps the 0 it started with.
            if (missing != QLatin1String("channels"))
                feedStatus = MMFeedIOProc(4, nullptr, nullptr, nullptr, pointer, nullptr, client);
        }
        QCOMPARE(micStatus, 0);
        QCOMPARE(feedStatus, 0);
        const MMMixerStats s = stats(mixer.get());
        QCOMPARE(s.micWritten, uint64_t(0));
        QCOMPARE(s.rendered, uint64_t(0));
        QVERIFY(allEqual(samples, 7.0f));
        float tap[4];
        uint64_t host = 0;
        double rate = 0;
        QCOMPARE(MMMixerReadMicrophoneTap(mixer.get(), tap, 4, &host, &rate), 0u);
    }

    void writesIgnoreEmptyBlocksAndBadRates_data()
    {
        QTest::addColumn<uint32_t>("frames");
        QTest::addColumn<double>("rate");
        QTest::newRow("no frames") << 0u << 48000.0;
        QTest::newRow("zero rate") << 512u << 0.0;
        QTest::newRow("negative rate") << 512u << -48000.0;
        // Comparisons with a NaN are false, so a test such as rate <= 0 would let it through; it
        // needs a row of its own.
        QTest::newRow("rate that is not a number") << 512u << std::nan("");
    }

    void writesIgnoreEmptyBlocksAndBadRates()
    {
        QFETCH(uint32_t, frames);
        QFETCH(double, rate);
        auto mixer = makeMixer();
        write(mixer.get(), 0, frames, 0.5f, rate);
        QCOMPARE(stats(mixer.get()).micWritten, uint64_t(0));
        QVERIFY(allEqual(render(mixer.get()), 0.0f));
    }

    void writeOfMoreThanTheRingKeepsTheNewest()
    {
        auto mixer = makeMixer();
        write(mixer.get(), 1, 512, 0.5f, 48000);
        render(mixer.get());
        std::vector<float> block(70000, 0.5f);
        // The oldest 70000 - 65536 = 4464 frames get the opposite sign, so hearing them in the
        // render would mean the wrong end of the block was kept.
        for (size_t i = 0; i < 70000 - 65536; ++i)
            block[i] = -0.5f;
        {
            RealtimeScope rt;
            MMMixerWrite(mixer.get(), 1, block.data(), 70000, 1, 48000);
        }
        // The dropped frames are not counted as written: 512 from the first block and 65536 from
        // the large one.
        QCOMPARE(stats(mixer.get()).callersWritten, uint64_t(512 + 65536));
        QVERIFY(allEqual(render(mixer.get()), 0.5f));
    }

    void twoClocksDriftApartWithoutUnderrunsOrResyncs_data()
    {
        QTest::addColumn<uint32_t>("source");
        QTest::addColumn<double>("nominalRate");
        QTest::addColumn<double>("drift");
        QTest::addColumn<uint32_t>("block");
        QTest::addColumn<double>("target");
        QTest::newRow("microphone at 44.1 kHz running 300 ppm fast, 441-frame blocks")
            << 0u << 44100.0 << 300e-6 << 441u << 1323.0;
        QTest::newRow("callers at 48 kHz running 500 ppm slow, 960-frame blocks")
            << 1u << 48000.0 << -500e-6 << 960u << 3840.0;
    }

    // Simulates two clocks for 120 seconds without waiting: writes and renders are replayed in
    // order of their computed times. The writer's true rate differs from the nominal rate it
    // reports, so the mixer can learn of the drift only from how its buffer fills.
    void twoClocksDriftApartWithoutUnderrunsOrResyncs()
    {
        QFETCH(uint32_t, source);
        QFETCH(double, nominalRate);
        QFETCH(double, drift);
        QFETCH(uint32_t, block);
        QFETCH(double, target);
        auto mixer = makeMixer();
        const std::vector<float> samples(block, 0.25f);
        std::vector<float> out(512);
        // The drift changes the time between writes, not the rate passed to the mixer: 441 frames
        // at 300 ppm fast arrive about every 9.997 ms instead of every 10 ms.
        const double writerPeriod = block / (nominalRate * (1.0 + drift));
        const double renderPeriod = 512 / 48000.0;
        const double duration = 120.0;
        uint64_t writes = 0;
        uint64_t renders = 0;
        double ratioSum = 0, fillSum = 0, lastSecondRatioSum = 0;
        int measured = 0, lastSecond = 0;
        double lowestRatio = 2, highestRatio = 0;
        bool audibleOnce = false;
        for (;;) {
            // Times are computed from the counts and not added up step by step, so rounding errors
            // do not build up into a drift of their own.
            const double nextWrite = writes * writerPeriod;
            const double nextRender = renders * renderPeriod;
            if (std::min(nextWrite, nextRender) >= duration)
                break;
            // On equal times the write goes first, so at time zero the mixer already has a writer
            // when it renders.
            if (nextWrite <= nextRender) {
                RealtimeScope rt;
                MMMixerWrite(mixer.get(), source, samples.data(), block, 1, nominalRate);
                ++writes;
                continue;
            }
            {
                RealtimeScope rt;
                MMMixerRender(mixer.get(), out.data(), 512);
            }
            ++renders;
            // Silence is accepted until the first audible render. From the next one on every
            // render must be the constant input, so a single gap or click fails the test.
            if (!audibleOnce && out[0] != 0.0f)
                audibleOnce = true;
            else if (audibleOnce && !allEqual(out, 0.25f))
                QFAIL(qPrintable(QStringLiteral("render %1 was not the constant input").arg(renders)));
            MMMixerStats s{};
            MMMixerGetStats(mixer.get(), &s);
            const double ratio = source == 0 ? s.micRatio : s.callersRatio;
            const double fill = (source == 0 ? s.micFillSeconds : s.callersFillSeconds) * nominalRate;
            lowestRatio = std::min(lowestRatio, ratio);
            highestRatio = std::max(highestRatio, ratio);
            // The means are taken over the second half, after the mixer has had 60 seconds to
            // settle.
            if (nextRender >= duration / 2) {
                ratioSum += ratio;
                fillSum += fill;
                ++measured;
            }
            // Despite the variable's name this covers the last ten seconds.
            if (nextRender >= duration - 10) {
                lastSecondRatioSum += ratio;
                ++lastSecond;
            }
        }
        const MMMixerStats s = stats(mixer.get());
        QCOMPARE(source == 0 ? s.micUnderruns : s.callersUnderruns, 0u);
        QCOMPARE(source == 0 ? s.micResyncs : s.callersResyncs, 0u);
        QVERIFY(lowestRatio >= 0.995 && highestRatio <= 1.005);
        const double meanRatio = ratioSum / measured;
        const double meanFill = fillSum / measured;
        // The speed law: ratio − 1 = 0.005 × (fill − target) / target.
        const double expectedFill = target * (1.0 + drift / 0.005);
        qInfo("mean ratio %.7f (expected %.7f), settled ratio %.7f, mean fill %.1f frames (expected %.1f)",
              meanRatio, 1.0 + drift, lastSecondRatioSum / lastSecond, meanFill, expectedFill);
        QVERIFY(std::fabs(meanRatio - (1.0 + drift)) < 2e-6);
        QVERIFY(std::fabs(lastSecondRatioSum / lastSecond - (1.0 + drift)) < 1e-5);
        // Half a percent of the target is about 6.6 frames for the microphone and 19.2 for the
        // callers.
        QVERIFY(std::fabs(meanFill - expectedFill) < 0.005 * target);
    }

    // The detector itself: a child process that allocates or locks inside a scope must
    // die with the report, or the other tests prove nothing.
    void detectorAbortsOnAllocationOrLockInsideIO_data()
    {
        QTest::addColumn<QString>("call");
        QTest::newRow("malloc") << "malloc";
        QTest::newRow("operator new") << "operator new";
        QTest::newRow("free") << "free";
        QTest::newRow("pthread_mutex_lock") << "pthread_mutex_lock";
    }

    void detectorAbortsOnAllocationOrLockInsideIO()
    {
        QFETCH(QString, call);
        int pipeFds[2];
        QCOMPARE(pipe(pipeFds), 0);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // The detector's report goes to stderr, so the child sends that into the pipe, where
            // the parent can read it after the child has died.
            dup2(pipeFds[1], STDERR_FILENO);
            close(pipeFds[0]);
            // Calling through volatile pointers keeps the compiler from removing an allocation
            // whose result is not used.
            void* (*volatile allocate)(size_t) = &malloc;
            void (*volatile release)(void*) = &free;
            // Allocated before the scope opens, so that in the row for free the release is the one
            // forbidden call.
            void* earlier = allocate(16);
            static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
            RealtimeScope rt;
            // Inside the scope the row name is compared without building a QString, as an
            // allocation here would be reported in place of the call under test.
            if (call == QLatin1String("malloc"))
                allocate(32);
            else if (call == QLatin1String("operator new"))
            {
                int* volatile made = new int(1);
                (void)made;
            }
            else if (call == QLatin1String("free"))
                release(earlier);
            else
                pthread_mutex_lock(&mutex);
            // Reached if the detector let the call pass. The child then ends normally, which the
            // parent sees as a failure, and _exit keeps it from running the exit handlers copied
            // from the parent.
            _exit(0);
        }
        // The parent must close its own write end, or the read loop below would wait for an end of
        // file that does not come.
        close(pipeFds[1]);
        QByteArray report;
        char chunk[4096];
        // Reads to the end before waiting for the child, so a long report cannot fill the pipe and
        // leave both processes blocked.
        for (ssize_t got; (got = read(pipeFds[0], chunk, sizeof chunk)) > 0;)
            report.append(chunk, got);
        close(pipeFds[0]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT, report.constData());
        QVERIFY2(report.contains(("Real-time violation: " + call).toUtf8()), report.constData());
    }

    void failedCreationEndsWithAMessage()
    {
        int pipeFds[2];
        QCOMPARE(pipe(pipeFds), 0);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            dup2(pipeFds[1], STDERR_FILENO);
            close(pipeFds[0]);
            // Set up in the child, whose memory is its own after the fork, so the parent's mixers
            // and later tests are not affected.
            talvenor::test::failNextAlignedAllocation();
            MMMixer* mixer = MMMixerCreate();
            // Both codes mean a normal exit, which fails the signal check below; they tell a
            // returned mixer (3) from a null pointer (4).
            _exit(mixer ? 3 : 4); // reached only if creation returned
        }
        close(pipeFds[1]);
        QByteArray report;
        char chunk[4096];
        for (ssize_t got; (got = read(pipeFds[0], chunk, sizeof chunk)) > 0;)
            report.append(chunk, got);
        close(pipeFds[0]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT, report.constData());
        QVERIFY2(report.contains("Could not allocate the real-time mixer"), report.constData());
    }

    // The counterpart to the abort tests: a detector that fired everywhere would pass those. The
    // flag must be off before the scope, on inside it and off again after it.
    void detectorLetsOrdinaryCodeAllocateOutsideIO()
    {
        QVERIFY(!talvenor::test::insideRealtimeScope());
        auto* allocated = new std::vector<int>(1000, 1);
        QCOMPARE(allocated->size(), size_t(1000));
        delete allocated;
        {
            RealtimeScope rt;
            QVERIFY(talvenor::test::insideRealtimeScope());
        }
        QVERIFY(!talvenor::test::insideRealtimeScope());
    }
};

// Runs the tests without creating an application object. The moc file is included because a class
// with Q_OBJECT is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(RealtimeMixerTest)
#include "RealtimeMixerTest.moc"
