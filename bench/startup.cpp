// The built program's start, side by side with a minimal Qt Widgets program that shows a tray
// icon, on a private desktop:
//   tests/with-desktop.sh build/dev/bench/startup [launches] [idle seconds]
// or, with a sound server as a desktop has one (the meeting detector then finds it):
//   tests/with-pulse.sh tests/with-desktop.sh build/dev/bench/startup [launches] [idle seconds]
// Each launch is a fresh home (config, state, data, cache, runtime folders of its own) with
// the service and the model host pointing at a closed loopback port. Measured from the start
// of the process to "[AppState] Hotkeys registered" in its output or log file, and for the
// yardstick to its "[Reference] Tray icon shown"; the two are launched in turns after one
// warm-up each, and the medians and their ratio are printed (target: within 2x).
// Then one more launch of the program is left at rest, signed out, with the first-run guide
// it opens on a fresh home: its resident and proportional memory 10 s after the start
// (target RSS <= 80 MB, with the largest mappings), and its CPU over the next `idle seconds`
// (default 60; target < 0.1 % of a core, with the threads that used it) in three resting
// states: the guide open; the settings open too (a second start opens them); after a press
// of the shortcut (signed out, the sign-in prompt); then, started again by the same user with
// a stock tray host on the desktop (tint2), its tray window opened by a click on its icon.
// Meeting detection is on (the default).

#include "BenchDesktop.h"
#include "ProcessTicks.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPoint>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>
#include <xcb/xcb.h>

using namespace talvenor::bench;

namespace {

const QByteArray programReady = "[AppState] Hotkeys registered";
const QByteArray referenceReady = "[Reference] Tray icon shown";

QByteArray loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("?");
}

// One start of a program in a fresh home; stopped when it goes out of scope.
struct Launch {
    QTemporaryDir home;
    QProcess process;
    QByteArray output;
    QElapsedTimer clock;

    double cpuAtReadyMs = -1; // the process's CPU time when the line was seen

    QString sharedHome; // another launch's home: a second start of the same user
    QString homePath() const { return sharedHome.isEmpty() ? home.path() : sharedHome; }
    QString inHome(const QString& path) const { return homePath() + QLatin1Char('/') + path; }
    QString logPath() const { return inHome(QStringLiteral("state/Talvenor/Talvenor.log")); }

    bool start(const QString& binary)
    {
        if (!home.isValid())
            return false;
        const QString runtime = inHome(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), homePath());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), inHome(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), inHome(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), inHome(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), inHome(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // Nothing listens there: any network work fails at once, on this machine.
        env.insert(QStringLiteral("TALVENOR_SERVICE_URL"), QStringLiteral("https://127.0.0.1:1"));
        env.insert(QStringLiteral("TALVENOR_MODELS_URL"), QStringLiteral("https://127.0.0.1:1"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        clock.start();
        process.start(binary, {});
        return process.waitForStarted(10000);
    }

    // What the process wrote to its output and, once it opened it, to its log file.
    QByteArray text()
    {
        output += process.readAll();
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? output + f.readAll() : output;
    }

    // Milliseconds from the start to `line`, looked for every 2 ms; -1 if not within the time.
    double await(const QByteArray& line, int timeoutMs = 60000)
    {
        qint64 logSize = -1;
        while (clock.elapsed() < timeoutMs) {
            const qint64 now = clock.nsecsElapsed();
            process.waitForReadyRead(2);
            output += process.readAll();
            if (output.contains(line))
                return ready(now);
            const qint64 size = QFileInfo(logPath()).size();
            if (size != logSize) {
                logSize = size;
                if (text().contains(line))
                    return ready(now);
            }
            if (process.state() != QProcess::Running)
                return -1;
        }
        return -1;
    }

    double ready(qint64 nsecs)
    {
        cpuAtReadyMs = cpuSeconds(process.processId()) * 1000.0;
        return double(nsecs) / 1e6;
    }

    ~Launch() { stop(); }

    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
    }
};

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void report(const char* what, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::printf("%-42s median %7.1f ms  best %7.1f ms  worst %7.1f ms  (n=%zu)\n", what, median(values),
                values.empty() ? -1 : values.front(), values.empty() ? -1 : values.back(), values.size());
}

