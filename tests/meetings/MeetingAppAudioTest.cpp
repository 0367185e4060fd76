/*
 * Tests the capture of one application's playback against a simulated sound server. Each capture
 * test builds a rig with three playing streams, starts the capture by application id, feeds
 * samples into a stream, and then calls processDeliveries, after which the blocks collected by the
 * callback are checked. Other tests pin the sample conversion and the id matching by themselves.
 * The permission flag is shared by the whole process, so it is reset after every test.
 */
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "meetings/MeetingAppAudio.h"
#include "platform/CapturePermission.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimProcesses.h"
#include "support/AwaitTask.h"

#include <QTest>
#include <QtEndian>

using namespace talvenor;

namespace {

PlaybackStream stream(uint32_t id, const QString& appID, const QString& binary, const QString& name = {})
{
    PlaybackStream s;
    s.id = id;
    s.applicationID = appID;
    s.binary = binary;
    s.applicationName = name;
    return s;
}

// The order of the members matters: the clock, the simulated server and the log capture are in
// place before the audio object is constructed, and are destroyed after it.
struct Rig {
    VirtualClock::Installed clock;
    SimAudioSystem::Installed sim;
    Log::Capture log;
    MeetingAppAudio audio;
    std::vector<QByteArray> blocks;
    Rig()
    {
        // Two streams carry the same application id and binary, so a start for that application
        // has more than one candidate.
        sim.system.playback().setStreams({stream(3, "org.example.Music", "music"),
                                          stream(5, "us.zoom.XOS", "zoom"),
                                          stream(6, "us.zoom.XOS", "zoom")});
        audio.onAudio = [this](const QByteArray& b) { blocks.push_back(b); };
    }
};

// Reads the block as little-endian 16-bit samples whatever the host's byte order; an odd last byte
// would be ignored.
std::vector<int16_t> samplesOf(const QByteArray& block)
{
    std::vector<int16_t> out;
    for (qsizetype i = 0; i + 1 < block.size(); i += 2)
        out.push_back(qFromLittleEndian<qint16>(block.constData() + i));
    return out;
}

} // namespace

// Lets a stream be a column of a data table, which stores its values as QVariant.
Q_DECLARE_METATYPE(talvenor::PlaybackStream)

class MeetingAppAudioTest : public QObject {
    Q_OBJECT

private slots:
    // Runs after each data row as well, so the row that denies permission cannot make later ones
    // fail.
    void cleanup() { CapturePermission::deniedForTesting() = false; }

    void sampleConversion_data()
    {
        QTest::addColumn<float>("x");
        QTest::addColumn<int>("expected");
        // Positive and negative values have different scales: 0.5 * 32767 is 16383.5 and is cut to
        // 16383, while -0.5 * 32768 is exactly -16384.
        QTest::newRow("half") << 0.5f << 16383;
        QTest::newRow("minus half") << -0.5f << -16384;
        QTest::newRow("one") << 1.0f << 32767;
        QTest::newRow("above one") << 1.5f << 32767;
        // NaN has no natural integer value; this row fixes it at the upper limit, the same as
        // values above one.
        QTest::newRow("not a number") << std::nanf("") << 32767;
        QTest::newRow("minus one") << -1.0f << -32768;
        QTest::newRow("below minus one") << -3.0f << -32768;
        QTest::newRow("zero") << 0.0f << 0;
        QTest::newRow("tiny negative truncates to zero") << -0.00001f << 0;
    }

    void sampleConversion()
    {
        QFETCH(float, x);
        QFETCH(int, expected);
        QCOMPARE(int(MeetingAppAudio::toInt16(x)), expected);
    }

