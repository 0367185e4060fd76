#pragma once

// The screens as the floating views place themselves on them. Every rectangle and point
// here is in bottom-left coordinates: the origin at the bottom-left corner of the first
// screen, y growing upwards, in device-independent pixels. The placement rules are
// written in those coordinates; `toNative` and `fromNative` are the one place they
// meet the desktop's own top-left, y-down coordinates.

#include <QList>
#include <QPointF>
#include <QRect>
#include <QRectF>

#include <optional>

namespace talvenor {

struct ScreenInfo {
    QRectF frame;        // the whole screen
    QRectF visibleFrame; // without panels and docks
    bool operator==(const ScreenInfo&) const = default;
};

class Screens {
public:
    virtual ~Screens() = default;

    // In the desktop's order, the first being the main screen; empty when none is known.
    virtual QList<ScreenInfo> screens() const = 0;
    // The pointer, or none when the desktop cannot tell.
    virtual std::optional<QPointF> mouseLocation() const = 0;
    // True when the desktop asks for less motion.
    virtual bool reduceMotion() const = 0;
    // The height of the first screen in the desktop's coordinates; the flip uses it.
    virtual double firstScreenHeight() const = 0;
    // The top edge of the first screen in the desktop's y-down coordinates.
    virtual double firstScreenTop() const { return 0; }
    // Keeps a window of ours on every virtual desktop (given by its native handle).
    virtual void showOnAllDesktops(quint64 nativeWindow) = 0;

    // Bottom-left coordinates to the desktop's, and back.
    QRect toNative(const QRectF& rect) const
    {
        const double top = firstScreenTop() + firstScreenHeight() - (rect.y() + rect.height());
        return QRectF(rect.x(), top, rect.width(), rect.height()).toAlignedRect();
    }
    QRectF fromNative(const QRectF& rect) const
    {
        const double bottom = firstScreenTop() + firstScreenHeight() - (rect.y() + rect.height());
        return QRectF(rect.x(), bottom, rect.width(), rect.height());
    }
    QPointF pointFromNative(const QPointF& point) const
    {
        return QPointF(point.x(), firstScreenTop() + firstScreenHeight() - point.y());
    }
};

} // namespace talvenor
