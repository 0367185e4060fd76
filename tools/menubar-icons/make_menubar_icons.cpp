// Draws the tray pictures in src/ui/resources: menubar-idle and menubar-recording, each at
// 18 x 18 pixels and at 36 x 36 ("@2x"). Only the alpha channel counts (they are masks).
//
//   g++ -std=c++20 -fPIC make_menubar_icons.cpp $(pkg-config --cflags --libs Qt6Gui) -o make-icons
//   QT_QPA_PLATFORM=offscreen ./make-icons <repo>/src/ui/resources

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

static QImage draw(bool recording, int scale)
{
    QImage image(18 * scale, 18 * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    QPen pen(Qt::black, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    // The microphone sits left of centre so the lower right corner stays free for the dot.
    const QRectF head(4.2, 1.2, 5.6, 9.6);
    if (recording) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(head, 2.8, 2.8);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // Sound arcs to the right.
        p.drawArc(QRectF(9.4, 3.2, 4.4, 6.0), -55 * 16, 110 * 16);
        p.drawArc(QRectF(10.6, 1.4, 6.4, 9.6), -55 * 16, 110 * 16);
    } else {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(head.adjusted(0.8, 0.8, -0.8, -0.8), 2.0, 2.0);
    }
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(2.2, 5.2, 9.6, 8.4), 200 * 16, 140 * 16);
    p.drawLine(QPointF(7.0, 13.6), QPointF(7.0, 16.4));
    p.drawLine(QPointF(4.6, 16.6), QPointF(9.4, 16.6));
    return image;
}

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    for (bool recording : {false, true}) {
        const QString name = recording ? QStringLiteral("menubar-recording") : QStringLiteral("menubar-idle");
        if (!draw(recording, 1).save(out.filePath(name + QStringLiteral(".png")))
            || !draw(recording, 2).save(out.filePath(name + QStringLiteral("@2x.png"))))
            return 1;
    }
    return 0;
}