    void matching_data()
    {
        QTest::addColumn<QString>("appID");
        QTest::addColumn<bool>("matches");
        QTest::newRow("the id in lower case") << "us.zoom.xos" << true;
        // The stream itself is named with these capitals, yet the lookup fails: the id asked for
        // must already be in lower case.
        QTest::newRow("the id with capitals finds nothing") << "us.zoom.XOS" << false;
        QTest::newRow("the executable") << "zoom" << true;
        QTest::newRow("another application") << "com.example.other" << false;
        QTest::newRow("empty") << "" << false;
    }

    void matching()
    {
        QFETCH(QString, appID);
        QFETCH(bool, matches);
        QCOMPARE(MeetingAppAudio::matches(stream(5, "us.zoom.XOS", "zoom"), appID), matches);
    }

    void capturesOnlyThatApplicationAsSixteenBitBlocks()
    {
        Rig rig;
        test::await(rig.audio.start("us.zoom.xos"));
        QVERIFY(rig.audio.isRunning());
        std::vector<float> buffer(1024, 0.5f);
        buffer[0] = -1.0f;
        // The feed returns 1 for the captured application's stream and 0 for the music stream,
        // which shows that the other program's audio is not taken at all.
        QCOMPARE(rig.sim.system.playback().feed(5, buffer, 1, 48000, 1.0), 1);
        QCOMPARE(rig.sim.system.playback().feed(3, std::vector<float>(1024, 0.25f), 1, 48000, 1.0), 0);
        rig.audio.processDeliveries();
        QCOMPARE(rig.blocks.size(), size_t(1));
        // 1024 mono samples at two bytes each make 2048 bytes.
        QCOMPARE(rig.blocks[0].size(), 2048);
        const auto samples = samplesOf(rig.blocks[0]);
        QCOMPARE(samples[0], int16_t(-32768));
        QCOMPARE(samples[1], int16_t(16383));
        // Started already: another application does not replace the stream.
        test::await(rig.audio.start("music"));
        rig.sim.system.playback().feed(3, std::vector<float>(1024, 0.25f), 1, 48000, 1.0);
        rig.audio.processDeliveries();
        QCOMPARE(rig.blocks.size(), size_t(1));
        test::await(rig.audio.stop());
        QVERIFY(!rig.audio.isRunning());
        QCOMPARE(rig.sim.system.playback().runningCaptures(), 0);
        // A second stop must do nothing, and the log check after it covers the whole test,
        // including the ignored second start.
        test::await(rig.audio.stop());
        QVERIFY(rig.log.lines().isEmpty());
    }

    // Programs give the sound server their own names, not the ids the meeting detector
    // keeps: the program, or the one that started a helper, is found by its process.
    void findsTheProgramByItsProcess_data()
    {
        QTest::addColumn<PlaybackStream>("played");
        QTest::addColumn<bool>("found");
        // These streams have no application id, so a match has to come from the binary or the
        // process id.
        auto of = [](int64_t pid, const QString& binary, const QString& name) {
            PlaybackStream s = stream(8, {}, binary, name);
            s.processID = pid;
            return s;
        };
        QTest::newRow("the program itself") << of(4242, "zoom", "ZOOM VoiceEngine") << true;
        QTest::newRow("a helper it started") << of(4300, "ZoomWebviewHost", "Zoom Webview") << true;
        QTest::newRow("another program") << of(4400, "firefox", "Firefox") << false;
    }
    void findsTheProgramByItsProcess()
    {
        QFETCH(PlaybackStream, played);
        QFETCH(bool, found);
        SimProcessTable processes;
        processes.add({4242, 1, "/opt/zoom/zoom", {"/usr/bin/zoom"}, "zoom", {}});
        // The helper's parent is process 4242, the program itself; that link is what lets its
        // stream be found.
        processes.add({4300, 4242, "/opt/zoom/ZoomWebviewHost", {"ZoomWebviewHost"}, "ZoomWebviewHost", {}});
        processes.add({4400, 1, "/usr/lib/firefox/firefox", {"firefox"}, "firefox", {}});
        Rig rig;
        rig.sim.system.playback().setStreams({stream(3, "org.example.Music", "music"), played});
        try {
            test::await(rig.audio.start("us.zoom.xos"));
        } catch (const MeetingAppAudio::CaptureError& e) {
            // Only the row for another program should get here. If a row that expects a match
            // threw the same error, the isRunning check below would fail.
            QCOMPARE(int(e.kind), int(MeetingAppAudio::CaptureError::Kind::appNotFound));
        }
        QCOMPARE(rig.audio.isRunning(), found);
        QCOMPARE(rig.sim.system.playback().feed(8, std::vector<float>(480, 0.5f), 1, 48000, 1.0), found ? 1 : 0);
        QCOMPARE(rig.sim.system.playback().feed(3, std::vector<float>(480, 0.5f), 1, 48000, 1.0), 0);
        rig.audio.processDeliveries();
        QCOMPARE(rig.blocks.size(), size_t(found ? 1 : 0));
        test::await(rig.audio.stop());
    }

