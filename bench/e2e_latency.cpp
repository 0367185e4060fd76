// The built program's own time from the release of the shortcut to the last character of the
// final text in a real Qt window, on the end-to-end suite's private desktop:
//   tests/with-e2e-desktop.sh build/dev/bench/e2e_latency [dictations]
// Auto Paste: release → text, minus the 0.75 s stop delay and the 0.1 s step of the wait for
// the final text (the fake answers at once, so its own delay is 0). Streaming: the last words
// arrive as the stop is tapped; tap → those words in the window (the stop writes what is
// still pending at once, before its delay). Also the program's idle CPU over 60 s and its
// resident memory before and after the Auto Paste dictations.

#include "e2e/E2EDesktop.h"

#include <QApplication>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

using namespace talvenor;
using namespace talvenor::test;
using namespace talvenor::test::e2e;

namespace {

constexpr double stopDelayMs = 750;
constexpr double finalCheckMs = 100;

QByteArray json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// utime + stime of a process, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // Fields after the command: state is [0], utime is [11], stime [12].
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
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

int fail(const QString& why)
{
    std::fprintf(stderr, "e2e_latency: %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const int dictations = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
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
    QString error;
    if (!desktop->prepare(&error))
        return fail(error);
    WavMicrophone microphone(qEnvironmentVariable("TALVENOR_TEST_PIPE_FIFO"), desktop->wavPath);
    TextWindow window(TextWindow::Kind::qt, work.path());
    window.clock = &clock;
    if (!microphone.isOpen() || !window.start())
        return fail(QStringLiteral("no microphone or no window"));
    if (!desktop->startProgram(false, &error))
        return fail(error);
    if (!window.focus())
        return fail(QStringLiteral("the window did not take the focus"));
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
        if (i == 0) {
            rssBefore = rssMiB(pid);
            continue;
        }
        pasteTotal.push_back(total);
        pasteOwn.push_back(total - stopDelayMs - finalCheckMs);
        QTest::qWait(300);
    }
    rssAfter = rssMiB(pid);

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
        QTest::qWaitFor([&] { return desktop->log().count("[AppState] Streaming fast finish") > finishes; }, 5000);
        QTest::qWait(300);
    }

    // Idle: nothing happens for 60 s.
    QTest::qWait(2000);
    const double cpu0 = cpuSeconds(pid);
    QElapsedTimer idle;
    idle.start();
    QTest::qWait(60000);
    const double idleCpu = (cpuSeconds(pid) - cpu0) / (double(idle.elapsed()) / 1000.0) * 100.0;

    std::printf("\nEnd to end, %d dictations each, built program on a private desktop\n", dictations);
    report("Auto Paste release -> text", pasteTotal);
    report("Auto Paste own time (-0.75 s -0.1 s)", pasteOwn);
    report("Streaming stop tap -> last words", streamOwn);
    // Words that arrive with the stop are written by the finish at the end of the stop delay.
    std::vector<double> streamAfterDelay;
    for (double v : streamOwn)
        streamAfterDelay.push_back(v - stopDelayMs);
    report("Streaming own time (-0.75 s)", streamAfterDelay);
    std::printf("%-34s %.3f %% of a core\n", "Idle CPU over 60 s", idleCpu);
    std::printf("%-34s %.1f MiB after the warm-up, %.1f MiB after %d more (growth %.1f MiB)\n", "Resident memory",
                rssBefore, rssAfter, dictations, rssAfter - rssBefore);
    desktop->stopProgram();
    return 0;
}
