// A shipped ringtone rung through the desktop's sound output, on a private sound server,
// following the default output while it rings.

#include "foundation/Log.h"
#include "phone/Ringtones.h"

#include <QMap>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

using namespace talvenor;

namespace {

// The streams playing into the server's sinks now; -1 when the server cannot be asked.
int countSinkInputs()
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")});
    if (!pactl.waitForFinished(10000) || pactl.exitCode() != 0)
        return -1;
    return int(QString::fromUtf8(pactl.readAllStandardOutput()).trimmed().split('\n', Qt::SkipEmptyParts).size());
}

// Runs pactl with `args`; its standard output, or none when it failed.
std::optional<QString> pactl(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("pactl"), args);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The names of the sinks that the playing streams play into, in the server's order.
QStringList sinksPlayedInto()
{
    const auto sinks = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")});
    const auto inputs = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")});
    if (!sinks || !inputs)
        return {QStringLiteral("(the server could not be asked)")};
    QMap<QString, QString> nameOf; // index -> name
    for (const QString& line : sinks->split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split('\t');
        if (f.size() >= 2)
            nameOf[f[0]] = f[1];
    }
    QStringList played;
    for (const QString& line : inputs->split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split('\t');
        played << (f.size() >= 2 ? nameOf.value(f[1], f[1]) : line);
    }
    return played;
}

} // namespace

class RingerPulseTest : public QObject {
    Q_OBJECT
private slots:
    void aShippedRingtoneSoundsOnTheDefaultOutput()
    {
        const QList<Ringtone> tones = Ringtones::app();
        QVERIFY(!tones.isEmpty());
        QCOMPARE(countSinkInputs(), 0);
        Log::Capture log;
        Ringer ringer(tones.first().url);
        QVERIFY(ringer.isAvailable());
        QVERIFY(ringer.start());
        QVERIFY2(!log.contains("did not start"), qPrintable(log.lines().join('\n')));
        // Waits for the real stream to reach the server, not for a delay of the ringer.
        QTRY_VERIFY_WITH_TIMEOUT(countSinkInputs() >= 1, 30000);
        ringer.stop();
        QTRY_COMPARE_WITH_TIMEOUT(countSinkInputs(), 0, 30000);
        QVERIFY(log.contains("[Ringer] Stopped after "));
    }

    // A second output appears and the user makes it the default while a call rings: the
    // tone moves there.
    void theToneFollowsTheDefaultOutput()
    {
        const QString speakers = qEnvironmentVariable("TALVENOR_TEST_SINK");
        const QString headset = QStringLiteral("talvenor_test_headset");
        const auto module = pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                   QStringLiteral("sink_name=") + headset,
                                   QStringLiteral("sink_properties=device.description=Headset")});
        QVERIFY(module);
        const auto unload = qScopeGuard([&] {
            pactl({QStringLiteral("set-default-sink"), speakers});
            pactl({QStringLiteral("unload-module"), module->trimmed()});
        });
        const QList<Ringtone> tones = Ringtones::app();
        QVERIFY(!tones.isEmpty());
        Log::Capture log;
        Ringer ringer(tones.first().url);
        QVERIFY(ringer.start());
        QVERIFY(log.contains("[Ringer] Ringing " + tones.first().name + " on Speakers"));
        QTRY_COMPARE_WITH_TIMEOUT(sinksPlayedInto(), QStringList{speakers}, 30000);

        QVERIFY(pactl({QStringLiteral("set-default-sink"), headset}));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("[Ringer] Output is now Headset; ringing there"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(sinksPlayedInto(), QStringList{headset}, 30000);
        QVERIFY(ringer.isRinging());

        // And back again.
        QVERIFY(pactl({QStringLiteral("set-default-sink"), speakers}));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("[Ringer] Output is now Speakers; ringing there"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(sinksPlayedInto(), QStringList{speakers}, 30000);
        ringer.stop();
        QTRY_COMPARE_WITH_TIMEOUT(sinksPlayedInto(), QStringList{}, 30000);
    }
};

QTEST_GUILESS_MAIN(RingerPulseTest)
#include "RingerPulseTest.moc"
