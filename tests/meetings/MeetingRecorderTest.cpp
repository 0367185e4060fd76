/*
 * Checks a recorder that writes a microphone feed and a system audio feed side by side into a
 * two-channel file, using fake feeds and a writer that keeps samples in memory. Timed blocks go in
 * through the fakes, take() moves the queued ones on to the writer as they come due, and stop()
 * flushes the rest, so whole channels are compared only after stop(). Sample values double as
 * position markers: ramps show loss, repetition or shifting, and constants show which feed a
 * stretch came from. The threaded tests run take() on a thread of its own while other threads
 * deliver, and join them before reading what was written.
 */
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "meetings/MeetingFiles.h"
#include "meetings/MeetingRecorder.h"
#include "audio/TimedSampleRing.h"
#include "support/AwaitTask.h"
#include "FakeTimedSource.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cmath>
#include <thread>
#include <unistd.h>

using namespace talvenor;
using talvenor::test::FakeSource;

namespace {

using Floats = std::vector<float>;
// 250 / 16000 is 1/64, a power of two, so t0 + k * blockSeconds has no rounding error in a double
// and neighbouring blocks meet without a gap or an overlap of a fraction of a sample.
constexpr int blockSize = 250;                 // 15.625 ms: block times stay exact
constexpr double blockSeconds = 250.0 / 16000; // 0.015625
constexpr double t0 = 100.0;

Floats constant(int count, float value)
{
    return Floats(size_t(count), value);
}

// Values rise by one per sample, so a comparison catches a single lost, repeated or moved sample.
// A float holds whole numbers exactly up to 16777216, and the largest value used here stays near
// one million.
Floats ramp(int count, float start)
{
    Floats out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        out[size_t(i)] = start + float(i);
    return out;
}

// Shared by the test and the FakeWriter, and kept alive by both, so it can still be read after the
// writer is gone. It has no lock: the channels are read once stop() has returned and the helper
// threads are joined, and the two settings are filled in before start().
struct Written {
    Floats channel0;
    Floats channel1;
    int writes = 0;
    bool finished = false;
    // Counted from zero and compared with writes before it is incremented. The default of -1
    // matches no index, so no write fails.
    int failWrite = -1; // the index of a write that fails
    // Called at the start of every write, on the writer's thread (a stalled disk).
    std::function<void()> beforeWrite;
};

// Owns the descriptor it is given and closes it in finish(). The destructor finishes too, so
// finished becomes true even if the writer is only destroyed.
class FakeWriter final : public AudioFileWriter {
public:
    FakeWriter(int fd, std::shared_ptr<Written> out) : fd_(fd), out_(std::move(out)) {}
    ~FakeWriter() override { finish(); }
    // Returns an empty string on success and the reason on failure. A write that fails still
    // counts in writes but adds no samples, so the channels hold only the frames that were
    // accepted.
    QString write(const float* const* channels, int frames) override
    {
        // Runs before anything is counted or stored, so a hook that blocks here holds the writing
        // thread with this block still unwritten.
        if (out_->beforeWrite)
            out_->beforeWrite();
        if (out_->writes++ == out_->failWrite)
            return QStringLiteral("disk full");
        out_->channel0.insert(out_->channel0.end(), channels[0], channels[0] + frames);
        out_->channel1.insert(out_->channel1.end(), channels[1], channels[1] + frames);
        return {};
    }
    QString finish() override
    {
        if (fd_ >= 0)
            ::close(fd_);
        // Forgetting the descriptor makes a second finish() harmless: the destructor calls it
        // again after an explicit one, and by then the number could belong to another open file.
        fd_ = -1;
        out_->finished = true;
        return {};
    }

private:
    int fd_;
    std::shared_ptr<Written> out_;
};

// A recorder over fake feeds, writing to memory; its file is created in a private folder.
struct Rig {
    VirtualClock::Installed clock; // the worker's 20 ms step never fires: tests take deliveries in
    Log::Capture log;
    QTemporaryDir dir;
    // Both pointers look into sources the recorder owns, so they are valid only while the recorder
    // lives.
    FakeSource* microphone = nullptr;
    FakeSource* system = nullptr;
    std::shared_ptr<Written> written = std::make_shared<Written>();
    std::unique_ptr<MeetingRecorder> recorder;
    std::vector<double> levels;
    // Declared after levels and recorder and therefore destroyed before them, while the vector its
    // callback appends to still exists.
    Subscription levelSubscription;

