#pragma once

// The application's colours: one light and one dark value per role. Light or dark is
// decided from the palette the colour is drawn with (Qt 6.4 has no colour-scheme
// hint), so a view follows the desktop and whatever palette its window carries.

#include <QColor>
#include <QPalette>

namespace talvenor::Theme {

enum class Role { foreground, accent, muted, surface, rule, hover, warning, sheen, edgeTop, edgeBottom };

// Dark when the palette's window colour is darker than its text colour.
bool isDark(const QPalette& palette);
QColor color(Role role, bool dark);
inline QColor color(Role role, const QPalette& palette) { return color(role, isDark(palette)); }

// The border colour of an adaptive bordered panel.
QColor adaptiveBorder(bool dark);

} // namespace talvenor::Theme
