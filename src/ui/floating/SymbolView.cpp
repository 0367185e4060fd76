#include "ui/floating/SymbolView.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace talvenor {

namespace {
const QStringList knownSymbols{
    QStringLiteral("xmark"),
    QStringLiteral("checkmark"),
    QStringLiteral("globe"),
    QStringLiteral("apple.logo"),
    QStringLiteral("chevron.left.forwardslash.chevron.right"),
    QStringLiteral("person.crop.circle.badge.exclamationmark"),
};
} // namespace

bool Symbols::has(const QString& name)
{
    return knownSymbols.contains(name);
}

void Symbols::draw(QPainter& painter, const QString& name, const QRectF& box, const QColor& color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = std::min(box.width(), box.height());
    const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
    QPen pen(color, std::max(1.0, s * 0.12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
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
        pen.setWidthF(std::max(1.0, s * 0.08));
        painter.setPen(pen);
        painter.drawEllipse(r.adjusted(s * 0.08, s * 0.08, -s * 0.08, -s * 0.08));
        painter.drawEllipse(QRectF(at(0.32, 0.08), at(0.68, 0.92)));
        painter.drawLine(at(0.08, 0.5), at(0.92, 0.5));
    } else if (name == QLatin1String("apple.logo")) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        QPainterPath body;
        body.addEllipse(QRectF(at(0.15, 0.3), at(0.85, 0.95)));
        QPainterPath bite;
        bite.addEllipse(QRectF(at(0.72, 0.45), at(1.0, 0.72)));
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
        painter.drawArc(QRectF(at(0.18, 0.5), at(0.67, 0.95)), 30 * 16, 120 * 16);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(at(0.62, 0.62), at(1.0, 1.0)));
        painter.setPen(QPen(Qt::white, std::max(1.0, s * 0.06), Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(at(0.81, 0.68), at(0.81, 0.84));
        painter.drawPoint(at(0.81, 0.92));
    }
    painter.restore();
}

SymbolView::SymbolView(const QString& name, double pointSize, QWidget* parent)
    : QWidget(parent), size_(pointSize), color_(Qt::black)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSymbol(name);
}

void SymbolView::setSymbol(const QString& name)
{
    setProperty("symbol", name);
    image_ = QImage();
    update();
}

void SymbolView::setImage(const QImage& templateImage)
{
    image_ = templateImage;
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
    const int side = int(std::ceil(size_));
    return QSize(side, side);
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (!image_.isNull()) {
        // A template image: its shape, in the surrounding colour.
        QImage tinted(size() * devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
        tinted.setDevicePixelRatio(devicePixelRatioF());
        tinted.fill(Qt::transparent);
        QPainter tint(&tinted);
        tint.setRenderHint(QPainter::SmoothPixmapTransform);
        tint.drawImage(QRectF(rect()), image_);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(rect(), color_);
        tint.end();
        painter.drawImage(QPointF(0, 0), tinted);
        return;
    }
    Symbols::draw(painter, symbol(), box, color_);
}

} // namespace talvenor
