/*
 * Drives AudioRecorder through whole recordings on a simulated sound server, feeding buffers by
 * hand and judging the outcome by its subjects, its log lines and the simulator's counters. A
 * World prepares settings, clock and microphones and has to exist before the recorder is built.
 * Set-up runs on the recorder's own queue and its answer returns through the main loop, so the
 * tests drain both before they look at results. Simulated time moves only when a test advances the
 * clock, which lets time-outs and the watchdog be hit to the tenth of a second.
 */
#include "audio/AudioInputSelection.h"
#include "audio/AudioRecorder.h"
#include "platform/sim/SimDesktop.h"
#include "foundation/Clock.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "platform/sim/SimAudioSystem.h"
#include "support/TestEnv.h"
#include "AudioTaskRuns.h"

#include <QTest>

#include <cmath>

using namespace talvenor;
using namespace talvenor::test;

namespace {

// A rate of 0 gives a device without a usable format, which the failed-switch test relies on.
SimAudioSystem::Device mic(uint32_t id, const QString& uid, const QString& name, double rate = 48000, int channels = 1)
{
    SimAudioSystem::Device d;
    d.id = id;
    d.uid = uid;
    d.name = name;
    d.sampleRate = rate;
    d.inputChannels = channels;
    return d;
}

// Produces interleaved samples with the same value in every channel of a frame. `offset` counts
// frames, so a second buffer made with offset 4800 continues the phase where the first stopped; a
// jump there would disturb the checks on level and peak.
std::vector<float> sine(int frames, double rate, double frequency, float amplitude, int channels = 1,
                        int64_t offset = 0)
{
    std::vector<float> out(size_t(frames * channels));
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            out[size_t(f * channels + c)] =
                amplitude * float(std::sin(2 * M_PI * frequency * double(offset + f) / rate));
    return out;
}

} // namespace

// The helpers below split a start into steps, because several tests must act between the request,
// the work on the queue and the answer in the main loop.
class AudioRecorderTest : public QObject {
    Q_OBJECT

    // A fresh world per test: settings, clock, sound server with one default microphone.
    struct World {
        // Members are built in this order and destroyed in reverse, so the settings environment is
        // in place before the constructor body assigns the choice, and goes away last.
        test::TestEnv env;
        VirtualClock::Installed vc;
        SimAudioSystem::Installed sim;
        SimDesktop desktop;
        Log::Capture log;
        World()
        {
            // The shared selection outlives a World; without this reset a microphone chosen by one
            // test would carry over into the next.
            AudioInputSelection::shared().preferredUID = std::nullopt;
            sim.system.addDevice(mic(1, "builtin", "Built-in Microphone"));
            sim.system.addDevice(mic(2, "usb", "USB Headset"));
            sim.system.setDefaultInput(1);
        }
        SimAudioSystem& system() { return sim.system; }
    };

    // Returns before the outcome is known. The run is shared with the pending start, so it stays
    // valid however late the answer comes; look at `done` before the other fields.
    static std::shared_ptr<StartRun> start(AudioRecorder& recorder)
    {
        auto run = std::make_shared<StartRun>();
        runStart(recorder, run);
        return run;
    }
    // Starts and waits for the outcome (the set-up runs on the recorder's queue).
    static std::shared_ptr<StartRun> startAndWait(AudioRecorder& recorder)
    {
        auto run = start(recorder);
        // Draining the queue completes the set-up and processing events delivers its answer, so
        // both are needed in each round. The clock stands still meanwhile, so no time-out can
        // fire. After 200 rounds it gives up without failing the test: callers must check `done`
        // themselves.
        for (int i = 0; i < 200 && !run->done; ++i) {
            recorder.waitUntilIdle();
            QCoreApplication::processEvents();
        }
        return run;
    }
    // Lets the virtual clock run, then whatever it handed to the recorder's queue.
    static void advance(World& w, AudioRecorder& recorder, double seconds)
    {
        // The order matters: timers that fire in advance() put work on the queue, and that work
        // may post results to the main loop. Looking any earlier would see a half-finished
        // restart.
        w.vc.clock.advance(seconds);
        recorder.waitUntilIdle();
        QCoreApplication::processEvents();
    }

