/*
 * Runs SystemAudioCapture against a simulated sound system and a virtual clock, so sound and time
 * come from the test and not from the machine. Each test builds its own Rig, starts the capture
 * and, where sound is needed, feeds buffers that come back as 16 kHz blocks through the
 * subscription. The checks then look at block times, sample counts and log lines. Buffers go in
 * after start(), because the log line and the running count depend on a started capture. The
 * permission flag lies outside the Rig, so cleanup() puts it back.
 */
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "meetings/SystemAudioCapture.h"
#include "platform/CapturePermission.h"
#include "platform/sim/SimAudioSystem.h"
#include "support/AwaitTask.h"

#include <QTest>

#include <cmath>
#include <mutex>

using namespace talvenor;

namespace {

// Makes a 440 Hz tone at half amplitude, interleaved, with the same value in each channel of a
// frame. The result holds frames * channels floats, so 882 stereo frames give 1764. The offset
// shifts the phase, letting a caller continue an earlier piece.
std::vector<float> sine(int frames, double rate, int64_t offset = 0, int channels = 1)
{
    std::vector<float> out(static_cast<size_t>(frames * channels));
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            out[size_t(f * channels + c)] = 0.5f * float(std::sin(2 * M_PI * 440 * double(offset + f) / rate));
    return out;
}

// Member order matters: the virtual clock and the simulated system are installed before the
// capture is constructed, and the subscription is destroyed before the blocks its callback writes
// to. That callback holds this, so a Rig has to stay where it was built.
struct Rig {
    VirtualClock::Installed clock;
    SimAudioSystem::Installed sim;
    Log::Capture log;
    SystemAudioCapture capture;
    std::vector<TimedSamples> blocks;
    Subscription subscription;

    Rig()
    {
        subscription = capture.samples().subscribe([this](const TimedSamples& b) { blocks.push_back(b); });
    }
    SimPlayback& playback() { return sim.system.playback(); }
    // One buffer of what stream 7 plays, `frames` at `rate`, presented at `pts`; the wall clock moves on by it.
    void play(int frames, double rate, double pts, int channels = 1)
    {
        // The tone begins again at phase zero for each buffer. The tests look at lengths and
        // times, not at the waveform, so the jump does not matter.
        playback().feed(7, sine(frames, rate, 0, channels), channels, rate, pts);
        clock.clock.advance(double(frames) / rate);
    }
};

} // namespace

class SystemAudioCaptureTest : public QObject {
    Q_OBJECT

private slots:
    // QTest runs this after each test function and data row, also after a failed check has
    // returned early, so a denied permission cannot leak into the next test.
    void cleanup() { CapturePermission::deniedForTesting() = false; }

    void blocksAreStampedByTheConverterBacklog_data()
    {
        QTest::addColumn<double>("bufferSeconds");
        QTest::newRow("steady converter: no buffer length asked for") << 0.0;
        QTest::newRow("converter working in steps: a recording's 40 ms buffers") << 0.04;
    }

    void blocksAreStampedByTheConverterBacklog()
    {
        QFETCH(double, bufferSeconds);
        Rig rig;
        rig.capture.setBufferDuration(bufferSeconds);
        test::await(rig.capture.start());
        QVERIFY(rig.log.contains("[SystemAudioCapture] Started (48 kHz mono in, 16 kHz out)"));
        QCOMPARE(rig.playback().runningCaptures(), 1);
        double pts = 500.0;
        // Counts the input frames before the current buffer; it is raised at the end of the loop,
        // after the comparison.
        int64_t fed = 0;
        size_t produced = 0;
        for (int i = 0; i < 300; ++i) {
            rig.play(1024, 48000, pts);
            const size_t before = produced;
            produced = 0;
            for (const auto& b : rig.blocks)
                produced += b.samples.size();
            // The first row expects output from the very first buffer. In the other row a buffer
            // may bring no new samples, and then there is no new stamp to compare.
            if (i == 0 && bufferSeconds == 0) {
                QCOMPARE(rig.blocks.size(), size_t(1));
                QCOMPARE(rig.blocks[0].time, 500.0); // the first block carries its buffer's time
            } else if (produced > before) {
                // One output sample uses up three input frames. If 1024 frames had given 341
                // samples, 1023 frames were used and one is held back, so the next block starts
                // 1/48000 s before its buffer.
                const TimedSamples& b = rig.blocks.back();
                // Stamped earlier than its buffer by what the converter holds back.
                const double backlog = (double(fed) - double(before) * 3.0) / 48000;
                QVERIFY(std::abs(b.time - (pts - backlog)) < 1e-9);
                QVERIFY(b.time <= pts);
            }
            fed += 1024;
            pts += 1024.0 / 48000;
        }
        // 1024 frames at 48 kHz are 341.33 samples at 16 kHz on average.
        QVERIFY(std::abs(double(produced) / 300 - 1024.0 / 3) < 2.0);
        // However the converter releases its output, each block starts where the one before ended.
        for (size_t k = 1; k < rig.blocks.size(); ++k) {
            const TimedSamples& previous = rig.blocks[k - 1];
            QVERIFY(std::abs(rig.blocks[k].time - (previous.time + double(previous.samples.size()) / 16000)) < 1e-6);
        }
        test::await(rig.capture.stop());
    }

    // A change of rate or channel count must not carry the old backlog over. The first 44.1 kHz
    // stereo block has exactly its buffer's time, 20.0. The second is stamped before 20.02,
    // because by then the new converter holds something back itself.
    void aNewFormatMakesANewConverter()
    {
        Rig rig;
        test::await(rig.capture.start());
        rig.play(1024, 48000, 10.0);
        rig.play(1024, 48000, 10.0 + 1024.0 / 48000);
        const size_t before = rig.blocks.size();
        rig.play(882, 44100, 20.0, 2);
        QCOMPARE(rig.blocks.size(), before + 1);
        QCOMPARE(rig.blocks.back().time, 20.0);
        rig.play(882, 44100, 20.02, 2);
        QVERIFY(rig.blocks.back().time < 20.02);
        test::await(rig.capture.stop());
    }