    // The queue length is the recorder's own default unless a test needs to know exactly how many
    // blocks fit, as the stalled writer test does.
    explicit Rig(double queueSeconds = MeetingRecorder::queueSeconds)
    {
        MeetingRecorder::Parts parts;
        parts.queueSeconds = queueSeconds;
        auto mic = std::make_unique<FakeSource>();
        auto sys = std::make_unique<FakeSource>();
        microphone = mic.get();
        system = sys.get();
        parts.microphone = std::move(mic);
        parts.system = std::move(sys);
        const QString folder = dir.filePath("talvenor-meetings");
        // The fixed second gives a predictable name, meeting-1800000000.m4a. Two rigs do not
        // collide over it because each has its own temporary directory.
        parts.createFile = [folder] { return MeetingFiles::createIn(folder, 1800000000); };
        // The descriptor passes to the writer, which closes it. The lambda holds its own reference
        // to the Written record, so it does not depend on the Rig's member.
        parts.makeWriter = [out = written](int fd, const AudioFileSettings&, QString*) {
            return std::make_unique<FakeWriter>(fd, out);
        };
        recorder = std::make_unique<MeetingRecorder>(std::move(parts));
        // The callback keeps a pointer to this Rig, so the Rig has to stay where it was
        // constructed.
        levelSubscription = recorder->level().subscribe([this](double level) { levels.push_back(level); });
    }
    // Waits for the start to finish and passes on its exception, which the failed start test
    // relies on.
    void start() { test::await(recorder->start()); }
    // Gives the path of the recorded file, or no value if the recorder was not started.
    std::optional<QString> stop() { return test::await(recorder->stop()); }
    // Microphone block k at t0 + k × block length.
    void mic(int k, Floats samples) { microphone->send(std::move(samples), t0 + k * blockSeconds); }
    void sys(int k, Floats samples) { system->send(std::move(samples), t0 + k * blockSeconds); }
    // Does by hand what the worker's timed step would do, so a test decides exactly which blocks
    // have arrived when the recorder looks.
    void take() { recorder->processDeliveries(); }
};

} // namespace

// Qt Test runs the private slots one after another. A slot ending in _data supplies the rows for
// the slot of the same name, which then runs once per row with a fresh Rig or ring.
class MeetingRecorderTest : public QObject {
    Q_OBJECT

private slots:
    void eachBlockWaitsForTwoNewerOnes()
    {
        Rig rig;
        rig.start();
        QCOMPARE(rig.microphone->starts, 1);
        QCOMPARE(rig.system->starts, 1);
        // The system audio is there before each microphone block, so only the two newer
        // blocks are waited for.
        for (int k = 0; k < 4; ++k)
            rig.sys(k, constant(blockSize, 0.1f));
        // With blocks 0 and 1 delivered, block 0 has just one newer block and nothing is written.
        // Block 2 releases block 0 (250 frames), block 3 releases block 1 (500 frames), and stop()
        // writes the last two without waiting (1000 frames).
        for (int k = 0; k < 2; ++k)
            rig.mic(k, ramp(blockSize, float(k * blockSize + 1)));
        rig.take();
        QCOMPARE(rig.recorder->framesWritten(), 0);
        rig.mic(2, ramp(blockSize, float(2 * blockSize + 1)));
        rig.take();
        QCOMPARE(rig.recorder->framesWritten(), blockSize);
        rig.mic(3, ramp(blockSize, float(3 * blockSize + 1)));
        rig.take();
        QCOMPARE(rig.recorder->framesWritten(), 2 * blockSize);
        const auto url = rig.stop();
        QCOMPARE(rig.recorder->framesWritten(), 4 * blockSize);
        QCOMPARE(rig.written->channel0, ramp(4 * blockSize, 1.0f));
        QVERIFY(rig.written->finished);
        QCOMPARE(url, std::optional<QString>(rig.dir.filePath("talvenor-meetings/meeting-1800000000.m4a")));
        QCOMPARE(rig.microphone->stops, 1);
        QCOMPARE(rig.system->stops, 1);
        // One level is reported per microphone block, including the two that stop() flushed.
        QCOMPARE(rig.levels.size(), size_t(4));
    }

    void withoutSystemAudioABlockWaitsHalfASecondAtMost()
    {
        Rig rig;
        rig.start();
        // 32 newer blocks of 250 samples are exactly half a second.
        for (int k = 0; k < 32; ++k)
            rig.mic(k, ramp(blockSize, float(k * blockSize + 1)));
        rig.take();
        QCOMPARE(rig.recorder->framesWritten(), 0);
        // Until now block 0 had 31 newer blocks behind it, 484 ms. This one makes it 32 blocks or
        // 8000 samples, exactly half a second, and block 0 goes out without system audio.
        rig.mic(32, ramp(blockSize, float(32 * blockSize + 1)));
        rig.take();
        QCOMPARE(rig.recorder->framesWritten(), blockSize);
        // System audio that reaches the end of the waiting blocks lets them go at once, but
        // for the last two.
        rig.system->send(constant(33 * blockSize, 0.1f), t0);
        rig.take();
        // Blocks 1 to 32 were waiting. Blocks 31 and 32 still lack two newer ones, so blocks 0 to
        // 30 are written by now, 31 in all.
        QCOMPARE(rig.recorder->framesWritten(), 31 * blockSize);
        rig.stop();
        QCOMPARE(rig.written->channel0, ramp(33 * blockSize, 1.0f));
        // Block 0 was already written with silence when the system audio arrived, so the first 250
        // system samples come too late and are left out. The other 32 blocks find theirs in place.
        Floats expected = constant(blockSize, 0.0f);
        const Floats heard = constant(32 * blockSize, 0.1f);
        expected.insert(expected.end(), heard.begin(), heard.end());
        QCOMPARE(rig.written->channel1, expected);
    }

