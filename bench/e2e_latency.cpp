// The built program's own time from the release of the shortcut to the last character of the
// final text in a real Qt window, on the end-to-end suite's private desktop:
//   tests/with-e2e-desktop.sh build/dev/bench/e2e_latency [dictations]
// Auto Paste: release → text, minus the 0.75 s stop delay and the 0.1 s step of the wait for
// the final text (the fake answers at once, so its own delay is 0). Streaming: the last words
// arrive as the stop is tapped; tap → those words in the window (the stop writes what is
// still pending at once, before its delay). Also the program's idle CPU (per thread) over
// two windows of 60 s (second argument) after the dictations, and its resident memory before
// and after the Auto Paste dictations. With a third argument "phone-line" (e.g. 1 60 phone-line)
// the account's phone is verified instead, and only the program's rest with its phone line up
// for incoming calls is measured. With "meeting" (e.g. 2 60 meeting) no dictation either: a call
// application's stand-in records, the program asks about the meeting, its Record button is
// pressed through accessibility, and the CPU of the program's threads is read over the meeting
// (second argument: seconds recorded); as many meetings one after the other as the first
// argument says, the first after launch reported apart from the next.

#include "e2e/E2EDesktop.h"
#include "BenchDesktop.h"
#include "ProcessTicks.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QScopeGuard>
#include <QtEndian>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include <atspi/atspi.h>

#include <unistd.h>
#include <xcb/xcb.h>

using namespace talvenor;
using namespace talvenor::bench;
using namespace talvenor::test;
using namespace talvenor::test::e2e;

namespace {

constexpr double stopDelayMs = 750;
constexpr double finalCheckMs = 100;

QByteArray json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}


double rssMiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

void report(const char* what, std::vector<double> values)
{
    if (values.empty()) {
        std::printf("%-34s no samples\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    const double median = values.size() % 2 ? values[values.size() / 2]
                                            : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    std::printf("%-34s median %7.1f ms  worst %7.1f ms  best %7.1f ms  (n=%zu)\n", what, median, values.back(),
                values.front(), values.size());
}


// The program's CPU over a window in which nothing is asked of it, with the threads that used it.
struct IdleWindow {
    const char* what = "";
    double seconds = 0;
    double cpu = 0;
    std::map<qint64, ThreadTicks> threads0, threads1;

    void print() const
    {
        std::printf("Idle CPU, signed in, %s: %.3f %% of a core over %.0f s (target < 0.1 %%)\n", what, cpu, seconds);
        // Threads that used none are left out.
        std::printf("    per thread, in clock ticks of 1/%ld s:\n", sysconf(_SC_CLK_TCK));
        printThreadTicks(threads0, threads1);
    }
};

// The program's CPU over the next `seconds`, while this process's events go on. The process
// id goes to stderr so that a profiler can be attached for the same window.
IdleWindow measureIdle(qint64 pid, const char* what, int seconds)
{
    IdleWindow w;
    w.what = what;
    const double cpu0 = cpuSeconds(pid);
    w.threads0 = threadTicks(pid);
    std::fprintf(stderr, "e2e_latency: idle (%s) for %d s from now, program pid %lld\n", what, seconds, (long long)pid);
    std::fflush(stderr);
    QElapsedTimer idle;
    idle.start();
    QTest::qWait(seconds * 1000);
    w.seconds = double(idle.elapsed()) / 1000.0;
    w.cpu = (cpuSeconds(pid) - cpu0) / w.seconds * 100.0;
    w.threads1 = threadTicks(pid);
    return w;
}

Desktop* running = nullptr; // the program's log goes with a failure

int fail(const QString& why)
{
    std::fprintf(stderr, "e2e_latency: %s\n", qPrintable(why));
    if (running)
        std::fprintf(stderr, "the program's log, last lines:\n%s\n", running->log().right(4000).constData());
    return 1;
}


// ---- meeting mode ------------------------------------------------------------------

// Walks the program's accessible tree for a showing push button called `name` and presses it,
// as assistive software would.
bool pressIn(AtspiAccessible* node, const QString& name, int depth)
{
    if (depth > 24)
        return false;
    if (atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_PUSH_BUTTON) {
        gchar* own = atspi_accessible_get_name(node, nullptr);
        const bool named = own && QString::fromUtf8(own) == name;
        g_free(own);
        AtspiStateSet* states = named ? atspi_accessible_get_state_set(node) : nullptr;
        const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        if (states)
            g_object_unref(states);
        if (showing) {
            AtspiAction* action = atspi_accessible_get_action_iface(node);
            const bool done = action && atspi_action_do_action(action, 0, nullptr);
            if (action)
                g_object_unref(action);
            return done;
        }
    }
    const int children = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < children; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (!child)
            continue;
        const bool done = pressIn(child, name, depth + 1);
        g_object_unref(child);
        if (done)
            return true;
    }
    return false;
}

bool pressButton(qint64 pid, const QString& name)
{
    if (atspi_init() < 0)
        return false;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    bool pressed = false;
    const int applications = desktop ? atspi_accessible_get_child_count(desktop, nullptr) : 0;
    for (int i = 0; i < applications && !pressed; ++i) {
        AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!application)
            continue;
        if (qint64(atspi_accessible_get_process_id(application, nullptr)) == pid)
            pressed = pressIn(application, name, 0);
        g_object_unref(application);
    }
    if (desktop)
        g_object_unref(desktop);
    return pressed;
}