    // Feeds `count` quiet 0.1 s buffers at 48 kHz, one per 0.1 s of the virtual clock, with
    // host and sample times running on from the given ones.
    static void feedTenths(World& w, int count, double hostTime, int64_t sampleTime)
    {
        for (int i = 0; i < count; ++i) {
            // 4800 frames per 0.1 s is exactly 48000 Hz in host time as well as sample time, so
            // the statistics tests can expect round figures. The sample value 0.01 is arbitrary
            // for them: only frame counts and times enter the result.
            w.system().feed(std::vector<float>(4800, 0.01f), 1, 48000, hostTime + i * 0.1, sampleTime + i * 4800);
            w.vc.clock.advance(0.1);
        }
    }

private slots:
    void levelFormula_data()
    {
        QTest::addColumn<float>("rms");
        QTest::addColumn<double>("expected");
        // The logarithm of zero has no finite value, so silence has to come out as plain 0.
        QTest::newRow("silence") << 0.0f << 0.0;
        QTest::newRow("below -50 dB") << 0.003f << 0.0;
        // The level maps -50 dB to 0 and -10 dB to 1 in a straight line, clamped at both ends:
        // (-40 + 50) / 40 = 0.25, and (-20 + 50) / 40 = 0.75 in the next row.
        QTest::newRow("-40 dB") << 0.01f << 0.25;
        QTest::newRow("-20 dB") << 0.1f << 0.75;
        // -10 dB is an rms of about 0.31623; the value here lies just above it, so the clamp gives
        // exactly 1.
        QTest::newRow("-10 dB") << 0.3163f << 1.0;
        QTest::newRow("full scale") << 1.0f << 1.0;
        QTest::newRow("beyond full scale") << 2.0f << 1.0;
    }
    void levelFormula()
    {
        QFETCH(float, rms);
        QFETCH(double, expected);
        // A constant signal has its own value as rms; the sign does not matter.
        std::vector<float> block(160, rms);
        for (size_t i = 0; i < block.size(); i += 2)
            block[i] = -rms;
        QVERIFY(std::abs(AudioRecorder::calculateRMSLevel(block.data(), int(block.size())) - expected) < 1e-4);
    }

    void blockTime_data()
    {
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("inFrames");
        QTest::addColumn<qint64>("outFrames");
        QTest::addColumn<double>("expected");
        // Output runs at 16 kHz, so one output sample stands for three frames at 48 kHz: 3200 * 3
        // = 9600, and nothing is held back.
        QTest::newRow("nothing held") << true << qint64(9600) << qint64(3200) << 100.0;
        // 3040 * 3 = 9120 of 9600 frames have come out. The other 480 last 0.01 s, and the next
        // block begins that much before the buffer's own time of 100.0.
        QTest::newRow("480 frames held at 48 kHz") << true << qint64(9600) << qint64(3040) << 99.99;
        // -1 marks a block whose time is unknown; the frame counts play no part then.
        QTest::newRow("no time stamp") << false << qint64(0) << qint64(0) << -1.0;
    }
    void blockTime()
    {
        QFETCH(bool, valid);
        QFETCH(qint64, inFrames);
        QFETCH(qint64, outFrames);
        QFETCH(double, expected);
        QVERIFY(std::abs(AudioRecorder::blockTime(valid, 100.0, inFrames, outFrames, 48000) - expected) < 1e-9);
    }

