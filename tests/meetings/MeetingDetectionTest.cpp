// Telling a meeting from the processes that record and play: the application tables,
// window titles, owners of helper processes and the debounce, on the virtual clock.

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "meetings/MeetingDetection.h"
#include "meetings/ProcessIdentity.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimProcesses.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTest>

#include <unistd.h>

using namespace talvenor;
using Meeting = MeetingWatch::Meeting;

// Checks meeting detection from the bottom up: first the lookups that turn application IDs, window
// titles and executables into names, then MeetingWatch fed by hand with times, then
// MeetingDetector over either a hand-written desktop or the simulated one. A meeting needs two
// looks 2 s apart, so the detector tests move the virtual clock and then read what onUpdate
// delivered. Three of them call look() themselves and can check straight away; the two that call
// start() have looks running on another queue and must wait with QTRY_COMPARE. The metatypes let
// these types travel through the data tables.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(talvenor::ProcessInfo)
Q_DECLARE_METATYPE(talvenor::AudioProcess)

namespace {

// A desktop the test describes: processes on the sound server, windowed applications
// and their titles.
struct Desktop {
    // Each entry gives the pid, the application ID, whether it records and whether it plays, in
    // that order. The order of the entries matters too: of two recording browsers, the one listed
    // first gives the meeting.
    std::vector<AudioProcess> processes;
    std::vector<RunningApplication> apps;
    QHash<int64_t, QStringList> titles;
    bool titlesReadable = true;
    // Processes to be treated as part of our own tree. The test's own pid is never entered here,
    // because the detector has to leave itself out without being told.
    QSet<int64_t> own;
    int windowReads = 0; // how often the detector asked for the windowed applications

    // The functions keep a pointer to this Desktop and read its fields at the moment of a look, so
    // a test can change the fields between looks and the next look sees it. The Desktop must
    // therefore stay in place for as long as a detector uses them.
    MeetingDetector::Sources sources()
    {
        return {[this] { return processes; },
                [this] {
                    ++windowReads;
                    return apps;
                },
                [this](int64_t pid) -> std::optional<QStringList> {
                    // Two different answers: nullopt means that titles cannot be read at all,
                    // which the detector logs, while a pid without an entry gives an empty list,
                    // an application that simply has no windows.
                    if (!titlesReadable)
                        return std::nullopt;
                    return titles.value(pid);
                },
                [this](int64_t pid) { return own.contains(pid); }};
    }
};

} // namespace

// Qt Test runs a private slot once for each row of the slot with the same name plus _data. Clock,
// desktop and detector are locals, so no row sees what the one before left behind, and the
// detector is destroyed before the clock and the sources it was built on, which are declared ahead
// of it.
class MeetingDetectionTest : public QObject {
    Q_OBJECT

private slots:
    // IDs are matched from their beginning. So com.microsoft.teams2.helper still counts as
    // Microsoft Teams, while xus.zoom.xos, which holds a known ID one letter in, matches nothing.
    // In these rows an ID belongs to at most one of the three kinds.
    void applicationTables_data()
    {
        QTest::addColumn<QString>("appID");
        QTest::addColumn<std::optional<QString>>("callApp");
        QTest::addColumn<std::optional<QString>>("messenger");
        QTest::addColumn<bool>("browser");
        // A cell must have exactly the type its column was declared with. An expected name is
        // therefore wrapped in std::optional<QString> by hand; a bare literal would be stored as a
        // QString and rejected.
        const std::optional<QString> none;
        QTest::newRow("zoom") << "us.zoom.xos" << std::optional<QString>("Zoom") << none << false;
        QTest::newRow("teams helper") << "com.microsoft.teams2.helper" << std::optional<QString>("Microsoft Teams")
                                      << none << false;
        QTest::newRow("webex spark") << "cisco-systems.spark" << std::optional<QString>("Webex") << none << false;
        QTest::newRow("signal") << "org.whispersystems.signal-desktop" << none << std::optional<QString>("Signal")
                                << false;
        QTest::newRow("telegram") << "org.telegram.desktop" << none << std::optional<QString>("Telegram") << false;
        QTest::newRow("chrome") << "com.google.chrome" << none << none << true;
        QTest::newRow("firefox") << "org.mozilla.firefox" << none << none << true;
        QTest::newRow("unknown") << "org.gnome.rhythmbox" << none << none << false;
        QTest::newRow("not a prefix") << "xus.zoom.xos" << none << none << false;
    }
    void applicationTables()
    {
        QFETCH(QString, appID);
        QFETCH(std::optional<QString>, callApp);
        QFETCH(std::optional<QString>, messenger);
        QFETCH(bool, browser);
        QCOMPARE(MeetingApps::callApp(appID), callApp);
        QCOMPARE(MeetingApps::messenger(appID), messenger);
        QCOMPARE(MeetingApps::isBrowser(appID), browser);
    }

