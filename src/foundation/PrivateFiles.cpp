/*
 * Reads files within a size bound, makes folders and files accessible to their owner alone, and
 * sets files aside under names not yet taken. Failures come back as a status, false or an empty
 * text, with the reason taken from errno where one is kept. The functions share no state, so what
 * they rely on between steps is the file system itself: the open descriptor while reading, and
 * atomic creation or renaming when claiming a name.
 */
#include "foundation/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvenor::PrivateFiles {

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

QString candidate(const QString& base, int n)
{
    // Numbering starts at the bare base: n = 1 gives "base", n = 2 gives "base-2".
    return n == 1 ? base : base + QStringLiteral("-%1").arg(n);
}

// Gives up after this many taken names: something else is wrong then.
constexpr int maxAsideNames = 10000;

} // namespace

ReadResult read(const QString& path, qint64 maxBytes)
{
    ReadResult result;
    const QByteArray native = QFile::encodeName(path);
    // Non-blocking: opening a pipe for reading would otherwise wait for a writer forever.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int code = errno;
        // ENOENT also covers a missing parent folder and a symbolic link whose target is gone.
        result.status = code == ENOENT ? ReadStatus::missing : ReadStatus::unreadable;
        result.error = systemError(code);
        return result;
    }
    struct stat info {};
    // Asks the open descriptor rather than the path, so the type and size belong to the very file
    // that is read, even if the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        result.status = ReadStatus::unreadable;
        result.error = systemError(errno);
        ::close(fd);
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.status = ReadStatus::notRegular;
        ::close(fd);
        return result;
    }
    if (info.st_size > maxBytes) {
        result.status = ReadStatus::tooLarge;
        ::close(fd);
        return result;
    }
    // The file may grow while it is read: never take more than the bound.
    QByteArray bytes(qsizetype(info.st_size) + 1, Qt::Uninitialized);
    qint64 have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (have > maxBytes)
                break;
            // The buffer stops at one byte over the bound, enough to prove the file too large.
            // With maxBytes 100 and 11 bytes read, 11 * 2 + 4096 is cut to 101; if those fill up,
            // the loop ends and the result is tooLarge.
            bytes.resize(qsizetype(std::min<qint64>(maxBytes + 1, have * 2 + 4096)));
        }
        const ssize_t n = ::read(fd, bytes.data() + have, size_t(bytes.size() - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.status = ReadStatus::unreadable;
            // The reason is taken before close, which may change errno.
            result.error = systemError(errno);
            ::close(fd);
            return result;
        }
        if (n == 0)
            break;
        have += n;
    }
    ::close(fd);
    if (have > maxBytes) {
        result.status = ReadStatus::tooLarge;
        return result;
    }
    bytes.truncate(qsizetype(have));
    result.status = ReadStatus::ok;
    result.bytes = std::move(bytes);
    return result;
}

// Pass the same maxBytes as was given to read, since the result does not carry the bound.
QString describe(const ReadResult& result, qint64 maxBytes)
{
    switch (result.status) {
    case ReadStatus::ok: return QStringLiteral("was read");
    case ReadStatus::missing: return QStringLiteral("does not exist");
    case ReadStatus::notRegular: return QStringLiteral("is not a regular file");
    case ReadStatus::tooLarge: return QStringLiteral("is larger than %1 bytes").arg(maxBytes);
    case ReadStatus::unreadable: return QStringLiteral("could not be read (%1)").arg(result.error);
    }
    return {};
}

bool makePrivateDir(const QString& path)
{
    // cleanPath drops a trailing slash; with it, the parent of "/a/b/" would come out as "/a/b"
    // itself.
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QByteArray native = QFile::encodeName(absolute);
    struct stat info {};
    if (::stat(native.constData(), &info) == 0) {
        if (!S_ISDIR(info.st_mode))
            return false;
        // The mask includes the set-id and sticky bits, so 02700 is also reset to 0700. Only the
        // owner's folder is changed.
        if ((info.st_mode & 07777) != 0700 && info.st_uid == ::geteuid())
            ::chmod(native.constData(), 0700);
        return true;
    }
    const QString parent = QFileInfo(absolute).path();
    // Recurses only while the parent is not a folder, so existing parents keep their mode. The
    // root is its own parent, which ends the climb.
    if (parent != absolute && !QFileInfo(parent).isDir() && !makePrivateDir(parent))
        return false;
    // mkdir's mode is cut by the umask, which may only take bits away from 0700.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    // EEXIST may mean that another process made the folder after the stat above; this check tells
    // a folder from some other file of that name.
    return QFileInfo(absolute).isDir();
}

bool makePrivateFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // lstat looks at a link itself, so the file it points to keeps its mode.
    if (::lstat(native.constData(), &info) != 0)
        return errno == ENOENT;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return true; // not ours to change: a link, a device, another user's file
    if ((info.st_mode & 07777) == 0600)
        return true;
    return ::chmod(native.constData(), 0600) == 0;
}

QString moveAside(const QString& path, const QString& asideBase)
{
    const QByteArray from = QFile::encodeName(path);
    for (int n = 1; n <= maxAsideNames; ++n) {
        const QString to = candidate(asideBase, n);
        // Never over a taken name: an earlier copy stays. A symbolic link moves as the link.
        const QByteArray target = QFile::encodeName(to);
        // The check for a taken name and the move are one atomic step, so no other process can
        // claim the name in between.
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
            return to;
        if (errno == EEXIST)
            continue;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the no-replace flag: link, then unlink.
            if (::link(from.constData(), target.constData()) == 0) {
                ::unlink(from.constData());
                return to;
            }
            if (errno == EEXIST)
                continue;
        }
        // Other errors would recur with the next name, such as a missing source or a target on
        // another file system.
        return {};
    }
    return {};
}

QString keepCopy(const QByteArray& bytes, const QString& asideBase)
{
    for (int n = 1; n <= maxAsideNames; ++n) {
        const QString to = candidate(asideBase, n);
        const QByteArray target = QFile::encodeName(to);
        // O_EXCL makes creation fail on a taken name, even a dangling link, so an existing file is
        // never opened or overwritten.
        const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return {};
        }
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t w = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += w;
        }
        // The name is returned only after fsync succeeds; a partial copy is removed. Empty bytes
        // skip the loop and still leave an empty file.
        const bool ok = done == bytes.size() && ::fsync(fd) == 0;
        ::close(fd);
        if (!ok) {
            ::unlink(target.constData());
            return {};
        }
        return to;
    }
    return {};
}

} // namespace talvenor::PrivateFiles