// Rss and Pss of a process in KiB, from /proc/<pid>/smaps_rollup.
struct Memory {
    double rssKiB = -1, pssKiB = -1;
};
Memory memory(qint64 pid)
{
    Memory m;
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return m;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.value(0) == "Rss:")
            m.rssKiB = fields.value(1).toDouble();
        else if (fields.value(0) == "Pss:")
            m.pssKiB = fields.value(1).toDouble();
    }
    return m;
}

// Resident memory by mapped file (anonymous memory and the heap under their own names), largest first.
std::vector<std::pair<double, QByteArray>> residentByFile(qint64 pid)
{
    std::map<QByteArray, double> byFile;
    QFile f(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray current;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.value(0).contains('-') && !fields.value(0).endsWith(':')) { // a mapping's header
            current = fields.size() >= 6 ? fields.mid(5).join(' ') : QByteArray("[anonymous]");
        } else if (fields.value(0) == "Rss:") {
            byFile[current] += fields.value(1).toDouble();
        }
    }
    std::vector<std::pair<double, QByteArray>> sorted;
    for (const auto& [file, kib] : byFile)
        sorted.emplace_back(kib, file);
    std::sort(sorted.rbegin(), sorted.rend());
    return sorted;
}

// Whether `window` belongs to `pid` (by _NET_WM_PID).
bool ownedBy(xcb_connection_t* c, xcb_window_t window, xcb_atom_t wmPid, qint64 pid)
{
    xcb_get_property_reply_t* p =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, wmPid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    const bool ours = p && xcb_get_property_value_length(p) == 4
                      && *static_cast<const uint32_t*>(xcb_get_property_value(p)) == uint32_t(pid);
    std::free(p);
    return ours;
}

bool viewable(xcb_connection_t* c, xcb_window_t window)
{
    xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool shown = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return shown;
}

// The titles and sizes of the viewable top-level windows that belong to `pid` (by _NET_WM_PID).
QStringList shownWindows(qint64 pid)
{
    QStringList titles;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return titles;
    }
    const auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    };
    const xcb_atom_t wmPid = atom("_NET_WM_PID"), utf8 = atom("UTF8_STRING"), netName = atom("_NET_WM_NAME");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            if (!ownedBy(c, children[i], wmPid, pid) || !viewable(c, children[i]))
                continue;
            xcb_get_property_reply_t* n =
                xcb_get_property_reply(c, xcb_get_property(c, 0, children[i], netName, utf8, 0, 256), nullptr);
            QString title = n ? QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(n)),
                                                  xcb_get_property_value_length(n))
                              : QString();
            std::free(n);
            if (xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr)) {
                title += QStringLiteral(" (%1x%2)").arg(g->width).arg(g->height);
                std::free(g);
            }
            titles << title;
        }
        std::free(tree);
    }
    xcb_disconnect(c);
    return titles;
}


// Walks the window tree below `window` for a viewable window of `pid` (by _NET_WM_PID) that
// another program holds inside its own: the tray icon, embedded by the tray host.
std::optional<QPoint> embeddedWindowOf(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, xcb_atom_t wmPid,
                                       qint64 pid, int depth = 0)
{
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (!tree)
        return std::nullopt;
    std::optional<QPoint> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        if (!viewable(c, children[i]))
            continue;
        if (depth > 0) {
            if (ownedBy(c, children[i], wmPid, pid)) {
                xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
                xcb_translate_coordinates_reply_t* t = g ? xcb_translate_coordinates_reply(
                                                               c,
                                                               xcb_translate_coordinates(c, children[i], root,
                                                                                         int16_t(g->width / 2),
                                                                                         int16_t(g->height / 2)),
                                                               nullptr)
                                                         : nullptr;
                if (t)
                    found = QPoint(t->dst_x, t->dst_y);
                std::free(t);
                std::free(g);
                continue;
            }
        }
        if (depth < 6)
            found = embeddedWindowOf(c, root, children[i], wmPid, pid, depth + 1);
    }
    std::free(tree);
    return found;
}

