// Runs the sound-server seam and the recorder against a real headless PulseAudio started
// by tests/with-pulse.sh: a pipe source (the default input) fed here with a 48 kHz tone at
// real-time pace, a remapped source over it at another format, and a null sink.

#include "audio/AudioDevices.h"
#include "audio/AudioInputSelection.h"
#include "audio/AudioRecorder.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "platform/AudioSystem.h"
#include "platform/linux/PulseLoop.h"
#include "support/PipeToneFeeder.h"
#include "support/TestEnv.h"
#include "AudioTaskRuns.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace talvenor;
using namespace talvenor::test;

namespace {

constexpr double fedToneHz = 440.0;
constexpr float toneAmplitude = 0.5f;

QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

// The tone at `ahead` seconds (100 ms unless given) ahead of the wall clock.
struct ToneFeeder : test::PipeToneFeeder {
    explicit ToneFeeder(const QString& fifo, double ahead = 0.1, int pieceFrames = 480)
        : PipeToneFeeder(fifo, fedToneHz, toneAmplitude, ahead, pieceFrames)
    {
    }
};

bool setDefault(uint32_t id)
{
    auto run = std::make_shared<SetDefaultRun>();
    runSetDefault(id, run);
    QElapsedTimer timer;
    timer.start();
    while (!run->done && timer.elapsed() < 5000)
        QTest::qWait(10);
    return run->done && run->result;
}

// Power of one frequency in a signal relative to its whole power (Goertzel).
double toneShare(const std::vector<float>& x, double frequency, double rate)
{
    const double w = 2 * M_PI * frequency / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0, total = 0;
    for (float v : x) {
        const double s = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
        total += double(v) * v;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return total > 0 ? 2.0 * power / (double(x.size()) * total) : 0.0;
}

// Times the sound-server connection's thread (and the listeners', which share the first 15
// letters of its name and sleep here) went to sleep and was woken.
long long soundServerThreadWakeUps()
{
    long long total = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "io.talvenor.pul")
            continue;
        QFile status(tasks.filePath(tid + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                total += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    return total;
}

} // namespace

class PulseAudioTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (env("TALVENOR_TEST_PIPE_SOURCE").isEmpty())
            QSKIP("needs tests/with-pulse.sh");
        // A feeder may write once more after its pipe source has gone.
        std::signal(SIGPIPE, SIG_IGN);
    }

    void devicesAreTheServersSourcesWithoutMonitors()
    {
        const auto list = AudioDevices::inputDevices();
        QStringList uids;
        for (const auto& d : list)
            uids << d.uid;
        QVERIFY2(uids.contains(env("TALVENOR_TEST_PIPE_SOURCE")), qPrintable(uids.join(',')));
        QVERIFY(uids.contains(env("TALVENOR_TEST_REMAP_SOURCE")));
        for (const QString& uid : uids)
            QVERIFY2(!uid.endsWith(".monitor"), qPrintable(uid));

        const auto pipe = AudioDevices::device(env("TALVENOR_TEST_PIPE_SOURCE"));
        QVERIFY(pipe);
        QCOMPARE(pipe->name, QString("Pipe Microphone"));
        QCOMPARE(AudioDevices::string(pipe->id, AudioDevices::StringProperty::name), std::optional<QString>("Pipe Microphone"));
        QCOMPARE(AudioDevices::transport(pipe->id), AudioTransport::virtualDevice);
        const auto remap = AudioDevices::device(env("TALVENOR_TEST_REMAP_SOURCE"));
        QVERIFY(remap);
        QCOMPARE(remap->name, QString("Remapped Microphone"));
        QCOMPARE(AudioDevices::transport(remap->id), AudioTransport::virtualDevice);

        // Monitors and outputs are devices, just not inputs.
        QVERIFY(AudioDevices::deviceID(env("TALVENOR_TEST_SINK") + ".monitor"));
        QVERIFY(AudioDevices::deviceID(env("TALVENOR_TEST_SINK")));
        QVERIFY(!AudioDevices::device(env("TALVENOR_TEST_SINK") + ".monitor"));
        QVERIFY(!AudioDevices::deviceID("no-such-device"));
        QCOMPARE(AudioDevices::transport(987654), AudioTransport::other);
        // The null sink is no built-in speaker.
        QVERIFY(!AudioDevices::defaultOutputIsBuiltInSpeakers());
    }

