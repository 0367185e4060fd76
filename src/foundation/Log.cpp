/*
 * Sends log lines to standard output and, once openFile has succeeded, into a log file that takes
 * over both standard streams. After holdEarlyLines, lines and Qt messages are also kept in memory,
 * and openFile replays them after its banner. One lock, sinkLock(), guards this output, the held
 * lines and the list of live captures. Each Capture has a second lock for its own lines, which
 * write takes while holding the first.
 */
#include "foundation/Log.h"

#include "foundation/PrivateFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvenor::Log {

namespace {
QMutex& sinkLock()
{
    static QMutex lock;
    return lock;
}
std::vector<Capture*>& captures()
{
    static std::vector<Capture*> list;
    return list;
}

// With sinkLock() held.
struct Held {
    bool holding = false;
    QList<QByteArray> lines;
    qsizetype dropped = 0;
    QtMessageHandler previousHandler = nullptr;
};
Held& held()
{
    static Held h;
    return h;
}

void hold(const QByteArray& line)
{
    Held& h = held();
    if (!h.holding)
        return;
    // Past the limit a line is only counted: 4003 lines leave the first 4000 kept and dropped at
    // 3.
    if (h.lines.size() < maxHeldLines)
        h.lines.append(line);
    else
        ++h.dropped;
}

void heldMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // The previous handler runs after the lock is released, because it may itself log through
    // write and sinkLock() is not recursive.
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker locker(&sinkLock());
        hold(qFormatLogMessage(type, context, message).toUtf8());
        previous = held().previousHandler;
    }
    if (previous)
        previous(type, context, message);
}
} // namespace

void holdEarlyLines()
{
    QMutexLocker locker(&sinkLock());
    Held& h = held();
    // A second installation would return heldMessage as its own previous handler, and it would
    // then call itself without end.
    if (h.holding)
        return;
    h.holding = true;
    h.previousHandler = qInstallMessageHandler(heldMessage);
}

bool openFile(const QString& path, const QByteArray& banner)
{
    PrivateFiles::makePrivateDir(QFileInfo(path).absolutePath());
    const QByteArray native = QFile::encodeName(path);
    int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    // With fd at 1, dup2 onto 1 would do nothing and the later close would shut the new standard
    // output. The duplicate is 3 or higher.
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // Started with a standard stream closed: keep the file off the numbers it takes over.
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        fd = high;
    }
    // A log written by an earlier version under umask 022 holds dictated text too.
    if (fd >= 0)
        PrivateFiles::makePrivateFile(path);
    QMutexLocker locker(&sinkLock());
    // Text still buffered belongs to the old destination, so it must leave before the descriptors
    // switch.
    std::fflush(stdout);
    std::fflush(stderr);
    const bool opened = fd >= 0;
    if (opened) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // A file is fully buffered by default; a crash must not swallow the last lines.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::fwrite(banner.constData(), 1, size_t(banner.size()), stdout);
    Held& h = held();
    for (const QByteArray& line : std::as_const(h.lines)) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fputc('\n', stdout);
    }
    if (h.dropped > 0)
        std::fprintf(stdout, "[Log] %lld later start-up lines were not kept\n", static_cast<long long>(h.dropped));
    std::fflush(stdout);
    if (h.holding)
        qInstallMessageHandler(h.previousHandler);
    // Emptied under the same lock as the replay, so no held line is written twice.
    h = Held{};
    return opened;
}

struct Capture::Impl {
    mutable QMutex lock;
    QStringList lines;
};

void write(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    QMutexLocker locker(&sinkLock());
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    hold(bytes);
    for (Capture* capture : captures())
        capture->append(line);
}

Capture::Capture() : d(new Impl)
{
    QMutexLocker locker(&sinkLock());
    captures().push_back(this);
}

Capture::~Capture()
{
    {
        // Once off the list under sinkLock(), no write can reach this capture, so its Impl can be
        // deleted.
        QMutexLocker locker(&sinkLock());
        auto& list = captures();
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    delete d;
}

void Capture::append(const QString& line)
{
    QMutexLocker locker(&d->lock);
    d->lines.append(line);
}

QStringList Capture::lines() const
{
    QMutexLocker locker(&d->lock);
    return d->lines;
}

bool Capture::contains(const QString& fragment) const
{
    return count(fragment) > 0;
}

int Capture::count(const QString& fragment) const
{
    QMutexLocker locker(&d->lock);
    // Counts lines, not occurrences: a line holding the fragment twice adds one.
    return int(std::count_if(d->lines.cbegin(), d->lines.cend(),
                             [&](const QString& l) { return l.contains(fragment); }));
}

void Capture::clear()
{
    QMutexLocker locker(&d->lock);
    d->lines.clear();
}

} // namespace talvenor::Log
