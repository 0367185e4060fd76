/*
 * Creates the audio file of a meeting in a folder only this user can enter, and finds the files of
 * meetings that were cut short. A ".recording" marker beside the file links the two: createIn()
 * leaves it, markComplete() removes it, and takeLeftOversIn() takes what remains as unfinished.
 * Left-overs must therefore be taken before a new recording begins, or its marker would be taken
 * as well.
 */
#include "meetings/MeetingFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvenor::MeetingFiles {

namespace {

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

QString folderPath()
{
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A relative value is ignored like a missing one, as it would depend on the working directory.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return QDir(base).filePath(QStringLiteral("talvenor-meetings"));
}

OpenedFile create(qint64 unixSeconds)
{
    return createIn(folderPath(), unixSeconds);
}

// On success the caller owns the open descriptor in `fd`. On failure `error` holds the text, and
// `path` is filled in either way.
OpenedFile createIn(const QString& folder, qint64 unixSeconds)
{
    OpenedFile result;
    const QString name = QStringLiteral("meeting-%1.m4a").arg(unixSeconds);
    result.path = QDir(folder).filePath(name);

    const QString parent = QFileInfo(folder).absolutePath();
    if (!QDir().mkpath(parent)) {
        result.error = QStringLiteral("Could not create the folder “%1”").arg(parent);
        return result;
    }
    const QByteArray folderBytes = QFile::encodeName(folder);
    // Only the parents go through mkpath; the folder itself is made with 0700 from the outset. One
    // that exists already is fine here and is checked below.
    if (::mkdir(folderBytes.constData(), 0700) != 0 && errno != EEXIST) {
        result.error = QStringLiteral("Could not create the folder “%1”: %2").arg(folder, errnoText(errno));
        return result;
    }
    // Opened without following a link, then checked through the descriptor: what is checked
    // is what the file is created in.
    const int dir = ::open(folderBytes.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        result.error = QStringLiteral("Could not open the folder “%1”: %2").arg(folder, errnoText(errno));
        return result;
    }
    struct stat info {};
    if (::fstat(dir, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(dir);
        result.error = QStringLiteral("The folder “%1” does not belong to this user").arg(folder);
        return result;
    }
    // An existing folder may have other rights, for instance 0755; it is narrowed before anything
    // is created in it.
    if ((info.st_mode & 0777) != 0700 && ::fchmod(dir, 0700) != 0) {
        // Kept because close() may change errno.
        const int code = errno;
        ::close(dir);
        result.error = QStringLiteral("Could not make the folder “%1” private: %2").arg(folder, errnoText(code));
        return result;
    }
    const QByteArray nameBytes = QFile::encodeName(name);
    // O_EXCL refuses an existing name, so a second meeting in the same second fails instead of
    // overwriting the first.
    const int fd = ::openat(dir, nameBytes.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int code = errno;
    if (fd >= 0) {
        // The marker: a process that dies mid-meeting leaves it behind for the next start.
        const QByteArray markerBytes = QFile::encodeName(name + QStringLiteral(".recording"));
        const int marker =
            ::openat(dir, markerBytes.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A marker that cannot be made does not fail the recording.
        if (marker >= 0)
            ::close(marker);
    }
    ::close(dir);
    if (fd < 0) {
        result.error = QStringLiteral("The file “%1” could not be created: %2").arg(result.path, errnoText(code));
        return result;
    }
    result.fd = fd;
    return result;
}

void markComplete(const QString& path)
{
    ::unlink(QFile::encodeName(path + QStringLiteral(".recording")).constData());
}

QStringList takeLeftOvers()
{
    return takeLeftOversIn(folderPath());
}

QStringList takeLeftOversIn(const QString& folder)
{
    QStringList found;
    const QDir dir(folder);
    // Sorted by the markers' modification time, oldest first.
    const QStringList markers =
        dir.entryList({QStringLiteral("meeting-*.m4a.recording")}, QDir::Files | QDir::NoSymLinks, QDir::Time | QDir::Reversed);
    // Each marker is removed before its file is looked at, so a left-over is reported only once,
    // and the caller must deal with it now.
    for (const QString& marker : markers) {
        const QString file = dir.filePath(marker.chopped(int(sizeof(".recording") - 1)));
        ::unlink(QFile::encodeName(dir.filePath(marker)).constData());
        const QFileInfo info(file);
        // Only a real file of our own counts; a marker without its file is just removed.
        if (info.exists() && info.isFile() && !info.isSymLink() && info.ownerId() == ::geteuid())
            found.append(file);
    }
    return found;
}

} // namespace talvenor::MeetingFiles
