// A shipped ringtone rung through the desktop's sound output, on a private sound server.

#include "foundation/Log.h"
#include "phone/Ringtones.h"

#include <QProcess>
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
};

QTEST_GUILESS_MAIN(RingerPulseTest)
#include "RingerPulseTest.moc"