    // Most rows that expect nothing are near misses, titles that share letters or a word with a
    // known site. They guard against loosening a pattern, since a false match would turn a browser
    // that merely records into a meeting.
    void siteFromTitle_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<std::optional<QString>>("site");
        const std::optional<QString> none;
        QTest::newRow("meet hyphen") << "Meet - abc-defg-hij" << std::optional<QString>("Google Meet");
        QTest::newRow("meet en dash") << "Meet \u2013 abc-defg-hij" << std::optional<QString>("Google Meet");
        // The word has to be followed by a space and then a hyphen or an en dash. Here the hyphen
        // touches the word, so an ordinary title is not taken for a call.
        QTest::newRow("meet without space") << "Meet-up plans" << none;
        QTest::newRow("google meet") << "Standup - Google Meet - Chromium" << std::optional<QString>("Google Meet");
        QTest::newRow("teams") << "Call | Microsoft Teams" << std::optional<QString>("Microsoft Teams");
        QTest::newRow("zoom word") << "Weekly sync | Zoom" << std::optional<QString>("Zoom");
        QTest::newRow("zoom inside a word") << "Zoomed photos" << none;
        // Upper case must not matter, and both words are needed: the next row has the huddle
        // without Slack and finds nothing.
        QTest::newRow("huddle and slack") << "HUDDLE in #team - SLACK" << std::optional<QString>("Slack");
        QTest::newRow("huddle alone") << "Team huddle notes" << none;
        QTest::newRow("discord") << "#general | Discord" << std::optional<QString>("Discord");
        QTest::newRow("goto") << "GoToMeeting session" << std::optional<QString>("GoTo Meeting");
        QTest::newRow("x calls") << "Calls / X" << std::optional<QString>("X Calls");
        // Ignoring case, this title contains the letters "x calls" across its two words, so a
        // plain substring search for the site's name would wrongly accept it.
        QTest::newRow("x calls inside") << "Max callsign" << none;
        QTest::newRow("bigbluebutton") << "BigBlueButton - Class" << std::optional<QString>("BigBlueButton");
        QTest::newRow("nothing") << "Inbox - Mail" << none;
    }
    void siteFromTitle()
    {
        QFETCH(QString, title);
        QFETCH(std::optional<QString>, site);
        QCOMPARE(MeetingApps::site(title), site);
    }

    // The input may be a full path, a bare program name or a Flatpak ID. All lead to the same IDs
    // the application tables use, so the rest of the detection needs no separate Linux names;
    // Chromium, for one, shares the ID of Chrome.
    void linuxIdentity_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("appID");
        QTest::newRow("zoom") << "/opt/zoom/zoom" << "us.zoom.xos";
        QTest::newRow("slack") << "/usr/lib/slack/slack" << "com.tinyspeck.slackmacgap";
        QTest::newRow("chromium") << "/usr/lib/chromium/chromium" << "com.google.chrome";
        QTest::newRow("edge") << "microsoft-edge" << "com.microsoft.edgemac";
        QTest::newRow("teams") << "teams-for-linux" << "com.microsoft.teams";
        QTest::newRow("flatpak signal") << "org.signal.Signal" << "org.whispersystems.signal-desktop";
        QTest::newRow("flatpak zoom") << "us.zoom.Zoom" << "us.zoom.xos";
        QTest::newRow("flatpak vivaldi") << "com.vivaldi.Vivaldi" << "com.vivaldi.vivaldi";
        QTest::newRow("firefox esr") << "/usr/lib/firefox-esr/firefox-esr" << "org.mozilla.firefox";
        QTest::newRow("unknown") << "/usr/bin/mpv" << "";
        // The file name has to match as a whole. Unlike the application IDs, a known name at its
        // beginning is not enough.
        QTest::newRow("zoom inside a longer name") << "/usr/bin/zoomer" << "";
    }
    void linuxIdentity()
    {
        QFETCH(QString, executable);
        QFETCH(QString, appID);
        QCOMPARE(MeetingApps::linuxAppID(executable), appID);
    }

    // The pid column tells the two outcomes apart: 10 is the running application that was found,
    // 77 is the process asked about, which stands for itself when no application fits. A helper
    // needs a dot after the application's ID, so com.google.chrome.helper belongs to pid 10 but
    // com.google.chromeish does not.
    void owners_data()
    {
        QTest::addColumn<QString>("appID");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<int>("pid");
        QTest::newRow("the application itself") << "com.google.chrome" << "com.google.chrome" << 10;
        QTest::newRow("a helper") << "com.google.chrome.helper" << "com.google.chrome" << 10;
        QTest::newRow("same letters only") << "com.google.chromeish" << "com.google.chromeish" << 77;
        QTest::newRow("no application") << "us.zoom.xos" << "us.zoom.xos" << 77;
    }
    void owners()
    {
        QFETCH(QString, appID);
        QFETCH(QString, owner);
        QFETCH(int, pid);
        const std::vector<RunningApplication> apps{{10, "com.google.chrome"}, {11, "org.mozilla.firefox"}};
        const std::optional<MeetingDetector::Holder> holder = MeetingDetector::owner(77, appID, apps);
        QVERIFY(holder);
        QCOMPARE(holder->appID, owner);
        QCOMPARE(holder->pid, int64_t(pid));
        // This ID is a shared helper that names no application of its own, and none of the running
        // ones fits it. It gets no holder at all, rather than falling back to pid 77 as the
        // unknown IDs above do.
        QVERIFY(!MeetingDetector::owner(77, "com.apple.webkit.gpu", apps));
    }

    // A call application is confirmed at its second look, 2 s after the first; once
    // released it stays current for 30 s and ends at the first look after that.
    void callApplicationIsConfirmedAndEnds()
    {
        // The clock has to be in place before the detector is started, so that its looks follow
        // advance() and not real time.
        VirtualClock::Installed clock;
        Log::Capture log;
        Desktop desktop;
        desktop.processes = {{500, "us.zoom.xos", true, false}};
        MeetingDetector detector(desktop.sources());
        QList<std::optional<Meeting>> reports;
        detector.onUpdate = [&](const std::optional<Meeting>& m) { reports << m; };
        detector.start();
        // The first look comes one interval after start(), not at once, so exactly one report is
        // expected here. It is empty because the application has only become a candidate.
        clock.clock.advance(2);
        // Looks run on the detector's queue; their reports arrive on this thread.
        QTRY_COMPARE(reports, (QList<std::optional<Meeting>>{std::nullopt}));
        clock.clock.advance(2);
        const Meeting zoom{"Zoom", "us.zoom.xos"};
        QTRY_COMPARE(reports.size(), 2);
        QCOMPARE(reports.last(), std::optional<Meeting>(zoom));
        QVERIFY(log.contains("[MeetingDetector] Zoom started (us.zoom.xos)"));
        desktop.processes.clear(); // released at t = 4
        // Every look reports, even when nothing has changed. Looks at t = 6, 8 and so on up to 32
        // make 14 more reports, 16 in all. At t = 32 only 28 s have passed since the last hold at
        // t = 4, so the meeting is still current.
        clock.clock.advance(28);   // t = 32
        QTRY_COMPARE(reports.size(), 16);
        QCOMPARE(reports.last(), std::optional<Meeting>(zoom));
        clock.clock.advance(2); // t = 34: 30 s after the last hold
        QTRY_COMPARE(reports.size(), 17);
        QCOMPARE(reports.last(), std::nullopt);
        QVERIFY(log.contains("[MeetingDetector] Zoom ended (us.zoom.xos)"));
        detector.stop();
        const int count = reports.size();
        clock.clock.advance(10);
        // Reports arrive through this thread's event loop. Without letting it run for a moment, a
        // report sent after stop() would still be waiting and the count would prove nothing.
        QTest::qWait(50);
        QCOMPARE(reports.size(), count);
    }

    void observeScenarios()
    {
        const Meeting zoom{"Zoom", "us.zoom.xos"}, meet{"Google Meet", "com.google.chrome"};
        MeetingWatch watch;
        // The arguments are the meeting found by this look, the IDs of the applications holding
        // the microphone, and the time in seconds. The first sighting only makes a candidate, so
        // nothing is returned yet.
        QCOMPARE(watch.observe(zoom, {"us.zoom.xos"}, 0), std::nullopt);
        QCOMPARE(watch.observe(std::nullopt, {}, 1), std::nullopt); // missed: the wait restarts
        QCOMPARE(watch.observe(zoom, {"us.zoom.xos"}, 2), std::nullopt);
        // The wait counts from the new sighting at 2, not from the one at 0, so 1.9 s have passed
        // and the meeting is not confirmed. At 4 the full 2 s are reached, and the limit itself
        // counts.
        QCOMPARE(watch.observe(zoom, {"us.zoom.xos"}, 3.9), std::nullopt);
        QCOMPARE(watch.observe(zoom, {"us.zoom.xos"}, 4), std::optional<Meeting>(zoom));
        // Taken again before 30 s: the meeting simply continues.
        QCOMPARE(watch.observe(std::nullopt, {}, 20), std::optional<Meeting>(zoom));
        // No meeting is found here, but its application still holds the microphone, and that alone
        // keeps the meeting alive. The 30 s start again from 33: at 62.9 only 29.9 s have passed,
        // at 63 the meeting ends.
        QCOMPARE(watch.observe(std::nullopt, {"us.zoom.xos"}, 33), std::optional<Meeting>(zoom));
        QCOMPARE(watch.observe(std::nullopt, {}, 62.9), std::optional<Meeting>(zoom));
        // A different meeting found at the ending look becomes the candidate.
        QCOMPARE(watch.observe(meet, {"com.google.chrome"}, 63), std::nullopt);
        // The look that ends one meeting is also the first sighting of the next, so no look is
        // lost. With the candidate dating from 63, the new meeting is confirmed at 65.
        QVERIFY(watch.candidate && watch.candidate->meeting == meet);
        QCOMPARE(watch.observe(meet, {"com.google.chrome"}, 65), std::optional<Meeting>(meet));
    }

    void holdersAndMeetings_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<std::optional<QString>>("meeting");
        const std::optional<QString> none;
        QTest::newRow("messenger recording only") << "messenger" << none;
        // A messenger also records for voice messages, so recording alone is not a call; something
        // must play as well. The playing may come from a helper, which means both processes have
        // to be traced to the same application before the two are combined.
        QTest::newRow("messenger with its helper playing") << "messenger playing" << std::optional<QString>("Signal");
        QTest::newRow("own process tree") << "own" << none;
        QTest::newRow("browser on a zoom page") << "browser" << std::optional<QString>("Zoom");
        QTest::newRow("browser helper on a zoom page") << "browser helper" << std::optional<QString>("Zoom");
        QTest::newRow("browser without titles") << "no titles" << none;
        QTest::newRow("corked call application") << "corked" << none;
        QTest::newRow("two browsers: first wins") << "two browsers" << std::optional<QString>("Google Meet");
    }
    void holdersAndMeetings()
    {
        QFETCH(QString, scenario);
        QFETCH(std::optional<QString>, meeting);
        VirtualClock::Installed clock;
        Log::Capture log;
        Desktop d;
        // The browser helper in one of the scenarios has pid 12, which is missing from this list
        // and from the titles. It reaches the Zoom page only by way of its owner, pid 10.
        d.apps = {{10, "com.google.chrome"}, {20, "org.mozilla.firefox"}, {30, "org.whispersystems.signal-desktop"}};
        // The meeting page is the second title on purpose: a search that stopped at the first
        // window would miss it.
        d.titles[10] = {"Inbox", "Weekly sync | Zoom"};
        d.titles[20] = {"Meet - abc-defg-hij"};
        if (scenario == "messenger")
            d.processes = {{30, "org.whispersystems.signal-desktop", true, false}};
        if (scenario == "messenger playing")
            d.processes = {{30, "org.whispersystems.signal-desktop", true, false},
                           {31, "org.whispersystems.signal-desktop.helper", false, true}};
        // Two ways of being our own: the first entry is this very process, known by its pid alone,
        // and the second is recognised only through the own set filled in below. Both carry a call
        // application's ID, so missing either would report Zoom.
        if (scenario == "own")
            d.processes = {{::getpid(), "us.zoom.xos", true, true}, {4242, "us.zoom.xos", true, false}};
        if (scenario == "own")
            d.own = {4242};
        if (scenario == "browser" || scenario == "no titles")
            d.processes = {{10, "com.google.chrome", true, false}};
        if (scenario == "browser helper")
            d.processes = {{12, "com.google.chrome.helper", true, false}};
        if (scenario == "no titles")
            d.titlesReadable = false;
        if (scenario == "corked")
            d.processes = {{40, "us.zoom.xos", false, false}};
        // Firefox comes first among the processes although Chrome comes first among the
        // applications. Expecting Google Meet therefore shows that the order of the processes
        // decides.
        if (scenario == "two browsers")
            d.processes = {{20, "org.mozilla.firefox", true, false}, {10, "com.google.chrome", true, false}};
        MeetingDetector detector(d.sources());
        std::optional<Meeting> last;
        detector.onUpdate = [&](const std::optional<Meeting>& m) { last = m; };
        // look() runs on the calling thread and has reported by the time it returns, so no waiting
        // is needed. The second call, 2 s later, is the earliest that can confirm a meeting.
        detector.look();
        clock.clock.advance(2);
        detector.look();
        QCOMPARE(last ? std::optional<QString>(last->name) : std::nullopt, meeting);
        if (scenario == "no titles") {
            // By this third look the titles have been out of reach each time, yet the log must
            // hold the message only once, or it would be repeated every 2 s.
            detector.look();
            QCOMPARE(log.count("[MeetingDetector] No Accessibility access: meetings in a browser go unnoticed"), 1);
        }
    }
    // Most looks find nobody else recording; those leave the windows unread. A recording
    // that starts between two looks is still seen at the next one.
    void windowsAreReadOnlyWhenSomeoneRecords_data()
    {
        QTest::addColumn<QList<AudioProcess>>("processes");
        QTest::addColumn<bool>("windowsRead");
        QTest::addColumn<std::optional<QString>>("meeting");
        const std::optional<QString> none;
        QTest::newRow("nobody plays or records") << QList<AudioProcess>{} << false << none;
        QTest::newRow("a paused recording") << QList<AudioProcess>{{40, "us.zoom.xos", false, false}} << false << none;
        QTest::newRow("music only plays") << QList<AudioProcess>{{50, "org.mozilla.firefox", false, true}} << false
                                          << none;
        // The second of these both records and plays. It is left out through the own set, and this
        // has to happen before the windows are asked for.
        QTest::newRow("only we record") << QList<AudioProcess>{{::getpid(), "us.zoom.xos", true, false},
                                                               {4242, "us.zoom.xos", true, true}}
                                        << false << none;
        QTest::newRow("a recorder without any id") << QList<AudioProcess>{{60, "", true, false}} << false << none;
        QTest::newRow("a call application records") << QList<AudioProcess>{{400, "us.zoom.xos", true, false}} << true
                                                    << std::optional<QString>("Zoom");
        QTest::newRow("a browser helper records, the browser plays")
            << QList<AudioProcess>{{50, "org.mozilla.firefox", false, true}, {51, "org.mozilla.firefox.helper", true, false}}
            << true << std::optional<QString>("Google Meet");
        // The recorder's ID is written in mixed case while its helper and the running application
        // use lower case. They must still be joined, so IDs are compared without regard to case.
        QTest::newRow("a messenger records, its helper plays")
            << QList<AudioProcess>{{31, "org.whispersystems.signal-desktop.helper", false, true},
                                   {30, "Org.WhisperSystems.Signal-Desktop", true, false}}
            << true << std::optional<QString>("Signal");
    }
    void windowsAreReadOnlyWhenSomeoneRecords()
    {
        QFETCH(QList<AudioProcess>, processes);
        QFETCH(bool, windowsRead);
        QFETCH(std::optional<QString>, meeting);
        VirtualClock::Installed clock;
        Log::Capture log;
        Desktop d;
        d.apps = {{20, "org.mozilla.firefox"}, {30, "org.whispersystems.signal-desktop"}};
        d.titles[20] = {"Meet - abc-defg-hij"};
        d.own = {4242};
        std::optional<Meeting> last;
        MeetingDetector detector(d.sources());
        detector.onUpdate = [&](const std::optional<Meeting>& m) { last = m; };
        // Nobody at first.
        detector.look();
        // With nobody recording, the windows must not have been asked for even once. This also
        // gives the count a known start for the check further down.
        QCOMPARE(d.windowReads, 0);
        QCOMPARE(last, std::nullopt);
        // Then the desktop changes between two looks.
        d.processes = std::vector<AudioProcess>(processes.begin(), processes.end());
        clock.clock.advance(2);
        detector.look();
        clock.clock.advance(2);
        detector.look();
        // Only whether the windows were read is compared, not how often, since a look is free to
        // ask more than once.
        QCOMPARE(d.windowReads > 0, windowsRead);
        QCOMPARE(last ? std::optional<QString>(last->name) : std::nullopt, meeting);
        // Everybody stops: the meeting stays current for 30 s, and no look reads the windows.
        d.processes.clear();
        const int reads = d.windowReads;
        // The last hold was at t = 4, so the meeting ends at the look at t = 34. Sixteen looks
        // reach t = 36, one beyond that, which also covers a look after the end.
        for (int i = 0; i < 16; ++i) {
            clock.clock.advance(2);
            detector.look();
        }
        QCOMPARE(last, std::nullopt);
        QCOMPARE(d.windowReads, reads);
    }

    // The rows go through the sources of an ID: what the stream says of itself, the sandbox, the
    // program, the processes above it and, failing those, a plain name. A ProcessInfo holds the
    // pid, the parent's pid, the executable, the arguments, the process name and the sandbox's ID.
    void processIdentity_data()
    {
        QTest::addColumn<QList<ProcessInfo>>("table");
        QTest::addColumn<qint64>("pid");
        QTest::addColumn<QString>("streamID");
        QTest::addColumn<QString>("streamBinary");
        QTest::addColumn<QString>("appID");
        const ProcessInfo init{1, 0, "/usr/lib/systemd/systemd", {"/sbin/init"}, "systemd", {}};
        const ProcessInfo shell{90, 1, "/usr/bin/bash", {"bash"}, "bash", {}};
        // The LL suffix is needed: the column is a qint64, and a plain 100 would be an int, which
        // the table does not convert.
        QTest::newRow("the stream's own id") << QList{init, ProcessInfo{100, 1, "/usr/lib/x/x", {}, "x", {}}} << 100LL
                                            << "org.mozilla.firefox" << "" << "org.mozilla.firefox";
        QTest::newRow("the flatpak sandbox") << QList{init, ProcessInfo{100, 1, "/app/bin/zoom-bin", {}, "zoom-bin", "us.zoom.Zoom"}}
                                            << 100LL << "" << "" << "us.zoom.xos";
        QTest::newRow("the program") << QList{init, ProcessInfo{100, 1, "/opt/zoom/zoom", {"/opt/zoom/zoom"}, "zoom", {}}}
                                     << 100LL << "" << "" << "us.zoom.xos";
        // The executable and the stream both say pacat, the program behind the link. Only the
        // first argument and the process name carry the name it was started under, and that one
        // decides.
        QTest::newRow("started through a link") << QList{init, ProcessInfo{100, 90, "/usr/bin/pacat", {"/tmp/t/slack", "-r"}, "slack", {}}, shell}
                                                << 100LL << "" << "pacat" << "com.tinyspeck.slackmacgap";
        // The search climbs more than one step: 301 has no known name, nor has its parent 300, and
        // 200 is Discord. The sandbox program in between must not stop the climb.
        QTest::newRow("a helper counts as its application")
            << QList{init, ProcessInfo{200, 1, "/usr/share/discord/Discord", {"discord"}, "Discord", {}},
                     ProcessInfo{300, 200, "/usr/share/discord/chrome-sandbox", {"helper"}, "helper", {}},
                     ProcessInfo{301, 300, "/usr/share/discord/audio-helper", {"audio-helper"}, "audio-helper", {}}}
            << 301LL << "" << "" << "com.hnc.discord";
        QTest::newRow("a process gone, named by its stream")
            << QList{init} << 555LL << "" << "zoom" << "us.zoom.xos";
        // Climbing through the shell to the first process finds nothing known, so the stream's ID
        // is kept, in lower case. The shell itself must not be taken for the application.
        QTest::newRow("unknown keeps its own id") << QList{init, ProcessInfo{100, 90, "/usr/bin/arecord", {}, "arecord", {}}, shell}
                                                  << 100LL << "com.Example.Recorder" << "" << "com.example.recorder";
        QTest::newRow("unknown keeps its program's name") << QList{init, ProcessInfo{100, 90, "/usr/bin/arecord", {}, "arecord", {}}, shell}
                                                          << 100LL << "" << "" << "arecord";
        QTest::newRow("nothing known at all") << QList{init} << 0LL << "" << "" << "";
    }
    void processIdentity()
    {
        QFETCH(QList<ProcessInfo>, table);
        QFETCH(qint64, pid);
        QFETCH(QString, streamID);
        QFETCH(QString, streamBinary);
        QFETCH(QString, appID);
        SimProcessTable processes;
        for (const ProcessInfo& p : table)
            processes.add(p);
        QCOMPARE(ProcessIdentity::appID(processes, pid, {streamID, streamBinary}), appID);
    }

    // Process 7002 is a grandchild, so the whole chain of parents has to be followed. 7003 ends at
    // the first process without passing ours, and 9999 is not in the table at all, which counts as
    // not ours.
    void ownProcessTree()
    {
        SimProcessTable processes;
        const int64_t self = ::getpid();
        processes.add(ProcessInfo{1, 0, "/sbin/init", {}, "init", {}});
        processes.add(ProcessInfo{self, 1, "/usr/bin/talvenor", {}, "talvenor", {}});
        processes.add(ProcessInfo{7001, self, "/usr/lib/qt6/libexec/QtWebEngineProcess", {}, "QtWebEngineProc", {}});
        processes.add(ProcessInfo{7002, 7001, "/usr/lib/qt6/libexec/QtWebEngineProcess", {}, "QtWebEngineProc", {}});
        processes.add(ProcessInfo{7003, 1, "/opt/zoom/zoom", {}, "zoom", {}});
        QVERIFY(ProcessIdentity::isInTree(processes, self, self));
        QVERIFY(ProcessIdentity::isInTree(processes, 7001, self));
        QVERIFY(ProcessIdentity::isInTree(processes, 7002, self));
        QVERIFY(!ProcessIdentity::isInTree(processes, 7003, self));
        QVERIFY(!ProcessIdentity::isInTree(processes, 9999, self));
    }

    void theRealProcessTableReadsThisProcess()
    {
        const std::optional<ProcessInfo> self = ProcessTable::shared().process(::getpid());
        QVERIFY(self);
        QCOMPARE(self->parentPID, int64_t(::getppid()));
        // Only the file names are compared, so the check does not depend on how the directories of
        // the two paths are written.
        QCOMPARE(QFileInfo(self->executable).fileName(), QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        QVERIFY(!self->arguments.isEmpty());
        QVERIFY(!ProcessTable::shared().process(0));
    }

    // The detector over the simulated sound server, process table and windows.
    void desktopSources_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<QString>("appID");
        QTest::newRow("a call application records") << "zoom" << std::optional<QString>("Zoom") << "us.zoom.xos";
        QTest::newRow("a paused recording is not held") << "zoom corked" << std::optional<QString>() << "";
        QTest::newRow("a browser helper records under a meeting window")
            << "browser" << std::optional<QString>("Zoom") << "org.mozilla.firefox";
        QTest::newRow("a browser without a meeting window") << "browser plain" << std::optional<QString>() << "";
        QTest::newRow("no display: browser titles out of reach") << "browser no display" << std::optional<QString>() << "";
        QTest::newRow("a messenger that only records") << "signal" << std::optional<QString>() << "";
        QTest::newRow("a messenger whose helper plays") << "signal playing" << std::optional<QString>("Signal")
                                                        << "org.whispersystems.signal-desktop";
        QTest::newRow("a paused playback does not count") << "signal corked playback" << std::optional<QString>() << "";
        QTest::newRow("our own helper named like a call application") << "own" << std::optional<QString>() << "";
    }
    void desktopSources()
    {
        QFETCH(QString, scenario);
        QFETCH(std::optional<QString>, name);
        QFETCH(QString, appID);
        VirtualClock::Installed clock;
        Log::Capture log;
        SimAudioSystem::Installed audio;
        SimProcessTable processes;
        SimWindowList windows;
        const int64_t self = ::getpid();
        processes.add(ProcessInfo{1, 0, "/sbin/init", {}, "init", {}});
        processes.add(ProcessInfo{self, 1, "/usr/bin/talvenor", {}, "talvenor", {}});
        processes.add(ProcessInfo{400, 1, "/opt/zoom/zoom", {"/opt/zoom/zoom"}, "zoom", {}});
        processes.add(ProcessInfo{500, 1, "/usr/lib/firefox/firefox", {"firefox"}, "firefox", {}});
        // The process name says nothing of Firefox, but the executable does. This process records
        // while the window belongs to its parent 500, so the recording and the title must be
        // brought together through the application.
        processes.add(ProcessInfo{501, 500, "/usr/lib/firefox/firefox", {"/usr/lib/firefox/firefox", "-contentproc"}, "RDD Process", {}});
        processes.add(ProcessInfo{600, 1, "/opt/Signal/signal-desktop", {"signal-desktop"}, "signal-desktop", {}});
        processes.add(ProcessInfo{601, 600, "/opt/Signal/signal-desktop", {"--type=utility"}, "signal-desktop", {}});
        // By its path this would be Zoom. Its parent is this process, and that is the only thing
        // that keeps the "own" scenario from reporting a meeting.
        processes.add(ProcessInfo{700, self, "/tmp/zoom", {"/tmp/zoom"}, "zoom", {}});
        windows.windows = std::vector<DesktopWindow>{{11, 400, "Zoom Meeting"}, {12, 600, "Signal"}};
        auto record = [](int64_t pid, bool corked = false) {
            RecordingStream s;
            // The pid can serve as the stream's ID because no scenario gives one process two
            // streams of the same kind.
            s.id = uint32_t(pid);
            s.processID = pid;
            s.corked = corked;
            return s;
        };
        auto play = [](int64_t pid, bool corked = false) {
            PlaybackStream s;
            s.id = uint32_t(pid);
            s.processID = pid;
            s.corked = corked;
            return s;
        };
        std::vector<RecordingStream> recordings;
        std::vector<PlaybackStream> playbacks;
        if (scenario == "zoom")
            recordings = {record(400)};
        if (scenario == "zoom corked")
            recordings = {record(400, true)};
        if (scenario.startsWith("browser")) {
            recordings = {record(501)};
            windows.windows->push_back(DesktopWindow{21, 500, scenario == "browser plain" ? "News — Mozilla Firefox"
                                                                                          : "Weekly sync | Zoom"});
            // No list at all stands for a desktop whose windows cannot be read, unlike an empty
            // list. The reset has to follow the push_back above, which needs the list to exist.
            if (scenario == "browser no display")
                windows.windows.reset();
        }
        if (scenario.startsWith("signal"))
            recordings = {record(600)};
        if (scenario == "signal playing")
            playbacks = {play(601)};
        if (scenario == "signal corked playback")
            playbacks = {play(601, true)};
        if (scenario == "own")
            recordings = {record(700), record(self)};
        audio.system.setRecordingStreams(recordings);
        audio.system.playback().setStreams(playbacks);

        MeetingDetector detector(MeetingDetector::desktopSources());
        std::optional<Meeting> last;
        detector.onUpdate = [&](const std::optional<Meeting>& m) { last = m; };
        detector.look();
        clock.clock.advance(2);
        detector.look();
        QCOMPARE(last ? std::optional<QString>(last->name) : std::nullopt, name);
        if (last)
            QCOMPARE(last->appID, appID);
        // Two looks have been made, so a count of 1 also shows that the message is not repeated.
        // The other rows must not log it, not even the browser without a meeting window, whose
        // titles could be read.
        QCOMPARE(log.count("[MeetingDetector] No Accessibility access: meetings in a browser go unnoticed"),
                 scenario == "browser no display" ? 1 : 0);
    }

    // The looks rest only while the desktop can report new recorders; one that cannot
    // report yet is asked again after every look, and rest begins at the look after.
    void restingNeedsTheDesktopsReports_data()
    {
        QTest::addColumn<int>("reportsFromLook"); // -1: never
        QTest::addColumn<int>("restsAfterLook");  // 0: never
        QTest::newRow("a desktop that reports from the start") << 0 << 1;
        // Looks 1 and 2 still find no way to get reports. The request after look 2 succeeds, and
        // the rest then begins after look 3.
        QTest::newRow("a desktop that reports from the second look on") << 2 << 3;
        QTest::newRow("a desktop that never reports") << -1 << 0;
    }
    void restingNeedsTheDesktopsReports()
    {
        QFETCH(int, reportsFromLook);
        QFETCH(int, restsAfterLook);
        VirtualClock::Installed clock;
        Desktop desktop;
        MeetingDetector::Sources sources = desktop.sources();
        int looks = 0;
        std::function<void()> report;
        // Stands in for a desktop that may not be ready: nullopt means that it cannot report yet,
        // a number is the key for ending the watch. The handler is kept so that the test can later
        // play the part of a new recorder appearing.
        sources.watchRecorders = [&](std::function<void()> handler) -> std::optional<int> {
            if (reportsFromLook < 0 || looks < reportsFromLook)
                return std::nullopt;
            report = std::move(handler);
            return 1;
        };
        sources.unwatchRecorders = [&](int) { report = nullptr; };
        MeetingDetector detector(sources);
        detector.onUpdate = [&](const std::optional<Meeting>&) { ++looks; };
        detector.start();
        // A detector that should never rest is followed for five looks. The expected look is 0 in
        // that row, so the comparison in the loop is false each time.
        const int lastLook = restsAfterLook ? restsAfterLook : 5;
        for (int look = 1; look <= lastLook; ++look) {
            clock.clock.advance(MeetingDetector::lookInterval);
            QTRY_COMPARE(looks, look);
            QCOMPARE(detector.isResting(), look == restsAfterLook);
        }
        if (!restsAfterLook)
            return;
        // Resting: the slow look comes, and the looks go on resting after it.
        clock.clock.advance(MeetingDetector::restingLookInterval);
        // Exactly one look in the whole resting interval: had the detector gone on at its usual
        // pace, the count would have run past this.
        QTRY_COMPARE(looks, lastLook + 1);
        QVERIFY(detector.isResting());
        // A report wakes the detector at once.
        QVERIFY(report);
        // The clock is not moved after this call, so the look that follows can only come from the
        // report. The rest ends before the call returns; the look itself runs on the queue and has
        // to be waited for.
        report();
        QVERIFY(!detector.isResting());
        QTRY_COMPARE(looks, lastLook + 2);
        detector.stop();
    }

    void inputDevicesOfAnApplication()
    {
        SimAudioSystem::Installed audio;
        SimProcessTable processes;
        SimWindowList windows;
        processes.add(ProcessInfo{500, 1, "/usr/lib/firefox/firefox", {"firefox"}, "firefox", {}});
        processes.add(ProcessInfo{501, 500, "/usr/lib/firefox/firefox", {"-contentproc"}, "RDD Process", {}});
        processes.add(ProcessInfo{400, 1, "/opt/zoom/zoom", {"zoom"}, "zoom", {}});
        windows.windows = std::vector<DesktopWindow>{{21, 500, "Weekly sync | Zoom"}};
        auto record = [](uint32_t id, int64_t pid, uint32_t source, bool corked = false) {
            RecordingStream s;
            s.id = id;
            s.processID = pid;
            s.sourceID = source;
            s.corked = corked;
            return s;
        };
        // Streams 1 and 4 share source 7, stream 3 belongs to the main process and stream 5 is
        // paused. Firefox therefore gets 7 once and 8 from its two processes, without 6, and
        // Zoom's source 9 stays out of it.
        audio.system.setRecordingStreams({record(1, 501, 7), record(2, 400, 9), record(3, 500, 8), record(4, 501, 7),
                                          record(5, 501, 6, true)});
        QCOMPARE(MeetingDetector::inputDevices("org.mozilla.firefox"), (std::vector<uint32_t>{7, 8}));
        QCOMPARE(MeetingDetector::inputDevices("us.zoom.xos"), (std::vector<uint32_t>{9}));
        QVERIFY(MeetingDetector::inputDevices("com.hnc.discord").empty());
    }
};

// A core application without a display is enough, as windows are simulated or described by hand.
// It provides the event loop that brings in the detector's reports and the file path used in the
// process table test.
QTEST_GUILESS_MAIN(MeetingDetectionTest)
#include "MeetingDetectionTest.moc"
