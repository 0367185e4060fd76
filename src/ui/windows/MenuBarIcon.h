#pragma once

// The picture in the system tray: one while idle, another while a dictation or a
// meeting recording runs, and a small dot cut into the lower right corner when a meeting
// or an update waits for the user. Images are masks (only their alpha counts), 18 x 18
// with a double-density form, built once per combination and kept for the process.
// Main thread.

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QString>
#include <QStringList>

namespace talvenor::MenuBarIcon {

inline constexpr int pointSize = 18;

// The dot shows when a meeting or an update waits and nothing records.
bool showsDot(bool recording, bool meetingWaiting, bool updateWaiting);
// "true"/"false" for recording, "-", "true"/"false" for the dot.
QString cacheKey(bool recording, bool dot);

// The mask image for the three flags; the same icon object for the same flags.
QIcon image(bool recording, bool meetingWaiting, bool updateWaiting);

// Trays on this desktop draw masks as they are, so the tray gets the mask inked in
// the panel's text colour, which reads on light and dark panels alike.
QIcon tinted(const QIcon& mask, const QColor& ink);
QIcon trayImage(bool recording, bool meetingWaiting, bool updateWaiting, const QColor& ink);

// The cleared ring and the dot, in points with the origin at the top left.
QRectF clearedRect();
QRectF dotRect();

// Where the artwork is looked for, in this order: the resources built into the program,
// the resource folder beside the program, then the source tree's folder relative to the
// working directory.
struct Locations {
    QString builtIn = QStringLiteral(":/menubar");
    QString besideProgram; // empty: <program folder>/../share/talvenor
    QString workingDirectory = QStringLiteral("src/ui/resources");
    bool fallbackSymbols = true;
};
// Tests only: look elsewhere and forget every cached image.
void resetForTesting(const Locations& locations = Locations{});

} // namespace talvenor::MenuBarIcon