    void systemAudioThatComesLaterThanTheMicrophoneIsKept_data()
    {
        QTest::addColumn<int>("piece");      // samples per microphone piece
        QTest::addColumn<int>("systemLate"); // fragments the system audio comes after the microphone
        QTest::newRow("5 ms microphone pieces, system audio one fragment later") << 80 << 1;
        QTest::newRow("a whole fragment at once, system audio one fragment later") << 640 << 1;
        QTest::newRow("5 ms microphone pieces, system audio three fragments later") << 80 << 3;
    }

    void systemAudioThatComesLaterThanTheMicrophoneIsKept()
    {
        // Both captures hand over 40 ms fragments; the microphone's comes in pieces, the
        // system audio's a fragment or more later. None of it may be taken as silence and
        // then dropped as stale.
        QFETCH(int, piece);
        QFETCH(int, systemLate);
        constexpr int fragment = 640;
        constexpr int fragments = 50;
        Rig rig;
        rig.start();
        // The ramp starts at 1, so no real sample has the value 0 and silence in its place would
        // show up in the comparison.
        auto sendSystem = [&](int f) {
            rig.system->send(ramp(fragment, float(1 + f * fragment)), t0 + f * 0.04);
        };
        // The microphone's fragment is taken in before the system fragment that trails it. At
        // three fragments late, the system audio is 160 ms behind the end of the microphone audio
        // at the first take(), well within the half second a block may wait.
        for (int f = 0; f < fragments; ++f) {
            for (int at = 0; at < fragment; at += piece)
                rig.microphone->send(constant(piece, 0.5f), t0 + f * 0.04 + double(at) / 16000);
            rig.take();
            if (f >= systemLate)
                sendSystem(f - systemLate);
            rig.take();
        }
        // The loop leaves the last systemLate fragments unsent. They have to arrive before stop(),
        // which would otherwise fill their place with silence.
        for (int f = fragments - systemLate; f < fragments; ++f)
            sendSystem(f);
        rig.stop();
        QCOMPARE(rig.written->channel1, ramp(fragments * fragment, 1.0f));
        // The log's counters show how the match was reached: no system audio was discarded as too
        // old or overlapping, and no microphone audio went out without its counterpart.
        QVERIFY2(rig.log.contains("stale dropped 0.00 s, overlap dropped 0, short 0.00 s"),
                 qPrintable(rig.log.lines().join('\n')));
    }

    void systemAudioFillsTheSecondChannelInStep()
    {
        Rig rig;
        rig.start();
        for (int k = 0; k < 8; ++k) {
            // The system block goes in first, so it is at hand whenever its microphone block comes
            // due. Starting at 10000 keeps its values far from the microphone's constant.
            rig.sys(k, ramp(blockSize, float(10000 + k * blockSize)));
            rig.mic(k, constant(blockSize, 0.25f));
            rig.take();
        }
        rig.stop();
        QCOMPARE(rig.written->channel1, ramp(8 * blockSize, 10000.0f));
        QCOMPARE(rig.written->channel0, constant(8 * blockSize, 0.25f));
        QVERIFY(rig.recorder->heardSystemAudio());
        QCOMPARE(rig.recorder->systemSamplesReceived(), 8 * blockSize);
        QVERIFY(rig.log.contains("[MeetingRecorder] Stopped: 2000 frames written, 2000 system samples received; "
                                 "aligned by time: drift +0 ppm, nudged 0 of 2000 samples"));
    }

    void withoutSystemAudioTheSecondChannelIsSilent()
    {
        Rig rig;
        rig.start();
        for (int k = 0; k < 4; ++k)
            rig.mic(k, constant(blockSize, 0.5f));
        // An amplitude of 0.001 is -60 dB. The samples are still received, but they do not make
        // heardSystemAudio() true.
        rig.system->send(constant(blockSize, 0.001f), t0); // too quiet to count as heard
        rig.take();
        rig.stop();
        QVERIFY(!rig.recorder->heardSystemAudio());
        QCOMPARE(rig.written->channel1.size(), size_t(4 * blockSize));
        // Four microphone blocks met one system block, so three blocks lacked system audio: 750 /
        // 16000 = 0.047 s, logged as 0.05. The second channel is padded to the same length as the
        // first.
        QVERIFY(rig.log.contains("short 0.05 s"));
    }

    void mutedMicrophoneIsWrittenAsSilence()
    {
        Rig rig;
        rig.start();
        // Muting replaces the samples with zeros but keeps the blocks, so both channels stay
        // equally long and a level is still reported for each block.
        rig.recorder->setMicrophoneMuted(true);
        for (int k = 0; k < 3; ++k) {
            rig.sys(k, constant(blockSize, 0.1f));
            rig.mic(k, constant(blockSize, 0.9f));
        }
        rig.take();
        rig.stop();
        QCOMPARE(rig.written->channel0, constant(3 * blockSize, 0.0f));
        QCOMPARE(rig.levels.size(), size_t(3));
        for (double level : rig.levels) // the system audio alone: 0.1 is -20 dB
            QVERIFY2(std::abs(level - 0.75) < 1e-6, qPrintable(QString::number(level)));
    }