// Where the program's tray icon shows on the screen, once a tray host holds it.
std::optional<QPoint> trayIconOf(qint64 pid)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::optional<QPoint> at;
    if (!xcb_connection_has_error(c)) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
        const xcb_atom_t wmPid = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        at = embeddedWindowOf(c, root, root, wmPid, pid);
    }
    xcb_disconnect(c);
    return at;
}

// Whether a system tray host holds the desktop's tray selection.
bool trayHostPresent()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool present = false;
    if (!xcb_connection_has_error(c)) {
        const char* name = "_NET_SYSTEM_TRAY_S0";
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        if (r) {
            xcb_get_selection_owner_reply_t* o =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, r->atom), nullptr);
            present = o && o->owner != XCB_NONE;
            std::free(o);
        }
        std::free(r);
    }
    xcb_disconnect(c);
    return present;
}

void sleepUntil(const QElapsedTimer& clock, qint64 ms)
{
    const qint64 left = ms - clock.elapsed();
    if (left > 0)
        QThread::msleep(static_cast<unsigned long>(left));
}

int fail(const char* why, Launch* launch = nullptr)
{
    std::fprintf(stderr, "startup: %s\n", why);
    if (launch)
        std::fprintf(stderr, "its output and log, last lines:\n%s\n", launch->text().right(4000).constData());
    return 1;
}

