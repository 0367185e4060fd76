#pragma once

// Files the program keeps for the user hold dictated text, e-mail addresses and logs: they
// are created private (folders 0700, files 0600) whatever the umask, and read with a bound,
// because a settings file can be anything a user (or a prank) put there: a link to a device
// that never ends, a pipe that never opens, or gigabytes. Any thread.

#include <QByteArray>
#include <QString>

namespace talvenor::PrivateFiles {

enum class ReadStatus {
    ok,
    missing,     // no such file
    notRegular,  // a device, a pipe, a folder or a socket
    tooLarge,    // larger than the caller's bound
    unreadable,  // it exists, but could not be opened or read
};

struct ReadResult {
    ReadStatus status = ReadStatus::missing;
    QByteArray bytes; // the whole file when `status` is ok
    QString error;    // the system's reason when it is unreadable
};

// Reads a regular file of at most `maxBytes` without ever blocking on what is not one.
ReadResult read(const QString& path, qint64 maxBytes);

// A short English text for logs ("is not a regular file", "is larger than 16 MiB", …).
QString describe(const ReadResult& result, qint64 maxBytes);

// Creates `path` and its missing parents with mode 0700; an existing `path` is tightened
// to 0700 (a folder written by an earlier version under umask 022). The parents that
// already exist are left as they are. False when the folder cannot be made.
bool makePrivateDir(const QString& path);

// Tightens an existing file to 0600; true also when it does not exist.
bool makePrivateFile(const QString& path);

// Moves `path` to a new name beginning with `asideBase` that no file holds yet
// ("<base>", then "<base>-2", "<base>-3" …), never replacing an earlier copy.
// Returns the new name, or an empty text when the move failed.
QString moveAside(const QString& path, const QString& asideBase);

// Writes `bytes` to a new private file beginning with `asideBase`, named as by `moveAside`.
QString keepCopy(const QByteArray& bytes, const QString& asideBase);

} // namespace talvenor::PrivateFiles
