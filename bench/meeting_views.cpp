// The main thread's CPU while a meeting records: the floating window shows the meeting pill
// (level bar, elapsed time, mute, End) on a real X server, fed a new level ten times a second
// as the recorder's relay posts them. Prints CPU seconds per minute of the main thread and the
// paints of the window's widgets. Run on an X server:
//   tests/with-xvfb.sh build/dev/bench/meeting_views
// TALVENOR_BENCH_SECONDS sets the length of each phase (default 30).

#include "ProcessTicks.h"

#include "app/AppState.h"
#include "foundation/Clock.h"
#include "platform/Platform.h"
#include "platform/linux/LinuxScreens.h"
#include "platform/linux/X11InputMonitor.h"
#include "ui/floating/FloatingWindowController.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QPaintEvent>
#include <QTimer>
#include <QWidget>

#include <random>
#include <sys/syscall.h>
#include <unistd.h>

using namespace talvenor;

namespace {

// Paints per widget class, and the area they cover, over a phase.
class PaintCounter : public QObject {
public:
    QHash<QString, int> paints;
    QHash<QString, qint64> pixels;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            if (auto* w = qobject_cast<QWidget*>(watched)) {
                const QString name = QString::fromLatin1(w->metaObject()->className());
                ++paints[name];
                const QRect r = static_cast<QPaintEvent*>(event)->rect();
                pixels[name] += qint64(r.width()) * r.height();
            }
        }
        return false;
    }
    void print()
    {
        for (auto it = paints.cbegin(); it != paints.cend(); ++it)
            std::printf("    %-28s %6d paints, %9lld pixels\n", qPrintable(it.key()), it.value(),
                        static_cast<long long>(pixels.value(it.key())));
        paints.clear();
        pixels.clear();
    }
};

double mainThreadSeconds()
{
    const auto threads = bench::threadTicks(QCoreApplication::applicationPid());
    const auto it = threads.find(qint64(syscall(SYS_gettid)));
    return it == threads.end() ? -1 : double(it->second.ticks) / double(sysconf(_SC_CLK_TCK));
}

// Runs the event loop for `seconds` and prints the main thread's CPU per minute.
void measure(const char* what, double seconds, PaintCounter& paints)
{
    const double before = mainThreadSeconds();
    const double process = bench::cpuSeconds(QCoreApplication::applicationPid());
    QElapsedTimer wall;
    wall.start();
    bench::runEventLoopFor(seconds);
    const double minutes = double(wall.elapsed()) / 60000.0;
    const double used = mainThreadSeconds() - before;
    const double all = bench::cpuSeconds(QCoreApplication::applicationPid()) - process;
    std::printf("%s: main thread %.2f s/min, process %.2f s/min (%.0f s)\n", what, used / minutes, all / minutes,
                minutes * 60);
    paints.print();
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    if (qEnvironmentVariable("DISPLAY").isEmpty()) {
        std::fprintf(stderr, "run me on an X server (tests/with-xvfb.sh)\n");
        return 1;
    }
    const double seconds = qEnvironmentVariableIsSet("TALVENOR_BENCH_SECONDS")
        ? std::max(2.0, qEnvironmentVariable("TALVENOR_BENCH_SECONDS").toDouble())
        : 30.0;

    LinuxScreens screens;
    X11InputMonitor monitor;
    X11WindowFocus focus;
    const Platform previous = Platform::current();
    Platform seams = previous;
    seams.screens = &screens;
    seams.inputMonitor = &monitor;
    seams.windowFocus = &focus;
    Platform::install(seams);

    PaintCounter paints;
    app.installEventFilter(&paints);

    AppState appState;
    appState.meetingStartTime = Clock::shared().date();
    appState.meetingPhase = AppState::MeetingPhase::recording;
    appState.showFloatingWindow();
    bench::runEventLoopFor(1.0);
    paints.print();

    measure("Meeting pill, no new levels", seconds, paints);

    // Speech-like levels: each post a new value, as the relay gives them.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> level(0.05, 0.9);
    TimerToken levels = Clock::shared().every(0.1, &app, [&] { appState.meetingLevelMeter.push(level(random)); });
    measure("Meeting pill, a new level ten times a second", seconds, paints);
    levels.cancel();

    appState.meetingPhase = AppState::MeetingPhase::idle;
    appState.hideFloatingWindow();
    bench::runEventLoopFor(0.5);
    Platform::install(previous);
    return 0;
}
