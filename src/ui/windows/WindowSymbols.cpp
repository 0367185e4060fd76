/*
 * Draws the program's symbols from vector paths, so they stay sharp at any size and take any ink
 * colour. A table maps each name to a function that paints with a given painter; pixmap looks the
 * name up, prepares a transparent surface and a scaled painter, and runs the function. The helpers
 * above the table build paths, fill them or cut them out again. Within a drawing the order counts,
 * because a cut removes only what has been painted before it. icon wraps two renderings of one
 * symbol.
 */
#include "ui/windows/WindowSymbols.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <functional>

namespace talvenor::WindowSymbols {

namespace {

// Every drawing works in a 16 x 16 box; the painter is scaled to the requested size.
// Cut-outs clear the pixmap, so a filled symbol shows its inner lines in the background.
using Drawing = std::function<void(QPainter&, const QColor&)>;

// Round caps reach half the pen width past each end point, which the coordinates of the drawings
// have to allow for near the edge of the box.
QPen stroke(const QColor& ink, qreal width = 1.5)
{
    QPen pen(ink, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Leaves the painter without a pen and with the ink as brush, so a drawing that strokes lines
// after a fill must set its pen again.
void fill(QPainter& p, const QPainterPath& path, const QColor& ink)
{
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawPath(path);
}

// Clears `path` (filled) or its outline (`width` > 0) from what is drawn so far.
void cut(QPainter& p, const QPainterPath& path, qreal width = 0)
{
    // Saving and restoring keeps the Clear mode, the pen and the brush of the cut from leaking
    // into the strokes that follow.
    p.save();
    // Clear mode makes the covered pixels transparent whatever the colour, so black is only a
    // placeholder for full coverage.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    if (width > 0) {
        p.setPen(stroke(Qt::black, width));
        p.setBrush(Qt::NoBrush);
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
    }
    p.drawPath(path);
    p.restore();
}

QPainterPath circle(QPointF centre, qreal radius)
{
    QPainterPath path;
    path.addEllipse(centre, radius, radius);
    return path;
}

// The shoulders are one curve whose two control points lie on the top edge of the body box, so it
// rises to three quarters of the box's height. At scale 1 with the head centre at y 0, the box
// spans 3.2 to 9.2 and the curve peaks at 4.7, clear of the head, which ends at 2.4.
QPainterPath person(QPointF headCentre, qreal scale)
{
    QPainterPath path;
    path.addEllipse(headCentre, 2.4 * scale, 2.4 * scale);
    const QRectF body(headCentre.x() - 4.2 * scale, headCentre.y() + 3.2 * scale, 8.4 * scale, 6.0 * scale);
    QPainterPath shoulders;
    shoulders.moveTo(body.left(), body.bottom());
    shoulders.cubicTo(body.left(), body.top(), body.right(), body.top(), body.right(), body.bottom());
    shoulders.closeSubpath();
    return path.united(shoulders);
}

QPainterPath microphone()
{
    QPainterPath path;
    path.addRoundedRect(QRectF(5.5, 1, 5, 9), 2.5, 2.5);
    return path;
}

void microphoneStand(QPainter& p, const QColor& ink)
{
    p.setPen(stroke(ink, 1.3));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. From 200
    // over 140 degrees the arc runs through the bottom at 270, where the stem below takes over.
    p.drawArc(QRectF(3.3, 4.5, 9.4, 8), 200 * 16, 140 * 16);
    p.drawLine(QPointF(8, 12.6), QPointF(8, 15));
}

QPainterPath waveformBars(QRectF box)
{
    const qreal heights[] = {0.35, 0.75, 1.0, 0.6, 0.3};
    // Each bar gets a fifth of the width and fills the middle 60 percent of it. In a box 15 wide
    // the step is 3, a bar is 1.8 wide and its corner radius is 0.9, half the bar, which makes the
    // ends round.
    const qreal step = box.width() / 5.0;
    QPainterPath path;
    for (int i = 0; i < 5; ++i) {
        const qreal h = box.height() * heights[i];
        path.addRoundedRect(QRectF(box.left() + i * step + step * 0.2, box.center().y() - h / 2, step * 0.6, h),
                            step * 0.3, step * 0.3);
    }
    return path;
}

// The centre is the control point of all four curves, which pulls the sides inwards and leaves
// four sharp points at distance r.
QPainterPath sparkle(QPointF c, qreal r)
{
    QPainterPath path;
    path.moveTo(c.x(), c.y() - r);
    path.quadTo(c, QPointF(c.x() + r, c.y()));
    path.quadTo(c, QPointF(c.x(), c.y() + r));
    path.quadTo(c, QPointF(c.x() - r, c.y()));
    path.quadTo(c, QPointF(c.x(), c.y() - r));
    return path;
}

QPainterPath handset(qreal angleDegrees)
{
    QPainterPath path;
    path.moveTo(3.2, 1.8);
    path.cubicTo(2.0, 2.2, 1.2, 3.6, 1.6, 5.6);
    path.cubicTo(2.6, 10.0, 6.0, 13.4, 10.4, 14.4);
    path.cubicTo(12.4, 14.8, 13.8, 14.0, 14.2, 12.8);
    path.lineTo(14.4, 11.4);
    path.lineTo(11.2, 9.6);
    path.lineTo(9.6, 11.0);
    path.cubicTo(7.6, 10.0, 6.0, 8.4, 5.0, 6.4);
    path.lineTo(6.4, 4.8);
    path.lineTo(4.6, 1.6);
    path.closeSubpath();
    // The calls apply to a point in reverse order: it is moved so that the box centre is the
    // origin, turned, then moved back. Without the two shifts the handset would swing round the
    // corner of the box. With y pointing down, positive angles turn clockwise.
    QTransform turn;
    turn.translate(8, 8);
    turn.rotate(angleDegrees);
    turn.translate(-8, -8);
    return turn.map(path);
}

QPainterPath triangle()
{
    QPainterPath path;
    path.moveTo(8, 1.2);
    path.lineTo(15.2, 14.4);
    path.lineTo(0.8, 14.4);
    path.closeSubpath();
    return path;
}

// The path encloses no area, so it has to be cut with a width; a filled cut would remove nothing.
QPainterPath line(QPointF a, QPointF b)
{
    QPainterPath path;
    path.moveTo(a);
    path.lineTo(b);
    return path;
}

// The table is built on first use and lives until the program ends, so references and iterators
// into it stay valid between calls.
const QHash<QString, Drawing>& drawings()
{
    static const QHash<QString, Drawing> table{
        {QStringLiteral("person.circle.fill"),
         [](QPainter& p, const QColor& ink) {
             fill(p, circle({8, 8}, 7.5), ink);
             // The intersection keeps the shoulders off the rim. Their lower corners lie about 7.2
             // from the centre and are trimmed to 6.6, which leaves a rim of 0.9 in the disc of
             // radius 7.5.
             cut(p, person({8, 5.8}, 0.9).intersected(circle({8, 8}, 6.6)));
         }},
        {QStringLiteral("person.circle"),
         [](QPainter& p, const QColor& ink) {
             p.setPen(stroke(ink, 1.2));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QPointF(8, 8), 7, 7);
             // The limit of 6.4 is the inner edge of the ring: radius 7 less half of the 1.2 pen.
             fill(p, person({8, 5.8}, 0.85).intersected(circle({8, 8}, 6.4)), ink);
         }},
        {QStringLiteral("mic.fill"),
         [](QPainter& p, const QColor& ink) {
             fill(p, microphone(), ink);
             microphoneStand(p, ink);
         }},
        {QStringLiteral("mic.slash.fill"),
         [](QPainter& p, const QColor& ink) {
             fill(p, microphone(), ink);
             microphoneStand(p, ink);
             // The cut is wider than the slash drawn next, which leaves a gap of (3.2 - 1.4) / 2 =
             // 0.9 on both sides, so the slash stands apart from the microphone.
             cut(p, line({1.5, 1.5}, {14.5, 14.5}), 3.2);
             p.setPen(stroke(ink, 1.4));
             p.drawLine(QPointF(2, 2), QPointF(14, 14));
         }},
        {QStringLiteral("waveform"),
         [](QPainter& p, const QColor& ink) { fill(p, waveformBars(QRectF(0.5, 1.5, 15, 13)), ink); }},
        {QStringLiteral("waveform.circle.fill"),
         [](QPainter& p, const QColor& ink) {
             fill(p, circle({8, 8}, 7.8), ink);
             cut(p, waveformBars(QRectF(3.2, 4, 9.6, 8)));
         }},
        {QStringLiteral("wand.and.stars"),
         [](QPainter& p, const QColor& ink) {
             p.setPen(stroke(ink, 1.8));
             p.drawLine(QPointF(2, 14), QPointF(10, 6));
             fill(p, sparkle({12, 3.5}, 2.6), ink);
             fill(p, sparkle({5, 3.5}, 1.6), ink);
             fill(p, sparkle({13, 10}, 1.6), ink);
         }},
        {QStringLiteral("timer"),
         [](QPainter& p, const QColor& ink) {
             p.setPen(stroke(ink, 1.3));
             p.setBrush(Qt::NoBrush);
             // The dial sits one unit below the middle of the box to make room for the button
             // stroke at y 1.5.
             p.drawEllipse(QPointF(8, 9), 6, 6);
             p.drawLine(QPointF(8, 9), QPointF(10.6, 6.4));
             p.drawLine(QPointF(6.5, 1.5), QPointF(9.5, 1.5));
         }},
        {QStringLiteral("phone.fill"), [](QPainter& p, const QColor& ink) { fill(p, handset(0), ink); }},
        {QStringLiteral("phone.down.fill"), [](QPainter& p, const QColor& ink) { fill(p, handset(135), ink); }},
        {QStringLiteral("stop.circle.fill"),
         [](QPainter& p, const QColor& ink) {
             fill(p, circle({8, 8}, 7.5), ink);
             QPainterPath square;
             square.addRoundedRect(QRectF(5.2, 5.2, 5.6, 5.6), 1, 1);
             cut(p, square);
         }},
        {QStringLiteral("play.fill"),
         [](QPainter& p, const QColor& ink) {
             // This local path hides the triangle() helper, whose triangle points up instead of
             // right.
             QPainterPath triangle;
             triangle.moveTo(4, 2.5);
             triangle.lineTo(13.5, 8);
             triangle.lineTo(4, 13.5);
             triangle.closeSubpath();
             fill(p, triangle, ink);
         }},
        {QStringLiteral("stop.fill"),
         [](QPainter& p, const QColor& ink) {
             QPainterPath square;
             square.addRoundedRect(QRectF(3, 3, 10, 10), 1.5, 1.5);
             fill(p, square, ink);
         }},
        {QStringLiteral("trash"),
         [](QPainter& p, const QColor& ink) {
             p.setPen(stroke(ink, 1.2));
             p.setBrush(Qt::NoBrush);
             p.drawLine(QPointF(2.5, 4), QPointF(13.5, 4));
             p.drawLine(QPointF(6, 4), QPointF(6.5, 2));
             p.drawLine(QPointF(6.5, 2), QPointF(9.5, 2));
             p.drawLine(QPointF(9.5, 2), QPointF(10, 4));
             // The can is left open at the top, where the lid line at y 4 already closes it.
             QPainterPath can;
             can.moveTo(4, 4);
             can.lineTo(5, 14);
             can.lineTo(11, 14);
             can.lineTo(12, 4);
             p.drawPath(can);
             p.drawLine(QPointF(7, 6.5), QPointF(7, 11.5));
             p.drawLine(QPointF(9, 6.5), QPointF(9, 11.5));
         }},
        {QStringLiteral("xmark.circle"),
         [](QPainter& p, const QColor& ink) {
             p.setPen(stroke(ink, 1.2));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QPointF(8, 8), 7, 7);
             p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
             p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
         }},
        {QStringLiteral("record.circle"),
         [](QPainter& p, const QColor& ink) {
             p.setPen(stroke(ink, 1.2));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QPointF(8, 8), 7, 7);
             fill(p, circle({8, 8}, 3.8), ink);
         }},
        {QStringLiteral("person.2.wave.2.fill"),
         [](QPainter& p, const QColor& ink) {
             fill(p, person({5.4, 5.2}, 0.75), ink);
             fill(p, person({10.6, 5.2}, 0.75), ink);
             p.setPen(stroke(ink, 1.1));
             p.setBrush(Qt::NoBrush);
             p.drawArc(QRectF(-1.5, 1.5, 5, 7), 120 * 16, 120 * 16);
             p.drawArc(QRectF(12.5, 1.5, 5, 7), -60 * 16, 120 * 16);
         }},
        {QStringLiteral("sparkle.magnifyingglass"),
         [](QPainter& p, const QColor& ink) {
             p.setPen(stroke(ink, 1.4));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QPointF(6.5, 6.5), 5, 5);
             p.setPen(stroke(ink, 2.2));
             // The handle begins just outside the lens, whose edge crosses the diagonal near
             // 10.04; the thick round cap joins the two.
             p.drawLine(QPointF(10.4, 10.4), QPointF(14.6, 14.6));
             fill(p, sparkle({6.5, 6.5}, 2.6), ink);
         }},
        {QStringLiteral("bell.fill"),
         [](QPainter& p, const QColor& ink) {
             QPainterPath bell;
             bell.moveTo(8, 1.5);
             bell.cubicTo(4.2, 1.5, 3.6, 4.8, 3.6, 7.4);
             bell.lineTo(3.4, 10.6);
             bell.lineTo(1.8, 12.4);
             bell.lineTo(14.2, 12.4);
             bell.lineTo(12.6, 10.6);
             bell.lineTo(12.4, 7.4);
             bell.cubicTo(12.4, 4.8, 11.8, 1.5, 8, 1.5);
             bell.closeSubpath();
             bell.addEllipse(QPointF(8, 13.8), 1.8, 1.6);
             // The clapper overlaps the lower edge of the bell by 0.2. Under the default odd-even
             // rule that overlap would be a hole; simplified merges the outlines first.
             fill(p, bell.simplified(), ink);
         }},
        {QStringLiteral("exclamationmark.triangle.fill"),
         [](QPainter& p, const QColor& ink) {
             fill(p, triangle(), ink);
             // With its round caps the bar ends at y 10.45 and the dot begins at 11.1, so a strip
             // of ink keeps them apart.
             cut(p, line({8, 5.6}, {8, 9.6}), 1.7);
             cut(p, circle({8, 12.1}, 1.0));
         }},
        {QStringLiteral("arrow.down.circle.fill"),
         [](QPainter& p, const QColor& ink) {
             fill(p, circle({8, 8}, 7.5), ink);
             QPainterPath arrow;
             arrow.moveTo(8, 4);
             arrow.lineTo(8, 11.5);
             // The second moveTo starts a new subpath, so shaft and head are separate strokes cut
             // in one go.
             arrow.moveTo(4.8, 8.6);
             arrow.lineTo(8, 11.8);
             arrow.lineTo(11.2, 8.6);
             cut(p, arrow, 1.7);
         }},
        {QStringLiteral("checkmark.circle.fill"),
         [](QPainter& p, const QColor& ink) {
             fill(p, circle({8, 8}, 7.5), ink);
             QPainterPath check;
             check.moveTo(4.6, 8.2);
             check.lineTo(7.1, 10.7);
             check.lineTo(11.6, 5.6);
             // The width makes this a stroked cut; without it the area between the arms of the
             // tick would be cleared as well.
             cut(p, check, 1.7);
         }},
        {QStringLiteral("gear"),
         [](QPainter& p, const QColor& ink) {
             QPainterPath gear = circle({8, 8}, 5.4);
             // One upright tooth is turned about the centre in steps of 45 degrees. It reaches
             // down to y 4 while the disc begins at 2.6, so the two overlap and unite into one
             // outline.
             for (int i = 0; i < 8; ++i) {
                 QPainterPath tooth;
                 tooth.addRoundedRect(QRectF(6.6, 0.6, 2.8, 3.4), 0.6, 0.6);
                 QTransform t;
                 t.translate(8, 8);
                 t.rotate(45.0 * i);
                 t.translate(-8, -8);
                 gear = gear.united(t.map(tooth));
             }
             fill(p, gear, ink);
             cut(p, circle({8, 8}, 2.3));
         }},
        {QStringLiteral("character.book.closed"),
         [](QPainter& p, const QColor& ink) {
             p.setPen(stroke(ink, 1.2));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(2.5, 1, 11, 14), 1.5, 1.5);
             p.drawLine(QPointF(4.5, 1.2), QPointF(4.5, 14.8));
             // Two subpaths form a capital A: first both legs, then the crossbar at y 8.4.
             QPainterPath letter;
             letter.moveTo(6.6, 10.6);
             letter.lineTo(9, 4.2);
             letter.lineTo(11.4, 10.6);
             letter.moveTo(7.5, 8.4);
             letter.lineTo(10.5, 8.4);
             p.drawPath(letter);
         }},
        {QStringLiteral("cpu"),
         [](QPainter& p, const QColor& ink) {
             p.setPen(stroke(ink, 1.2));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(3.5, 3.5, 9, 9), 1.5, 1.5);
             fill(p, [] {
                 QPainterPath core;
                 core.addRect(QRectF(6, 6, 4, 4));
                 return core;
             }(), ink);
             // Set again because fill took the pen away. Each pass of the loop then draws one pin
             // on each of the four sides, twelve in all.
             p.setPen(stroke(ink, 1.1));
             for (qreal at : {5.8, 8.0, 10.2}) {
                 p.drawLine(QPointF(at, 0.8), QPointF(at, 3.2));
                 p.drawLine(QPointF(at, 12.8), QPointF(at, 15.2));
                 p.drawLine(QPointF(0.8, at), QPointF(3.2, at));
                 p.drawLine(QPointF(12.8, at), QPointF(15.2, at));
             }
         }},
        {QStringLiteral("info.circle"),
         [](QPainter& p, const QColor& ink) {
             p.setPen(stroke(ink, 1.2));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QPointF(8, 8), 7, 7);
             p.setPen(stroke(ink, 1.6));
             // The cap raises the top of the stem to y 6.4, while the dot ends at 5.8, so the two
             // don't touch.
             p.drawLine(QPointF(8, 7.2), QPointF(8, 11.6));
             fill(p, circle({8, 4.8}, 1.0), ink);
         }},
        {QStringLiteral("keyboard"),
         [](QPainter& p, const QColor& ink) {
             p.setPen(stroke(ink, 1.2));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(0.8, 3.2, 14.4, 9.6), 1.8, 1.8);
             QPainterPath keys;
             for (int row = 0; row < 2; ++row)
                 for (int col = 0; col < 5; ++col)
                     keys.addRect(QRectF(2.8 + col * 2.2, 5.0 + row * 2.2, 1.3, 1.3));
             keys.addRect(QRectF(4.6, 9.6, 6.8, 1.3));
             fill(p, keys, ink);
         }},
        {QStringLiteral("xmark"),
         [](QPainter& p, const QColor& ink) {
             p.setPen(stroke(ink, 2.0));
             p.drawLine(QPointF(3, 3), QPointF(13, 13));
             p.drawLine(QPointF(13, 3), QPointF(3, 13));
         }},
        {QStringLiteral("apple.logo"),
         [](QPainter& p, const QColor& ink) {
             QPainterPath fruit;
             fruit.moveTo(8, 5);
             fruit.cubicTo(5, 3.2, 1.8, 5, 2.2, 9);
             fruit.cubicTo(2.6, 12.6, 5, 15.6, 8, 14.2);
             fruit.cubicTo(11, 15.6, 13.4, 12.6, 13.8, 9);
             fruit.cubicTo(14.2, 5, 11, 3.2, 8, 5);
             fruit.closeSubpath();
             QPainterPath leaf;
             leaf.moveTo(8.2, 4.2);
             leaf.quadTo(8.4, 1.2, 11.2, 0.8);
             leaf.quadTo(11, 3.8, 8.2, 4.2);
             // United, so the overlap of leaf and fruit stays filled; the cut after it takes a
             // round bite from the right side, as far in as x 12.4.
             fill(p, fruit.united(leaf), ink);
             cut(p, circle({14.6, 7.2}, 2.2));
         }},
        {QStringLiteral("chevron.left.forwardslash.chevron.right"),
         [](QPainter& p, const QColor& ink) {
             p.setPen(stroke(ink, 1.5));
             // The brush has to be off, since drawPath would otherwise fill the two open chevrons
             // as triangles.
             p.setBrush(Qt::NoBrush);
             QPainterPath code;
             code.moveTo(5, 4);
             code.lineTo(1.2, 8);
             code.lineTo(5, 12);
             code.moveTo(11, 4);
             code.lineTo(14.8, 8);
             code.lineTo(11, 12);
             code.moveTo(9.4, 2.6);
             code.lineTo(6.6, 13.4);
             p.drawPath(code);
         }},
        {QStringLiteral("globe"),
         [](QPainter& p, const QColor& ink) {
             p.setPen(stroke(ink, 1.1));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QPointF(8, 8), 7, 7);
             p.drawEllipse(QPointF(8, 8), 3, 7);
             p.drawLine(QPointF(1, 8), QPointF(15, 8));
             // At 3.5 above and below the middle, the circle of radius 7 spans about 1.94 to
             // 14.06, so these lines end just inside it.
             p.drawLine(QPointF(2.2, 4.5), QPointF(13.8, 4.5));
             p.drawLine(QPointF(2.2, 11.5), QPointF(13.8, 11.5));
         }},
    };
    return table;
}

} // namespace

