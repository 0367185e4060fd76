#pragma once

// A bordered translucent panel background whose faint border follows light and dark
// (the first-run guide's panel uses it with border width 1 and corner radius 16).
// Main thread.

#include <QColor>
#include <QWidget>

namespace talvenor {

class AdaptiveBorderView : public QWidget {
    Q_OBJECT
public:
    explicit AdaptiveBorderView(QWidget* parent = nullptr);

    void setBorderWidth(double width);
    void setCornerRadius(double radius);
    QColor borderColor() const { return borderColor_; }
    // White at alpha 0.03 on a dark palette, black at alpha 0.03 on a light one.
    void updateBorderColor();

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    double borderWidth_ = 0;
    double cornerRadius_ = 0;
    QColor borderColor_;
};

} // namespace talvenor