    void buffersBecomeLevelBlockAndTimedSamplesInThatOrder()
    {
        World w;
        AudioRecorder recorder;
        QStringList order;
        QList<QByteArray> blocks;
        QList<TimedSamples> timed;
        QList<double> levels;
        auto s1 = recorder.audioLevelSubject().subscribe([&](const double& l) {
            order << "level";
            levels << l;
        });
        auto s2 = recorder.audioDataSubject().subscribe([&](const QByteArray& b) {
            order << "block";
            blocks << b;
        });
        auto s3 = recorder.timedSubject().subscribe([&](const TimedSamples& t) {
            order << "timed";
            timed << t;
        });
        auto run = startAndWait(recorder);
        QVERIFY(run->done && !run->error && !run->engineError);
        QVERIFY(w.log.contains("[AudioRecorder] Input format: 48000.0Hz, 1 channels"));
        QVERIFY(w.log.contains("[AudioRecorder] Started recording"));

        // 48 kHz in 4800-frame buffers: about 1600 samples (6400 bytes) per block.
        double host = 500.0;
        // Carried along with the host time so that the ten buffers form one unbroken sine.
        int64_t offset = 0;
        for (int i = 0; i < 10; ++i) {
            QCOMPARE(w.system().feed(sine(4800, 48000, 440, 0.5f, 1, offset), 1, 48000, host), 1);
            host += 0.1;
            offset += 4800;
        }
        QCOMPARE(order.mid(0, 3), (QStringList{"level", "block", "timed"}));
        // Three events per block: no level and no timed samples turn up without their block.
        QCOMPARE(order.size(), blocks.size() * 3);
        // One buffer may pass without a block of its own, since the converter can keep frames
        // back.
        QVERIFY(blocks.size() >= 9);
        qint64 total = 0;
        for (int i = 0; i < blocks.size(); ++i) {
            QVERIFY(!blocks[i].isEmpty());
            // A block is raw 32-bit float samples, so its size must be a multiple of 4; the timed
            // samples have to be the very same bytes.
            QCOMPARE(blocks[i].size() % 4, 0);
            QCOMPARE(qsizetype(timed[i].samples.size()) * 4, blocks[i].size());
            QVERIFY(std::memcmp(timed[i].samples.data(), blocks[i].constData(), size_t(blocks[i].size())) == 0);
            total += blocks[i].size() / 4;
        }
        // Once running, the converter returns about a third of each 4800-frame buffer, with a few
        // samples' leeway for its filter.
        QVERIFY(std::abs(blocks.last().size() / 4 - 1600) <= 16);
        // Everything handed in comes out, less what the converter still holds.
        QVERIFY2(total >= 16000 - 300 && total <= 16000, qPrintable(QString::number(total)));
        // A 0.5 sine has rms 0.354: -9 dB, level 1.
        QVERIFY(std::abs(levels.last() - 1.0) < 1e-6);
        // Measures the converted signal itself: 0.5 / sqrt(2) is 0.3536, so resampling must not
        // change the loudness. At 440 Hz a 0.1 s block holds 44 whole periods, which keeps a
        // partial wave from skewing the result.
        const auto* last = reinterpret_cast<const float*>(blocks.last().constData());
        double sum = 0;
        for (int i = 0; i < blocks.last().size() / 4; ++i)
            sum += double(last[i]) * last[i];
        QVERIFY(std::abs(std::sqrt(sum / (blocks.last().size() / 4)) - 0.3536) < 0.01);
        // The line is written from the recorder's queue: wait for it, however busy the machine.
        QTRY_COMPARE_WITH_TIMEOUT(w.log.count("Tap delivers"), 1, 30000);
        QVERIFY(w.log.contains("[AudioRecorder] Tap delivers 4800 frames, 100 ms per level update"));
        recorder.stopRecording();
        recorder.waitUntilIdle();
    }

    void blockTimeAccountsForTheFramesTheConverterHolds()
    {
        World w;
        AudioRecorder recorder;
        QList<TimedSamples> timed;
        auto s = recorder.timedSubject().subscribe([&](const TimedSamples& t) { timed << t; });
        QVERIFY(startAndWait(recorder)->done);

        w.system().feed(sine(4800, 48000, 300, 0.3f), 1, 48000, 200.0);
        QCOMPARE(timed.size(), 1);
        QCOMPARE(timed[0].time, 200.0); // nothing held before the first buffer
        const int64_t out1 = int64_t(timed[0].samples.size());
        QVERIFY(out1 < 1600); // the converter keeps some frames back

        w.system().feed(sine(4800, 48000, 300, 0.3f, 1, 4800), 1, 48000, 200.1);
        QCOMPARE(timed.size(), 2);
        // Three input frames go into one output sample. If the first buffer gave 1500 samples,
        // 4800 - 4500 = 300 frames would be held, and the second block would start 300 / 48000 =
        // 0.00625 s before 200.1.
        const double held = 4800.0 - double(out1) * 3.0;
        QVERIFY(std::abs(timed[1].time - (200.1 - held / 48000.0)) < 1e-9);

        // No host time is passed here, so the block carries the mark for an unknown time.
        w.system().feed(sine(4800, 48000, 300, 0.3f, 1, 9600), 1, 48000);
        QCOMPARE(timed.size(), 3);
        QCOMPARE(timed[2].time, -1.0);

        // Another format between buffers: a new converter, counters from zero.
        w.system().feed(sine(4410, 44100, 300, 0.3f, 2), 2, 44100, 300.0);
        w.system().feed(sine(4410, 44100, 300, 0.3f, 2, 4410), 2, 44100, 300.1);
        // Only four blocks are demanded of the five buffers, as the new converter may not yet have
        // returned one for each.
        QVERIFY(timed.size() >= 4);
        const TimedSamples& afterChange = timed[timed.size() == 4 ? 3 : 3];
        // Exactly the buffer's own time: frame counts left from the old converter would have
        // shifted it.
        QCOMPARE(afterChange.time, 300.0);
        // Two equal channels average to the same signal.
        double peak = 0;
        // Summing the channels instead of averaging them would double the peak to 0.6.
        for (float v : timed.last().samples)
            peak = std::max(peak, double(std::abs(v)));
        QVERIFY(std::abs(peak - 0.3) < 0.02);
        recorder.stopRecording();
        recorder.waitUntilIdle();
    }

