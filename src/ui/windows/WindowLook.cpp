/*
 * Supplies fonts, palette-dependent colours and small widget adjustments to the program's windows.
 * The functions keep no state: colours are worked out from the palette passed in, so a caller that
 * stores one must ask again when the palette changes.
 */
#include "ui/windows/WindowLook.h"

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

namespace talvenor::WindowLook {

QFont font(qreal pixelSize, QFont::Weight weight)
{
    QFont f;
    // Pixel sizes are whole numbers in Qt, so the size is rounded half up: 12.5 becomes 13 and
    // 12.4 becomes 12.
    f.setPixelSize(int(pixelSize + 0.5));
    f.setWeight(weight);
    return f;
}

QFont headline()
{
    return font(13, QFont::DemiBold);
}
QFont caption()
{
    return font(11);
}
QFont caption2()
{
    return font(10);
}

bool isDark(const QPalette& palette)
{
    // Equal lightness counts as light.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

QColor primary(const QPalette& palette)
{
    return palette.color(QPalette::WindowText);
}

QColor secondary(const QPalette& palette)
{
    QColor c = palette.color(QPalette::WindowText);
    // The alpha lets the background show through, so the result suits light and dark windows
    // alike.
    c.setAlphaF(0.55);
    return c;
}

QColor green(const QPalette& palette)
{
    return isDark(palette) ? QColor(48, 209, 88) : QColor(40, 167, 69);
}
QColor red(const QPalette& palette)
{
    return isDark(palette) ? QColor(255, 69, 58) : QColor(215, 38, 32);
}
QColor blue(const QPalette& palette)
{
    return isDark(palette) ? QColor(10, 132, 255) : QColor(0, 110, 230);
}
QColor orange(const QPalette& palette)
{
    return isDark(palette) ? QColor(255, 159, 10) : QColor(200, 110, 0);
}

void makeSecondary(QLabel* label)
{
    // The placeholder role is the text colour at half strength in every Qt palette.
    label->setForegroundRole(QPalette::PlaceholderText);
}

void makeWrapping(QLabel* label)
{
    label->setWordWrap(true);
    // The vertical Minimum policy makes the size hint the lower limit, so a layout may stretch the
    // label but not squeeze its lines.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

void makePlainButton(QAbstractButton* button)
{
    // The parent's palette: the button's own carries the colour set here last time.
    const QColor c = secondary(button->parentWidget() ? button->parentWidget()->palette() : QPalette());
    // The selector matches QPushButton and its subclasses only. The alpha is written with three
    // decimals, 0.55 as 0.550.
    button->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;padding:2px 2px;"
                                         "color:rgba(%1,%2,%3,%4);}")
                              .arg(c.red())
                              .arg(c.green())
                              .arg(c.blue())
                              .arg(c.alphaF(), 0, 'f', 3));
}

void name(QWidget* widget, const QString& objectName, const QString& accessibleName)
{
    widget->setObjectName(objectName);
    widget->setAccessibleName(accessibleName);
}

} // namespace talvenor::WindowLook
