// The system and application captures against a real headless PulseAudio started by
// tests/with-pulse.sh: tones played into its default output (a null sink) with paplay.

#include "audio/AudioDevices.h"
#include "audio/AudioInputSelection.h"
#include "ffmpeg/FfmpegAudioFileWriter.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "meetings/MeetingAppAudio.h"
#include "meetings/MeetingFiles.h"
#include "meetings/MeetingRecorder.h"
#include "meetings/SystemAudioCapture.h"
#include "platform/AudioSystem.h"
#include "support/PipeToneFeeder.h"
#include "support/AwaitTask.h"
#include "support/TestEnv.h"
#include "AudioFileCheck.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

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

// A 16-bit mono WAV file of a tone.
bool writeTone(const QString& path, double hz, double seconds, int rate = 48000)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const int frames = int(seconds * rate);
    QDataStream out(&f);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + frames * 2);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(frames * 2);
    for (int i = 0; i < frames; ++i)
        out << qint16(std::lround(12000 * std::sin(2 * M_PI * hz * i / rate)));
    return true;
}

double toneAmplitude(const std::vector<float>& x, double hz, double rate)
{
    const double w = 2 * M_PI * hz / rate;
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s = v + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return x.empty() ? 0 : 2 * std::sqrt(std::max(power, 0.0)) / double(x.size());
}

// Starts paplay on a file, tagged with an application id of its own.
std::unique_ptr<QProcess> play(const QString& file, const QString& appID)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    p->start("paplay", {"--property=application.id=" + appID, file});
    return p;
}

void finish(QProcess& p)
{
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
    }
}

// Waits in the event loop, for real, until `done` or the deadline.
bool waitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QTest::qWait(20);
    return done();
}

// Runs pactl with the arguments; true when it succeeded.
bool pactl(const QStringList& arguments)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start("pactl", arguments);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Writes a 48 kHz mono float tone into the pipe source (the default input) at real-time
// pace, never more than 100 ms ahead of the wall clock, in pieces of `pieceFrames` (10 ms
// unless given).
struct ToneFeeder : test::PipeToneFeeder {
    ToneFeeder(const QString& fifo, double hz, int pieceFrames = 480)
        : PipeToneFeeder(fifo, hz, 0.4f, 0.1, pieceFrames)
    {
    }
};

// The real recorder's parts, writing real AAC files into `folder`, the first named by
// `seconds` and each next one a second later.
MeetingRecorder::Parts fileParts(const QString& folder, qint64 seconds)
{
    MeetingRecorder::Parts parts = MeetingRecorder::defaultParts();
    parts.createFile = [folder, next = std::make_shared<qint64>(seconds)] {
        return MeetingFiles::createIn(folder, (*next)++);
    };
    parts.makeWriter = &makeFfmpegAudioFileWriter;
    return parts;
}

// What a recording on the server left.
struct Recorded {
    std::optional<QString> url;
    int64_t framesWritten = 0;
    bool heardSystemAudio = false;
};

// Records a meeting by the real recorder while `played` plays on the output and the microphone
// hears 300 Hz, posted in pieces of `pieceFrames`: until the first system audio has come (an
// output that was playing before the capture began hands over its first sound only once its
// buffer of up to two seconds has played), then until `afterMs` more of the microphone has been
// written (however busy the machine).
void recordWhilePlaying(const QString& played, const QString& folder, int pieceFrames, int afterMs, Recorded& out)
{
    std::signal(SIGPIPE, SIG_IGN);
    AudioInputSelection::shared().preferredUID = std::nullopt;
    ToneFeeder feeder(qEnvironmentVariable("TALVENOR_TEST_PIPE_FIFO"), 300, pieceFrames);
    QVERIFY(feeder.isOpen());
    auto player = play(played, "org.example.long");
    QVERIFY(player->waitForStarted(5000));

    static qint64 name = 1800000000; // each recording a file of its own
    MeetingRecorder recorder(fileParts(folder, name++));
    test::await(recorder.start());
    QVERIFY(waitFor(
        [&] {
            recorder.processDeliveries();
            return recorder.heardSystemAudio();
        },
        15000));
    const int64_t heardAt = recorder.framesWritten();
    QVERIFY(waitFor(
        [&] {
            recorder.processDeliveries();
            return recorder.framesWritten() - heardAt >= int64_t(afterMs) * 16;
        },
        afterMs + 20000));
    out.url = test::await(recorder.stop());
    finish(*player);
    out.framesWritten = recorder.framesWritten();
    out.heardSystemAudio = recorder.heardSystemAudio();
}

} // namespace

class MeetingAudioPulseTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        QVERIFY(writeTone(dir.filePath("low.wav"), 500, 4));
        QVERIFY(writeTone(dir.filePath("high.wav"), 1500, 4));
        QVERIFY(writeTone(dir.filePath("long.wav"), 500, 20));
    }

    void systemAudioHearsWhatPlays()
    {
        Log::Capture log;
        SystemAudioCapture capture;
        std::mutex lock;
        std::vector<TimedSamples> blocks;
        std::vector<double> arrivals;
        Subscription s = capture.samples().subscribe([&](const TimedSamples& b) {
            std::lock_guard guard(lock);
            blocks.push_back(b);
            arrivals.push_back(SystemClock::monotonicSeconds());
        });
        test::await(capture.start());
        auto player = play(dir.filePath("low.wav"), "org.example.low");
        QVERIFY(player->waitForStarted(5000));
        const bool heard = waitFor(
            [&] {
                std::lock_guard guard(lock);
                size_t n = 0;
                for (const auto& b : blocks)
                    n += b.samples.size();
                return n >= 24000;
            },
            15000);
        test::await(capture.stop());
        finish(*player);
        QVERIFY2(heard, "no system audio arrived");
        QVERIFY(log.contains("[SystemAudioCapture] Stopped: "));

        std::vector<float> all;
        double previousEnd = -1;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const TimedSamples& b = blocks[i];
            QVERIFY(b.time > 0);
            // Sane stamps: stamped by when they are heard, so never later after the block arrived
            // than the output's buffer (tens of milliseconds), not long before, and in order.
            QVERIFY2(b.time + double(b.samples.size()) / 16000 <= arrivals[i] + 0.1,
                     qPrintable(QString("%1 vs %2").arg(b.time, 0, 'f', 4).arg(arrivals[i], 0, 'f', 4)));
            QVERIFY(b.time > arrivals[i] - 2.0);
            if (previousEnd > 0)
                QVERIFY2(b.time > previousEnd - 0.05, qPrintable(QString::number(b.time - previousEnd)));
            previousEnd = b.time + double(b.samples.size()) / 16000;
            all.insert(all.end(), b.samples.begin(), b.samples.end());
        }
        // The tone is there (after the first blocks, which may be silence before paplay began).
        std::vector<float> tail(all.end() - 16000, all.end());
        QVERIFY2(toneAmplitude(tail, 500, 16000) > 0.1, qPrintable(QString::number(toneAmplitude(tail, 500, 16000))));
    }

    void captureStartedWhileTheOutputIsAheadStampsItsFirstAudioByWhenItIsHeard()
    {
        // With nobody asking for short buffers the output renders what plays up to two
        // seconds ahead, and its monitor posts it then. A capture started right after another
        // one stopped (a meeting right after a meeting) therefore hears nothing until those
        // seconds have played; its first audio must still be stamped by when it is heard, or
        // the blocks jump once the stamps are corrected and a recorder drops what lay between.
        auto player = play(dir.filePath("long.wav"), "org.example.long");
        QVERIFY(player->waitForStarted(5000));
        {
            SystemAudioCapture earlier;
            earlier.setBufferDuration(MeetingRecorder::captureBufferSeconds);
            std::atomic<int64_t> received{0};
            Subscription s = earlier.samples().subscribe([&](const TimedSamples& b) {
                if (toneAmplitude(b.samples, 500, 16000) > 0.1)
                    received += int64_t(b.samples.size());
            });
            test::await(earlier.start());
            QVERIFY2(waitFor([&] { return received.load() >= 8000; }, 15000), "the tone never played");
            test::await(earlier.stop());
        }
        QTest::qWait(100); // the output renders ahead again

        SystemAudioCapture capture;
        capture.setBufferDuration(MeetingRecorder::captureBufferSeconds);
        std::mutex lock;
        std::vector<TimedSamples> blocks;
        int64_t received = 0;
        Subscription s = capture.samples().subscribe([&](const TimedSamples& b) {
            std::lock_guard guard(lock);
            blocks.push_back(b);
            received += int64_t(b.samples.size());
        });
        test::await(capture.start());
        // Long enough for the server to report the stream's timing anew after its first audio.
        const bool heard = waitFor(
            [&] {
                std::lock_guard guard(lock);
                return received >= 3 * 16000;
            },
            20000);
        test::await(capture.stop());
        finish(*player);
        QVERIFY2(heard, "no system audio arrived");
        // The monitor of a playing output posts without holes: the stamps run on with the
        // audio, each block starting where the previous one ended (give or take the
        // estimate's wobble), and the last ending as long after the first began as the audio
        // between them lasts.
        QVERIFY(!blocks.empty());
        int64_t samples = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const double expected = blocks.front().time + double(samples) / 16000;
            QVERIFY2(std::abs(blocks[i].time - expected) < 0.1,
                     qPrintable(QString("block %1 of %2 starts %3 s after the audio before it ended")
                                    .arg(i)
                                    .arg(blocks.size())
                                    .arg(blocks[i].time - expected, 0, 'f', 3)));
            samples += int64_t(blocks[i].samples.size());
        }
    }

    void applicationAudioIsThatApplicationAlone()
    {
        auto low = play(dir.filePath("low.wav"), "org.example.low");
        auto high = play(dir.filePath("high.wav"), "org.example.high");
        QVERIFY(low->waitForStarted(5000));
        QVERIFY(high->waitForStarted(5000));
        // Both streams must be known to the server before one is chosen.
        QVERIFY(waitFor(
            [] {
                int found = 0;
                for (const auto& s : AudioSystem::shared().playbackStreams())
                    found += MeetingAppAudio::matches(s, "org.example.low") || MeetingAppAudio::matches(s, "org.example.high");
                return found == 2;
            },
            10000));

        MeetingAppAudio audio;
        std::mutex lock;
        std::vector<float> samples;
        audio.onAudio = [&](const QByteArray& block) {
            std::lock_guard guard(lock);
            for (qsizetype i = 0; i + 1 < block.size(); i += 2)
                samples.push_back(float(qFromLittleEndian<qint16>(block.constData() + i)) / 32768.0f);
        };
        test::await(audio.start("org.example.high"));
        const bool heard = waitFor(
            [&] {
                audio.processDeliveries();
                std::lock_guard guard(lock);
                return samples.size() >= 48000;
            },
            15000);
        test::await(audio.stop());
        finish(*low);
        finish(*high);
        QVERIFY2(heard, "no application audio arrived");
        std::vector<float> tail(samples.end() - 24000, samples.end());
        const double mine = toneAmplitude(tail, 1500, 48000);
        const double other = toneAmplitude(tail, 500, 48000);
        QVERIFY2(mine > 0.1 && other < 0.01, qPrintable(QString("%1 %2").arg(mine).arg(other)));

        try {
            test::await(audio.start("org.example.absent"));
            QFAIL("started");
        } catch (const MeetingAppAudio::CaptureError& e) {
            QCOMPARE(int(e.kind), int(MeetingAppAudio::CaptureError::Kind::appNotFound));
        }
    }
    void meetingRecordingOnTheSoundServer()
    {
        // The microphone hears 300 Hz from the pipe source while the output plays 500 Hz.
        test::TestEnv testEnv;
        Log::Capture log;
        Recorded recorded;
        recordWhilePlaying(dir.filePath("long.wav"), dir.filePath("talvenor-meetings"), 480, 2500, recorded);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(recorded.url);
        const QString& url = *recorded.url;
        QVERIFY2(recorded.framesWritten > 16000, qPrintable(log.lines().join('\n')));
        QVERIFY(recorded.heardSystemAudio);

        const Decoded d = decode(url);
        QVERIFY2(d.error.isEmpty(), qPrintable(d.error));
        QCOMPARE(d.channels, 2);
        QVERIFY(d.left.size() > 16000);
        // The last whole second: the microphone's tone on the left, what played on the right.
        QVERIFY(d.left.size() > 40000);
        const size_t from = d.left.size() - 20000;
        // The system channel may still be nudged (up to 1 % faster or slower) into step with
        // the microphone, which moves its tone by a few hertz: take the peak near it.
        auto near = [](const std::vector<float>& x, size_t from, double hz) {
            double best = 0;
            for (double f = hz * 0.985; f <= hz * 1.015; f += 0.5)
                best = std::max(best, amplitudeAt(x, from, 16000, f));
            return best;
        };
        const double mic = near(d.left, from, 300);
        const double sys = near(d.right, from, 500);
        QVERIFY2(mic > 0.2 && sys > 0.1, qPrintable(QString("%1 %2\n").arg(mic).arg(sys) + log.lines().join('\n')));
        QVERIFY(near(d.left, from, 500) < 0.02);
        QVERIFY(near(d.right, from, 300) < 0.02);
    }

    // While both captures take their audio in tenths of a second, the sound-server connection
    // reads what the server sent at its own pace, several packets at once. The microphone's
    // source posts in pieces (10 ms while a call application records it, a tenth of a second
    // when nobody else does), and the output plays on. Once the system audio has begun, the
    // recording keeps all of it: its stamps follow the audio itself, not the moment it was
    // read, so nothing is dropped as stale, filled in as a gap or cut as an overlap.
    void meetingRecordingKeepsAllTheSystemAudio_data()
    {
        QTest::addColumn<int>("pieceFrames");
        QTest::newRow("the microphone posts 10 ms pieces, as during a call") << 480;
        QTest::newRow("the microphone posts tenths of a second, as when nobody else records") << 4800;
    }
    void meetingRecordingKeepsAllTheSystemAudio()
    {
        QFETCH(int, pieceFrames);
        test::TestEnv testEnv;
        Log::Capture log;
        Recorded recorded;
        recordWhilePlaying(dir.filePath("long.wav"), dir.filePath("talvenor-meetings"), pieceFrames, 6000, recorded);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(recorded.url);

        const QStringList lines = log.lines();
        QString summary;
        for (const QString& line : lines)
            if (line.contains("[MeetingRecorder] Stopped: "))
                summary = line;
        QVERIFY2(!summary.isEmpty(), qPrintable(lines.join('\n')));
        auto seconds = [&](const char* what) {
            const QRegularExpressionMatch m =
                QRegularExpression(QString::fromLatin1(what) + QStringLiteral(" ([0-9.]+) s")).match(summary);
            return m.hasMatch() ? m.captured(1).toDouble() : -1.0;
        };
        QVERIFY2(seconds("stale dropped") == 0.0, qPrintable(summary));
        QVERIFY2(seconds("gaps filled") == 0.0, qPrintable(summary));
        QVERIFY2(summary.contains("overlap dropped 0,"), qPrintable(summary));
    }

    void defaultInputIsNeverAnOutputsMonitor()
    {
        // With no microphone left the server names the speakers' monitor as its default
        // source: that is no input, for the device list or for a capture.
        const QString monitor = qEnvironmentVariable("TALVENOR_TEST_SINK") + ".monitor";
        const auto before = AudioDevices::defaultInput();
        QVERIFY(before);
        QCOMPARE(before->uid, qEnvironmentVariable("TALVENOR_TEST_PIPE_SOURCE"));
        QVERIFY(pactl({"set-default-source", monitor}));
        const auto during = AudioDevices::defaultInput();
        auto engine = AudioSystem::shared().makeCapture();
        const QString refused = engine->start();
        QVERIFY(pactl({"set-default-source", qEnvironmentVariable("TALVENOR_TEST_PIPE_SOURCE")}));
        QVERIFY2(!during, qPrintable(during ? during->uid : QString()));
        QCOMPARE(refused, QStringLiteral("There is no microphone."));
        QVERIFY(!engine->isRunning());
    }

    void microphoneThatGoesAwayEndsTheFileThere()
    {
        // The user's own microphone (300 Hz) is the default input while the speakers play
        // 500 Hz and the other input hears 700 Hz. When the microphone's module goes, the
        // server moves its default elsewhere; the recording must not follow it.
        test::TestEnv testEnv;
        Log::Capture log;
        AudioInputSelection::shared().preferredUID = std::nullopt;
        const QString fifo = dir.filePath("usb.fifo");
        QProcess load;
        load.start("pactl", {"load-module", "module-pipe-source", "source_name=talvenor_test_usb", "file=" + fifo,
                             "format=float32le", "rate=48000", "channels=1",
                             "source_properties=device.description=USB-Microphone"});
        QVERIFY(load.waitForFinished(10000));
        const QString module = QString::fromUtf8(load.readAllStandardOutput()).trimmed();
        QVERIFY2(!module.isEmpty(), qPrintable(load.readAllStandardError()));
        ToneFeeder usb(fifo, 300);
        ToneFeeder other(qEnvironmentVariable("TALVENOR_TEST_PIPE_FIFO"), 700);
        QVERIFY(usb.isOpen() && other.isOpen());
        QVERIFY(pactl({"set-default-source", "talvenor_test_usb"}));
        auto player = play(dir.filePath("long.wav"), "org.example.long");
        QVERIFY(player->waitForStarted(5000));

        MeetingRecorder recorder(fileParts(dir.filePath("gone-meetings"), 1800000002));
        test::await(recorder.start());
        QVERIFY(waitFor(
            [&] {
                recorder.processDeliveries();
                return recorder.framesWritten() >= 32000;
            },
            20000));
        QVERIFY(pactl({"unload-module", module}));
        // The file stops growing: no more than what was on its way (blocks captured before the
        // loss may still be waiting for the system audio of their time), then nothing more.
        int64_t last = -1;
        QElapsedTimer unchanged;
        unchanged.start();
        QVERIFY(waitFor(
            [&] {
                recorder.processDeliveries();
                const int64_t now = recorder.framesWritten();
                if (now != last) {
                    last = now;
                    unchanged.restart();
                }
                return log.contains("stops growing here")
                       && unchanged.elapsed() > qint64(2000 * MeetingRecorder::systemWaitSeconds);
            },
            20000));
        const int64_t atLoss = recorder.framesWritten();
        QTest::qWait(1500);
        recorder.processDeliveries();
        QCOMPARE(recorder.framesWritten(), atLoss);
        const auto url = test::await(recorder.stop());
        finish(*player);
        QVERIFY(pactl({"set-default-source", qEnvironmentVariable("TALVENOR_TEST_PIPE_SOURCE")}));
        QVERIFY2(log.contains("[MeetingRecorder] The microphone “USB-Microphone” stopped delivering; the recording stops "
                              "growing here"),
                 qPrintable(log.lines().join('\n')));
        QVERIFY(log.contains("The microphone USB-Microphone is gone"));

        const Decoded d = decode(*url);
        QVERIFY2(d.error.isEmpty(), qPrintable(d.error));
        // Channel 0 holds the microphone and nothing of the other devices, to its very end.
        QVERIFY(d.left.size() >= 24000);
        for (size_t from = 4000; from + 4000 <= d.left.size(); from += 4000) {
            const double other = std::max(amplitudeAt(d.left, from, 4000, 700), amplitudeAt(d.left, from, 4000, 500));
            QVERIFY2(other < 0.02, qPrintable(QString("%1 at %2").arg(other).arg(from)));
        }
        QVERIFY(amplitudeAt(d.left, d.left.size() / 2, 4000, 300) > 0.2);
    }

    void recordingSurvivesAKill()
    {
        // A process that records is killed outright; what it wrote decodes to within a few
        // seconds of what it had captured, and the next start finds it left over.
        ToneFeeder feeder(qEnvironmentVariable("TALVENOR_TEST_PIPE_FIFO"), 300);
        QVERIFY(feeder.isOpen());
        auto player = play(dir.filePath("long.wav"), "org.example.long");
        QVERIFY(player->waitForStarted(5000));
        const QString folder = dir.filePath("killed-meetings");
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(MEETING_RECORDING_CHILD, {folder});
        QVERIFY(child.waitForStarted(10000));
        QString file;
        int64_t frames = 0;
        QElapsedTimer deadline;
        deadline.start();
        while (frames < 6 * 16000 && deadline.elapsed() < 60000 && child.state() == QProcess::Running) {
            child.waitForReadyRead(200);
            while (child.canReadLine()) {
                const QString line = QString::fromUtf8(child.readLine()).trimmed();
                if (line.startsWith("file "))
                    file = line.mid(5);
                else if (line.startsWith("frames "))
                    frames = line.mid(7).toLongLong();
            }
        }
        child.kill(); // SIGKILL: nothing of the recorder's own runs any more
        QVERIFY(child.waitForFinished(10000));
        finish(*player);
        QVERIFY2(frames >= 6 * 16000, qPrintable(QString::number(frames)));
        QVERIFY(!file.isEmpty());

        const Decoded d = decode(file);
        QVERIFY2(d.error.isEmpty(), qPrintable(d.error));
        QCOMPARE(d.channels, 2);
        const int64_t decoded = int64_t(d.left.size());
        QVERIFY2(decoded >= frames - 3 * 16000 && decoded <= frames + 16000,
                 qPrintable(QString("%1 decoded of %2 written").arg(decoded).arg(frames)));
        QVERIFY(amplitudeAt(d.left, size_t(decoded) - 20000, 16000, 300) > 0.2);
        QCOMPARE(MeetingFiles::takeLeftOversIn(folder), QStringList{file});
    }
};

QTEST_GUILESS_MAIN(MeetingAudioPulseTest)
#include "MeetingAudioPulseTest.moc"