    // Feeds 469 * 1024 = 480256 frames, about 10.005 s. play() moves the wall clock by exactly the
    // length of the buffer, as pts moves, so both measured rates must be 48000.0 Hz. The two
    // accepted lines differ in how the time span is written.
    void stopLineComparesTheClocks()
    {
        Rig rig;
        test::await(rig.capture.start());
        double pts = 1000.0;
        for (int i = 0; i < 469; ++i) { // 10 s of 1024-frame buffers at a true 48 kHz
            rig.play(1024, 48000, pts);
            pts += 1024.0 / 48000;
        }
        test::await(rig.capture.stop());
        QVERIFY2(rig.log.contains("[SystemAudioCapture] Stopped: 480256 input frames at 48000 Hz nominal; 48000.0 Hz "
                                  "by the wall clock over 9.99 s, 48000.0 Hz by the presentation times")
                     || rig.log.contains("[SystemAudioCapture] Stopped: 480256 input frames at 48000 Hz nominal; "
                                         "48000.0 Hz by the wall clock over 10.0 s, 48000.0 Hz by the presentation times"),
                 qPrintable(rig.log.lines().join('\n')));
        QCOMPARE(rig.playback().runningCaptures(), 0);
        // Stopped already: nothing more to log.
        const int lines = rig.log.count("[SystemAudioCapture] Stopped");
        test::await(rig.capture.stop());
        QCOMPARE(rig.log.count("[SystemAudioCapture] Stopped"), lines);
    }

    // What the output played before the stop belongs to the recording: a capture that still
    // holds a last piece when it stops hands it on, and it comes out converted.
    void stopKeepsWhatTheCaptureStillHeld()
    {
        Rig rig;
        test::await(rig.capture.start());
        rig.play(4800, 48000, 1.0);
        size_t before = 0;
        for (const TimedSamples& b : rig.blocks)
            before += b.samples.size();
        // The held piece is stamped 1.1 because the 4800 frames played at 1.0 last 100 ms, so it
        // follows without a gap. It reaches the capture during stop(), and the subscription has to
        // be served until then.
        rig.playback().holdUntilStop(7, sine(2400, 48000, 0, 1), 1, 48000, 1.1);
        test::await(rig.capture.stop());
        size_t after = 0;
        for (const TimedSamples& b : rig.blocks)
            after += b.samples.size();
        // 50 ms at 16 kHz is 800 samples; the converter may keep a few back.
        QVERIFY2(after - before >= 700, qPrintable(QString::number(after - before)));
    }

    // With no buffers there is nothing to measure, so the stop line must be the bare text. The
    // comparison is with a whole log line, not with a part of one.
    void stopWithoutBuffersSaysStopped()
    {
        Rig rig;
        test::await(rig.capture.start());
        test::await(rig.capture.start()); // running: nothing more
        QCOMPARE(rig.log.count("[SystemAudioCapture] Started"), 1);
        test::await(rig.capture.stop());
        QVERIFY(rig.log.lines().contains("[SystemAudioCapture] Stopped"));
    }

    // When the server ends the stream the capture is no longer running, so the later stop() has
    // nothing to stop and adds no second line.
    void theServerEndingTheStreamIsLoggedOnce()
    {
        Rig rig;
        test::await(rig.capture.start());
        rig.play(1024, 48000, 1.0);
        rig.playback().endCaptures();
        QVERIFY(rig.log.contains("[SystemAudioCapture] Stream stopped: "));
        QVERIFY(!rig.capture.isRunning());
        test::await(rig.capture.stop());
        QCOMPARE(rig.log.count("[SystemAudioCapture] Stopped"), 0);
        // And it can be started again.
        test::await(rig.capture.start());
        QVERIFY(rig.capture.isRunning());
        test::await(rig.capture.stop());
    }

    void startFailures_data()
    {
        QTest::addColumn<int>("failure"); // 0 permission, 1 no output, 2 the server refuses
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("not allowed") << 0 << int(SystemAudioCaptureError::Kind::permissionDenied)
                                     << "Recording what this computer plays is not allowed";
        QTest::newRow("nothing to capture") << 1 << int(SystemAudioCaptureError::Kind::noDisplay)
                                            << "There is no sound output to record";
        QTest::newRow("refused by the server") << 2 << int(SystemAudioCaptureError::Kind::startFailed)
                                               << "Access denied";
    }

    // Whatever the cause, a failed start must leave nothing running, and a stop() after it must
    // stay silent. The error kind travels through the data table as an int and is compared as one.
    void startFailures()
    {
        QFETCH(int, failure);
        QFETCH(int, kind);
        QFETCH(QString, text);
        Rig rig;
        if (failure == 0)
            CapturePermission::deniedForTesting() = true;
        else if (failure == 1)
            rig.playback().setNoOutput(true);
        else
            rig.playback().setStartError("Access denied");
        try {
            test::await(rig.capture.start());
            QFAIL("started");
        } catch (const SystemAudioCaptureError& e) {
            QCOMPARE(int(e.kind), kind);
            QCOMPARE(toString(e), text);
        }
        QVERIFY(!rig.capture.isRunning());
        QCOMPARE(rig.playback().runningCaptures(), 0);
        test::await(rig.capture.stop());
        QCOMPARE(rig.log.count("[SystemAudioCapture] Stopped"), 0);
    }
};

QTEST_GUILESS_MAIN(SystemAudioCaptureTest)
#include "SystemAudioCaptureTest.moc"
