/*
 * Builds the tray picture in steps and remembers the results. A mask comes from the first artwork
 * file that loads, or from a drawn symbol when none does; the waiting dot is then cut into it, and
 * for the tray the finished mask is filled with one ink colour. Masks and inked icons sit in two
 * caches that share one process-wide state with the search locations, so changing the locations is
 * only sound together with emptying both caches. Nothing here locks, so calls must stay on one
 * thread.
 */
#include "ui/windows/MenuBarIcon.h"

#include "ui/windows/WindowSymbols.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <optional>

namespace talvenor::MenuBarIcon {

namespace {

// The mask cache holds at most three entries, because recording rules out the dot. The inked cache
// can hold those three again for each colour that was asked for.
struct IconState {
    Locations locations;
    QHash<QString, QIcon> cache;
    QHash<QString, QIcon> tintedCache;
};

IconState& state()
{
    static IconState s;
    return s;
}

// A loaded file at 18 points, whatever its pixel size.
std::optional<QPixmap> loadAtPointSize(const QString& path)
{
    QImage image;
    // The width check also keeps the pixel ratio below from becoming zero, which would leave the
    // pixmap without a usable size.
    if (!QFileInfo::exists(path) || !image.load(path) || image.width() <= 0)
        return std::nullopt;
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    // A file 36 pixels wide gets the ratio 2.0 and so measures 18 points. Only the width counts,
    // so artwork that isn't square keeps its proportions.
    pixmap.setDevicePixelRatio(qreal(pixmap.width()) / pointSize);
    return pixmap;
}

std::optional<QIcon> loadTemplate(const QString& name)
{
    const Locations& where = state().locations;
    QStringList candidates;
    if (!where.builtIn.isEmpty())
        candidates << where.builtIn + QLatin1Char('/') + name + QStringLiteral(".png");
    // The program's folder is known only once the application object exists; before that an empty
    // setting stays empty and this place is skipped.
    const QString beside = where.besideProgram.isEmpty() && QCoreApplication::instance()
        ? QCoreApplication::applicationDirPath() + QStringLiteral("/../share/talvenor")
        : where.besideProgram;
    if (!beside.isEmpty())
        candidates << QDir(beside).filePath(name + QStringLiteral(".png"));
    // A relative folder is resolved against the current directory at the time of the call; an
    // absolute one is used as it is.
    if (!where.workingDirectory.isEmpty())
        candidates << QDir::current().filePath(QDir(where.workingDirectory).filePath(name + QStringLiteral(".png")));

    for (const QString& path : candidates) {
        const auto single = loadAtPointSize(path);
        if (!single)
            continue;
        QIcon icon;
        icon.addPixmap(*single);
        // The dense form is sought beside the file that loaded, so two folders' artwork never
        // mixes in one icon. It is optional: without it the icon has a single size.
        const QString doublePath = QFileInfo(path).dir().filePath(name + QStringLiteral("@2x.png"));
        if (const auto dense = loadAtPointSize(doublePath))
            icon.addPixmap(*dense);
        return icon;
    }
    return std::nullopt;
}

// The pixmap is 18 pixels square at ratio 1 and 36 at ratio 2, and painters on it work in points
// either way. The fill is needed because a new pixmap's contents are undefined.
QPixmap canvas(qreal dpr)
{
    QPixmap pixmap(int(pointSize * dpr), int(pointSize * dpr));
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// With symbols switched off or the symbol unknown, the icon still receives two transparent
// pixmaps, so the caller gets an empty picture and not a null icon.
QIcon fallback(bool recording)
{
    QIcon icon;
    const QString symbol = recording ? QStringLiteral("waveform") : QStringLiteral("phone.fill");
    const bool drawn = state().locations.fallbackSymbols && WindowSymbols::has(symbol);
    for (qreal dpr : {1.0, 2.0}) {
        QPixmap pixmap = canvas(dpr);
        if (drawn) {
            // A 13-point symbol with a heavier stroke, centred in the 18-point square.
            QPainter p(&pixmap);
            const QPixmap glyph = WindowSymbols::pixmap(symbol, Qt::black, 13, dpr);
            p.drawPixmap(QPointF((pointSize - 13) / 2.0, (pointSize - 13) / 2.0), glyph);
            // The first copy lies 2.5 points in from the left and top, (18 - 13) / 2; this second
            // one, 0.3 points further right, thickens the strokes.
            p.drawPixmap(QPointF((pointSize - 13) / 2.0 + 0.3, (pointSize - 13) / 2.0), glyph);
        }
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon withDot(const QIcon& base)
{
    QIcon icon;
    for (qreal dpr : {1.0, 2.0}) {
        QPixmap pixmap = canvas(dpr);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawPixmap(QRectF(0, 0, pointSize, pointSize), base.pixmap(QSize(pointSize, pointSize), dpr),
                     QRectF());
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        // Clear mode erases to transparency whatever the brush colour, leaving a gap around the
        // dot. The mode has to go back to SourceOver before the dot is drawn, or the dot would be
        // erased as well.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.drawEllipse(clearedRect());
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.drawEllipse(dotRect());
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

bool showsDot(bool recording, bool meetingWaiting, bool updateWaiting)
{
    return (meetingWaiting || updateWaiting) && !recording;
}

QString cacheKey(bool recording, bool dot)
{
    const auto word = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    return word(recording) + QLatin1Char('-') + word(dot);
}

// The dot geometry is given with the origin at the lower left of the 18-point square
// (clear circle of 7.2 at (11.65, -0.6), dot of 5.2 at (12.65, 0.4)); flipped here.
QRectF clearedRect()
{
    // The top edge is 18 - 6.6 = 11.4. The circle reaches 18.85 across and 18.6 down, past the
    // square, and the excess is clipped.
    return QRectF(11.65, pointSize - (-0.6 + 7.2), 7.2, 7.2);
}

QRectF dotRect()
{
    // The top edge is 18 - 5.6 = 12.4. Both circles are centred on (15.25, 15), so the gap is 1
    // point wide all round; move one and the other must follow.
    return QRectF(12.65, pointSize - (0.4 + 5.2), 5.2, 5.2);
}

QIcon image(bool recording, bool meetingWaiting, bool updateWaiting)
{
    const bool dot = showsDot(recording, meetingWaiting, updateWaiting);
    const QString key = cacheKey(recording, dot);
    auto& cache = state().cache;
    if (const auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    QIcon icon = loadTemplate(recording ? QStringLiteral("menubar-recording") : QStringLiteral("menubar-idle"))
                     .value_or(QIcon());
    if (icon.isNull())
        icon = fallback(recording);
    if (dot)
        icon = withDot(icon);
    // The flag is set last because withDot() returns a new icon that doesn't carry it over.
    icon.setIsMask(true);
    cache.insert(key, icon);
    return icon;
}

QIcon tinted(const QIcon& mask, const QColor& ink)
{
    QIcon icon;
    for (qreal dpr : {1.0, 2.0}) {
        QPixmap pixmap = canvas(dpr);
        QPainter p(&pixmap);
        p.drawPixmap(QRectF(0, 0, pointSize, pointSize), mask.pixmap(QSize(pointSize, pointSize), dpr), QRectF());
        // SourceIn keeps the mask's alpha and replaces its colour, so a half-transparent edge
        // becomes half-transparent ink. The mask has to be painted first, since it is what the ink
        // is cut to.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(QRectF(0, 0, pointSize, pointSize), ink);
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon trayImage(bool recording, bool meetingWaiting, bool updateWaiting, const QColor& ink)
{
    // The colour is part of the key, alpha included, as in "false-true@#ff202020", so a change of
    // panel colour builds a new icon and does not return the old one.
    const QString key = cacheKey(recording, showsDot(recording, meetingWaiting, updateWaiting))
        + QLatin1Char('@') + ink.name(QColor::HexArgb);
    auto& cache = state().tintedCache;
    if (const auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    QIcon icon = tinted(image(recording, meetingWaiting, updateWaiting), ink);
    cache.insert(key, icon);
    return icon;
}

void resetForTesting(const Locations& locations)
{
    state().locations = locations;
    state().cache.clear();
    // Inked icons are made from the masks, so leaving them would keep showing artwork from the
    // former locations.
    state().tintedCache.clear();
}

} // namespace talvenor::MenuBarIcon
