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

// utime + stime of each thread of a process in clock ticks, by thread id, with its name.
struct ThreadTicks {
    QString name;
    long long ticks = 0;
};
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
        threads[tid.toLongLong()] = {QString::fromUtf8(stat.mid(open + 1, close - open - 1)), detail::usedTicks(stat)};
    }
    return threads;
}

// The clock ticks each thread used between two readings; threads that used none are left out.
inline void printThreadTicks(const std::map<qint64, ThreadTicks>& before, const std::map<qint64, ThreadTicks>& after)
{
    for (const auto& [tid, now] : after) {
        const auto then = before.find(tid);
        const long long used = now.ticks - (then == before.end() ? 0 : then->second.ticks);
        if (used > 0)
            std::printf("    thread %-20s %lld ticks%s\n", qPrintable(now.name), used,
                        then == before.end() ? " (started while idle)" : "");
    }
}

} // namespace talvenor::bench