    // The rows fit a scale that is linear in decibels from -50 (0) to -10 (1) and clamped outside
    // it: -20 dB gives (-20 + 50) / 40 = 0.75.
    void levelTable_data()
    {
        QTest::addColumn<double>("amplitude");
        QTest::addColumn<double>("level");
        QTest::newRow("silence is the floor") << 0.0 << 0.0;
        QTest::newRow("-50 dB is the floor") << 0.0031622776601683794 << 0.0;
        QTest::newRow("-20 dB is three quarters") << 0.1 << 0.75;
        QTest::newRow("-10 dB is the top") << 0.31622776601683794 << 1.0;
        QTest::newRow("full scale is capped") << 1.0 << 1.0;
    }

    void levelTable()
    {
        QFETCH(double, amplitude);
        QFETCH(double, level);
        // levelOf() takes a sum of squares and a sample count. For 320 samples of one amplitude
        // the sum is amplitude² × 320, so the mean leads back to that amplitude. Zero has to give
        // the floor, although its logarithm is not finite.
        QVERIFY(std::abs(MeetingRecorder::levelOf(amplitude * amplitude * 320, 320) - level) < 1e-9);
    }

    // end is the time at which the audio written so far stops. The lengths follow from 16000
    // samples per second: 0.15 s late needs 2400 zeros, and 10 ms early costs 160 of the block's
    // 320 samples.
    void spliceTable_data()
    {
        QTest::addColumn<double>("blockTime");
        QTest::addColumn<int>("blockLength");
        QTest::addColumn<double>("end");
        QTest::addColumn<int>("fillerLength"); // -1: no filler block
        QTest::addColumn<double>("keptTime");  // -1: nothing kept
        QTest::addColumn<int>("keptLength");

        QTest::newRow("in step: unchanged") << 10.0 << 320 << 10.0 << -1 << 10.0 << 320;
        QTest::newRow("150 ms later: 2400 zeros at the old end") << 10.15 << 320 << 10.0 << 2400 << 10.15 << 320;
        QTest::newRow("2 s later: still filled") << 12.0 << 320 << 10.0 << 32000 << 12.0 << 320;
        // Beyond the filling limit, which lies between the 2 s and 3 s rows, the block keeps its
        // own time and the gap is left as it is.
        QTest::newRow("3 s later: no filler") << 13.0 << 320 << 10.0 << -1 << 13.0 << 320;
        QTest::newRow("10 ms overlap: 160 samples cut, restamped") << 9.99 << 320 << 10.0 << -1 << 10.0 << 160;
        // The block covers 9.50 to 9.52 s, which ends before 10.0, so nothing of it remains and
        // the list is empty.
        QTest::newRow("wholly before the old end: dropped") << 9.5 << 320 << 10.0 << -1 << -1.0 << 0;
    }

    void spliceTable()
    {
        QFETCH(double, blockTime);
        QFETCH(int, blockLength);
        QFETCH(double, end);
        QFETCH(int, fillerLength);
        QFETCH(double, keptTime);
        QFETCH(int, keptLength);

        const auto list = MeetingRecorder::splice(TimedSamples{ramp(blockLength, 1.0f), blockTime}, end);
        size_t next = 0;
        if (fillerLength >= 0) {
            QVERIFY(list.size() >= 1);
            // The filler starts exactly at the old end and has to come first, because the list is
            // in time order.
            QCOMPARE(list[0].time, end);
            QCOMPARE(list[0].samples, constant(fillerLength, 0.0f));
            next = 1;
        }
        if (keptTime < 0) {
            QCOMPARE(list.size(), next);
            return;
        }
        QCOMPARE(list.size(), next + 1);
        QVERIFY(std::abs(list[next].time - keptTime) < 1e-9);
        QCOMPARE(int(list[next].samples.size()), keptLength);
        // An overlap is cut from the front, so the ramp's last value survives whether or not the
        // block was shortened.
        QCOMPARE(list[next].samples.back(), float(blockLength));
    }

    void switchToTheTapSplicesAndIgnoresTheOldFeed()
    {
        Rig rig;
        rig.start();
        Subject<TimedSamples> tap;
        for (int k = 0; k < 2; ++k)
            rig.mic(k, constant(blockSize, 0.5f));
        // The two engine blocks have not been taken in yet, so the switch has to keep what is
        // already queued while it stops the engine and subscribes to the tap.
        test::await(rig.recorder->useMicrophone(&tap));
        QCOMPARE(rig.recorder->microphoneSource(), MicrophoneSource::tap);
        QCOMPARE(rig.microphone->stops, 1);
        QVERIFY(rig.log.contains("[MeetingRecorder] Microphone channel from the meeting microphone's tap"));
        rig.mic(2, constant(blockSize, 0.9f)); // the engine after the switch: ignored
        // 150 ms after the last engine block's end: 2400 zeros in between.
        tap.send(TimedSamples{constant(blockSize, 0.25f), t0 + 2 * blockSeconds + 0.15});
        tap.send(TimedSamples{constant(blockSize, 0.25f), t0 + 3 * blockSeconds + 0.15});
        rig.take();
        rig.stop();
        // 500 engine samples, 2400 zeros for the 150 ms gap and 500 tap samples. The ignored block
        // would show up as 0.9.
        Floats expected = constant(2 * blockSize, 0.5f);
        expected.insert(expected.end(), 2400, 0.0f);
        expected.insert(expected.end(), 2 * blockSize, 0.25f);
        QCOMPARE(rig.written->channel0, expected);
    }