bool has(const QString& name)
{
    return drawings().contains(name);
}

// An unknown name gives a fully transparent pixmap of the requested size, so a layout keeps its
// space; call has first to tell the cases apart.
QPixmap pixmap(const QString& name, const QColor& ink, int size, qreal devicePixelRatio)
{
    // Rounded up so that a fractional ratio doesn't lose the last row: size 15 at ratio 1.5 needs
    // 22.5 and gets 23 pixels.
    const int pixels = int(std::ceil(size * devicePixelRatio));
    QPixmap out(pixels, pixels);
    out.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap has undefined contents, and the cuts need the alpha channel that this fill
    // brings.
    out.fill(Qt::transparent);
    const auto it = drawings().constFind(name);
    if (it == drawings().constEnd())
        return out;
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    // Only the logical size is scaled here, as the painter applies the device pixel ratio itself.
    // At size 24 one unit of a drawing is 1.5 logical pixels.
    p.scale(size / 16.0, size / 16.0);
    (*it)(p, ink);
    return out;
}

// Both pixmaps have the same logical size, and QIcon picks between them by the screen's pixel
// ratio. The ink is baked in, so a change of palette calls for a new icon.
QIcon icon(const QString& name, const QColor& ink, int size)
{
    QIcon result;
    result.addPixmap(pixmap(name, ink, size, 1.0));
    result.addPixmap(pixmap(name, ink, size, 2.0));
    return result;
}

} // namespace talvenor::WindowSymbols
