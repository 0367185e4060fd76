#pragma once

// Where a range of text of another program sits on the screen, asked of its focused
// accessible element, and where a small panel beside the text's end may go.
//
// The accessibility seam reports rectangles with the origin at the top-left of the
// first screen and y growing downwards; everything returned here is in the placement
// coordinates of the floating views instead (origin at the bottom-left of the first
// screen, y growing upwards), converted through `Screens`. Text positions and lengths
// are UTF-16 units. Main thread only; the state below is plain process-wide state.

#include "platform/TextDesktop.h"

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

namespace talvenor {

struct TextPlacement {
    QList<QRectF> lineRects; // one per line of the located text, clipped to it; empty when not measured
    QRectF end;              // the last non-blank character (or the caret just after the text)
    bool operator==(const TextPlacement&) const = default;
};

class TextGeometry {
public:
    TextGeometry() = delete;

    // Why the last lookup found nothing; callers write their own reasons here as well.
    static inline QString lastFailure;
    // How the last end rectangle was obtained: "character" or "caret marker".
    static inline QString lastMethod;

    // Lines beyond this many get no rectangles (the lookup runs on every tracking tick).
    static constexpr int maxLines = 24;
    // Ancestors examined for the caret's text marker, the element included.
    static constexpr int maxMarkerElements = 12;

    // The placement of the text occupying `range` of `element`, when that text is
    // `expected` (white space aside); none otherwise, with the reason in `lastFailure`.
    static std::optional<TextPlacement> locate(AccessibleElement* element, const TextRangeUtf16& range,
                                               const QString& expected);
    // The origin for a panel of `size` beside the end rectangle, kept inside `screen`.
    static QPointF anchorOrigin(const QRectF& end, const QSizeF& size, const QRectF& screen);
    // A rectangle of the accessibility seam in placement coordinates.
    static QRectF cocoa(const QRectF& rect);
    // The text's pieces between runs of white space, joined by single blanks.
    static QString squeeze(const QString& text);

private:
    static inline QString boundsDetail;

    static std::optional<QRectF> bounds(AccessibleElement* element, const TextRangeUtf16& range);
    static bool caretIsAtEnd(const TextRangeUtf16& range, AccessibleElement* element);
    static std::optional<QRectF> caretByTextMarker(AccessibleElement* element);
};

} // namespace talvenor
