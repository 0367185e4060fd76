#include "foundation/Log.h"

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <cstdio>
#include <vector>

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
} // namespace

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
    return int(std::count_if(d->lines.cbegin(), d->lines.cend(),
                             [&](const QString& l) { return l.contains(fragment); }));
}

void Capture::clear()
{
    QMutexLocker locker(&d->lock);
    d->lines.clear();
}

} // namespace talvenor::Log
