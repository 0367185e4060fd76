/*
 * Turns a caret, a screen or a dragged frame into a placement point, and a placement point with a
 * content size into a frame on a screen. frame and topLeftOf apply the same rule in opposite
 * directions, so both need the same layout flag. With y growing upwards, QRectF's top() is the
 * lower edge here and a rectangle's origin is its bottom-left corner.
 */
#include "ui/floating/FloatingPlacement.h"

#include <algorithm>
#include <cmath>

namespace talvenor::FloatingPlacement {

QPointF anchorTopLeft(const QRectF& caret)
{
    return QPointF(caret.left() - 6, caret.top() - 12); // top() is the lower edge in y-up
}

// On a visible frame of 1920 x 1080 at the origin the dictation strip gets (790, 140): 960 - 170
// and 96 + 44.
QPointF defaultTopLeft(const QRectF& visible, bool dictationLayout, const QSizeF& content)
{
    if (dictationLayout)
        return QPointF(visible.center().x() - dictationWidth / 2, visible.top() + bottomGap + stripHeight);
    return QPointF(visible.center().x() - std::max(content.width(), 200.0) / 2,
                   visible.top() + bottomGap + std::max(content.height(), 36.0));
}

bool holds(const QRectF& rect, const QPointF& point)
{
    return point.x() >= rect.left() && point.x() < rect.left() + rect.width() && point.y() >= rect.top()
        && point.y() < rect.top() + rect.height();
}

std::optional<ScreenInfo> screenAt(const QList<ScreenInfo>& screens, std::optional<QPointF> point)
{
    if (point) {
        for (const ScreenInfo& screen : screens)
            if (holds(screen.frame, *point))
                return screen;
    }
    if (screens.isEmpty())
        return std::nullopt;
    return screens.first();
}

std::optional<QRectF> frame(std::optional<QPointF> topLeft, const QSizeF& content, bool dictationLayout,
                            const QList<ScreenInfo>& screens, std::optional<QPointF> mouse)
{
    const double w = std::max(content.width(), 1.0);
    const double h = std::max(content.height(), 1.0);
    double x = topLeft ? topLeft->x() : 0.0;
    // The dictation layout takes off only the strip's height, so the bottom stays put as content
    // grows: a point at 140 gives 96 for any height.
    double y = topLeft ? topLeft->y() - (dictationLayout ? stripHeight : h) : 0.0;
    std::optional<ScreenInfo> screen;
    // One point inside the corner, as holds leaves out the top edge.
    const QPointF corner(x + 1, y + h - 1);
    for (const ScreenInfo& s : screens) {
        if (holds(s.frame, corner)) {
            screen = s;
            break;
        }
    }
    if (!screen)
        screen = screenAt(screens, mouse);
    if (!screen)
        return std::nullopt;
    const QRectF b = screen->visibleFrame.adjusted(screenInset, screenInset, -screenInset, -screenInset);
    const double minX = b.left(), maxX = b.left() + b.width();
    const double minY = b.top(), maxY = b.top() + b.height();
    // The inner max keeps the upper limit from falling below the lower one: a panel wider than the
    // area starts at its left edge and runs over the right.
    x = std::min(std::max(x, minX), std::max(minX, maxX - w));
    y = std::min(std::max(y, minY), std::max(minY, maxY - h));
    return QRectF(x, y, w, h);
}

double cornerRadius(bool dictationLayout, double height)
{
    if (dictationLayout)
        return 22;
    return height <= 40 ? height / 2 : 16;
}

bool followMoves(const QPointF& current, const QPointF& target)
{
    return std::abs(target.y() - current.y()) > followDown || std::abs(target.x() - current.x()) > followSideways;
}

QPointF topLeftOf(const QRectF& frame, bool dictationLayout)
{
    return dictationLayout ? QPointF(frame.left(), frame.top() + stripHeight)
                           : QPointF(frame.left(), frame.top() + frame.height());
}

} // namespace talvenor::FloatingPlacement