// Keeps pressing until a button of that name was found and pressed (the window may still be
// on its way), up to `ms`.
bool press(qint64 pid, const QString& name, int ms = 20000)
{
    return QTest::qWaitFor([&] { return pressButton(pid, name); }, ms);
}

// Speech-like sound for the other side of the call: 16-bit mono at 48 kHz, raw, a tone whose
// loudness changes every 50 ms, with pauses, so that every level the meeting card gets differs.
QByteArray speechLikePcm(double seconds)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<double> loudness(0.02, 0.5);
    const int rate = 48000;
    const qint64 frames = qint64(seconds * rate);
    QByteArray pcm(int(frames * 2), '\0');
    double amplitude = 0;
    for (qint64 i = 0; i < frames; ++i) {
        if (i % (rate / 20) == 0)
            amplitude = (i / rate) % 4 == 3 ? 0.0 : loudness(random); // a pause every fourth second
        const auto sample = qint16(std::lround(amplitude * 32767 * std::sin(2 * M_PI * 180 * double(i) / rate)));
        qToLittleEndian(sample, pcm.data() + i * 2);
    }
    return pcm;
}

struct MeetingFigures {
    double askSeconds = 0, askMain = 0;
    double seconds = 0, main = 0, process = 0;
    std::map<qint64, ThreadTicks> threads0, threads1;
};

double threadSeconds(const std::map<qint64, ThreadTicks>& threads, qint64 tid)
{
    const auto it = threads.find(tid);
    return it == threads.end() ? 0 : double(it->second.ticks) / double(sysconf(_SC_CLK_TCK));
}

