#pragma once

// The private folder that meeting recordings are written to before their upload, and the
// creation of one recording's file in it.
//
// The folder is "talvenor-meetings" in $XDG_RUNTIME_DIR (per user, not shared), else in the
// user's cache folder; it must be a real folder owned by us and is kept at mode 0700. The
// file is created exclusively and never through a link, so another local user cannot plant
// or redirect it.

#include <QString>

namespace talvenor::MeetingFiles {

// Where the folder lives (not created).
QString folderPath();

struct OpenedFile {
    QString path;
    int fd = -1;      // open for reading and writing; the caller owns it
    QString error;    // set when fd < 0; names the folder or the file
};

// Creates the folder when needed and a new file "meeting-<unix seconds>.m4a" in it.
OpenedFile create(qint64 unixSeconds);
// The same in a given folder (tests).
OpenedFile createIn(const QString& folder, qint64 unixSeconds);

} // namespace talvenor::MeetingFiles
