// The meeting detector on a real desktop: a private sound server and X server, and
// programs started under the names of call applications and browsers that record from
// the default input. Nothing here is simulated but the clock of the debounce. A second
// sound server of the test's own comes late, or goes and comes back, while the detector
// and the listeners run.

#include "foundation/Clock.h"
#include "meetings/MeetingDetection.h"
#include "platform/AudioSystem.h"
#include "platform/WindowList.h"
#include "platform/linux/PulseAudioSystem.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstring>
#include <xcb/xcb.h>
#include <sys/types.h>

using namespace talvenor;
using Meeting = MeetingWatch::Meeting;

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

bool recordsNow(qint64 pid)
{
    for (const RecordingStream& s : AudioSystem::shared().recordingStreams()) {
        if (s.processID == pid)
            return true;
    }
    return false;
}

// Waits until the X server has handled every request sent so far.
void syncWithServer(xcb_connection_t* c)
{
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

bool hasWindow(qint64 pid)
{
    const auto windows = WindowList::shared().topLevelWindows();
    return windows && std::any_of(windows->begin(), windows->end(), [&](const DesktopWindow& w) { return w.pid == pid; });
}

// A PulseAudio server of the test's own at a socket of its own, set up as the desktop's
// (a null sink whose monitor is the default input, and a second one), started and
// stopped at will.
class OwnSoundServer {
public:
    explicit OwnSoundServer(const QString& folder) : folder_(folder)
    {
        QDir().mkpath(folder_ + "/runtime");
        QFile::setPermissions(folder_ + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile script(folder_ + "/server.pa");
        if (script.open(QIODevice::WriteOnly))
            script.write(QStringLiteral("load-module module-native-protocol-unix socket=%1/native auth-anonymous=1\n"
                                        "load-module module-null-sink sink_name=own_speakers\n"
                                        "load-module module-null-sink sink_name=own_other\n"
                                        "set-default-sink own_speakers\n"
                                        "set-default-source own_speakers.monitor\n")
                             .arg(folder_)
                             .toUtf8());
    }
    ~OwnSoundServer() { stop(); }

    QByteArray address() const { return "unix:" + (folder_ + "/native").toUtf8(); }

    bool start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", folder_);
        env.insert("XDG_RUNTIME_DIR", folder_ + "/runtime");
        env.insert("PULSE_RUNTIME_PATH", folder_ + "/runtime/pulse");
        env.insert("PULSE_STATE_PATH", folder_ + "/state");
        server_.setProcessEnvironment(env);
        server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server_.start("pulseaudio", {"-n", "-F", folder_ + "/server.pa", "--daemonize=no", "--system=no",
                                     "--disallow-exit", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
                                     "--high-priority=no", "--disable-shm=yes", "--log-target=stderr",
                                     "--log-level=error"});
        if (!server_.waitForStarted(10000))
            return false;
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            if (pactl({"info"}))
                return true;
            if (server_.state() != QProcess::Running)
                return false;
            QThread::msleep(100);
        }
        return false;
    }

    void stop()
    {
        if (server_.state() == QProcess::NotRunning)
            return;
        server_.terminate();
        if (!server_.waitForFinished(10000)) {
            server_.kill();
            server_.waitForFinished(10000);
        }
    }

    // Runs pactl against this server; its output when it succeeded.
    std::optional<QByteArray> pactl(const QStringList& args)
    {
        QProcess p;
        p.start("pactl", QStringList{"-s", QString::fromUtf8(address())} + args);
        if (!p.waitForFinished(15000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return std::nullopt;
        return p.readAllStandardOutput();
    }

    bool hasClient(const QByteArray& name)
    {
        const auto clients = pactl({"list", "clients"});
        return clients && clients->contains("application.name = \"" + name + "\"");
    }

private:
    QString folder_;
    QProcess server_;
};

// Waits up to `ms` of real time for `condition`, which may itself take a while (a
// program run): QTRY counts its turns, not the time they took.
template <typename Condition>
bool within(int ms, Condition condition)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(100);
    }
    return true;
}

// Puts `system` in place of the process's sound server for a scope.
struct InstalledAudio {
    explicit InstalledAudio(AudioSystem& system) { AudioSystem::install(&system); }
    ~InstalledAudio() { AudioSystem::install(nullptr); }
};

} // namespace

class MeetingDetectionDesktopTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QList<qint64> started; // ended by cleanup() when a test stopped early

    // A stand-in started under `name`, outside this process's tree unless `child`.
    struct Program {
        qint64 pid = 0;
        std::unique_ptr<QProcess> child;
    };
    Program start(const QString& name, const QString& title, bool child, const QByteArray& server = {})
    {
        const QString link = dir.filePath(name);
        if (!QFile::exists(link))
            QFile::link(QStringLiteral(CALL_APP_STAND_IN), link);
        QStringList args{"--watch", QString::number(QCoreApplication::applicationPid())};
        if (!title.isEmpty())
            args << "--title" << title;
        Program p;
        if (child) {
            p.child = std::make_unique<QProcess>();
            p.child->start(link, args);
            if (p.child->waitForStarted())
                p.pid = p.child->processId();
        } else {
            QProcess detached;
            detached.setProgram(link);
            detached.setArguments(args);
            if (!server.isEmpty()) {
                QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
                env.insert("PULSE_SERVER", QString::fromUtf8(server));
                detached.setProcessEnvironment(env);
            }
            detached.startDetached(&p.pid);
        }
        if (p.pid > 0)
            started << p.pid;
        return p;
    }
    void stop(Program& p)
    {
        if (p.pid > 0 && started.removeAll(p.pid))
            ::kill(pid_t(p.pid), SIGTERM);
        if (p.child)
            p.child->waitForFinished(10000);
        QTRY_VERIFY_WITH_TIMEOUT(!recordsNow(p.pid), 10000);
    }

