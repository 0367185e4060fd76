/*
 * Paints small symbols with QPainter, either as strokes and fills laid out in a unit square or,
 * for names without a drawing here, as a pixmap from WindowSymbols. The widget half shows one
 * symbol or one tinted image at a time. Its symbol name is stored in the dynamic "symbol" property
 * and the image in a field; each setter clears the other, then requests a repaint. Painting looks
 * at the image first and otherwise passes the name, the widget's box and the colour to the drawing
 * function.
 */
#include "ui/floating/SymbolView.h"

#include "ui/windows/WindowSymbols.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <functional>

namespace talvenor {

namespace {
// has() consults this list, but draw() compares names on its own, so a new drawing needs both an
// entry here and a branch there.
const QStringList knownSymbols{
    QStringLiteral("xmark"),
    QStringLiteral("checkmark"),
    QStringLiteral("globe"),
    QStringLiteral("apple.logo"),
    QStringLiteral("chevron.left.forwardslash.chevron.right"),
    QStringLiteral("person.crop.circle.badge.exclamationmark"),
    QStringLiteral("mic"),
    QStringLiteral("mic.slash"),
    QStringLiteral("chevron.down"),
    QStringLiteral("chevron.up"),
    QStringLiteral("stop.fill"),
    QStringLiteral("arrow.up.left.and.arrow.down.right"),
    QStringLiteral("arrow.down.right.and.arrow.up.left"),
    QStringLiteral("arrow.up.forward"),
    QStringLiteral("pencil"),
    QStringLiteral("doc.text"),
    QStringLiteral("plus"),
    QStringLiteral("headphones"),
    QStringLiteral("person"),
    QStringLiteral("person.crop.circle"),
    QStringLiteral("person.2.fill"),
    QStringLiteral("person.badge.plus"),
    QStringLiteral("person.wave.2.fill"),
    QStringLiteral("phone.arrow.up.right"),
    QStringLiteral("phone.arrow.down.left.fill"),
    QStringLiteral("phone.connection.fill"),
    QStringLiteral("clock.arrow.circlepath"),
    QStringLiteral("exclamationmark.triangle"),
};

// A handset in the unit box, lying from top-left to bottom-right.
QPainterPath handset(const std::function<QPointF(double, double)>& at)
{
    // The path runs down the outer curve to the lower right, then back along the inner edge, so
    // closing it gives an area that can be filled.
    QPainterPath path(at(0.2, 0.1));
    path.cubicTo(at(0.05, 0.15), at(0.02, 0.35), at(0.12, 0.5));
    path.cubicTo(at(0.25, 0.7), at(0.35, 0.8), at(0.55, 0.9));
    path.cubicTo(at(0.7, 0.98), at(0.85, 0.95), at(0.9, 0.8));
    path.lineTo(at(0.72, 0.65));
    path.lineTo(at(0.6, 0.74));
    path.cubicTo(at(0.45, 0.66), at(0.33, 0.54), at(0.26, 0.4));
    path.lineTo(at(0.35, 0.28));
    path.closeSubpath();
    return path;
}

// Builds a head and shoulders from unit-square fractions: cx is the middle, top the crown of the
// head, and scale multiplies every size. With top 0.1 and scale 1.1 the shoulders end at 0.1 +
// 0.825 = 0.925, still inside the square.
QPainterPath personShape(const std::function<QPointF(double, double)>& at, double cx, double top, double scale)
{
    QPainterPath path;
    path.addEllipse(QRectF(at(cx - 0.14 * scale, top), at(cx + 0.14 * scale, top + 0.28 * scale)));
    QPainterPath body(at(cx - 0.3 * scale, top + 0.75 * scale));
    // Both control points sit at 0.3 * scale, but the curve itself only rises to 0.4125 * scale
    // below top. The head ends at 0.28 * scale, so a gap separates the two.
    body.cubicTo(at(cx - 0.3 * scale, top + 0.3 * scale), at(cx + 0.3 * scale, top + 0.3 * scale),
                 at(cx + 0.3 * scale, top + 0.75 * scale));
    body.closeSubpath();
    return path.united(body);
}
} // namespace

bool Symbols::has(const QString& name)
{
    // Must cover both sources draw() can use: the drawings here and the WindowSymbols fallback.
    return knownSymbols.contains(name) || WindowSymbols::has(name);
}

void Symbols::draw(QPainter& painter, const QString& name, const QRectF& box, const QColor& color)
{
    // The branches change pen, brush and render hint freely. The restore at the end hands the
    // caller's painter back unchanged, so no branch may return early.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = std::min(box.width(), box.height());
    // The largest square centred in the box, so symbols keep their proportions. A 20 by 12 box
    // gives s = 12 and a left edge 4 units in.
    const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
    // Stroke width follows the size but stops at 1, so small symbols stay visible: s = 16 gives
    // 1.92, s = 8 gives 1 instead of 0.96.
    QPen pen(color, std::max(1.0, s * 0.12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Maps fractions of the square to painter coordinates, y growing downwards. Two such points
    // also serve as the top-left and bottom-right corners of a QRectF.
    auto at = [&](double fx, double fy) { return QPointF(r.left() + fx * s, r.top() + fy * s); };
    if (name == QLatin1String("xmark")) {
        painter.drawLine(at(0.2, 0.2), at(0.8, 0.8));
        painter.drawLine(at(0.8, 0.2), at(0.2, 0.8));
    } else if (name == QLatin1String("checkmark")) {
        QPainterPath path(at(0.15, 0.55));
        path.lineTo(at(0.4, 0.8));
        path.lineTo(at(0.85, 0.2));
        painter.drawPath(path);
    } else if (name == QLatin1String("globe")) {
        // The painter holds its own copy of the pen, so a changed width takes effect only after
        // setPen is called again. The same pair of calls recurs in the branches below.
        pen.setWidthF(std::max(1.0, s * 0.08));
        painter.setPen(pen);
        painter.drawEllipse(r.adjusted(s * 0.08, s * 0.08, -s * 0.08, -s * 0.08));
        painter.drawEllipse(QRectF(at(0.32, 0.08), at(0.68, 0.92)));
        painter.drawLine(at(0.08, 0.5), at(0.92, 0.5));
    } else if (name == QLatin1String("apple.logo")) {
        // Filled shapes drop the pen, as its stroke would widen the outline by half the pen width.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        QPainterPath body;
        body.addEllipse(QRectF(at(0.15, 0.3), at(0.85, 0.95)));
        QPainterPath bite;
        bite.addEllipse(QRectF(at(0.72, 0.45), at(1.0, 0.72)));
        // Subtracting the circle from the path leaves the background visible there, whatever it
        // is, with no need to know its colour.
        painter.drawPath(body.subtracted(bite));
        painter.drawEllipse(QRectF(at(0.48, 0.05), at(0.66, 0.25)));
    } else if (name == QLatin1String("chevron.left.forwardslash.chevron.right")) {
        painter.drawPolyline(QPolygonF{at(0.3, 0.25), at(0.08, 0.5), at(0.3, 0.75)});
        painter.drawPolyline(QPolygonF{at(0.7, 0.25), at(0.92, 0.5), at(0.7, 0.75)});
        painter.drawLine(at(0.58, 0.18), at(0.42, 0.82));
    } else if (name == QLatin1String("person.crop.circle.badge.exclamationmark")) {
        pen.setWidthF(std::max(1.0, s * 0.07));
        painter.setPen(pen);
        painter.drawEllipse(QRectF(at(0.05, 0.05), at(0.8, 0.8)));
        painter.drawEllipse(QRectF(at(0.3, 0.2), at(0.55, 0.45)));
        // Qt arc angles are sixteenths of a degree, counterclockwise from three o'clock. This runs
        // from 30 to 150 degrees, the top of the ellipse, which reads as shoulders.
        painter.drawArc(QRectF(at(0.18, 0.5), at(0.67, 0.95)), 30 * 16, 120 * 16);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(at(0.62, 0.62), at(1.0, 1.0)));
        // The mark is white whatever colour was passed, because it lies on a disc filled with that
        // colour.
        painter.setPen(QPen(Qt::white, std::max(1.0, s * 0.06), Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(at(0.81, 0.68), at(0.81, 0.84));
        // With a round cap a single point becomes a dot as wide as the pen.
        painter.drawPoint(at(0.81, 0.92));
    } else if (name == QLatin1String("mic") || name == QLatin1String("mic.slash")) {
        pen.setWidthF(std::max(1.0, s * 0.09));
        painter.setPen(pen);
        painter.drawRoundedRect(QRectF(at(0.36, 0.06), at(0.64, 0.6)), s * 0.14, s * 0.14);
        // From 200 to 340 degrees the arc passes through the bottom, leaving the cup open at the
        // top. Its lowest point is at 0.76, where the stem starts.
        painter.drawArc(QRectF(at(0.2, 0.25), at(0.8, 0.76)), 200 * 16, 140 * 16);
        painter.drawLine(at(0.5, 0.76), at(0.5, 0.94));
        if (name == QLatin1String("mic.slash"))
            painter.drawLine(at(0.15, 0.1), at(0.85, 0.9));
    } else if (name == QLatin1String("chevron.down") || name == QLatin1String("chevron.up")) {
        pen.setWidthF(std::max(1.0, s * 0.2));
        painter.setPen(pen);
        // One polyline serves both directions: since y grows downwards, a tip at 0.7 below ends at
        // 0.32 points down, and 0.3 above 0.68 points up.
        const bool down = name == QLatin1String("chevron.down");
        painter.drawPolyline(QPolygonF{at(0.12, down ? 0.32 : 0.68), at(0.5, down ? 0.7 : 0.3),
                                       at(0.88, down ? 0.32 : 0.68)});
    } else if (name == QLatin1String("stop.fill")) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(at(0.1, 0.1), at(0.9, 0.9)), s * 0.15, s * 0.15);
    } else if (name == QLatin1String("arrow.up.left.and.arrow.down.right")
               || name == QLatin1String("arrow.down.right.and.arrow.up.left")) {
        pen.setWidthF(std::max(1.0, s * 0.1));
        painter.setPen(pen);
        if (name == QLatin1String("arrow.up.left.and.arrow.down.right")) {
            // Outwards: heads at the corners.
            painter.drawLine(at(0.1, 0.1), at(0.42, 0.42));
            painter.drawPolyline(QPolygonF{at(0.1, 0.42), at(0.1, 0.1), at(0.42, 0.1)});
            painter.drawLine(at(0.9, 0.9), at(0.58, 0.58));
            painter.drawPolyline(QPolygonF{at(0.9, 0.58), at(0.9, 0.9), at(0.58, 0.9)});
        } else {
            // Inwards: heads at the centre.
            painter.drawLine(at(0.1, 0.1), at(0.42, 0.42));
            painter.drawPolyline(QPolygonF{at(0.42, 0.12), at(0.42, 0.42), at(0.12, 0.42)});
            painter.drawLine(at(0.9, 0.9), at(0.58, 0.58));
            painter.drawPolyline(QPolygonF{at(0.58, 0.88), at(0.58, 0.58), at(0.88, 0.58)});
        }
    } else if (name == QLatin1String("arrow.up.forward")) {
        pen.setWidthF(std::max(1.0, s * 0.11));
        painter.setPen(pen);
        painter.drawLine(at(0.2, 0.8), at(0.8, 0.2));
        painter.drawPolyline(QPolygonF{at(0.35, 0.2), at(0.8, 0.2), at(0.8, 0.65)});
    } else if (name == QLatin1String("pencil")) {
        pen.setWidthF(std::max(1.0, s * 0.09));
        painter.setPen(pen);
        QPainterPath body(at(0.15, 0.85));
        body.lineTo(at(0.2, 0.65));
        body.lineTo(at(0.68, 0.17));
        body.lineTo(at(0.83, 0.32));
        body.lineTo(at(0.35, 0.8));
        body.closeSubpath();
        painter.drawPath(body);
        painter.drawLine(at(0.58, 0.27), at(0.73, 0.42));
    } else if (name == QLatin1String("doc.text")) {
        pen.setWidthF(std::max(1.0, s * 0.08));
        painter.setPen(pen);
        QPainterPath page(at(0.2, 0.06));
        page.lineTo(at(0.6, 0.06));
        page.lineTo(at(0.8, 0.26));
        page.lineTo(at(0.8, 0.94));
        page.lineTo(at(0.2, 0.94));
        page.closeSubpath();
        painter.drawPath(page);
        for (double y : {0.45, 0.6, 0.75})
            painter.drawLine(at(0.32, y), at(0.68, y));
    } else if (name == QLatin1String("plus")) {
        pen.setWidthF(std::max(1.0, s * 0.14));
        painter.setPen(pen);
        painter.drawLine(at(0.5, 0.15), at(0.5, 0.85));
        painter.drawLine(at(0.15, 0.5), at(0.85, 0.5));
    } else if (name == QLatin1String("headphones")) {
        pen.setWidthF(std::max(1.0, s * 0.09));
        painter.setPen(pen);
        // The upper half circle ends at mid-height, 0.5, which is where the two filled cups begin,
        // so band and cups join.
        painter.drawArc(QRectF(at(0.12, 0.12), at(0.88, 0.88)), 0, 180 * 16);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(at(0.1, 0.5), at(0.3, 0.9)), s * 0.06, s * 0.06);
        painter.drawRoundedRect(QRectF(at(0.7, 0.5), at(0.9, 0.9)), s * 0.06, s * 0.06);
    } else if (name == QLatin1String("person") || name == QLatin1String("person.crop.circle")) {
        pen.setWidthF(std::max(1.0, s * 0.08));
        painter.setPen(pen);
        if (name == QLatin1String("person.crop.circle")) {
            painter.drawEllipse(QRectF(at(0.05, 0.05), at(0.95, 0.95)));
            painter.drawEllipse(QRectF(at(0.36, 0.22), at(0.64, 0.5)));
            // The ellipse reaches down to 1.05, outside the square, but only its upper part from
            // 20 to 160 degrees is drawn.
            painter.drawArc(QRectF(at(0.22, 0.56), at(0.78, 1.05)), 20 * 16, 140 * 16);
        } else {
            painter.drawPath(personShape(at, 0.5, 0.1, 1.1));
        }
    } else if (name == QLatin1String("person.2.fill") || name == QLatin1String("person.badge.plus")
               || name == QLatin1String("person.wave.2.fill")) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        if (name == QLatin1String("person.2.fill")) {
            // The smaller figure to the right goes first and the larger one is painted over it.
            // Both share one colour, so where they overlap they merge.
            painter.drawPath(personShape(at, 0.66, 0.2, 0.9));
            painter.drawPath(personShape(at, 0.36, 0.12, 1.1));
        } else if (name == QLatin1String("person.badge.plus")) {
            painter.drawPath(personShape(at, 0.4, 0.12, 1.1));
            // The plus is stroked, so the pen dropped for the filled figure has to be set again.
            painter.setPen(pen);
            painter.drawLine(at(0.82, 0.5), at(0.82, 0.86));
            painter.drawLine(at(0.64, 0.68), at(1.0, 0.68));
        } else {
            painter.drawPath(personShape(at, 0.5, 0.14, 1.0));
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            // The arcs cover 120 to 240 degrees on the left and -60 to 60 on the right, so they
            // bulge away from the figure on both sides.
            painter.drawArc(QRectF(at(0.0, 0.1), at(0.3, 0.6)), 120 * 16, 120 * 16);
            painter.drawArc(QRectF(at(0.7, 0.1), at(1.0, 0.6)), -60 * 16, 120 * 16);
        }
    } else if (name.startsWith(QLatin1String("phone."))) {
        // The prefix catches every name starting with "phone.", including those WindowSymbols
        // might draw. A suffix not tested below gets the two arcs of the last case.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(handset(at));
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        if (name == QLatin1String("phone.arrow.up.right")) {
            painter.drawLine(at(0.6, 0.4), at(0.92, 0.08));
            painter.drawPolyline(QPolygonF{at(0.7, 0.08), at(0.92, 0.08), at(0.92, 0.3)});
        } else if (name == QLatin1String("phone.arrow.down.left.fill")) {
            // Same shaft as the arrow above, with the head at the inner end instead of the corner.
            painter.drawLine(at(0.92, 0.08), at(0.6, 0.4));
            painter.drawPolyline(QPolygonF{at(0.6, 0.18), at(0.6, 0.4), at(0.82, 0.4)});
        } else {
            // Quarter circles from 0 to 90 degrees around the shared centre (0.75, 0.25), opening
            // to the upper right.
            painter.drawArc(QRectF(at(0.5, 0.0), at(1.0, 0.5)), 0, 90 * 16);
            painter.drawArc(QRectF(at(0.62, 0.12), at(0.88, 0.38)), 0, 90 * 16);
        }
    } else if (name == QLatin1String("clock.arrow.circlepath")) {
        pen.setWidthF(std::max(1.0, s * 0.08));
        painter.setPen(pen);
        // A negative span runs clockwise: from 200 degrees by 300 to -100, which leaves a 60
        // degree gap at the lower left. The arrowhead below sits at the arc's starting point.
        painter.drawArc(QRectF(at(0.1, 0.1), at(0.9, 0.9)), 200 * 16, -300 * 16);
        painter.drawPolyline(QPolygonF{at(0.05, 0.45), at(0.13, 0.62), at(0.28, 0.5)});
        painter.drawPolyline(QPolygonF{at(0.5, 0.3), at(0.5, 0.5), at(0.64, 0.6)});
    } else if (name == QLatin1String("exclamationmark.triangle")) {
        pen.setWidthF(std::max(1.0, s * 0.08));
        painter.setPen(pen);
        painter.drawPolygon(QPolygonF{at(0.5, 0.08), at(0.95, 0.9), at(0.05, 0.9)});
        painter.drawLine(at(0.5, 0.38), at(0.5, 0.62));
        painter.drawPoint(at(0.5, 0.76));
    } else if (WindowSymbols::has(name)) {
        // The windows' drawings of the same names.
        const int side = std::max(1, int(std::ceil(s)));
        // The side is rounded up and at least 1, so s = 13.2 asks for 14. An empty source
        // rectangle means the whole pixmap, which is scaled into r.
        painter.drawPixmap(r, WindowSymbols::pixmap(name, color, side, 2.0), QRectF());
    }
    painter.restore();
}