// The program's CPU over `seconds` of rest in one state, with the threads that used it.
bool measureRest(const char* state, qint64 pid, int seconds, QProcess& process)
{
    const QStringList windows = shownWindows(pid);
    const QByteArray loadBefore = loadAverage();
    const double cpu0 = cpuSeconds(pid);
    const auto threads0 = threadTicks(pid);
    QElapsedTimer idle;
    idle.start();
    std::fprintf(stderr, "startup: at rest (%s) for %d s from now, program pid %lld\n", state, seconds, (long long)pid);
    QThread::msleep(static_cast<unsigned long>(seconds) * 1000);
    const double measured = double(idle.elapsed()) / 1000.0;
    const double cpu = (cpuSeconds(pid) - cpu0) / measured * 100.0;
    const auto threads1 = threadTicks(pid);
    const QStringList windowsAfter = shownWindows(pid);
    if (process.state() != QProcess::Running)
        return false;
    std::printf("\nIdle CPU at rest, %s: %.3f %% of a core over %.1f s (target < 0.1 %%: %s; one clock tick "
                "is %.3f %% here)\n",
                state, cpu, measured, cpu < 0.1 ? "MET" : "MISSED", 100.0 / double(sysconf(_SC_CLK_TCK)) / measured);
    std::printf("    windows shown before: %s\n", qPrintable(windows.join(QStringLiteral(" | "))));
    std::printf("    windows shown after:  %s\n", qPrintable(windowsAfter.join(QStringLiteral(" | "))));
    std::printf("    per thread, in clock ticks of 1/%ld s (threads that used none left out):\n", sysconf(_SC_CLK_TCK));
    printThreadTicks(threads0, threads1);
    std::printf("    load average before: %s; after: %s\n", loadBefore.constData(), loadAverage().constData());
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int launches = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const int idleSeconds = argc > 2 ? std::max(1, atoi(argv[2])) : 60;
    if (qEnvironmentVariable("DISPLAY").isEmpty())
        return fail("run me on a private desktop: tests/with-desktop.sh build/dev/bench/startup");
    const QString program = qEnvironmentVariable("TALVENOR_BINARY", QStringLiteral(TALVENOR_PROGRAM));
    const QString reference = QStringLiteral(REFERENCE_PROGRAM);
    parkPointer();
    std::printf("Load average at the start: %s\n", loadAverage().constData());
    std::fflush(stdout);

    // Start-up, in turns; the first of each warms the file cache and is not counted.
    std::vector<double> programMs, referenceMs, programCpuMs, referenceCpuMs;
    for (int i = 0; i <= launches; ++i) {
        {
            Launch r;
            if (!r.start(reference))
                return fail("the reference program did not start");
            const double ms = r.await(referenceReady);
            if (ms < 0)
                return fail("the reference program never showed its icon", &r);
            if (i > 0) {
                referenceMs.push_back(ms);
                referenceCpuMs.push_back(r.cpuAtReadyMs);
            }
        }
        {
            Launch p;
            if (!p.start(program))
                return fail("the program did not start");
            const double ms = p.await(programReady);
            if (ms < 0)
                return fail("the program never registered its shortcuts", &p);
            if (i > 0) {
                programMs.push_back(ms);
                programCpuMs.push_back(p.cpuAtReadyMs);
            }
        }
        std::fprintf(stderr, "startup: launch %d of %d done\n", i, launches);
    }
    const QByteArray loadAfterStarts = loadAverage();

    // The yardstick at rest, for the memory figures.
    Memory referenceMemory;
    {
        Launch r;
        if (!r.start(reference) || r.await(referenceReady) < 0)
            return fail("the reference program did not start", &r);
        sleepUntil(r.clock, 10000);
        referenceMemory = memory(r.process.processId());
    }

    // The program at rest, signed out, its first-run guide open.
    Launch rest;
    if (!rest.start(program))
        return fail("the program did not start");
    const double restReadyMs = rest.await(programReady);
    if (restReadyMs < 0)
        return fail("the program never registered its shortcuts", &rest);
    const qint64 pid = rest.process.processId();
    sleepUntil(rest.clock, 10000);
    const Memory atRest = memory(pid);
    const auto files = residentByFile(pid);
    QByteArray maps;
    {
        QFile f(QStringLiteral("/proc/%1/maps").arg(pid));
        if (f.open(QIODevice::ReadOnly))
            maps = f.readAll();
    }
    const double pm = median(programMs), rm = median(referenceMs);
    std::printf("\nStart-up on a private desktop, fresh home each launch, %d launches each after one warm-up\n",
                launches);
    report("Program: start -> shortcuts registered", programMs);
    report("Reference tray program: start -> icon", referenceMs);
    report("Program: its CPU time by then", programCpuMs);
    report("Reference: its CPU time by then", referenceCpuMs);
    std::printf("Ratio of the medians: %.2fx (target: within 2x) %s\n", pm / rm, pm <= 2 * rm ? "MET" : "MISSED");
    std::printf("Load average after the launches: %s\n", loadAfterStarts.constData());

    std::printf("\nAt rest, signed out, 10 s after the start (this launch: shortcuts after %.0f ms)\n", restReadyMs);
    std::printf("Program resident memory:   %.1f MiB = %.1f MB (target <= 80 MB: %s)\n", atRest.rssKiB / 1024.0,
                atRest.rssKiB * 1024.0 / 1e6, atRest.rssKiB * 1024.0 <= 80e6 ? "MET" : "MISSED");
    std::printf("Program proportional (PSS): %.1f MiB\n", atRest.pssKiB / 1024.0);
    std::printf("Reference resident %.1f MiB, proportional %.1f MiB\n", referenceMemory.rssKiB / 1024.0,
                referenceMemory.pssKiB / 1024.0);
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        QByteArray parts;
        if (status.open(QIODevice::ReadOnly))
            for (const QByteArray& line : status.readAll().split('\n'))
                if (line.startsWith("RssAnon:") || line.startsWith("RssFile:") || line.startsWith("RssShmem:"))
                    parts += line.simplified() + "  ";
        QSet<QByteArray> objects;
        for (const QByteArray& line : maps.split('\n'))
            if (line.contains(".so"))
                objects.insert(line.mid(line.lastIndexOf(' ') + 1));
        std::printf("    %s(%lld shared objects mapped)\n", parts.constData(), (long long)objects.size());
    }
    std::printf("    largest resident mappings of the program:\n");
    for (size_t i = 0; i < files.size() && i < 12; ++i)
        std::printf("    %8.1f MiB  %s\n", files[i].first / 1024.0, files[i].second.constData());
    for (const char* library : {"libQt6WebEngineCore", "libQt6Quick.so", "libQt6Qml.so", "libLLVM", "libGL"})
        std::printf("    %-22s %s\n", library, maps.contains(library) ? "mapped" : "not mapped");

    std::fflush(stdout);

    // The resting states, one after another in the same launch.
    if (!measureRest("signed out, first-run guide open", pid, idleSeconds, rest.process))
        return fail("the program ended while at rest", &rest);
    {
        // A second start of the same user opens the settings of the running program.
        Launch second;
        second.sharedHome = rest.homePath();
        if (!second.start(program) || !second.process.waitForFinished(30000))
            return fail("the second start did not end", &second);
    }
    QThread::msleep(3000);
    if (!measureRest("signed out, guide and settings open", pid, idleSeconds, rest.process))
        return fail("the program ended while at rest", &rest);
    // A press of the shortcut while signed out: the sign-in prompt, then rest again.
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+space")});
    QThread::msleep(10000);
    if (!measureRest("signed out, after a press of the shortcut", pid, idleSeconds, rest.process))
        return fail("the program ended while at rest", &rest);
    rest.stop();

    // The tray window: a stock panel with a system tray (tint2, its own default set-up) hosts
    // the icon, the same user starts the program again, and a click on the icon opens it.
    QTemporaryDir panelHome;
    QProcess panel;
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), panelHome.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), panelHome.filePath(QStringLiteral("config")));
        panel.setProcessEnvironment(env);
        panel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        panel.setStandardOutputFile(QProcess::nullDevice());
        panel.start(QStringLiteral("tint2"), {});
        if (!panel.waitForStarted(10000))
            return fail("no tray host: tint2 did not start (scripts/setup installs it)");
        QElapsedTimer wait;
        wait.start();
        while (!trayHostPresent() && wait.elapsed() < 20000)
            QThread::msleep(50);
        if (!trayHostPresent())
            return fail("tint2 never took the system tray");
    }
    Launch tray;
    tray.sharedHome = rest.homePath();
    if (!tray.start(program))
        return fail("the program did not start");
    if (tray.await(programReady) < 0)
        return fail("the program never registered its shortcuts", &tray);
    const qint64 trayPid = tray.process.processId();
    sleepUntil(tray.clock, 10000);
    const std::optional<QPoint> icon = trayIconOf(trayPid);
    if (!icon)
        return fail("the program's icon is not in the system tray", &tray);
    const QStringList beforeClick = shownWindows(trayPid);
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(icon->x()),
                                                  QString::number(icon->y()), QStringLiteral("click"),
                                                  QStringLiteral("1")});
    QThread::msleep(1000);
    // The pointer leaves the window it opened, as after a look.
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("0"), QStringLiteral("0")});
    QThread::msleep(3000);
    std::printf("\nTray icon at %d,%d (tint2), clicked once; windows shown before the click: %s\n", icon->x(),
                icon->y(), qPrintable(beforeClick.join(QStringLiteral(" | "))));
    const bool rested = measureRest("signed out, tray window open", trayPid, idleSeconds, tray.process);
    tray.stop();
    panel.terminate();
    panel.waitForFinished(5000);
    if (!rested)
        return fail("the program ended while at rest", &tray);
    return 0;
}