// One meeting, from the call application's start to the result card closed.
std::optional<MeetingFigures> recordOneMeeting(Desktop& desktop, WavMicrophone& microphone, const QString& workDir,
                                               int seconds, QString* error)
{
    const qint64 pid = desktop.program.processId();
    MeetingFigures figures;
#ifdef CALL_APP_STAND_IN
    const QString callApp = QDir(workDir).filePath(QStringLiteral("zoom"));
    if (!QFile::exists(callApp))
        QFile::link(QStringLiteral(CALL_APP_STAND_IN), callApp);
#else
    const QString callApp;
#endif
    const qsizetype asked = desktop.logCount("[AppState] Meeting question: ");
    QProcess standIn;
    standIn.start(callApp, {QStringLiteral("--watch"), QString::number(QCoreApplication::applicationPid())});
    if (!standIn.waitForStarted(10000)) {
        *error = QStringLiteral("the call application's stand-in did not start");
        return std::nullopt;
    }
    const auto endStandIn = qScopeGuard([&] {
        standIn.terminate();
        if (!standIn.waitForFinished(10000))
            standIn.kill();
    });
    if (!QTest::qWaitFor([&] { return desktop.logCount("[AppState] Meeting question: ") > asked; }, 30000)) {
        *error = QStringLiteral("the program never asked about the meeting");
        return std::nullopt;
    }
    // The question's card, a few seconds, as a user reads it.
    {
        const auto t0 = threadTicks(pid);
        QElapsedTimer wall;
        wall.start();
        QTest::qWait(4000);
        figures.askSeconds = double(wall.elapsed()) / 1000.0;
        figures.askMain = threadSeconds(threadTicks(pid), pid) - threadSeconds(t0, pid);
    }
    const qsizetype started = desktop.logCount("[AppState] Meeting recording started");
    if (!press(pid, QStringLiteral("Record"))) {
        *error = QStringLiteral("no Record button on the meeting question");
        return std::nullopt;
    }
    if (!QTest::qWaitFor(
            [&] {
                return desktop.logCount("[AppState] Meeting recording started") > started
                       || desktop.logCount("[AppState] Meeting could not start") > 0;
            },
            30000)
        || desktop.logCount("[AppState] Meeting recording started") == started) {
        *error = QStringLiteral("the meeting did not start recording");
        return std::nullopt;
    }
    // Both sides talk: the other side through the speakers, the user into the microphone.
    const QString other = QDir(workDir).filePath(QStringLiteral("other-side.raw"));
    if (!QFile::exists(other)) {
        QFile f(other);
        if (!f.open(QIODevice::WriteOnly) || f.write(speechLikePcm(seconds + 20)) <= 0) {
            *error = QStringLiteral("could not write the other side's sound");
            return std::nullopt;
        }
    }
    QProcess speakers;
    speakers.start(QStringLiteral("paplay"), {QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                                               QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"), other});
    QTimer talking;
    QObject::connect(&talking, &QTimer::timeout, [&] { microphone.play(); });
    talking.start(int(microphone.seconds() * 1000) + 700);
    microphone.play();

    figures.threads0 = threadTicks(pid);
    const double process0 = cpuSeconds(pid);
    QElapsedTimer wall;
    wall.start();
    std::fprintf(stderr, "e2e_latency: meeting recording for %d s from now, program pid %lld\n", seconds,
                 (long long)pid);
    QTest::qWait(seconds * 1000);
    figures.seconds = double(wall.elapsed()) / 1000.0;
    figures.threads1 = threadTicks(pid);
    figures.process = cpuSeconds(pid) - process0;
    figures.main = threadSeconds(figures.threads1, pid) - threadSeconds(figures.threads0, pid);
    talking.stop();
    speakers.terminate();
    speakers.waitForFinished(5000);

    const auto ended = [&] {
        return desktop.logCount("[AppState] Meeting saved as ") + desktop.logCount("[AppState] Meeting upload failed")
               + desktop.logCount("[AppState] Meeting refused");
    };
    const int endedBefore = ended();
    if (!press(pid, QStringLiteral("End"))) {
        *error = QStringLiteral("no End button on the meeting pill");
        return std::nullopt;
    }
    if (!QTest::qWaitFor([&] { return ended() > endedBefore; }, 60000)) {
        *error = QStringLiteral("the meeting was never saved");
        return std::nullopt;
    }
    if (!press(pid, QStringLiteral("Done"), 5000) && !press(pid, QStringLiteral("OK"), 5000)) {
        *error = QStringLiteral("the result card could not be closed");
        return std::nullopt;
    }
    // The call ends; the next one is a new meeting once the detector has seen this one go
    // (30 s after the call application last recorded).
    const qsizetype gone = desktop.logCount("[MeetingDetector] Zoom ended");
    standIn.terminate();
    if (!QTest::qWaitFor([&] { return desktop.logCount("[MeetingDetector] Zoom ended") > gone; }, 60000)) {
        *error = QStringLiteral("the detector never saw the call application end (it is %1)")
                     .arg(standIn.state() == QProcess::NotRunning ? QStringLiteral("gone")
                                                                  : QStringLiteral("still running"));
        return std::nullopt;
    }
    return figures;
}

void printMeeting(const char* what, const MeetingFigures& f)
{
    const double perMinute = 60.0 / f.seconds;
    std::printf("%s: main thread %.2f s per minute of meeting, process %.2f s/min (%.1f %% of a core) over %.0f s\n",
                what, f.main * perMinute, f.process * perMinute, f.process / f.seconds * 100.0, f.seconds);
    std::printf("    the question's card before it: main thread %.2f s/min over %.0f s\n",
                f.askMain * 60.0 / f.askSeconds, f.askSeconds);
    std::printf("    per thread, in clock ticks of 1/%ld s:\n", sysconf(_SC_CLK_TCK));
    printThreadTicks(f.threads0, f.threads1);
}

int runMeetings(Desktop& desktop, WavMicrophone& microphone, const QString& workDir, int meetings, int seconds)
{
#ifndef CALL_APP_STAND_IN
    return fail(QStringLiteral("built without the call application's stand-in (the tests are not configured)"));
#endif
    for (int i = 0; i < meetings; ++i) {
        QString error;
        const auto figures = recordOneMeeting(desktop, microphone, workDir, seconds, &error);
        if (!figures)
            return fail(QStringLiteral("meeting %1: %2").arg(i + 1).arg(error));
        printMeeting(i == 0 ? "First meeting after launch" : "Next meeting", *figures);
        std::fflush(stdout);
        QTest::qWait(2000);
    }
    std::printf("The program's meeting lines:\n");
    for (const QByteArray& line : desktop.log().split('\n'))
        if (line.contains("Meeting") || line.contains("meeting"))
            std::printf("    %s\n", line.constData());
    desktop.stopProgram();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const int dictations = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const int idleSeconds = argc > 2 ? std::max(1, atoi(argv[2])) : 60;
    if (qEnvironmentVariable("TALVENOR_TEST_PIPE_FIFO").isEmpty() || qEnvironmentVariable("DISPLAY").isEmpty()
        || qEnvironmentVariable("TALVENOR_TEST_KEYRING_PASSWORD").isEmpty())
        return fail(QStringLiteral("run me under tests/with-e2e-desktop.sh"));
    if (qEnvironmentVariable("TALVENOR_BINARY").isEmpty())
        qputenv("TALVENOR_BINARY", TALVENOR_PROGRAM);
    qputenv("TALVENOR_SERVICE_URL", "https://127.0.0.1:1");

    QElapsedTimer clock;
    clock.start();
    QTemporaryDir work;
    auto desktop = std::make_unique<Desktop>();
    running = desktop.get();
    QString error;
    if (!desktop->prepare(&error))
        return fail(error);
    WavMicrophone microphone(qEnvironmentVariable("TALVENOR_TEST_PIPE_FIFO"), desktop->wavPath);
    TextWindow window(TextWindow::Kind::qt, work.path());
    window.clock = &clock;
    if (!microphone.isOpen() || !window.start())
        return fail(QStringLiteral("no microphone or no window"));
    // "phone-line": the account's phone is verified, so the program brings its phone line up
    // for incoming calls at start; only its rest is measured then, no dictation.
    const bool phoneLine = argc > 3 && qstrcmp(argv[3], "phone-line") == 0;
    // The web engine's sandbox refuses to start for root (this machine runs everything as
    // root); the phone page's own tests run it without the sandbox for the same reason.
    if (phoneLine && geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The page's call SDK reaches for its vendor's hosts with the fake token; no name but this
    // machine's resolves, so nothing leaves it (the line keeps trying, as without a network).
    if (phoneLine)
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1");
    if (phoneLine)
        desktop->backend.answerGraphQLData("getMyPhoneStatus",
                                           QJsonObject{{"phoneVerified", true}, {"outgoingCallerIdVerified", true}});
    const bool meeting = argc > 3 && qstrcmp(argv[3], "meeting") == 0;
    if (meeting) {
        // The account takes the recording: a ticket, the file's upload, its registration.
        const QString upload = desktop->service.baseUrl().toString() + QStringLiteral("/upload/meeting.m4a");
        desktop->backend.answerGraphQLData("startMeetingUpload",
                                           QJsonObject{{"uploadUrl", upload}, {"audioKey", "meetings/e2e.m4a"}});
        desktop->service.route("PUT", QStringLiteral("/upload/meeting.m4a"),
                               [](const FakeRequest&) { return FakeResponse::withStatus(200); });
        desktop->backend.answerGraphQLData("finalizeMeeting", QStringLiteral("rec-e2e"));
    }
    if (!desktop->startProgram(false, &error))
        return fail(error);
    if (meeting)
        return runMeetings(*desktop, microphone, work.path(), dictations, idleSeconds);
    if (phoneLine) {
        const qint64 pid = desktop->program.processId();
        if (!QTest::qWaitFor([&] { return desktop->logCount("Registering this Mac for incoming calls") > 0; }, 60000))
            return fail(QStringLiteral("the phone line never came up (the program is %1)")
                            .arg(desktop->programRunning()
                                     ? QStringLiteral("running")
                                     : QStringLiteral("gone, exit code %1").arg(desktop->program.exitCode())));
        QTest::qWait(15000); // the page loads and settles
        measureIdle(pid, "the phone line up, nothing else", idleSeconds).print();
        QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
        const bool webEngine = maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
        std::printf("Resident memory %.1f MiB; the web engine %s\n", rssMiB(pid), webEngine ? "mapped" : "not mapped");
        std::printf("The program's phone lines:\n");
        for (const QByteArray& line : desktop->log().split('\n'))
            if (line.contains("VoiceClient") || line.contains("incoming calls") || line.contains("Phone"))
                std::printf("    %s\n", line.constData());
        desktop->stopProgram();
        return 0;
    }
    if (!window.focus())
        return fail(QStringLiteral("the window did not take the focus"));
    parkPointer();
    const qint64 pid = desktop->program.processId();
    Keyboard keyboard;
    FakeTranscriptionServer& server = desktop->transcription;

    const auto awaitConnection = [&](int before) {
        return QTest::qWaitFor(
            [&] {
                if (server.connectionCount() <= before)
                    return false;
                for (const auto& f : server.connection(before).frames)
                    if (f.binary)
                        return true;
                return false;
            },
            20000);
    };

    // Auto Paste: hold for the WAV, release, the fake answers "end" with the final at once.
    std::vector<double> pasteTotal, pasteOwn;
    double rssBefore = 0, rssAfter = 0;
    for (int i = 0; i <= dictations; ++i) { // the first one warms up and is not counted
        if (!window.clear())
            return fail(QStringLiteral("the window could not be emptied"));
        const QString text = QStringLiteral("Dictation number %1 is here.").arg(i);
        server.setRepliesToEnd({json({{"final", text}, {"isFinal", true}})});
        const int before = server.connectionCount();
        const QByteArray logBefore = desktop->log();
        const auto finished = [&] {
            const QByteArray log = desktop->log();
            return log.count("[AppState] Clipboard mode: inserted via AX") + log.count("[AppState] Paste command sent")
                   > logBefore.count("[AppState] Clipboard mode: inserted via AX")
                         + logBefore.count("[AppState] Paste command sent");
        };
        keyboard.press({keysyms::alt, keysyms::space});
        microphone.play();
        if (!awaitConnection(before))
            return fail(QStringLiteral("no socket for dictation %1").arg(i));
        server.sendText(before, json({{"partial", QStringLiteral("Dictation number")}, {"committed", false}}));
        QTest::qWait(int(microphone.seconds() * 1000));
        keyboard.release({keysyms::alt, keysyms::space});
        const qint64 released = clock.elapsed();
        if (!QTest::qWaitFor([&] { return window.reportedText() == text; }, 15000))
            return fail(QStringLiteral("Auto Paste %1 never landed: %2").arg(i).arg(window.reportedText()));
        const double total = double(window.lastChangeMs() - released);
        // A write the field did not show at once is pasted as well, a moment later: the next
        // dictation starts only once this one has finished.
        if (!QTest::qWaitFor(finished, 15000))
            return fail(QStringLiteral("Auto Paste %1 never finished").arg(i));
        if (i == 0) {
            rssBefore = rssMiB(pid);
            continue;
        }
        pasteTotal.push_back(total);
        pasteOwn.push_back(total - stopDelayMs - finalCheckMs);
        QTest::qWait(300);
    }
    rssAfter = rssMiB(pid);
    const qsizetype pastedAgain = desktop->log().count("[AppState] AX write returned success but text not verified");

    // Streaming: the last words come as the stop is tapped.
    std::vector<double> streamOwn;
    for (int i = 0; i <= dictations; ++i) {
        if (!window.clear())
            return fail(QStringLiteral("the window could not be emptied"));
        const QString start = QStringLiteral("streaming run %1").arg(i);
        const QString text = start + QStringLiteral(" ends with these words");
        server.setRepliesToEnd({});
        const int before = server.connectionCount();
        keyboard.tap({keysyms::alt, keysyms::shift, keysyms::space});
        microphone.play();
        if (!awaitConnection(before))
            return fail(QStringLiteral("no socket for streaming %1").arg(i));
        if (!QTest::qWaitFor(
                [&] {
                    server.sendText(before, json({{"partial", start}, {"committed", true}}));
                    return QTest::qWaitFor([&] { return window.reportedText() == start; }, 100);
                },
                15000))
            return fail(QStringLiteral("streaming %1 typed nothing").arg(i));
        const qsizetype finishes = desktop->log().count("[AppState] Streaming fast finish");
        server.sendText(before, json({{"partial", text}, {"committed", true}}));
        keyboard.tap({keysyms::alt, keysyms::shift, keysyms::space});
        const qint64 tapped = clock.elapsed();
        if (!QTest::qWaitFor([&] { return window.reportedText() == text; }, 15000))
            return fail(QStringLiteral("streaming %1 never finished: %2").arg(i).arg(window.reportedText()));
        if (i > 0)
            streamOwn.push_back(double(window.lastChangeMs() - tapped));
        // The stop delay runs out before the next dictation.
        (void)QTest::qWaitFor([&] { return desktop->log().count("[AppState] Streaming fast finish") > finishes; }, 5000);
        QTest::qWait(300);
    }

    // Idle, twice, each window `idleSeconds` long: first once the last result's 8 s offer has
    // ended (the word-fix watch still looks at the field each second for 120 s after a
    // dictation), then once that watch has ended too: nothing at all happens.
    const qint64 lastDictation = clock.elapsed();
    const auto idleWindow = [&](const char* what, qint64 fromMs) {
        QTest::qWait(int(std::max<qint64>(0, fromMs - (clock.elapsed() - lastDictation))));
        return measureIdle(pid, what, idleSeconds);
    };
    const IdleWindow watching = idleWindow("the word-fix watch on", 10000);
    const IdleWindow quiet = idleWindow("nothing running", std::max<qint64>(125000, clock.elapsed() - lastDictation));

    std::printf("\nEnd to end, %d dictations each, built program on a private desktop\n", dictations);
    report("Auto Paste release -> text", pasteTotal);
    report("Auto Paste own time (-0.75 s -0.1 s)", pasteOwn);
    if (pastedAgain > 0)
        std::printf("    %lld of %d Auto Paste writes were not seen in the field at once and were pasted as well\n",
                    (long long)pastedAgain, dictations + 1);
    report("Streaming stop tap -> last words", streamOwn);
    // Words that arrive with the stop are written by the finish at the end of the stop delay.
    std::vector<double> streamAfterDelay;
    for (double v : streamOwn)
        streamAfterDelay.push_back(v - stopDelayMs);
    report("Streaming own time (-0.75 s)", streamAfterDelay);
    for (const IdleWindow* w : {&watching, &quiet})
        w->print();
    std::printf("%-34s %.1f MiB after the warm-up, %.1f MiB after %d more (growth %.1f MiB)\n", "Resident memory",
                rssBefore, rssAfter, dictations, rssAfter - rssBefore);
    desktop->stopProgram();
    // For a look at what the program did while idle.
    if (const QString copy = qEnvironmentVariable("TALVENOR_E2E_LOG_COPY"); !copy.isEmpty()) {
        QFile f(copy);
        if (f.open(QIODevice::WriteOnly))
            f.write(desktop->log());
    }
    return 0;
}
