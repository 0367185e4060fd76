#pragma once

// Where the floating window goes, in bottom-left, y-up coordinates (see Screens.h).
// Two layouts: in the dictation layout the placement point is the top edge of the 44-pt
// strip at the panel's bottom and extra content grows upwards; in the card layout it
// is the panel's top-left corner and the panel grows downwards.

#include "platform/Screens.h"

#include <QSizeF>

#include <optional>

namespace talvenor::FloatingPlacement {

inline constexpr double stripHeight = 44;
inline constexpr double dictationWidth = 340;
inline constexpr double bottomGap = 96;
inline constexpr double screenInset = 8;
inline constexpr double followDown = 6;
inline constexpr double followSideways = 40;

// 6 pt left of the caret and 12 pt below its lower edge.
QPointF anchorTopLeft(const QRectF& caret);
// Centred near the bottom of the visible frame.
QPointF defaultTopLeft(const QRectF& visibleFrame, bool dictationLayout, const QSizeF& contentSize);
// The first screen holding the point; else the first screen (the main one); none without screens.
std::optional<ScreenInfo> screenAt(const QList<ScreenInfo>& screens, std::optional<QPointF> point);
// Right and top edges excluded, as the desktop counts a point on a screen.
bool holds(const QRectF& rect, const QPointF& point);

// The panel frame for a placement point and content size: kept 8 pt inside the visible
// frame of the screen that holds its top-left corner (else the screen under the
// pointer). None when there is no screen at all.
std::optional<QRectF> frame(std::optional<QPointF> topLeft, const QSizeF& contentSize, bool dictationLayout,
                            const QList<ScreenInfo>& screens, std::optional<QPointF> mouse);
double cornerRadius(bool dictationLayout, double height);
// Whether a caret move from `current` to `target` moves the panel.
bool followMoves(const QPointF& current, const QPointF& target);
// The placement point a frame the user dragged stands for.
QPointF topLeftOf(const QRectF& frame, bool dictationLayout);

} // namespace talvenor::FloatingPlacement