    void watchdogRestartsTwiceOnTheDefaultInputThenGivesUp()
    {
        World w;
        // Put into the store directly instead of assigned to the selection. The start takes it up,
        // as recording from device 2 shows, so the later move to device 1 is the watchdog's doing.
        DefaultsStore::standard().setString("audioInputDeviceUID", "usb");
        AudioRecorder recorder;
        QList<AudioRecorderError> failures;
        auto s = recorder.failureSubject().subscribe([&](const AudioRecorderError& e) { failures << e; });
        const double t0 = w.vc.clock.uptime();
        QVERIFY(startAndWait(recorder)->done);
        QCOMPARE(w.system().lastStartedDevice(), std::optional<uint32_t>(2));

        // No buffer is ever fed in this test, so every interval of 1.5 s ends without audio.
        advance(w, recorder, 1.5);
        QVERIFY(w.log.contains(
            "[AudioRecorder] No audio after 1.5s, restarting the engine on the system default input (attempt 1)"));
        QCOMPARE(w.system().lastStartedDevice(), std::optional<uint32_t>(1)); // the default input now
        advance(w, recorder, 1.5);
        QVERIFY(w.log.contains("(attempt 2)"));
        QVERIFY(failures.isEmpty());
        // The third silent interval brings no third restart but the failure: 3 * 1.5 = 4.5 s from
        // the start.
        advance(w, recorder, 1.5);
        QVERIFY(w.log.contains("[AudioRecorder] No audio from the microphone after two restarts; giving up"));
        QVERIFY(failures == (QList<AudioRecorderError>{AudioRecorderError::noAudio}));
        QVERIFY(std::abs(w.vc.clock.uptime() - t0 - 4.5) < 1e-6);
        QCOMPARE(w.system().runningCaptures(), 0);
        // After giving up nothing may stay armed: ten more seconds add neither a restart nor a
        // second failure.
        advance(w, recorder, 10);
        QCOMPARE(failures.size(), 1);
        QCOMPARE(w.log.count("restarting the engine"), 2);

        // The next recording on a microphone that is still silent gets its own two restarts.
        const double t1 = w.vc.clock.uptime();
        // Starts again without a stop, as the recording ended by itself. The log and the failure
        // list are not cleared, so the counts below are totals over both recordings: two first
        // attempts, four restarts, two failures.
        QVERIFY(startAndWait(recorder)->done);
        advance(w, recorder, 1.5);
        QCOMPARE(w.log.count("(attempt 1)"), 2);
        QCOMPARE(failures.size(), 1);
        advance(w, recorder, 1.5);
        advance(w, recorder, 1.5);
        QCOMPARE(w.log.count("restarting the engine"), 4);
        QCOMPARE(failures.size(), 2);
        QVERIFY(std::abs(w.vc.clock.uptime() - t1 - 4.5) < 1e-6);
    }

    void silenceCountsAsAudio()
    {
        World w;
        AudioRecorder recorder;
        QList<AudioRecorderError> failures;
        auto s = recorder.failureSubject().subscribe([&](const AudioRecorderError& e) { failures << e; });
        QVERIFY(startAndWait(recorder)->done);
        // The watchdog asks whether a buffer arrived, not how loud it is. This single buffer of
        // zeros is enough: 11.5 s follow without another one and the engine is left alone.
        w.system().feed(std::vector<float>(1024, 0.0f), 1, 48000, 1.0);
        advance(w, recorder, 1.5);
        advance(w, recorder, 10);
        QVERIFY(!w.log.contains("No audio"));
        QVERIFY(failures.isEmpty());
        QCOMPARE(w.system().runningCaptures(), 1);
        recorder.stopRecording();
        recorder.waitUntilIdle();
        QCOMPARE(w.system().runningCaptures(), 0);
    }

    void startThatHangsTimesOutAndItsLateEngineIsDropped()
    {
        World w;
        AudioRecorder recorder;
        // Keeps the set-up stuck in the simulator, and with it the recorder's queue. Until
        // releaseStarts() the test must not call waitUntilIdle(), which would wait for work that
        // cannot end.
        w.system().holdStarts();
        auto run = start(recorder);
        // Makes sure the set-up really hangs inside the engine's start before the clock moves;
        // otherwise the time-out could hit an earlier stage.
        QTRY_COMPARE(w.system().heldStarts(), 1);
        // 5.9 s is just short of the limit of 6 s, and the next 0.1 s reaches it.
        w.vc.clock.advance(5.9);
        QVERIFY(!run->done);
        w.vc.clock.advance(0.1);
        // True straight after advance(), with the queue still blocked: the time-out does not
        // depend on the stuck set-up to report.
        QVERIFY(run->done);
        QCOMPARE(run->error, std::optional<AudioRecorderError>(AudioRecorderError::startTimedOut));
        QVERIFY(w.log.contains("[AudioRecorder] Start did not finish in 6 s; abandoning it"));
        // The engine now comes up for a start that has already failed. It must be shut again, or
        // the microphone would stay open with nobody using it.
        w.system().releaseStarts();
        recorder.waitUntilIdle();
        QCoreApplication::processEvents();
        QVERIFY(w.log.contains("[AudioRecorder] Engine started for a recording that is over; dropped"));
        QVERIFY(!w.log.contains("Started recording"));
        QCOMPARE(w.system().runningCaptures(), 0);
        // No watchdog was left behind for the dropped engine.
        advance(w, recorder, 5);
        QVERIFY(!w.log.contains("No audio"));
    }

