#pragma once

// CPU time of processes and of their threads, read from /proc, for the benchmarks' CPU figures.

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <map>
#include <unistd.h>

namespace talvenor::bench {

// Runs the benchmark's own event loop for `seconds` without spinning: the process's CPU over
// the time is part of the figure. Only in the benchmark programs, which have no views to re-enter.
inline void runEventLoopFor(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

namespace detail {
// The fields after the command name of a /proc stat line: state is [0], utime [11], stime [12].
inline long long usedTicks(const QByteArray& stat)
{
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}
} // namespace detail

// utime + stime of a process, in seconds; -1 when it cannot be read.
inline double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return double(detail::usedTicks(f.readAll())) / double(sysconf(_SC_CLK_TCK));
}

// utime + stime of each thread of a process in clock ticks, by thread id, with its name, and
// how often it was switched in: on a virtual machine a wake-up can cost more than the work it
// wakes for, so the count explains figures the ticks alone do not.
struct ThreadTicks {
    QString name;
    long long ticks = 0;
    long long switches = 0; // voluntary and involuntary context switches
};

namespace detail {
inline long long contextSwitches(const QString& statusPath)
{
    QFile f(statusPath);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    long long switches = 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.contains("ctxt_switches:"))
            switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    return switches;
}
} // namespace detail
inline std::map<qint64, ThreadTicks> threadTicks(qint64 pid)
{
    std::map<qint64, ThreadTicks> threads;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        const qsizetype open = stat.indexOf('('), close = stat.lastIndexOf(')');
        threads[tid.toLongLong()] = {QString::fromUtf8(stat.mid(open + 1, close - open - 1)), detail::usedTicks(stat),
                                     detail::contextSwitches(tasks.filePath(tid + QStringLiteral("/status")))};
    }
    return threads;
}

// The clock ticks and wake-ups of each thread between two readings; threads that used no
// tick are left out.
inline void printThreadTicks(const std::map<qint64, ThreadTicks>& before, const std::map<qint64, ThreadTicks>& after)
{
    for (const auto& [tid, now] : after) {
        const auto then = before.find(tid);
        const bool started = then == before.end();
        const long long used = now.ticks - (started ? 0 : then->second.ticks);
        const long long woken = now.switches - (started ? 0 : then->second.switches);
        if (used > 0)
            std::printf("    thread %-20s %lld ticks, %lld wake-ups%s\n", qPrintable(now.name), used, woken,
                        started ? " (started while idle)" : "");
    }
}

} // namespace talvenor::bench