    void withoutACallbackBuffersAreIgnored()
    {
        Rig rig;
        rig.audio.onAudio = nullptr;
        test::await(rig.audio.start("music"));
        rig.sim.system.playback().feed(3, std::vector<float>(1024, 0.25f), 1, 48000, 1.0);
        // Takes the delivery while no callback is set. The second call, with a callback in place,
        // then shows that the block was dropped and not kept for later.
        rig.audio.processDeliveries();
        rig.audio.onAudio = [&](const QByteArray& b) { rig.blocks.push_back(b); };
        rig.audio.processDeliveries();
        QVERIFY(rig.blocks.empty());
        test::await(rig.audio.stop());
    }

    void startFailures_data()
    {
        QTest::addColumn<QString>("appID");
        QTest::addColumn<int>("setUp"); // 0 nothing, 1 permission denied, 2 the server refuses
        QTest::addColumn<int>("kind");
        QTest::newRow("not running") << "com.example.absent" << 0 << int(MeetingAppAudio::CaptureError::Kind::appNotFound);
        // The id is not put into lower case by start either, so this fails just like a program
        // that is not there.
        QTest::newRow("capitals") << "us.zoom.XOS" << 0 << int(MeetingAppAudio::CaptureError::Kind::appNotFound);
        QTest::newRow("not allowed") << "zoom" << 1 << int(MeetingAppAudio::CaptureError::Kind::permissionDenied);
        QTest::newRow("refused") << "zoom" << 2 << int(MeetingAppAudio::CaptureError::Kind::startFailed);
    }

    void startFailures()
    {
        QFETCH(QString, appID);
        QFETCH(int, setUp);
        QFETCH(int, kind);
        Rig rig;
        if (setUp == 1)
            CapturePermission::deniedForTesting() = true;
        if (setUp == 2)
            rig.sim.system.playback().setStartError("Access denied");
        try {
            test::await(rig.audio.start(appID));
            QFAIL("started");
        } catch (const MeetingAppAudio::CaptureError& e) {
            QCOMPARE(int(e.kind), kind);
            // The error carries the id exactly as the caller gave it.
            QCOMPARE(e.appID, appID);
        }
        QVERIFY(!rig.audio.isRunning());
    }

    void theServerEndingTheStreamIsLogged()
    {
        Rig rig;
        test::await(rig.audio.start("zoom"));
        // The end comes from the server, with no call to stop. The capture must no longer count as
        // running, or the start below would be ignored as a repeated one.
        rig.sim.system.playback().endCaptures();
        QVERIFY(rig.log.contains("[MeetingAppAudio] Stream stopped: "));
        QVERIFY(!rig.audio.isRunning());
        test::await(rig.audio.start("zoom"));
        QVERIFY(rig.audio.isRunning());
        test::await(rig.audio.stop());
    }
};

QTEST_GUILESS_MAIN(MeetingAppAudioTest)
#include "MeetingAppAudioTest.moc"