    void timeOutJustAfterTheEngineStartedClosesTheMicrophone()
    {
        World w;
        AudioRecorder recorder;
        w.system().holdStarts();
        auto run = start(recorder);
        QTRY_COMPARE(w.system().heldStarts(), 1);
        w.vc.clock.advance(5.9);
        // The set-up finishes in time, but its answer still waits in the main loop...
        w.system().releaseStarts();
        // Drains the queue but on purpose leaves the main loop alone, so the success is on its way
        // and not yet delivered. Calling processEvents() here would complete the start and remove
        // the race under test.
        recorder.waitUntilIdle();
        QVERIFY(w.log.contains("[AudioRecorder] Started recording"));
        QVERIFY(!run->done);
        // ...when the time-out fires: the caller hears of a failure, and nothing records.
        w.vc.clock.advance(0.1);
        QVERIFY(run->done);
        QCOMPARE(run->error, std::optional<AudioRecorderError>(AudioRecorderError::startTimedOut));
        // Now the late answer is delivered as well. It must not replace the time-out the caller
        // has already been given.
        recorder.waitUntilIdle();
        QCoreApplication::processEvents();
        QCOMPARE(run->error, std::optional<AudioRecorderError>(AudioRecorderError::startTimedOut));
        QCOMPARE(w.system().runningCaptures(), 0);
        QVERIFY(w.log.contains("[AudioRecorder] Engine started for a recording that is over; dropped"));

        // The next recording is unharmed.
        QVERIFY(startAndWait(recorder)->done);
        QCOMPARE(w.system().runningCaptures(), 1);
        recorder.stopRecording();
        recorder.waitUntilIdle();
    }

    void stopDuringSetUpLetsTheStartReturnAndDropsTheEngine()
    {
        World w;
        AudioRecorder recorder;
        w.system().holdStarts();
        auto run = start(recorder);
        QTRY_COMPARE(w.system().heldStarts(), 1);
        // Comes while the engine is still starting, so the stop can only mark the recording as
        // over; the engine is dropped once its start returns.
        recorder.stopRecording();
        w.system().releaseStarts();
        QTRY_VERIFY(run->done);
        // A stop by the caller is no failure: the start ends without either kind of error, unlike
        // after a time-out.
        QVERIFY(!run->error && !run->engineError);
        QVERIFY(w.log.contains("[AudioRecorder] Engine started for a recording that is over; dropped"));
        recorder.waitUntilIdle();
        // The start can return before the queue is finished, so the queue is drained before the
        // captures are counted.
        QCOMPARE(w.system().runningCaptures(), 0);
        // The stop found no engine to tear down, so it wrote no line.
        QVERIFY(!w.log.contains("Stopped recording"));
        // A later change of microphone does not bring a recording back.
        AudioInputSelection::shared().preferredUID = QString("usb");
        QCoreApplication::processEvents();
        recorder.waitUntilIdle();
        QCOMPARE(w.system().runningCaptures(), 0);
    }

    void deviceChoice_data()
    {
        QTest::addColumn<QString>("stored");
        // Makes the simulator refuse the device selection, although the device is present.
        QTest::addColumn<bool>("selectFails");
        QTest::addColumn<QString>("line");
        QTest::addColumn<uint>("recordsFrom");
        // An empty `line` means that no "Input device" line may be logged at all, not that the
        // line is empty.
        QTest::newRow("nothing stored") << QString() << false << QString() << 1u;
        QTest::newRow("another microphone") << QString("usb") << false << QString("[AudioRecorder] Input device USB Headset: selected") << 2u;
        // Choosing what is already the default needs no selection, so none is logged.
        QTest::newRow("the default input itself") << QString("builtin") << false << QString() << 1u;
        // A stored uid without a device falls back silently, whereas the refused selection in the
        // last row is logged.
        QTest::newRow("a device that is gone") << QString("gone") << false << QString() << 1u;
        QTest::newRow("selection fails")
            << QString("usb") << true << QString("[AudioRecorder] Input device USB Headset: could not select, using default") << 1u;
    }
    void deviceChoice()
    {
        QFETCH(QString, stored);
        QFETCH(bool, selectFails);
        QFETCH(QString, line);
        QFETCH(uint, recordsFrom);
        World w;
        // Stored before the recorder is constructed; with no value the key is left absent instead
        // of set to an empty string.
        if (!stored.isEmpty())
            DefaultsStore::standard().setString("audioInputDeviceUID", stored);
        w.system().setSelectFails(selectFails);
        AudioRecorder recorder;
        auto run = startAndWait(recorder);
        QVERIFY(run->done && !run->error);
        QCOMPARE(w.system().lastStartedDevice(), std::optional<uint32_t>(recordsFrom));
        QCOMPARE(w.log.count("Input device "), line.isEmpty() ? 0 : 1);
        if (!line.isEmpty())
            QVERIFY(w.log.contains(line));
        recorder.stopRecording();
        recorder.waitUntilIdle();
    }

