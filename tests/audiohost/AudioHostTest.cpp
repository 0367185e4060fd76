// talvenor-audio on a private PipeWire graph (tests/with-pipewire.sh): the feed is always
// there, the microphone only while something feeds the feed, and what is played into the
// feed comes back out of the microphone.

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <vector>

namespace {

constexpr const char* kFeed = "io.talvenor.audio.feed";
constexpr const char* kMicrophone = "io.talvenor.audio.mic";

QStringList nodeNames()
{
    QProcess dump;
    dump.start("pw-dump", {});
    if (!dump.waitForFinished(10000))
        return {};
    QStringList names;
    for (const QJsonValue& object : QJsonDocument::fromJson(dump.readAllStandardOutput()).array()) {
        const QJsonObject o = object.toObject();
        if (o.value("type").toString() == "PipeWire:Interface:Node")
            names << o.value("info").toObject().value("props").toObject().value("node.name").toString();
    }
    return names;
}

// Polls the graph until the node's presence is as wanted; answers the time it was seen so.
bool waitForNode(const char* name, bool present, int timeoutMs, qint64* seenAtMs = nullptr,
                 const QElapsedTimer* clock = nullptr)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const bool there = nodeNames().contains(QString::fromLatin1(name));
        if (there == present) {
            if (seenAtMs && clock)
                *seenAtMs = clock->elapsed();
            return true;
        }
        QTest::qWait(20);
    }
    return false;
}

QByteArray tone(double hz, double seconds, double amplitude)
{
    const int frames = int(seconds * 48000);
    QByteArray bytes(frames * int(sizeof(float)), Qt::Uninitialized);
    auto* out = reinterpret_cast<float*>(bytes.data());
    for (int i = 0; i < frames; ++i)
        out[i] = float(amplitude * std::sin(2 * M_PI * hz * i / 48000.0));
    return bytes;
}

double toneAmplitude(const float* x, size_t n, double hz)
{
    const double w = 2 * M_PI * hz / 48000.0;
    double re = 0, im = 0;
    for (size_t i = 0; i < n; ++i) {
        re += x[i] * std::cos(w * double(i));
        im -= x[i] * std::sin(w * double(i));
    }
    return n ? 2 * std::hypot(re, im) / double(n) : 0;
}

QStringList rawFormat()
{
    return {"--raw", "--rate=48000", "--channels=1", "--format=float32le", "--latency-msec=20"};
}

} // namespace

class AudioHostTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        host_ = new QProcess(this);
        host_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        host_->start(qEnvironmentVariable("TALVENOR_AUDIO_HOST"), {});
        QVERIFY(host_->waitForStarted());
        QVERIFY2(waitForNode(kFeed, true, 10000), "Talvenor Feed did not appear");
    }

    void cleanup()
    {
        if (host_->state() != QProcess::NotRunning) {
            host_->terminate();
            QVERIFY(host_->waitForFinished(10000));
            QCOMPARE(host_->exitStatus(), QProcess::NormalExit);
            QCOMPARE(host_->exitCode(), 0);
        }
        delete host_;
        host_ = nullptr;
    }

    void microphoneOnlyWhileFed()
    {
        // Nothing feeds the feed yet: no microphone, even after a while.
        QTest::qWait(300);
        QVERIFY(!nodeNames().contains(kMicrophone));

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile toneFile(dir.filePath("tone.raw"));
        QVERIFY(toneFile.open(QIODevice::WriteOnly));
        toneFile.write(tone(440, 30, 0.5));
        toneFile.close();

        QProcess player;
        player.start("pacat", QStringList{"--playback", "--device=" + QString(kFeed)} + rawFormat()
                                  << toneFile.fileName());
        QVERIFY(player.waitForStarted());
        QVERIFY2(waitForNode(kMicrophone, true, 10000), "Talvenor Microphone was not published");

        // What the feed is given, the microphone plays: the tone, at its level.
        QProcess recorder;
        recorder.start("parec", QStringList{"--device=" + QString(kMicrophone)} + rawFormat());
        QVERIFY(recorder.waitForStarted());
        QByteArray recorded;
        QElapsedTimer waited;
        waited.start();
        while (recorded.size() < 48000 * 4 * 3 / 2 && waited.elapsed() < 20000) {
            recorder.waitForReadyRead(200);
            recorded += recorder.readAllStandardOutput();
        }
        recorder.terminate();
        recorder.waitForFinished(5000);
        QVERIFY2(recorded.size() >= 48000 * 4 * 3 / 2, "the microphone delivered too little");
        const auto* samples = reinterpret_cast<const float*>(recorded.constData());
        // Over the last second, in tenths: the tone whole at its level in at least one (a
        // private graph on a loaded machine drops blocks now and then), nothing else anywhere.
        const size_t total = size_t(recorded.size()) / sizeof(float), window = 4800;
        int withTone = 0;
        QStringList levels;
        for (size_t start = total - 10 * window; start + window <= total; start += window) {
            const double at440 = toneAmplitude(samples + start, window, 440);
            const double at1000 = toneAmplitude(samples + start, window, 1000);
            levels << QString::number(at440, 'f', 3);
            withTone += (at440 > 0.45 && at440 < 0.55) ? 1 : 0;
            QVERIFY2(at1000 < 0.05, qPrintable(QString("1000 Hz at %1").arg(at1000)));
        }
        QVERIFY2(withTone >= 1, qPrintable("440 Hz levels: " + levels.join(' ')));

        // Feeding stops: the microphone stays a second, then goes.
        QElapsedTimer sinceStop;
        sinceStop.start();
        player.kill();
        player.waitForFinished(5000);
        qint64 goneAt = -1;
        QVERIFY2(waitForNode(kMicrophone, false, 10000, &goneAt, &sinceStop), "Talvenor Microphone stayed");
        QVERIFY2(goneAt >= 1000, qPrintable(QString("withdrawn after %1 ms").arg(goneAt)));
        QVERIFY(nodeNames().contains(kFeed));
    }

    void quitsOnTerminateAndTakesItsNodes()
    {
        host_->terminate();
        QVERIFY(host_->waitForFinished(10000));
        QCOMPARE(host_->exitCode(), 0);
        QVERIFY(waitForNode(kFeed, false, 10000));
    }

private:
    QProcess* host_ = nullptr;
};

QTEST_GUILESS_MAIN(AudioHostTest)
#include "AudioHostTest.moc"
