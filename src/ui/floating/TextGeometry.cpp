/*
 * Asks another program's accessible element where a stretch of text appears, and works out where a
 * panel beside it fits. The lookup confirms that the expected text is at the range, measures its
 * last non-blank character, falls back to the caret's marker, and then collects line rectangles. A
 * failed step yields no value and leaves its reason in process-wide strings: the helpers write the
 * detail, which the lookup clears first and later builds into the failure text.
 */
#include "ui/floating/TextGeometry.h"

#include "foundation/TextUnits.h"
#include "platform/Platform.h"
#include "platform/Screens.h"

#include <QTextBoundaryFinder>

#include <cmath>

namespace talvenor {

namespace {

// Rectangles this high or higher are a whole field or paragraph, not a line of text.
constexpr double maxTextHeight = 200;

// Every code point must be a space, so a blank carrying a combining mark counts as text.
bool isBlankCluster(const QString& cluster)
{
    const auto scalars = cluster.toUcs4();
    if (scalars.isEmpty())
        return false;
    for (const char32_t c : scalars) {
        if (!QChar::isSpace(c))
            return false;
    }
    return true;
}

QString sizeText(const QRectF& rect)
{
    return QString::number(qint64(std::trunc(rect.width()))) + QLatin1Char('x')
        + QString::number(qint64(std::trunc(rect.height())));
}

} // namespace

QString TextGeometry::squeeze(const QString& text)
{
    return TextUnits::splitOnWhitespace(text).join(QLatin1Char(' '));
}

// Without screens to convert through, the rectangle is mirrored about y = 0: y 100 with height 20
// becomes -120, its bottom edge.
QRectF TextGeometry::cocoa(const QRectF& rect)
{
    const Screens* screens = Platform::current().screens;
    if (!screens || screens->screens().isEmpty())
        return QRectF(rect.x(), -(rect.y() + rect.height()), rect.width(), rect.height());
    return screens->fromNative(rect);
}

QPointF TextGeometry::anchorOrigin(const QRectF& end, const QSizeF& size, const QRectF& screen)
{
    const double w = size.width();
    const double h = size.height();
    // On a screen from 0 to 1000, a 200 wide panel beside text ending at 900 gets 796 instead of
    // 904. The left limit comes second, so it wins when the panel is too wide.
    double x = std::min(screen.right() - w - 4, end.right() + 4);
    x = std::max(x, screen.left() + 4);
    double y = end.center().y() - h / 2;
    // y grows upwards: the rectangle's y is the area's bottom edge.
    y = std::max(y, screen.y() + 4);
    // Applied last, so a panel taller than the screen keeps its top edge inside.
    y = std::min(y, screen.y() + screen.height() - h - 4);
    return {x, y};
}

std::optional<QRectF> TextGeometry::bounds(AccessibleElement* element, const TextRangeUtf16& range)
{
    const AccessibleRect answer = element->rangeBounds(range);
    if (answer.error != 0 || !answer.rect) {
        boundsDetail = QStringLiteral("range bounds error ") + QString::number(answer.error);
        return std::nullopt;
    }
    const QRectF rect = *answer.rect;
    // Zero width is accepted, while a height of 0 or of 200 and more is not. The check uses the
    // rectangle as reported, before conversion.
    if (rect.height() > 0 && rect.height() < maxTextHeight && rect.width() >= 0)
        return cocoa(rect);
    boundsDetail = QStringLiteral("range rect ") + sizeText(rect);
    return std::nullopt;
}

bool TextGeometry::caretIsAtEnd(const TextRangeUtf16& range, AccessibleElement* element)
{
    const auto selection = element->selectedTextRange();
    if (!selection || selection->length != 0)
        return false;
    // For location 10 and length 5, a caret at 15 or 16 qualifies. The sum is 64-bit so it cannot
    // overflow int.
    const qint64 end = qint64(range.location) + range.length;
    return selection->location == end || selection->location == end + 1;
}

// Climbs from the element through its parents until one answers. That first answer settles the
// search even if it is an error or an unusable rectangle. Details are appended, keeping the reason
// bounds() left.
std::optional<QRectF> TextGeometry::caretByTextMarker(AccessibleElement* element)
{
    std::shared_ptr<AccessibleElement> ancestor; // keeps the current element alive
    AccessibleElement* current = element;
    for (int examined = 1; current; ++examined) {
        if (const auto marker = current->caretMarkerBounds()) {
            if (marker->error != 0 || !marker->rect) {
                boundsDetail += QStringLiteral("; marker bounds error ") + QString::number(marker->error);
                return std::nullopt;
            }
            const QRectF rect = *marker->rect;
            if (rect.height() > 0 && rect.height() < maxTextHeight)
                return cocoa(rect);
            boundsDetail += QStringLiteral("; marker rect ") + sizeText(rect);
            return std::nullopt;
        }
        if (examined >= maxMarkerElements)
            break;
        // The old ancestor is released only once its parent has been fetched, so current stays
        // valid during the call.
        ancestor = current->parent();
        current = ancestor.get();
    }
    boundsDetail += QStringLiteral("; no text marker");
    return std::nullopt;
}

std::optional<TextPlacement> TextGeometry::locate(AccessibleElement* element, const TextRangeUtf16& range,
                                                  const QString& expected)
{
    if (range.location < 0 || range.length < 1) {
        lastFailure = QStringLiteral("no range");
        return std::nullopt;
    }
    const auto actual = element ? element->stringForRange(range) : std::nullopt;
    if (!actual) {
        lastFailure = QStringLiteral("the app gives no text for a range");
        return std::nullopt;
    }
    const QString wanted = squeeze(expected);
    // Compared with white space squeezed, so different line breaks still match; an expected text
    // of nothing but blanks is refused.
    if (wanted.isEmpty() || squeeze(*actual) != wanted) {
        lastFailure = QStringLiteral("the text there is not the dictation (") + QString::number(TextUnits::graphemeCount(*actual))
            + QStringLiteral(" vs ") + QString::number(TextUnits::graphemeCount(expected)) + QStringLiteral(" characters)");
        return std::nullopt;
    }

    // The end of the text without its trailing blanks.
    int trailing = 0;
    // Blanks are counted from the end in UTF-16 units. For "Hi there " at location 5, length 9,
    // one is trailing, so textEnd is 13 and last is 12.
    const QStringList clusters = TextUnits::graphemes(expected);
    for (auto it = clusters.crbegin(); it != clusters.crend() && isBlankCluster(*it); ++it)
        trailing += int(it->size());
    const int textEnd = range.location + range.length - trailing;
    const int last = textEnd - 1;
    if (last < range.location) {
        lastFailure = QStringLiteral("only spaces");
        return std::nullopt;
    }

    boundsDetail.clear();
    auto end = bounds(element, {last, 1});
    lastMethod = QStringLiteral("character");
    if (!end) {
        // The marker shows where the caret is, so it can stand in for the text's end only when the
        // caret is there.
        if (caretIsAtEnd(range, element)) {
            end = caretByTextMarker(element);
            if (end)
                lastMethod = QStringLiteral("caret marker");
        }
        if (!end) {
            lastFailure = QStringLiteral("the app gives no screen position for its text (") + boundsDetail + QLatin1Char(')');
            return std::nullopt;
        }
    }

    TextPlacement placement;
    placement.end = *end;
    const auto first = element->lineForIndex(range.location);
    const auto lastLine = element->lineForIndex(last);
    if (first && lastLine && *lastLine >= *first && *lastLine - *first <= maxLines - 1) {
        for (int n = *first; n <= *lastLine; ++n) {
            const auto line = element->rangeForLine(n);
            if (!line)
                continue;
            // Clips the line to the text: a line covering 0 to 20 with text from 5 to 13 asks for
            // 8 units. Lines that cannot be measured are left out.
            const int from = std::max(line->location, range.location);
            const int to = std::min(textEnd, line->location + line->length);
            if (from < to) {
                if (const auto rect = bounds(element, {from, to - from}))
                    placement.lineRects << *rect;
            }
        }
    }
    // Success does not reset lastFailure, so it is meaningful only after an empty result.
    return placement;
}

} // namespace talvenor
