#pragma once

// The private folder that meeting recordings are written to before their upload, and the
// creation of one recording's file in it.
//
// The folder is "talvenor-meetings" in $XDG_RUNTIME_DIR (per user, not shared), else in the
// user's cache folder; it must be a real folder owned by us and is kept at mode 0700. The
// file is created exclusively and never through a link, so another local user cannot plant
// or redirect it.

#include <QString>
#include <QStringList>

namespace talvenor::MeetingFiles {

// Where the folder lives (not created).
QString folderPath();

struct OpenedFile {
    QString path;
    int fd = -1;      // open for reading and writing; the caller owns it
    QString error;    // set when fd < 0; names the folder or the file
};

// Creates the folder when needed and a new file "meeting-<unix seconds>.m4a" in it, with a
// marker beside it ("….m4a.recording") that says the recording is under way.
OpenedFile create(qint64 unixSeconds);
// The same in a given folder (tests).
OpenedFile createIn(const QString& folder, qint64 unixSeconds);

// The recording at `path` was completed: its marker goes.
void markComplete(const QString& path);

// Recordings whose process ended before completing them (their marker is still there), oldest
// first. Each is answered once: its marker is removed, and the file stays where it is.
QStringList takeLeftOvers();
QStringList takeLeftOversIn(const QString& folder);

} // namespace talvenor::MeetingFiles