private slots:
    void cleanup()
    {
        for (qint64 pid : std::exchange(started, {}))
            ::kill(pid_t(pid), SIGTERM);
    }
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(qEnvironmentVariableIsSet("DISPLAY"));
        QVERIFY(qEnvironmentVariableIsSet("PULSE_SERVER"));
    }

    void theSoundServerListsWhoRecords()
    {
        Program p = start("zoom", QString(), false);
        QVERIFY(p.pid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(recordsNow(p.pid), 15000);
        const auto input = AudioSystem::shared().defaultInput();
        QVERIFY(input);
        for (const RecordingStream& s : AudioSystem::shared().recordingStreams()) {
            if (s.processID != p.pid)
                continue;
            QCOMPARE(s.sourceID, input->id);
            QVERIFY(!s.corked);
            QVERIFY(!s.binary.isEmpty());
        }
        stop(p);
    }

    // The list is kept between looks and read again only after the server reports a
    // change: a recorder that comes after a quiet look, moves to another input or goes
    // is seen by the next looks.
    void everyChangeOfWhoRecordsIsSeen()
    {
        auto streamOf = [](qint64 pid) -> std::optional<RecordingStream> {
            for (const RecordingStream& s : AudioSystem::shared().recordingStreams()) {
                if (s.processID == pid)
                    return s;
            }
            return std::nullopt;
        };
        const auto before = AudioSystem::shared().recordingStreams();
        QCOMPARE(AudioSystem::shared().recordingStreams().size(), before.size());
        Program p = start("teams", QString(), false);
        QVERIFY(p.pid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(streamOf(p.pid).has_value(), 15000);
        const RecordingStream first = *streamOf(p.pid);
        const auto other = AudioSystem::shared().deviceID(QStringLiteral("talvenor_test_remap"));
        QVERIFY(other);
        QVERIFY(first.sourceID != *other);
        QCOMPARE(QProcess::execute("pactl", {"move-source-output", QString::number(first.id), "talvenor_test_remap"}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(streamOf(p.pid).value_or(RecordingStream{}).sourceID, *other, 15000);
        stop(p);
        QCOMPARE(AudioSystem::shared().recordingStreams().size(), before.size());
    }

    void everyChangeOfWhoPlaysIsSeen()
    {
        auto plays = [](qint64 pid) {
            for (const PlaybackStream& s : AudioSystem::shared().playbackStreams()) {
                if (s.processID == pid)
                    return true;
            }
            return false;
        };
        const size_t before = AudioSystem::shared().playbackStreams().size();
        QCOMPARE(AudioSystem::shared().playbackStreams().size(), before);
        QProcess player;
        player.start("pacat", {"--playback", "--raw", "/dev/zero"});
        QVERIFY(player.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(plays(player.processId()), 15000);
        const qint64 pid = player.processId();
        player.terminate();
        QVERIFY(player.waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!plays(pid), 15000);
        QCOMPARE(AudioSystem::shared().playbackStreams().size(), before);
    }

    // With a window manager, its client list names the top-level windows; without one,
    // the root's mapped children do.
    void theWindowManagersListIsPreferred()
    {
        Program a = start("firefox", "Planning | Zoom", false);
        Program b = start("firefox", "Standup - Google Meet", false);
        QTRY_VERIFY_WITH_TIMEOUT(hasWindow(a.pid) && hasWindow(b.pid), 15000);
        uint32_t windowOfA = 0;
        const auto windows = WindowList::shared().topLevelWindows();
        QVERIFY(windows);
        for (const DesktopWindow& w : *windows) {
            if (w.pid == a.pid) {
                windowOfA = w.id;
                QCOMPARE(w.title, QStringLiteral("Planning | Zoom"));
            }
        }
        QVERIFY(windowOfA);

        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        QVERIFY(!xcb_connection_has_error(c));
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const char* name = "_NET_CLIENT_LIST";
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        QVERIFY(reply);
        const xcb_atom_t clientList = reply->atom;
        std::free(reply);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, clientList, XCB_ATOM_WINDOW, 32, 1, &windowOfA);
        syncWithServer(c);
        const auto listed = WindowList::shared().topLevelWindows();
        xcb_delete_property(c, root, clientList);
        syncWithServer(c);
        xcb_disconnect(c);
        QVERIFY(listed);
        QCOMPARE(int(listed->size()), 1);
        QCOMPARE(listed->front().pid, a.pid);
        stop(a);
        stop(b);
    }

    // Titles come from the desktop's UTF-8 name, else the old one; the owner from its pid
    // property. Several windows at once, so answers must not be mixed up between them.
    void windowTitlesAndOwners()
    {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        QVERIFY(!xcb_connection_has_error(c));
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const auto atom = [c](const char* name) {
            xcb_intern_atom_reply_t* reply =
                xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
            const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
            std::free(reply);
            return a;
        };
        const xcb_atom_t netName = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING"), netPid = atom("_NET_WM_PID");
        struct Made {
            QByteArray utf8Title, oldTitle;
            uint32_t pid;
            QString expected;
            xcb_window_t id = 0;
        };
        std::vector<Made> made{{"Réunion d’équipe – Google Meet", "ignored old title", 91001,
                                QStringLiteral("Réunion d’équipe – Google Meet")},
                               {"", "Old style title | Zoom", 91002, QStringLiteral("Old style title | Zoom")},
                               {"", "", 91003, QString()},
                               {"Another window", "", 0, QStringLiteral("Another window")}};
        for (Made& m : made) {
            m.id = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, m.id, screen->root, 0, 0, 50, 50, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            if (!m.utf8Title.isEmpty())
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, m.id, netName, utf8, 8, uint32_t(m.utf8Title.size()),
                                    m.utf8Title.constData());
            if (!m.oldTitle.isEmpty())
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, m.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                    uint32_t(m.oldTitle.size()), m.oldTitle.constData());
            if (m.pid)
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, m.id, netPid, XCB_ATOM_CARDINAL, 32, 1, &m.pid);
            xcb_map_window(c, m.id);
        }
        syncWithServer(c);
        const auto windows = WindowList::shared().topLevelWindows();
        for (const Made& m : made)
            xcb_destroy_window(c, m.id);
        syncWithServer(c);
        xcb_disconnect(c);
        QVERIFY(windows);
        for (const Made& m : made) {
            const auto w = std::find_if(windows->begin(), windows->end(),
                                        [&](const DesktopWindow& w) { return w.id == m.id; });
            QVERIFY2(w != windows->end(), qPrintable(m.expected));
            QCOMPARE(w->title, m.expected);
            QCOMPARE(w->pid, int64_t(m.pid));
        }
        // The list is asked again on the same connection: nothing is left over from before.
        const auto again = WindowList::shared().topLevelWindows();
        QVERIFY(again);
        for (const Made& m : made)
            QVERIFY(std::none_of(again->begin(), again->end(), [&](const DesktopWindow& w) { return w.id == m.id; }));
    }

    void theRealDetectorReportsMeetings_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("child");
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<QString>("appID");
        QTest::newRow("a call application records") << "zoom" << "" << false << std::optional<QString>("Zoom")
                                                    << "us.zoom.xos";
        QTest::newRow("a browser on a meeting page records")
            << "firefox" << "Weekly sync | Zoom" << false << std::optional<QString>("Zoom") << "org.mozilla.firefox";
        QTest::newRow("a browser on another page records")
            << "firefox" << "Recipes - Mozilla Firefox" << false << std::optional<QString>() << "";
        QTest::newRow("our own child never counts") << "zoom" << "" << true << std::optional<QString>() << "";
    }
    // Started with nobody recording, the detector rests; the sound server's report of a
    // new recorder wakes it at once, well before its slow look would come.
    void aRestingDetectorWakesWhenACallBegins()
    {
        MeetingDetector detector;
        std::optional<Meeting> last;
        detector.onUpdate = [&](const std::optional<Meeting>& m) { last = m; };
        detector.start();
        QTRY_VERIFY_WITH_TIMEOUT(detector.isResting(), 15000);
        QVERIFY(!last);
        Program p = start("zoom", QString(), false);
        QVERIFY(p.pid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(last.has_value(), 15000);
        QCOMPARE(last->name, QStringLiteral("Zoom"));
        QVERIFY(!detector.isResting());
        detector.stop();
        stop(p);
    }

    // Without a sound server the detector rests all the same; the server that comes later
    // is found by the listeners on their own, and its first call wakes the detector.
    void aDetectorRestsWithoutASoundServerAndHearsTheOneThatComes()
    {
        OwnSoundServer server(dir.filePath("late"));
        PulseAudioSystem audio(server.address());
        InstalledAudio installed(audio);
        MeetingDetector detector;
        std::optional<Meeting> last;
        detector.onUpdate = [&](const std::optional<Meeting>& m) { last = m; };
        detector.start();
        QTRY_VERIFY_WITH_TIMEOUT(detector.isResting(), 20000);
        QVERIFY(audio.recordingStreams().empty());

        QVERIFY(server.start());
        // Within the longest pause between tries, and the listeners' news of the server
        // ends the looks' own pause.
        const double longest = PulseAudioSystem::longestReconnectPause * 1000;
        QVERIFY(within(int(longest * 2), [&] { return server.hasClient("Talvenor listener"); }));
        QTRY_VERIFY_WITH_TIMEOUT(detector.isResting(), 20000);
        Program p = start("zoom", QString(), false, server.address());
        QVERIFY(p.pid > 0);
        // Well before the resting detector's slow look.
        QTRY_VERIFY_WITH_TIMEOUT(last.has_value(), 20000);
        QCOMPARE(last->name, QStringLiteral("Zoom"));
        QVERIFY(recordsNow(p.pid));
        detector.stop();
        stop(p);
    }

    // A server that ends and starts again: the listeners added before come back with
    // it, the device listeners hear its changes and the detector its calls.
    void listenersComeBackWithARestartedSoundServer()
    {
        OwnSoundServer server(dir.filePath("restarted"));
        QVERIFY(server.start());
        PulseAudioSystem audio(server.address());
        InstalledAudio installed(audio);
        int inputMoves = 0;
        const auto listener = audio.addListener(AudioSystemEvent::defaultInput, 0, [&] { ++inputMoves; });
        QVERIFY(listener);
        auto unlisten = qScopeGuard([&] { audio.removeListener(*listener); });
        MeetingDetector detector;
        std::optional<Meeting> last;
        detector.onUpdate = [&](const std::optional<Meeting>& m) { last = m; };
        detector.start();
        QTRY_VERIFY_WITH_TIMEOUT(detector.isResting(), 20000);

        server.stop();
        QVERIFY(server.start());
        const double longest = PulseAudioSystem::longestReconnectPause * 1000;
        QVERIFY(within(int(longest * 2), [&] { return server.hasClient("Talvenor listener"); }));
        QVERIFY(server.pactl({"set-default-source", "own_other.monitor"}));
        QTRY_COMPARE_WITH_TIMEOUT(inputMoves, 1, 15000);

        QTRY_VERIFY_WITH_TIMEOUT(detector.isResting(), 20000);
        Program p = start("zoom", QString(), false, server.address());
        QVERIFY(p.pid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(last.has_value(), 20000);
        QCOMPARE(last->name, QStringLiteral("Zoom"));
        detector.stop();
        stop(p);
    }

    void theRealDetectorReportsMeetings()
    {
        QFETCH(QString, program);
        QFETCH(QString, title);
        QFETCH(bool, child);
        QFETCH(std::optional<QString>, name);
        QFETCH(QString, appID);
        Program p = start(program, title, child);
        QVERIFY(p.pid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(recordsNow(p.pid), 15000);
        if (!title.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(hasWindow(p.pid), 15000);

        VirtualClock::Installed clock;
        MeetingDetector detector;
        std::optional<Meeting> last;
        int reports = 0;
        detector.onUpdate = [&](const std::optional<Meeting>& m) {
            last = m;
            ++reports;
        };
        detector.look();
        QVERIFY(!last); // confirmed only by a second look
        clock.clock.advance(2);
        detector.look();
        QCOMPARE(reports, 2);
        QCOMPARE(last ? std::optional<QString>(last->name) : std::nullopt, name);
        if (last)
            QCOMPARE(last->appID, appID);

        stop(p);
        if (name) {
            // Released: still current for 30 s, over at the first look after that.
            clock.clock.advance(2);
            detector.look();
            QVERIFY(last);
            clock.clock.advance(30);
            detector.look();
            QVERIFY(!last);
        }
    }
};

QTEST_GUILESS_MAIN(MeetingDetectionDesktopTest)
#include "MeetingDetectionDesktopTest.moc"
