#pragma once

// Our own drawings of the small symbols the floating views use, keyed by symbol name
// ("xmark", "checkmark", "globe", …). The widget carries the name as its "symbol"
// property, so tests read which symbol shows without looking at pixels.

#include <QColor>
#include <QWidget>

class QPainter;

namespace talvenor {

namespace Symbols {
// False for a name we have no drawing of (nothing is drawn).
bool has(const QString& name);
void draw(QPainter& painter, const QString& name, const QRectF& box, const QColor& color);
} // namespace Symbols

class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(const QString& name, double pointSize, QWidget* parent = nullptr);
    void setSymbol(const QString& name);
    void setImage(const QImage& templateImage); // drawn in the colour, by its alpha
    void setColor(const QColor& color);
    QString symbol() const { return property("symbol").toString(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double size_;
    QColor color_;
    QImage image_;
};

} // namespace talvenor