    void backToTheEngineRestartsTheMicrophone_data()
    {
        QTest::addColumn<bool>("restartFails");
        QTest::addColumn<QString>("line");
        QTest::newRow("restarted") << false << "[MeetingRecorder] Microphone channel from the default input again";
        QTest::newRow("restart failed") << true << "[MeetingRecorder] The microphone did not restart: capture refused";
    }

    void backToTheEngineRestartsTheMicrophone()
    {
        QFETCH(bool, restartFails);
        QFETCH(QString, line);
        Rig rig;
        rig.start();
        Subject<TimedSamples> tap;
        test::await(rig.recorder->useMicrophone(nullptr)); // already the engine: nothing happens
        QCOMPARE(rig.microphone->starts, 1);
        test::await(rig.recorder->useMicrophone(&tap));
        tap.send(TimedSamples{constant(blockSize, 0.25f), t0});
        // Set only after the first start succeeded, so just the restart can fail.
        rig.microphone->failStart = restartFails;
        // Returning to the engine starts its source a second time. The recorder counts the engine
        // as its source even if that start fails, and the failure is logged rather than thrown.
        test::await(rig.recorder->useMicrophone(nullptr));
        QCOMPARE(rig.microphone->starts, 2);
        QCOMPARE(rig.recorder->microphoneSource(), MicrophoneSource::engine);
        QVERIFY(rig.log.contains(line));
        tap.send(TimedSamples{constant(blockSize, 0.75f), t0 + blockSeconds}); // no longer subscribed
        // 5 ms overlap with the tap's end: the engine's first block loses 80 samples.
        rig.microphone->send(constant(blockSize, 0.5f), t0 + blockSeconds - 0.005);
        // Begins exactly where the first engine block ends, so it is neither cut nor padded. The
        // fake delivers even after a refused start, which is why both rows expect the same
        // samples.
        rig.microphone->send(constant(blockSize, 0.5f), t0 + 2 * blockSeconds - 0.005);
        rig.take();
        rig.stop();
        Floats expected = constant(blockSize, 0.25f);
        // 250 - 80 = 170 samples remain of the first engine block and 250 follow from the second,
        // 420 in all.
        expected.insert(expected.end(), blockSize - 80 + blockSize, 0.5f);
        QCOMPARE(rig.written->channel0, expected);
    }

    void untimedBlockIsWrittenAtThePreviousEnd()
    {
        Rig rig;
        rig.start();
        for (int k = 0; k < 4; ++k)
            rig.sys(k, ramp(blockSize, float(1 + k * blockSize)));
        rig.mic(0, constant(blockSize, 0.5f));
        // A time of -1 means the block has none. It is placed at the end of block 0, which is
        // where block 1 belongs, so the system ramp must still come out unbroken.
        rig.microphone->send(constant(blockSize, 0.5f), -1);
        rig.mic(2, constant(blockSize, 0.5f));
        rig.mic(3, constant(blockSize, 0.5f));
        rig.take();
        rig.stop();
        QCOMPARE(rig.written->channel1, ramp(4 * blockSize, 1.0f));
    }

    void failedWriteIsLoggedAndSkipped()
    {
        Rig rig;
        // Index 1 is the second block. Its 250 frames are missing from framesWritten(), which ends
        // at 500, but recording goes on and its level is still reported.
        rig.written->failWrite = 1;
        rig.start();
        for (int k = 0; k < 3; ++k)
            rig.mic(k, constant(blockSize, 0.5f));
        rig.take();
        rig.stop();
        QCOMPARE(rig.recorder->framesWritten(), 2 * blockSize);
        QVERIFY(rig.log.contains("[MeetingRecorder] Write failed: disk full"));
        QCOMPARE(rig.levels.size(), size_t(3));
    }

