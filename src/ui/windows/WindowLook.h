#pragma once

// Shared looks of the tray window, the settings window and the guide: text sizes,
// secondary text, light or dark from the palette. Main thread.

#include <QColor>
#include <QFont>
#include <QPalette>

class QAbstractButton;
class QLabel;
class QWidget;

namespace talvenor::WindowLook {

// Text styles, in pixels: headline 13 semibold, body 12, caption 11, second caption 10.
QFont font(qreal pixelSize, QFont::Weight weight = QFont::Normal);
QFont headline();
QFont caption();
QFont caption2();

// Dark when the window colour is darker than its text (no colour-scheme hint in Qt 6.4).
bool isDark(const QPalette& palette);
QColor primary(const QPalette& palette);
// Label text at half strength.
QColor secondary(const QPalette& palette);
QColor green(const QPalette& palette);
QColor red(const QPalette& palette);
QColor blue(const QPalette& palette);
QColor orange(const QPalette& palette);

// The label draws in the secondary colour, following palette changes.
void makeSecondary(QLabel* label);
// Text that wraps onto as many lines as it needs.
void makeWrapping(QLabel* label);
// A borderless text button in the secondary colour, as small as its text. Call again
// when the palette changes.
void makePlainButton(QAbstractButton* button);
// Sets the object name and the accessible name together.
void name(QWidget* widget, const QString& objectName, const QString& accessibleName);

} // namespace talvenor::WindowLook