    void defaultInputReadAndWrite()
    {
        const auto pipe = AudioDevices::device(env("TALVENOR_TEST_PIPE_SOURCE"));
        const auto remap = AudioDevices::device(env("TALVENOR_TEST_REMAP_SOURCE"));
        QVERIFY(pipe && remap);
        QCOMPARE(AudioDevices::defaultInput(), pipe);

        QVERIFY(setDefault(remap->id));
        QCOMPARE(AudioDevices::defaultInput(), remap);
        QVERIFY(setDefault(pipe->id));
        QCOMPARE(AudioDevices::defaultInput(), pipe);
        QVERIFY(!setDefault(987654)); // no such device: refused at once
        QCOMPARE(AudioDevices::defaultInput(), pipe);
    }

    void captureOfTheFedToneArrivesAs16kHzMonoFloat()
    {
        test::TestEnv testEnv;
        Log::Capture log;
        AudioInputSelection::shared().preferredUID = std::nullopt;
        ToneFeeder feeder(env("TALVENOR_TEST_PIPE_FIFO"));
        QVERIFY(feeder.isOpen());

        AudioRecorder recorder;
        std::mutex lock;
        std::vector<TimedSamples> timed;
        std::vector<qsizetype> blockBytes;
        std::vector<double> levels;
        auto s1 = recorder.timedSubject().subscribe([&](const TimedSamples& t) {
            std::lock_guard g(lock);
            timed.push_back(t);
        });
        auto s2 = recorder.audioDataSubject().subscribe([&](const QByteArray& b) {
            std::lock_guard g(lock);
            blockBytes.push_back(b.size());
        });
        auto s3 = recorder.audioLevelSubject().subscribe([&](const double& l) {
            std::lock_guard g(lock);
            levels.push_back(l);
        });

        auto run = std::make_shared<StartRun>();
        runStart(recorder, run);
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 7000);
        QVERIFY2(!run->error && !run->engineError, qPrintable(log.lines().join('\n')));
        QVERIFY(log.contains("[AudioRecorder] Input format: 48000.0Hz, 1 channels"));
        QVERIFY(log.contains("[AudioRecorder] Started recording"));

        const double startedAt = Clock::shared().uptime();
        QTest::qWait(1500);
        recorder.stopRecording();
        recorder.waitUntilIdle();
        QVERIFY(log.contains("[AudioRecorder] Stopped recording: "));
        QVERIFY(log.contains("[AudioRecorder] Tap delivers "));
        QVERIFY(!log.contains("No audio"));

        std::lock_guard g(lock);
        QVERIFY2(timed.size() > 20, qPrintable(QString::number(timed.size())));
        QCOMPARE(timed.size(), blockBytes.size());
        QCOMPARE(levels.size(), timed.size());
        std::vector<float> all;
        double previous = -1;
        for (size_t i = 0; i < timed.size(); ++i) {
            QVERIFY(!timed[i].samples.empty());
            QCOMPARE(qsizetype(timed[i].samples.size() * 4), blockBytes[i]);
            QVERIFY2(timed[i].time > 0, qPrintable(QString("block %1 of %2 has no host time").arg(i).arg(timed.size())));
            // Capture buffers never go back in time. A block's time is its buffer's less what
            // the converter still holds, so when a buffer's start is held back to its delivery
            // (the feeder starts with a burst), a block can come out a little before the one
            // before: by what the converter holds, less than a tap buffer (1024 frames).
            QVERIFY2(timed[i].time >= previous - 1024.0 / 48000.0,
                     qPrintable(QString("block %1 went back in time by %2 s").arg(i).arg(previous - timed[i].time)));
            previous = timed[i].time;
            all.insert(all.end(), timed[i].samples.begin(), timed[i].samples.end());
        }
        // Host-clock times: near the monotonic clock of this process, and spread like the audio.
        QVERIFY(std::abs(timed.front().time - startedAt) < 1.0);
        const double span = timed.back().time - timed.front().time;
        const double audio = double(all.size() - timed.back().samples.size()) / 16000.0;
        // (A feeder held up by a busy machine leaves gaps: time runs on, audio does not.)
        QVERIFY2(span > audio - 0.15 && span < audio + 1.0, qPrintable(QString("%1 vs %2").arg(span).arg(audio)));