    void stopAfterAFailedStartStillClosesTheFile()
    {
        Rig rig;
        // The system feed is started before the microphone, so its failure leaves the microphone
        // untouched. The file already exists by then, and stop() has to finish it and return its
        // path although nothing was recorded.
        rig.system->failStart = true;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, rig.start());
        QCOMPARE(rig.microphone->starts, 0);
        const auto url = rig.stop();
        QVERIFY(url);
        QVERIFY(QFileInfo::exists(*url));
        QVERIFY(rig.written->finished);
        QVERIFY(rig.log.contains("[MeetingRecorder] Stopped: 0 frames written"));
    }

    void stopWithoutStartHasNoFile()
    {
        Rig rig;
        // The file is created in start() and not by the constructor, so without a start there is
        // no path to return.
        QCOMPARE(rig.stop(), std::optional<QString>());
    }

    void fileFailuresNameTheFile()
    {
        Rig rig;
        // The same second twice: the file exists and is never opened a second time.
        rig.start();
        MeetingRecorder::Parts parts;
        parts.microphone = std::make_unique<FakeSource>();
        parts.system = std::make_unique<FakeSource>();
        const QString folder = rig.dir.filePath("talvenor-meetings");
        // Same folder and same second as the running rig, so createIn() finds the name taken and
        // gives no descriptor. start() reports that as a MeetingFileError whose message names the
        // path.
        parts.createFile = [folder] { return MeetingFiles::createIn(folder, 1800000000); };
        MeetingRecorder second(std::move(parts));
        try {
            test::await(second.start());
            QFAIL("started over an existing file");
        } catch (const MeetingFileError& e) {
            QVERIFY2(e.message.contains(folder + "/meeting-1800000000.m4a"), qPrintable(e.message));
        }
        rig.stop();

        MeetingRecorder::Parts noEncoder;
        noEncoder.microphone = std::make_unique<FakeSource>();
        noEncoder.system = std::make_unique<FakeSource>();
        // A different second, so creating the file succeeds and only the writer fails.
        noEncoder.createFile = [folder] { return MeetingFiles::createIn(folder, 1800000001); };
        // makeWriter takes over the descriptor even when it fails, so it closes it before
        // returning null. The reason travels through error into the message of the exception.
        noEncoder.makeWriter = [](int fd, const AudioFileSettings&, QString* error) -> std::unique_ptr<AudioFileWriter> {
            ::close(fd);
            *error = QStringLiteral("no encoder");
            return nullptr;
        };
        MeetingRecorder third(std::move(noEncoder));
        try {
            test::await(third.start());
            QFAIL("started without an encoder");
        } catch (const MeetingFileError& e) {
            QCOMPARE(e.message, QStringLiteral("The file “%1/meeting-1800000001.m4a” could not be opened for "
                                               "writing: no encoder")
                                    .arg(folder));
        }
    }

    void twoFeedsAroundASwitchWriteInOrder()
    {
        // The engine's thread keeps delivering while the main thread switches to the tap,
        // whose own thread delivers from then on, and a third thread takes deliveries in.
        Rig rig;
        rig.start();
        Subject<TimedSamples> tap;
        std::atomic<bool> switched{false};
        std::atomic<bool> done{false};
        std::atomic<int> engineBlocks{0};
        // Sample values count up with time, so the written channel must count up too.
        auto value = [](int k) { return float(k * blockSize + 1); };
        std::thread engine([&] {
            // The limit of 4000 blocks ends the loop even if the switch takes long. Blocks sent
            // after the recorder has left the engine but before switched is set are ignored.
            for (int k = 0; k < 4000 && !switched.load(); ++k) {
                rig.microphone->send(ramp(blockSize, value(k)), t0 + k * blockSeconds);
                engineBlocks = k + 1;
                if (k % 8 == 0)
                    std::this_thread::yield();
            }
        });
        std::thread taker([&] {
            while (!done.load())
                rig.take();
        });
        // Waits until the engine has delivered 40 blocks, so that its audio has a chance to be
        // written before the switch.
        while (engineBlocks.load() < 40)
            std::this_thread::yield();
        test::await(rig.recorder->useMicrophone(&tap));
        switched = true;
        // Joined before engineBlocks is read again, so the tap's start is computed from a final
        // count.
        engine.join();
        std::thread tapThread([&] {
            // Starting 100 blocks past the engine's last one puts the tap 1.56 s or more later and
            // gives all its samples higher values than any engine sample. That is how the check
            // below tells the two feeds apart.
            const int from = engineBlocks.load() + 100;
            for (int k = from; k < from + 200; ++k)
                tap.send(TimedSamples{ramp(blockSize, value(k)), t0 + k * blockSeconds});
        });
        tapThread.join();
        done = true;
        taker.join();
        rig.stop();
        // Blocks a full ring could not take are dropped (and counted); the rest stay in order.
        const float firstTapValue = value(engineBlocks.load() + 100);
        float previous = 0;
        bool engineSeen = false, tapSeen = false;
        // Zeros are filler, since real samples start at 1. The others must rise strictly, which
        // fails if feeds are interleaved or a block is written twice, while dropped blocks merely
        // leave a jump.
        for (float v : rig.written->channel0) {
            if (v == 0.0f)
                continue;
            QVERIFY2(v > previous, qPrintable(QString("%1 after %2").arg(v).arg(previous)));
            previous = v;
            (v < firstTapValue ? engineSeen : tapSeen) = true;
        }
        QVERIFY(engineSeen);
        QVERIFY(tapSeen);
    }

    void systemAudioDeliveredAlongsideIsNeverOutrun()
    {
        // One thread delivers each second's system block just before its microphone block
        // while another takes deliveries in all the time: every microphone block must find
        // its system audio in the aligner when it is written.
        Rig rig;
        rig.start();
        std::atomic<bool> done{false};
        std::thread taker([&] {
            while (!done.load())
                rig.take();
        });
        // The wait at the end of the loop holds delivery back while the taker is more than ten
        // blocks behind. It can always end: only the last two blocks wait for newer ones, so the
        // taker can reach k - 1 blocks by itself.
        for (int k = 0; k < 400; ++k) {
            // The order of these two sends matters: once the microphone block can be seen, its
            // system audio is already queued. A recorder that wrote the block without it would
            // leave zeros in the ramp.
            rig.sys(k, ramp(blockSize, float(1 + k * blockSize)));
            rig.mic(k, constant(blockSize, 0.5f));
            // Never more than a few blocks ahead of the taker, so no ring fills up.
            while (rig.recorder->framesWritten() < int64_t(k - 10) * blockSize)
                std::this_thread::yield();
        }
        done = true;
        taker.join();
        rig.stop();
        QCOMPARE(rig.written->channel1, ramp(400 * blockSize, 1.0f));
        QVERIFY(rig.log.contains("short 0.00 s"));
        QVERIFY(!rig.log.contains("dropped because the writer fell behind"));
    }

    void ringHoldsItsLengthInTimeWhateverTheBlockSize_data()
    {
        QTest::addColumn<int>("block");
        QTest::newRow("five-millisecond blocks fill it to the last sample") << 80;
        QTest::newRow("blocks of 250 samples") << 250;
        QTest::newRow("whole 8192-frame capture buffers") << 8192;
    }

    void ringHoldsItsLengthInTimeWhateverTheBlockSize()
    {
        QFETCH(int, block);
        TimedSampleRing ring(2.0, 16000);
        QCOMPARE(ring.sampleCapacity(), 32000);
        // Only whole blocks count: 400 blocks of 80 or 128 of 250 fill the 32000 samples exactly,
        // while three of 8192 use 24576 and leave too little room for a fourth.
        const int64_t fits = 32000 / block;
        int64_t pushed = 0;
        for (int64_t k = 0; k < fits + 3; ++k, pushed += block)
            QCOMPARE(ring.push(ramp(block, float(pushed)).data(), block, 1.0 + double(pushed) / 16000), k < fits);
        // A block that does not fit is refused whole, and overruns are counted in samples: three
        // refused blocks of 250 make 750. What is already in the ring stays unchanged.
        QCOMPARE(ring.overruns(), 3 * block);

        // Whole blocks come out in order with their times; the room they leave is used again
        // across the ring's end.
        TimedSamples out;
        QVERIFY(ring.pop(out));
        QCOMPARE(out.samples, ramp(block, 0.0f));
        QCOMPARE(out.time, 1.0);
        // The popped block made room for this one. With 8192 samples only 7424 are unused beyond
        // the third block, so the new one also needs part of the room just freed.
        QVERIFY(ring.push(ramp(block, 9.0f).data(), block, -1));
        for (int64_t k = 1; k < fits; ++k) {
            QVERIFY(ring.pop(out));
            QCOMPARE(out.samples.front(), float(k * block));
        }
        QVERIFY(ring.pop(out));
        QCOMPARE(out.samples, ramp(block, 9.0f));
        QCOMPARE(out.time, -1.0); // no time stays no time
        // An empty ring returns false, which is how a reader knows it has taken everything.
        QVERIFY(!ring.pop(out));
    }

    void lateWriterLosesNothingWithinTheQueue_data()
    {
        QTest::addColumn<int>("stalledBlocks"); // 5 ms blocks delivered while the writer is held up
        QTest::addColumn<int>("lostBlocks");
        QTest::newRow("a stall shorter than the queue loses nothing") << 300 << 0;
        QTest::newRow("a stall as long as the queue loses nothing") << 400 << 0;
        QTest::newRow("a stall half a second longer loses that half second, counted") << 500 << 100;
    }

    void lateWriterLosesNothingWithinTheQueue()
    {
        QFETCH(int, stalledBlocks);
        QFETCH(int, lostBlocks);
        constexpr int block = 80; // what a sound server delivering 5 ms buffers gives
        Rig rig(2.0);             // a queue of 2 s: 400 such blocks on each side
        std::mutex gateLock;
        std::condition_variable gate;
        // Both flags are guarded by gateLock. held tells the test that the writer has reached its
        // first write, and open lets it and later writes through.
        bool held = false, open = false;
        rig.written->beforeWrite = [&] {
            std::unique_lock lock(gateLock);
            held = true;
            gate.notify_all();
            gate.wait(lock, [&] { return open; });
        };
        rig.start();
        std::atomic<bool> done{false};
        std::thread writer([&] {
            while (!done.load())
                rig.take();
        });
        int sent = 0;
        auto send = [&](int count) {
            for (int i = 0; i < count; ++i, ++sent) {
                const double time = t0 + double(sent) * block / 16000;
                rig.system->send(constant(block, 0.25f), time);
                rig.microphone->send(ramp(block, float(sent * block)), time);
            }
        };
        // The third block makes the first one due: the writer takes it and stalls there.
        send(3);
        {
            std::unique_lock lock(gateLock);
            QVERIFY(gate.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
        }
        // The first block came due only once the third was taken in, so the queues are empty when
        // the stall begins. They then hold 400 more blocks: a stall of 400 just fits, and one of
        // 500 has its last 100 refused on both sides.
        send(stalledBlocks);
        {
            std::lock_guard lock(gateLock);
            open = true;
        }
        gate.notify_all();
        // The last two blocks have no newer ones behind them and are written by stop(), so this
        // waits for the others. With 500 stalled, 503 were sent and 100 lost, which leaves 401 ×
        // 80 = 32080 frames to wait for.
        while (rig.recorder->framesWritten() < int64_t(sent - lostBlocks - 2) * block)
            std::this_thread::yield();
        done = true;
        writer.join();
        rig.stop();

        QCOMPARE(rig.recorder->framesWritten(), int64_t(sent - lostBlocks) * block);
        // What was written is the microphone's samples in order, up to the ones dropped at the end of the stall.
        const int kept = 3 + stalledBlocks - lostBlocks;
        QCOMPARE(Floats(rig.written->channel0.begin(), rig.written->channel0.begin() + kept * block),
                 ramp(kept * block, 0.0f));
        // Per side: 100 lost blocks of 80 samples are 8000. The second message checked below adds
        // both sides and gives 16000.
        const QString lost = QString::number(lostBlocks * block);
        if (lostBlocks == 0) {
            QVERIFY(!rig.log.contains("fell behind"));
        } else {
            QVERIFY2(rig.log.contains("[MeetingRecorder] The writer fell behind by more than 2 s: " + lost
                                      + " microphone and " + lost + " system samples were dropped"),
                     qPrintable(rig.log.lines().join('\n')));
            QVERIFY(rig.log.contains("[MeetingRecorder] " + QString::number(2 * lostBlocks * block)
                                     + " samples were dropped because the writer fell behind"));
        }
    }

    void recordingsLeftUnfinishedAreFoundOnce()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("talvenor-meetings");
        // One completed, one whose process died while recording.
        auto done = MeetingFiles::createIn(folder, 10);
        auto cut = MeetingFiles::createIn(folder, 11);
        QVERIFY(done.fd >= 0 && cut.fd >= 0);
        ::close(done.fd);
        ::close(cut.fd);
        MeetingFiles::markComplete(done.path);
        // Only the file without a completion mark is listed. Listing it also takes it off later
        // lists, so the next call finds nothing although the file itself stays.
        QCOMPARE(MeetingFiles::takeLeftOversIn(folder), QStringList{cut.path});
        QCOMPARE(MeetingFiles::takeLeftOversIn(folder), QStringList{});
        QVERIFY(QFileInfo::exists(cut.path)); // kept
        QVERIFY(QFileInfo::exists(done.path));

        // A recorder that stops completes its file; one that is still running leaves it open.
        Rig rig;
        rig.start();
        const QString path = *rig.recorder->fileURL();
        const QString rigFolder = QFileInfo(path).absolutePath();
        // A recording in progress is listed like one whose process died: the list goes by the
        // completion mark, not by whether the file is in use.
        QCOMPARE(MeetingFiles::takeLeftOversIn(rigFolder), QStringList{path});
        Rig second;
        second.start();
        // stop() marks the file complete, so it does not appear in its folder's list. fileURL()
        // still gives its path afterwards.
        second.stop();
        QCOMPARE(MeetingFiles::takeLeftOversIn(QFileInfo(*second.recorder->fileURL()).absolutePath()), QStringList{});
    }

    void folderIsPrivateAndFilesAreNeverReplaced()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("talvenor-meetings");
        QVERIFY(QDir().mkpath(folder));
        QFile::setPermissions(folder, QFile::Permissions(0x7777));
        auto first = MeetingFiles::createIn(folder, 42);
        QVERIFY2(first.fd >= 0, qPrintable(first.error));
        ::close(first.fd);
        // Qt gives owner, user, group and others one hex digit each, so 0x0077 selects group and
        // others. createIn() has to tighten a folder that already exists, not just one it creates.
        QCOMPARE(QFileInfo(folder).permissions() & 0x0077, QFile::Permissions());
        auto again = MeetingFiles::createIn(folder, 42);
        // The name is taken, so no descriptor comes back and the error names the path. A caller
        // has to check for -1 before using the descriptor.
        QCOMPARE(again.fd, -1);
        QVERIFY(again.error.contains(folder + "/meeting-42.m4a"));

        // A link planted in place of the folder or of the file is not followed.
        const QString elsewhere = dir.filePath("elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        const QString linked = dir.filePath("linked");
        QVERIFY(QFile::link(elsewhere, linked));
        QCOMPARE(MeetingFiles::createIn(linked, 43).fd, -1);
        // The link points to a file that does not exist. Opening through it could create that
        // file, so the last check makes sure that target is still missing.
        QVERIFY(QFile::link(dir.filePath("target"), folder + "/meeting-44.m4a"));
        QCOMPARE(MeetingFiles::createIn(folder, 44).fd, -1);
        QVERIFY(!QFileInfo::exists(dir.filePath("target")));
    }

    void folderFollowsTheRuntimeDirectory()
    {
        // folderPath() reads the environment when it is called, so a changed value takes effect at
        // once. The change lasts for the whole process, but the other tests pass their folder
        // explicitly and do not depend on it.
        qputenv("XDG_RUNTIME_DIR", "/run/user/4242");
        QCOMPARE(MeetingFiles::folderPath(), QStringLiteral("/run/user/4242/talvenor-meetings"));
        qputenv("XDG_RUNTIME_DIR", "");
        QVERIFY(MeetingFiles::folderPath().endsWith("/talvenor-meetings"));
        QVERIFY(!MeetingFiles::folderPath().startsWith("/tmp"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(MeetingRecorderTest)
#include "MeetingRecorderTest.moc"
