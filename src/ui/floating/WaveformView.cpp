/*
 * Draws a row of capsules whose heights follow the newest levels of a meter. A change of the
 * levels starts a 60 Hz timer; its steps move the shown levels towards their targets by a damped
 * spring, ask for a repaint, and stop the timer once the bars rest. Painting reads the shown
 * levels, not the meter, so the motion lives wholly in shown_ and velocity_, which keep one entry
 * per bar.
 */
#include "ui/floating/WaveformView.h"

#include "ui/floating/Theme.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace talvenor {

double WaveformBar::height(double level, bool isRecording, double minHeight, double maxHeight)
{
    // The exponent below 1 lifts quiet sounds: level 0.1 gives about 0.4, so between 4 and 20 the
    // bar is about 10.4 high. Negative levels are cut to 0 first, because pow of a negative base
    // with a fractional exponent is NaN.
    const double g = isRecording ? std::pow(std::max(level, 0.0), 0.4) : 0.15;
    const double h = minHeight + (maxHeight - minHeight) * g;
    return std::max(std::min(h, maxHeight), minHeight);
}

WaveformView::WaveformView(AudioLevelMeter& meter, bool isRecording, int barCount, double maxHeight,
                           double minHeight, QWidget* parent)
    : QWidget(parent), meter_(meter), isRecording_(isRecording), barCount_(std::max(barCount, 0)),
      maxHeight_(maxHeight), minHeight_(minHeight)
{
    setObjectName(QStringLiteral("waveform"));
    setAttribute(Qt::WA_TranslucentBackground);
    // Bars start at their current levels, so the first paint shows no movement.
    for (int i = 0; i < barCount_; ++i)
        shown_.push_back(getLevel(i));
    velocity_.assign(shown_.size(), 0.0);
    levels_ = meter_.levels.onSet([this](const QList<double>&) { startSpring(); });
}

double WaveformView::displayedLevel(int index) const
{
    return index >= 0 && size_t(index) < shown_.size() ? shown_[size_t(index)] : 0.1;
}

void WaveformView::startSpring()
{
    // A running spring reads its targets afresh in each step, so new levels need no restart and
    // the bars keep their velocity.
    if (spring_.isScheduled())
        return;
    // Resets the clock reading, or the idle time since the last run would count as elapsed.
    lastStep_ = Clock::shared().uptime();
    spring_ = Clock::shared().every(1.0 / 60.0, this, [this] { stepSpring(); });
}

void WaveformView::stepSpring()
{
    const double now = Clock::shared().uptime();
    // Caps a late tick at a quarter second, which bounds the loop below to about 60 steps; a
    // punctual tick takes about 4.
    double remaining = std::min(now - lastStep_, 0.25);
    lastStep_ = now;
    constexpr double pi = 3.14159265358979323846;
    // Spring constants for unit mass: response 0.18 and damping 0.86 give a stiffness of about
    // 1218 and a damping of about 60.
    const double stiffness = std::pow(2 * pi / springResponse, 2);
    const double damping = 4 * pi * springDamping / springResponse;
    bool moving = false;
    // Small fixed steps keep the spring stable whatever the timer's pace.
    while (remaining > 1e-9) {
        const double dt = std::min(remaining, 1.0 / 240.0);
        remaining -= dt;
        for (size_t i = 0; i < shown_.size(); ++i) {
            const double target = getLevel(int(i));
            const double force = stiffness * (target - shown_[i]) - damping * velocity_[i];
            // The position uses the velocity just updated; with the old velocity the integration
            // would be less stable.
            velocity_[i] += force * dt;
            shown_[i] += velocity_[i] * dt;
        }
    }
    for (size_t i = 0; i < shown_.size(); ++i) {
        const double target = getLevel(int(i));
        // Both tests are needed: a bar that crosses its target at speed is close to it but not at
        // rest.
        if (std::abs(target - shown_[i]) < 1e-3 && std::abs(velocity_[i]) < 1e-2) {
            shown_[i] = target;
            velocity_[i] = 0;
        } else {
            moving = true;
        }
    }
    update();
    if (!moving)
        spring_.cancel();
}

void WaveformView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Nothing to animate while hidden: jump to the levels.
    spring_.cancel();
    for (size_t i = 0; i < shown_.size(); ++i) {
        shown_[i] = getLevel(int(i));
        velocity_[i] = 0;
    }
}

double WaveformView::getLevel(const QList<double>& levels, int barCount, int index)
{
    if (levels.isEmpty())
        return 0.1;
    // With 5 levels and 3 bars, take is 3 and first is 2, so bar 0 shows levels[2]. With fewer
    // levels than bars, the levels fill the row from the left and the remaining bars get 0.1.
    const qsizetype take = std::min<qsizetype>(std::max(barCount, 0), levels.size());
    const qsizetype first = levels.size() - take;
    if (index < 0 || index >= take)
        return 0.1;
    return std::clamp(levels.at(first + index), 0.05, 1.0);
}

void WaveformView::setRecording(bool recording)
{
    isRecording_ = recording;
    update();
}

QSize WaveformView::sizeHint() const
{
    // There is one gap fewer than bars: 5 bars need 15 + 10 = 25. The max keeps zero bars from
    // giving a negative gap.
    const double w = barCount_ * WaveformBar::width + std::max(barCount_ - 1, 0) * spacing;
    return QSize(int(std::ceil(w)), int(std::ceil(maxHeight_)));
}

void WaveformView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = Theme::isDark(palette());
    const double total = barCount_ * WaveformBar::width + std::max(barCount_ - 1, 0) * spacing;
    double x = (width() - total) / 2.0;
    for (int i = 0; i < barCount_; ++i) {
        const double h = WaveformBar::height(displayedLevel(i), isRecording_, minHeight_, maxHeight_);
        const QRectF bar(x, (height() - h) / 2.0, WaveformBar::width, h);
        QLinearGradient fill(bar.topLeft(), bar.bottomLeft());
        if (isRecording_) {
            fill.setColorAt(0, Theme::color(Theme::Role::accent, dark));
            fill.setColorAt(1, Theme::color(Theme::Role::accent, dark));
        } else {
            QColor top = Theme::color(Theme::Role::muted, dark);
            QColor bottom = top;
            // Scales the alpha the colour already has: muted at 0.5 fades from 0.2 at the top to
            // 0.1 at the bottom.
            top.setAlphaF(top.alphaF() * 0.4f);
            bottom.setAlphaF(bottom.alphaF() * 0.2f);
            fill.setColorAt(0, top);
            fill.setColorAt(1, bottom);
        }
        QPainterPath capsule;
        capsule.addRoundedRect(bar, WaveformBar::width / 2.0, WaveformBar::width / 2.0);
        painter.fillPath(capsule, fill);
        x += WaveformBar::width + spacing;
    }
}

} // namespace talvenor