        // The tone, resampled: past the first 100 ms, the same frequency and level.
        QVERIFY(all.size() > 16000);
        const std::vector<float> steady(all.begin() + 1600, all.end());
        double sum = 0;
        for (float v : steady)
            sum += double(v) * v;
        const double rms = std::sqrt(sum / double(steady.size()));
        QVERIFY2(std::abs(rms - toneAmplitude / std::sqrt(2.0)) < 0.03, qPrintable(QString::number(rms)));
        const double share = toneShare(steady, fedToneHz, 16000);
        QVERIFY2(share > 0.95, qPrintable(QString::number(share)));
        QVERIFY(levels.back() > 0.9); // a -9 dBFS tone reads as full scale
    }

    // A buffer's first frame was captured before the buffer was delivered, also when the
    // source posts in bursts: a host time is never later than its delivery. A source that
    // posts steadily is stamped steadily, each buffer starting where the one before it ended,
    // however many of its pieces the sound-server thread reads at once (while only recordings
    // capture, it reads at their pace, not the server's).
    void captureTimesNeverLieAfterDelivery_data()
    {
        QTest::addColumn<double>("ahead");
        QTest::addColumn<int>("pieceFrames");
        QTest::addColumn<double>("bufferSeconds");
        QTest::addColumn<double>("mostStep"); // seconds between a buffer's start and the previous one's end; 0: any
        QTest::newRow("fed at real-time pace") << 0.1 << 480 << 0.0 << 0.0;
        QTest::newRow("fed in bursts") << 1.0 << 480 << 0.0 << 0.0;
        QTest::newRow("fed in tenths of a second and read as a recording reads") << 0.1 << 4800 << 0.1 << 0.005;
        QTest::newRow("fed in 10 ms pieces and read as a recording reads") << 0.1 << 480 << 0.1 << 0.005;
    }
    void captureTimesNeverLieAfterDelivery()
    {
        QFETCH(double, ahead);
        QFETCH(int, pieceFrames);
        QFETCH(double, bufferSeconds);
        QFETCH(double, mostStep);
        const auto pipe = AudioDevices::device(env("TALVENOR_TEST_PIPE_SOURCE"));
        QVERIFY(pipe);
        struct Delivery {
            double hostTime;
            double deliveredAt;
            double duration;
        };
        std::mutex lock;
        std::vector<Delivery> deliveries;
        deliveries.reserve(20000);
        int untimed = 0;
        {
            ToneFeeder feeder(env("TALVENOR_TEST_PIPE_FIFO"), ahead, pieceFrames);
            QVERIFY(feeder.isOpen());
            auto capture = AudioSystem::shared().makeCapture();
            QVERIFY(capture->selectDevice(pipe->id));
            capture->setBufferDuration(bufferSeconds);
            capture->installTap([&](const AudioBuffer& buffer) {
                const double deliveredAt = SystemClock::monotonicSeconds();
                std::lock_guard g(lock);
                if (!buffer.hostTimeValid) {
                    ++untimed;
                    return;
                }
                deliveries.push_back({buffer.hostTime, deliveredAt, double(buffer.frames) / buffer.sampleRate});
            });
            const QString error = capture->start();
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QTest::qWait(2500);
            capture->stop();
        }
        std::lock_guard g(lock);
        QVERIFY2(deliveries.size() > 10, qPrintable(QString::number(deliveries.size())));
        QCOMPARE(untimed, 0);
        double previous = -1;
        for (size_t i = 0; i < deliveries.size(); ++i) {
            const Delivery& d = deliveries[i];
            const double late = d.hostTime - d.deliveredAt;
            QVERIFY2(late <= 1e-6, qPrintable(QString("buffer %1 of %2 starts %3 ms after its delivery")
                                                   .arg(i).arg(deliveries.size()).arg(late * 1000)));
            QVERIFY2(d.hostTime >= previous, qPrintable(QString("buffer %1 went back in time").arg(i)));
            if (mostStep > 0 && i > 0) {
                const double step = d.hostTime - (deliveries[i - 1].hostTime + deliveries[i - 1].duration);
                QVERIFY2(std::abs(step) <= mostStep,
                         qPrintable(QString("buffer %1 of %2 starts %3 ms from where the one before it ended")
                                        .arg(i).arg(deliveries.size()).arg(step * 1000)));
            }
            previous = d.hostTime;
        }
    }

    // The source posts every 10 ms piece the feeder writes, and the server sends each as a
    // packet of its own. A capture asked for longer buffers (the meeting recorder's) takes the
    // pieces together into deliveries of that length, and the sound-server thread wakes at its
    // pace, not the packets'; one asked for nothing (dictation's) hands each piece on as it comes,
    // also while a recording's capture runs beside it.
    void captureJoinsTheSourcesPiecesToTheBufferAskedFor_data()
    {
        QTest::addColumn<double>("bufferSeconds");
        QTest::addColumn<double>("besideSeconds"); // a second capture's buffer; -1: none
        QTest::addColumn<double>("fewestFrames");  // per delivery, on average
        QTest::addColumn<double>("mostFrames");
        QTest::addColumn<double>("mostWakeUps"); // of the sound-server thread, a second; 0: any
        QTest::addColumn<double>("mostWaitMs");  // from a delivery's last frame to its delivery, on average; 0: any
        // (A busy machine may leave several pieces waiting for one delivery: generous bounds.
        // Paced by 100 ms, the thread wakes about 10 times a second; by every packet,
        // over 100.)
        QTest::newRow("asked for 100 ms, the pieces come in tenths of a second")
            << 0.1 << -1.0 << 3200.0 << 8192.0 << 45.0 << 0.0;
        QTest::newRow("asked for nothing, each piece comes about as it was posted")
            << 0.0 << -1.0 << 1.0 << 2400.0 << 0.0 << 8.0;
        QTest::newRow("asked for nothing beside a recording, each piece still comes as posted")
            << 0.0 << 0.1 << 1.0 << 2400.0 << 0.0 << 8.0;
    }
    void captureJoinsTheSourcesPiecesToTheBufferAskedFor()
    {
        QFETCH(double, bufferSeconds);
        QFETCH(double, besideSeconds);
        QFETCH(double, fewestFrames);
        QFETCH(double, mostFrames);
        QFETCH(double, mostWakeUps);
        QFETCH(double, mostWaitMs);
        const auto pipe = AudioDevices::device(env("TALVENOR_TEST_PIPE_SOURCE"));
        QVERIFY(pipe);
        std::atomic<int64_t> deliveries{0};
        std::atomic<int64_t> frames{0};
        std::atomic<double> waited{0}; // seconds, summed over the deliveries
        long long wakeUps = -1;
        double measured = 0;
        {
            ToneFeeder feeder(env("TALVENOR_TEST_PIPE_FIFO"));
            QVERIFY(feeder.isOpen());
            std::unique_ptr<AudioCapture> beside;
            if (besideSeconds >= 0) {
                beside = AudioSystem::shared().makeCapture();
                QVERIFY(beside->selectDevice(pipe->id));
                beside->setBufferDuration(besideSeconds);
                beside->installTap([](const AudioBuffer&) {});
                const QString error = beside->start();
                QVERIFY2(error.isEmpty(), qPrintable(error));
            }
            auto capture = AudioSystem::shared().makeCapture();
            QVERIFY(capture->selectDevice(pipe->id));
            capture->setBufferDuration(bufferSeconds);
            capture->installTap([&](const AudioBuffer& buffer) {
                const double now = SystemClock::monotonicSeconds();
                ++deliveries;
                frames += buffer.frames;
                if (buffer.hostTimeValid)
                    waited = waited.load() + (now - (buffer.hostTime + double(buffer.frames) / buffer.sampleRate));
            });
            const QString error = capture->start();
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QTRY_VERIFY_WITH_TIMEOUT(frames.load() >= 24000, 20000);
            const long long before = soundServerThreadWakeUps();
            QElapsedTimer clock;
            clock.start();
            QTRY_VERIFY_WITH_TIMEOUT(frames.load() >= 24000 + 2 * 48000, 20000);
            wakeUps = soundServerThreadWakeUps() - before;
            measured = double(clock.elapsed()) / 1000.0;
            capture->stop();
            if (beside)
                beside->stop();
        }
        // The audio comes as fast as it is posted, paced or not (a loop that paused between
        // single packets would fall seconds behind).
        QVERIFY2(measured < 5.0, qPrintable(QString("2 s of audio took %1 s to arrive").arg(measured)));
        const double average = double(frames.load()) / double(deliveries.load());
        QVERIFY2(average >= fewestFrames && average <= mostFrames,
                 qPrintable(QString("%1 frames in %2 deliveries").arg(frames.load()).arg(deliveries.load())));
        if (mostWakeUps > 0)
            QVERIFY2(double(wakeUps) / measured <= mostWakeUps,
                     qPrintable(QString("%1 wake-ups in %2 s").arg(wakeUps).arg(measured)));
        // A capture that asked for every piece gets it when it comes, not at a recording's pace.
        const double waitMs = waited.load() / double(deliveries.load()) * 1000;
        if (mostWaitMs > 0)
            QVERIFY2(waitMs <= mostWaitMs, qPrintable(QString("pieces waited %1 ms on average").arg(waitMs)));
    }

    // A capture that stops hands on everything its source captured before the stop: what
    // waits short of a whole buffer, what the loop, paced by that buffer, has not read yet,
    // and what the server still holds because the connection was full.
    void stopHandsOnWhatCameBeforeIt_data()
    {
        QTest::addColumn<double>("bufferSeconds");
        QTest::addColumn<int64_t>("fed");
        QTest::newRow("half a buffer") << 1.0 << int64_t(24000);
        QTest::newRow("more than the connection holds") << 10.0 << int64_t(240000);
    }

    void stopHandsOnWhatCameBeforeIt()
    {
        QFETCH(double, bufferSeconds);
        QFETCH(int64_t, fed);
        const auto pipe = AudioDevices::device(env("TALVENOR_TEST_PIPE_SOURCE"));
        QVERIFY(pipe);
        std::atomic<int64_t> frames{0};
        auto capture = AudioSystem::shared().makeCapture();
        QVERIFY(capture->selectDevice(pipe->id));
        capture->setBufferDuration(bufferSeconds);
        capture->installTap([&](const AudioBuffer& buffer) { frames += buffer.frames; });
        const QString error = capture->start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Written at once; the source posts it as it reads it.
        std::signal(SIGPIPE, SIG_IGN);
        const int fd = ::open(env("TALVENOR_TEST_PIPE_FIFO").toLocal8Bit().constData(), O_WRONLY);
        QVERIFY(fd >= 0);
        std::vector<float> tone(static_cast<size_t>(fed));
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = toneAmplitude * float(std::sin(2 * M_PI * fedToneHz * double(i) / 48000.0));
        const char* bytes = reinterpret_cast<const char*>(tone.data());
        for (size_t left = tone.size() * sizeof(float); left > 0;) {
            const ssize_t n = ::write(fd, bytes, left);
            QVERIFY(n > 0);
            bytes += n;
            left -= size_t(n);
        }
        ::close(fd);
        QTest::qWait(700); // the source has posted it all, and the server sent it
        QCOMPARE(frames.load(), int64_t(0));
        capture->stop();
        QCOMPARE(frames.load(), fed);
    }

    // A server that stops answering must not hold a stop up: it waits for the server's rest
    // only so long, then ends the stream with what came.
    void stopEndsWhenTheServerHangs()
    {
        const auto pipe = AudioDevices::device(env("TALVENOR_TEST_PIPE_SOURCE"));
        QVERIFY(pipe);
        const pid_t server = pid_t(env("TALVENOR_TEST_PULSE_PID").toInt());
        QVERIFY(server > 0);
        auto capture = AudioSystem::shared().makeCapture();
        QVERIFY(capture->selectDevice(pipe->id));
        capture->setBufferDuration(1.0);
        capture->installTap([](const AudioBuffer&) {});
        const QString error = capture->start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(::kill(server, SIGSTOP), 0);
        // Should the stop wait for good, the server wakes after a while, so the test ends
        // (failing) instead of hanging.
        std::atomic<bool> stopped{false};
        std::thread waker([server, &stopped] {
            for (int i = 0; i < 500 && !stopped; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::kill(server, SIGCONT);
        });
        QElapsedTimer clock;
        clock.start();
        capture->stop();
        const qint64 took = clock.elapsed();
        stopped = true;
        waker.join();
        QVERIFY2(took < 2000, qPrintable(QString("the stop took %1 ms").arg(took)));
        QVERIFY(!capture->isRunning());
        // The connection still serves the next capture.
        auto next = AudioSystem::shared().makeCapture();
        QVERIFY(next->selectDevice(pipe->id));
        QVERIFY(next->start().isEmpty());
        next->stop();
    }

    // The loop, paced for long buffers, reads what has come when a stopping capture asks it
    // to, however long its pause still has to run.
    void pacedLoopCatchesUpWhenAsked()
    {
        PulseLoop loop;
        QVERIFY(loop.start("test-pulse-loop"));
        int fds[2];
        QVERIFY(::pipe(fds) == 0);
        std::atomic<int> read{0};
        loop.lock();
        pa_mainloop_api* api = loop.api();
        pa_io_event* io = api->io_new(
            api, fds[0], PA_IO_EVENT_INPUT,
            [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
                char bytes[64];
                if (const ssize_t n = ::read(fd, bytes, sizeof bytes); n > 0)
                    *static_cast<std::atomic<int>*>(userdata) += int(n);
            },
            &read);
        loop.captureBegins(10.0); // a pause of up to five seconds between wake-ups
        loop.unlock();
        QTest::qWait(200);
        QCOMPARE(::write(fds[1], "abc", 3), ssize_t(3));
        loop.lock();
        loop.catchUp();
        QCOMPARE(read.load(), 3);
        loop.captureEnds(10.0);
        api->io_free(io);
        loop.unlock();
        loop.stop();
        ::close(fds[0]);
        ::close(fds[1]);
    }

    void chosenMicrophoneIsSelected()
    {
        test::TestEnv testEnv;
        Log::Capture log;
        AudioInputSelection::shared().preferredUID = env("TALVENOR_TEST_REMAP_SOURCE");
        ToneFeeder feeder(env("TALVENOR_TEST_PIPE_FIFO"));
        QVERIFY(feeder.isOpen());
        AudioRecorder recorder;
        std::atomic<int> blocks{0};
        auto s = recorder.audioDataSubject().subscribe([&](const QByteArray&) { ++blocks; });
        auto run = std::make_shared<StartRun>();
        runStart(recorder, run);
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 7000);
        QVERIFY(!run->error && !run->engineError);
        QVERIFY(log.contains("[AudioRecorder] Input device Remapped Microphone: selected"));
        QVERIFY(log.contains("[AudioRecorder] Input format: 44100.0Hz, 2 channels"));
        // The remapped source hears the fed pipe.
        QTRY_VERIFY_WITH_TIMEOUT(blocks.load() > 5, 3000);
        recorder.stopRecording();
        recorder.waitUntilIdle();
        AudioInputSelection::shared().preferredUID = std::nullopt;
    }

    void chosenMicrophoneGoingAwayRebuildsOnTheDefaultInput()
    {
        test::TestEnv testEnv;
        Log::Capture log;
        // A second pipe source, fed like the first, that goes away during the recording.
        const QString fifo = qEnvironmentVariable("XDG_RUNTIME_DIR") + "/extra.fifo";
        QProcess load;
        load.start("pactl", {"load-module", "module-pipe-source", "source_name=talvenor_test_extra",
                             "file=" + fifo, "format=float32le", "rate=48000", "channels=1",
                             "source_properties=device.description=Extra"});
        QVERIFY(load.waitForFinished(5000));
        const QString module = QString::fromUtf8(load.readAllStandardOutput()).trimmed();
        QVERIFY2(load.exitCode() == 0 && !module.isEmpty(), qPrintable(load.readAllStandardError()));
        QVERIFY(AudioDevices::device("talvenor_test_extra"));

        AudioInputSelection::shared().preferredUID = QString("talvenor_test_extra");
        ToneFeeder feeder(env("TALVENOR_TEST_PIPE_FIFO"));
        auto extraFeeder = std::make_unique<ToneFeeder>(fifo);
        QVERIFY(extraFeeder->isOpen());
        AudioRecorder recorder;
        std::atomic<int> blocks{0};
        std::atomic<int> failures{0};
        auto s1 = recorder.audioDataSubject().subscribe([&](const QByteArray&) { ++blocks; });
        auto s2 = recorder.failureSubject().subscribe([&](const AudioRecorderError&) { ++failures; });
        auto run = std::make_shared<StartRun>();
        runStart(recorder, run);
        QTRY_VERIFY_WITH_TIMEOUT(run->done, 7000);
        QVERIFY(!run->error && !run->engineError);
        QVERIFY(log.contains("[AudioRecorder] Input device Extra: selected"));
        QTRY_VERIFY_WITH_TIMEOUT(blocks.load() > 3, 3000);

        extraFeeder.reset();
        QCOMPARE(QProcess::execute("pactl", {"unload-module", module}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            log.contains("[AudioRecorder] Audio configuration changed and the engine stopped; rebuilding it"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(log.count("[AudioRecorder] Started recording") == 2, 5000);
        QVERIFY(log.contains("[AudioRecorder] Input format: 48000.0Hz, 1 channels")); // the pipe, the default
        const int before = blocks.load();
        QTRY_VERIFY_WITH_TIMEOUT(blocks.load() > before + 3, 3000);
        QCOMPARE(failures.load(), 0);
        recorder.stopRecording();
        recorder.waitUntilIdle();
        AudioInputSelection::shared().preferredUID = std::nullopt;
    }
};

QTEST_GUILESS_MAIN(PulseAudioTest)
#include "PulseAudioTest.moc"