    void startFailures_data()
    {
        QTest::addColumn<int>("access");
        QTest::addColumn<bool>("noInput");
        QTest::addColumn<QString>("startError");
        // Two kinds of error reach the caller: the recorder's own codes, and the engine's message
        // passed on as text.
        QTest::addColumn<int>("expectedError"); // -1: the engine's own error
        QTest::addColumn<int>("requests");
        QTest::newRow("permission denied") << int(MicrophoneAuthorization::denied) << false << QString()
                                           << int(AudioRecorderError::permissionDenied) << 0;
        QTest::newRow("permission restricted") << int(MicrophoneAuthorization::restricted) << false << QString()
                                               << int(AudioRecorderError::permissionDenied) << 0;
        // Only the undecided state leads to a request to the user. Denied and restricted fail
        // without asking.
        QTest::newRow("permission not yet asked") << int(MicrophoneAuthorization::notDetermined) << false << QString()
                                                  << int(AudioRecorderError::permissionDenied) << 1;
        QTest::newRow("no input device") << int(MicrophoneAuthorization::authorized) << true << QString()
                                         << int(AudioRecorderError::engineInitFailed) << 0;
        QTest::newRow("engine refuses to start")
            << int(MicrophoneAuthorization::authorized) << false << QString("Connection refused") << -1 << 0;
    }
    void startFailures()
    {
        QFETCH(int, access);
        QFETCH(bool, noInput);
        QFETCH(QString, startError);
        QFETCH(int, expectedError);
        QFETCH(int, requests);
        World w;
        w.desktop.permissions.microphone = MicrophoneAuthorization(access);
        // A request is answered with a refusal, so the undecided row ends as denied after exactly
        // one request.
        w.desktop.permissions.grantOnRequest = false;
        // The World has already made device 1 the default. Both microphones remain, but with
        // nothing chosen there is no device to record from.
        if (noInput)
            w.system().setDefaultInput(std::nullopt);
        w.system().setStartError(startError);
        AudioRecorder recorder;
        auto run = startAndWait(recorder);
        QVERIFY(run->done);
        if (expectedError >= 0) {
            QCOMPARE(run->error, std::optional<AudioRecorderError>(AudioRecorderError(expectedError)));
        } else {
            QCOMPARE(run->engineError, std::optional<QString>(startError));
        }
        QCOMPARE(w.desktop.permissions.microphoneRequests, requests);
        QCOMPARE(w.system().runningCaptures(), 0);
        QVERIFY(!w.log.contains("Started recording"));
        // Permission is checked before any capture is created, so a refusal never touches the
        // sound system.
        if (expectedError == int(AudioRecorderError::permissionDenied))
            QCOMPARE(w.system().capturesCreated(), 0);
        // A missing input shows as a format of 0 Hz and 0 channels. The format is logged before
        // the start is rejected for it.
        if (noInput)
            QVERIFY(w.log.contains("[AudioRecorder] Input format: 0.0Hz, 0 channels"));
        // Nothing was left to watch.
        advance(w, recorder, 5);
        QVERIFY(!w.log.contains("No audio"));
    }