// pointSize only feeds sizeHint(); painting follows whatever size the layout gives the widget.
SymbolView::SymbolView(const QString& name, double pointSize, QWidget* parent)
    : QWidget(parent), size_(pointSize), color_(Qt::black)
{
    // Clicks and hovering go to the widget underneath, so a symbol placed on a button does not
    // block it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSymbol(name);
}

void SymbolView::setSymbol(const QString& name)
{
    setProperty("symbol", name);
    // paintEvent() prefers an image, so one left here would hide the new symbol.
    image_ = QImage();
    update();
}

void SymbolView::setImage(const QImage& templateImage)
{
    image_ = templateImage;
    // Keeps symbol() from reporting the drawing that the image has replaced.
    setProperty("symbol", QString());
    update();
}

void SymbolView::setColor(const QColor& color)
{
    color_ = color;
    update();
}

QSize SymbolView::sizeHint() const
{
    // Rounded up to whole pixels, so 12.5 asks for 13.
    const int side = int(std::ceil(size_));
    return QSize(side, side);
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The half-unit inset on each side turns a 16 by 16 widget into a 15 by 15 box, leaving
    // strokes near the edge some room.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (!image_.isNull()) {
        // A template image: its shape, in the surrounding colour.
        QImage tinted(size() * devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
        // The buffer is allocated in device pixels, 32 by 32 for a 16 by 16 widget at ratio 2.
        // Setting the ratio lets the painting below keep using logical coordinates.
        tinted.setDevicePixelRatio(devicePixelRatioF());
        // A new QImage has undefined contents, and the tinting step depends on the alpha found
        // here.
        tinted.fill(Qt::transparent);
        QPainter tint(&tinted);
        tint.setRenderHint(QPainter::SmoothPixmapTransform);
        tint.drawImage(QRectF(rect()), image_);
        // SourceIn keeps the fill in proportion to the alpha already present, so the image's own
        // colours vanish and only its shape remains.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(rect(), color_);
        // The painter must finish with the buffer before the buffer is drawn onto the widget.
        tint.end();
        painter.drawImage(QPointF(0, 0), tinted);
        return;
    }
    Symbols::draw(painter, symbol(), box, color_);
}

} // namespace talvenor
