/*
 * Paints a rounded, translucent panel with an optional border, choosing the surface colour from
 * the palette at each paint. The border colour is stored instead, and is set by updateBorderColor
 * or by a palette change, not by the constructor.
 */
#include "ui/floating/AdaptiveBorderView.h"

#include "ui/floating/Theme.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

namespace talvenor {

AdaptiveBorderView::AdaptiveBorderView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void AdaptiveBorderView::setBorderWidth(double width)
{
    borderWidth_ = width;
    update();
}

void AdaptiveBorderView::setCornerRadius(double radius)
{
    cornerRadius_ = radius;
    update();
}

void AdaptiveBorderView::updateBorderColor()
{
    borderColor_ = Theme::adaptiveBorder(Theme::isDark(palette()));
    update();
}

void AdaptiveBorderView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        updateBorderColor();
}

void AdaptiveBorderView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = Theme::isDark(palette());
    QColor surface = dark ? QColor(34, 36, 40) : QColor(246, 247, 248);
    surface.setAlphaF(0.9f);
    // A pen is centred on its path, so an inset of half the width keeps the stroke inside: width 1
    // gives 0.5.
    const double inset = borderWidth_ / 2;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), cornerRadius_, cornerRadius_);
    painter.fillPath(shape, surface);
    // A pen of width 0 would still draw a one-pixel line.
    if (borderWidth_ > 0) {
        painter.setPen(QPen(borderColor_, borderWidth_));
        painter.drawPath(shape);
    }
}

} // namespace talvenor
