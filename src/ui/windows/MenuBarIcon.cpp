#include "ui/windows/MenuBarIcon.h"

#include <QHash>
#include <QPainter>
#include <QPixmap>

namespace talvenor::MenuBarIcon {

QIcon image(bool recording, bool meetingWaiting, bool updateWaiting)
{
    static QHash<int, QIcon> cache;
    const bool dot = !recording && (meetingWaiting || updateWaiting);
    const int key = (recording ? 1 : 0) | (dot ? 2 : 0);
    if (auto it = cache.constFind(key); it != cache.constEnd())
        return *it;

    // Drawn at twice the 18-point size so it stays sharp on dense screens.
    QPixmap pixmap(36, 36);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = recording ? QColor(220, 50, 47) : QColor(40, 40, 40);
    p.setPen(QPen(ink, 3));
    p.setBrush(recording ? ink : Qt::transparent);
    p.drawRoundedRect(QRectF(12, 4, 12, 18), 6, 6);        // microphone head
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(7, 8, 22, 20), 200 * 16, 140 * 16);   // cradle
    p.drawLine(QPointF(18, 28), QPointF(18, 33));          // stand
    if (dot) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(38, 139, 210));
        p.drawEllipse(QRectF(26, 0, 10, 10));
    }
    p.end();
    QIcon icon(pixmap);
    cache.insert(key, icon);
    return icon;
}

} // namespace talvenor::MenuBarIcon
