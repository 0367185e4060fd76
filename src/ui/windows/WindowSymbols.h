#pragma once

// The small pictures of the tray window, the settings window and the guide: our own
// drawings, keyed by the symbol names the windows use ("mic.fill", "gear", …).
// Main thread.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace talvenor::WindowSymbols {

// Whether a drawing exists under `name`.
bool has(const QString& name);

// The symbol drawn in `ink` into a square of `size` device-independent pixels, sharp at
// `devicePixelRatio`. An unknown name gives a transparent pixmap.
QPixmap pixmap(const QString& name, const QColor& ink, int size, qreal devicePixelRatio = 2.0);

// The same as an icon with single and double density.
QIcon icon(const QString& name, const QColor& ink, int size);

} // namespace talvenor::WindowSymbols
