// talvenor-audio on a private PipeWire graph (tests/with-pipewire.sh): the feed is always
// there, the microphone only while something feeds the feed, and what is played into the
// feed comes back out of the microphone.

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <functional>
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

// A 48 kHz mono 32-bit float WAV file of a tone, for pw-cat (the feed takes no Pulse clients:
// it is no output).
QByteArray toneWav(double hz, double seconds, double amplitude)
{
    const int frames = int(seconds * 48000);
    QByteArray samples(frames * int(sizeof(float)), Qt::Uninitialized);
    auto* out = reinterpret_cast<float*>(samples.data());
    for (int i = 0; i < frames; ++i)
        out[i] = float(amplitude * std::sin(2 * M_PI * hz * i / 48000.0));
    auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
    return "RIFF" + u32(quint32(36 + samples.size())) + "WAVEfmt " + u32(16) + u16(3) + u16(1) + u32(48000)
           + u32(48000 * 4) + u16(4) + u16(32) + "data" + u32(quint32(samples.size())) + samples;
}

QString run(const QString& program, const QStringList& args, int* exitCode = nullptr)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(10000);
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The session manager's choice of default output or input ("sink", "source"): the node
// name in the graph's "default" metadata, empty when there is none.
QString graphDefault(const QString& kind)
{
    const QString key = "default.audio." + kind;
    for (const QString& line : run("pw-metadata", {"-n", "default", "0", key}).split('\n')) {
        const int at = line.indexOf("value:'");
        if (!line.contains("key:'" + key + "'") || at < 0)
            continue;
        const QString value = line.mid(at + 7, line.indexOf('\'', at + 7) - at - 7);
        return QJsonDocument::fromJson(value.toUtf8()).object().value("name").toString();
    }
    return {};
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (condition())
            return true;
        QTest::qWait(50);
    }
    return condition();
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
        QFile toneFile(dir.filePath("tone.wav"));
        QVERIFY(toneFile.open(QIODevice::WriteOnly));
        toneFile.write(toneWav(440, 30, 0.5));
        toneFile.close();

        QProcess player;
        player.start("pw-cat", {"--playback", "--target", kFeed, "--latency", "20ms", toneFile.fileName()});
        QVERIFY(player.waitForStarted());
        QVERIFY2(waitForNode(kMicrophone, true, 10000), "Talvenor Microphone was not published");

        // What the feed is given, the microphone plays: the tone, at its level.
        QProcess recorder;
        recorder.start("parec", QStringList{"--device=" + QString(kMicrophone)} + rawFormat());
        QVERIFY(recorder.waitForStarted());
        // In tenths of a second as they come: the tone whole at its level in one of them at
        // least (a private graph without real-time priority on a loaded machine leaves gaps,
        // so listen until one comes, up to 20 s), nothing else anywhere.
        QByteArray recorded;
        QElapsedTimer waited;
        waited.start();
        constexpr size_t window = 4800;
        size_t checked = 0;
        int withTone = 0;
        QStringList levels;
        while ((withTone == 0 || recorded.size() < 48000 * 4 * 3 / 2) && waited.elapsed() < 20000) {
            recorder.waitForReadyRead(200);
            recorded += recorder.readAllStandardOutput();
            const auto* samples = reinterpret_cast<const float*>(recorded.constData());
            const size_t total = size_t(recorded.size()) / sizeof(float);
            for (; checked + window <= total; checked += window) {
                const double at440 = toneAmplitude(samples + checked, window, 440);
                const double at1000 = toneAmplitude(samples + checked, window, 1000);
                if (levels.size() < 200)
                    levels << QString::number(at440, 'f', 3);
                withTone += (at440 > 0.45 && at440 < 0.55) ? 1 : 0;
                QVERIFY2(at1000 < 0.05, qPrintable(QString("1000 Hz at %1").arg(at1000)));
            }
        }
        recorder.terminate();
        recorder.waitForFinished(5000);
        QVERIFY2(recorded.size() >= 48000 * 4 * 3 / 2, "the microphone delivered too little");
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

    // The feed is never anyone's output: not offered, not chosen as the default output nor
    // (as a monitor) as the default input, even when it is the only node left in the graph
    // or someone names it as the default.
    void feedIsNeverADefault()
    {
        const QString speakers = qEnvironmentVariable("TALVENOR_TEST_SINK");
        const QString desk = qEnvironmentVariable("TALVENOR_TEST_PHYSICAL_SOURCE");
        QVERIFY(!speakers.isEmpty() && !desk.isEmpty());
        QVERIFY(!run("pactl", {"list", "short", "sinks"}).contains(kFeed));
        QVERIFY(!run("pactl", {"list", "short", "sources"}).contains(kFeed));

        // The graph's own nodes go: only the feed is left.
        QStringList reload;
        for (const QString& line : run("pactl", {"list", "short", "modules"}).split('\n')) {
            const QStringList fields = line.split('\t');
            if (fields.size() >= 3 && fields[1] == "module-null-sink"
                && (fields[2].contains("sink_name=" + speakers) || fields[2].contains("sink_name=" + desk))) {
                QCOMPARE(run("pactl", {"unload-module", fields[0]}), QString());
                reload << fields[2];
            }
        }
        QCOMPARE(reload.size(), 2);
        auto restore = qScopeGuard([&] {
            for (const QString& arguments : reload)
                run("pactl", QStringList{"load-module", "module-null-sink"} + QProcess::splitCommand(arguments));
            run("pactl", {"set-default-sink", speakers});
            run("pactl", {"set-default-source", desk});
        });
        QVERIFY2(waitFor([&] { return graphDefault("sink") != speakers && graphDefault("source") != desk; }, 20000),
                 "the session manager kept the removed nodes as defaults");
        QTest::qWait(500); // the session manager's next look at the graph
        QVERIFY2(graphDefault("sink") != kFeed, "Talvenor Feed became the default output");
        QVERIFY2(graphDefault("source") != kFeed, "Talvenor Feed's monitor became the default input");
        QVERIFY(!run("pactl", {"get-default-sink"}).startsWith(kFeed));
        QVERIFY(!run("pactl", {"get-default-source"}).startsWith(kFeed));

        // Named as the default, by a Pulse client and in the graph's settings, it is refused
        // or passed over.
        int exitCode = 0;
        run("pactl", {"set-default-sink", kFeed}, &exitCode);
        QVERIFY(exitCode != 0);
        run("pactl", {"set-default-source", QString(kFeed) + ".monitor"}, &exitCode);
        QVERIFY(exitCode != 0);
        const QString named = QStringLiteral("{\"name\":\"%1\"}").arg(kFeed);
        run("pw-metadata", {"-n", "default", "0", "default.configured.audio.sink", named});
        run("pw-metadata", {"-n", "default", "0", "default.configured.audio.source", named});

        // The nodes come back: the session manager, which would keep a node it was told to
        // prefer, chooses them.
        restore.dismiss();
        for (const QString& arguments : reload)
            run("pactl", QStringList{"load-module", "module-null-sink"} + QProcess::splitCommand(arguments));
        QVERIFY2(waitFor([&] { return graphDefault("sink") == speakers; }, 20000),
                 qPrintable("default output: " + graphDefault("sink")));
        QVERIFY2(waitFor([&] {
                     const QString source = graphDefault("source");
                     return source == desk || source == speakers;
                 }, 20000),
                 qPrintable("default input: " + graphDefault("source")));
        run("pactl", {"set-default-sink", speakers});
        run("pactl", {"set-default-source", desk});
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