    void stopLogsTapStatistics()
    {
        World w;
        AudioRecorder recorder;
        QVERIFY(startAndWait(recorder)->done);
        // Sample times begin at 1000 to show that only differences count: the last buffer ends at
        // 1000 + 52800, which is 52800 device frames after the first began.
        feedTenths(w, 11, 10.0, 1000);
        recorder.stopRecording();
        recorder.waitUntilIdle();
        // 52800 frames; 48000 after the first over 1.0 s; 52800 over 52800 device frames (1.1 s).
        QVERIFY2(w.log.contains("[AudioRecorder] Stopped recording: 52800 input frames at 48000 Hz nominal; "
                                "48000.0 Hz by the wall clock over 1.0 s, 48000.0 Hz by the device's sample times"),
                 qPrintable(w.log.lines().join('\n')));
        QCOMPARE(w.system().runningCaptures(), 0);

        // The next recording starts a fresh clock; one buffer gives the plain line.
        QVERIFY(startAndWait(recorder)->done);
        // A single time stamp encloses no interval, so no rate can be given and the line stays
        // short.
        w.system().feed(std::vector<float>(4800, 0.01f), 1, 48000, 20.0);
        recorder.stopRecording();
        recorder.waitUntilIdle();
        QCOMPARE(w.log.count("[AudioRecorder] Stopped recording"), 2);
        QVERIFY(w.log.lines().last().endsWith("[AudioRecorder] Stopped recording"));
    }

    void stopStatisticsSpanEveryEngineOfOneRecording()
    {
        World w;
        AudioRecorder recorder;
        QVERIFY(startAndWait(recorder)->done);
        // A high first sample time makes the later fall to zero unmistakable.
        feedTenths(w, 5, 10.0, 90000);
        // The rebuilt engine counts its sample times from zero again.
        w.system().changeConfiguration(true);
        recorder.waitUntilIdle();
        QCOMPARE(w.system().runningCaptures(), 1);
        // The host time runs on from 10.4 to 10.5, so the wall-clock span is still 1.0 s.
        feedTenths(w, 6, 10.5, 0);
        recorder.stopRecording();
        recorder.waitUntilIdle();
        // Device frames are added up per engine: 5 * 4800 + 6 * 4800 = 52800. One subtraction
        // across the rebuild would give 28800 - 90000, a negative count.
        QVERIFY2(w.log.contains("[AudioRecorder] Stopped recording: 52800 input frames at 48000 Hz nominal; "
                                "48000.0 Hz by the wall clock over 1.0 s, 48000.0 Hz by the device's sample times"),
                 qPrintable(w.log.lines().join('\n')));
    }

    void recordingThatEndedByItselfLeavesNoStatisticsToTheNext()
    {
        World w;
        AudioRecorder recorder;
        QVERIFY(startAndWait(recorder)->done);
        feedTenths(w, 3, 10.0, 0);
        // The device goes and nothing else can record: the recording ends without a stop.
        w.system().removeDevice(1);
        recorder.waitUntilIdle();
        QVERIFY(w.log.contains("Rebuild after configuration change failed"));

        w.system().addDevice(mic(1, "builtin", "Built-in Microphone"));
        w.system().setDefaultInput(1);
        QVERIFY(startAndWait(recorder)->done);
        // One buffer alone yields the plain line. Had the three earlier buffers been kept, there
        // would be an interval to compute and the long line would appear.
        w.system().feed(std::vector<float>(4800, 0.01f), 1, 48000, 20.0);
        recorder.stopRecording();
        recorder.waitUntilIdle();
        QVERIFY(w.log.lines().last().endsWith("[AudioRecorder] Stopped recording"));
    }

    void switchingMicrophoneWhileRecordingRebuilds()
    {
        World w;
        AudioRecorder recorder;
        QVERIFY(startAndWait(recorder)->done);
        // Rebuilds are counted against this figure, since each one creates a new capture.
        const int created = w.system().capturesCreated();

        // The choice in force when the recorder subscribed, assigned again: no rebuild.
        AudioInputSelection::shared().preferredUID = std::nullopt;
        QCoreApplication::processEvents();
        recorder.waitUntilIdle();
        QCOMPARE(w.system().capturesCreated(), created);

        AudioInputSelection::shared().preferredUID = QString("usb");
        // Events come first and the queue second, the reverse of the wait for a start: a change
        // heard in the main loop can then still hand its rebuild to the queue before the test
        // looks.
        QCoreApplication::processEvents();
        recorder.waitUntilIdle();
        QVERIFY(w.log.contains("[AudioRecorder] Switched microphone while recording"));
        QCOMPARE(w.system().lastStartedDevice(), std::optional<uint32_t>(2));
        // One rebuild for one change; a second capture would mean that it was acted on twice.
        QCOMPARE(w.system().capturesCreated(), created + 1);

        // The same choice again: heard, but no rebuild.
        AudioInputSelection::shared().preferredUID = QString("usb");
        QCoreApplication::processEvents();
        recorder.waitUntilIdle();
        QCOMPARE(w.system().capturesCreated(), created + 1);
        QCOMPARE(w.log.count("Switched microphone"), 1);

        recorder.stopRecording();
        recorder.waitUntilIdle();
        // While idle a new choice waits for the next start.
        AudioInputSelection::shared().preferredUID = std::nullopt;
        QCoreApplication::processEvents();
        recorder.waitUntilIdle();
        // The change made while idle must not open a microphone; it takes effect in the start that
        // follows.
        QCOMPARE(w.system().capturesCreated(), created + 1);
        QVERIFY(startAndWait(recorder)->done);
        QCOMPARE(w.system().lastStartedDevice(), std::optional<uint32_t>(1));
        recorder.stopRecording();
        recorder.waitUntilIdle();
    }

    void failedSwitchFallsBackToTheDefaultInput()
    {
        World w;
        // A rate of 0 lets the device be found and chosen but makes its set-up fail.
        w.system().addDevice(mic(3, "broken", "Broken Microphone", 0, 1)); // no usable format
        AudioRecorder recorder;
        QList<AudioRecorderError> failures;
        auto s = recorder.failureSubject().subscribe([&](const AudioRecorderError& e) { failures << e; });
        QVERIFY(startAndWait(recorder)->done);
        AudioInputSelection::shared().preferredUID = QString("broken");
        QCoreApplication::processEvents();
        recorder.waitUntilIdle();
        QVERIFY(w.log.contains(
            "[AudioRecorder] Microphone switch failed: engineInitFailed; falling back to the default input"));
        // Falling back counts as success: the recording goes on from device 1 and no failure is
        // sent.
        QCOMPARE(w.system().lastStartedDevice(), std::optional<uint32_t>(1));
        QCOMPARE(w.system().runningCaptures(), 1);
        QVERIFY(failures.isEmpty());

        // Default input gone as well: the recording ends with one failure.
        AudioInputSelection::shared().preferredUID = std::nullopt;
        QCoreApplication::processEvents();
        recorder.waitUntilIdle();
        // Chosen and default device are now the same unusable one, so the fallback fails as well.
        w.system().setDefaultInput(3);
        AudioInputSelection::shared().preferredUID = QString("broken");
        QCoreApplication::processEvents();
        recorder.waitUntilIdle();
        QVERIFY(w.log.contains("[AudioRecorder] Default input failed too: engineInitFailed"));
        // Two attempts went wrong, but subscribers hear of one failure for the whole recording.
        QVERIFY(failures == (QList<AudioRecorderError>{AudioRecorderError::engineInitFailed}));
        QCOMPARE(w.system().runningCaptures(), 0);
    }

    void configurationChangeRebuildsAStoppedEngine()
    {
        World w;
        AudioRecorder recorder;
        QList<AudioRecorderError> failures;
        auto s = recorder.failureSubject().subscribe([&](const AudioRecorderError& e) { failures << e; });
        QVERIFY(startAndWait(recorder)->done);
        const int created = w.system().capturesCreated();

        // A change the engine survived needs nothing.
        w.system().changeConfiguration(false);
        recorder.waitUntilIdle();
        QCOMPARE(w.system().capturesCreated(), created);

        w.system().changeConfiguration(true);
        recorder.waitUntilIdle();
        QVERIFY(w.log.contains("[AudioRecorder] Audio configuration changed and the engine stopped; rebuilding it"));
        QCOMPARE(w.system().capturesCreated(), created + 1);
        QCOMPARE(w.system().runningCaptures(), 1);

        // The device goes away and nothing else can record: one failure, recording over.
        w.system().removeDevice(1);
        recorder.waitUntilIdle();
        QVERIFY(w.log.contains("[AudioRecorder] Rebuild after configuration change failed: engineInitFailed"));
        QVERIFY(failures == (QList<AudioRecorderError>{AudioRecorderError::engineInitFailed}));
        QCOMPARE(w.system().runningCaptures(), 0);
    }

    void restartThatFailsReportsIt()
    {
        World w;
        AudioRecorder recorder;
        QList<AudioRecorderError> failures;
        auto s = recorder.failureSubject().subscribe([&](const AudioRecorderError& e) { failures << e; });
        QVERIFY(startAndWait(recorder)->done);
        // Set only after the first start has succeeded, so it strikes the watchdog's restart. No
        // buffer was fed, which brings that restart on after 1.5 s.
        w.system().setStartError("Device busy");
        advance(w, recorder, 1.5);
        QVERIFY(w.log.contains("[AudioRecorder] Restart failed: Device busy"));
        // The engine's text goes to the log while subscribers receive the general code. The
        // comparison with a one-element list also shows that no second failure follows.
        QVERIFY(failures == (QList<AudioRecorderError>{AudioRecorderError::engineInitFailed}));
        QCOMPARE(w.system().runningCaptures(), 0);
    }
};

// The QCoreApplication made here is what processEvents() and the QTRY macros work with; without it
// the recorder's answers would never reach the tests.
QTEST_GUILESS_MAIN(AudioRecorderTest)
#include "AudioRecorderTest.moc"
