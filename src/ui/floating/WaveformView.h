#pragma once

// The bar waveform of the listening strip: the last levels of a meter as capsules,
// drawn in the accent colour while recording and muted otherwise. Main thread.

#include "audio/AudioLevelMeter.h"
#include "foundation/Clock.h"

#include <QWidget>

#include <vector>

namespace talvenor {

namespace WaveformBar {
// The drawn height of a bar of `level`.
double height(double level, bool isRecording, double minHeight, double maxHeight);
inline constexpr double width = 3.0;
} // namespace WaveformBar

class WaveformView : public QWidget {
    Q_OBJECT
public:
    WaveformView(AudioLevelMeter& meter, bool isRecording, int barCount, double maxHeight, double minHeight,
                 QWidget* parent = nullptr);

    // The level bar `index` shows: the last `barCount` levels, oldest first, clamped to
    // [0.05, 1]; 0.1 where there is none.
    static double getLevel(const QList<double>& levels, int barCount, int index);
    double getLevel(int index) const { return getLevel(meter_.levels.get(), barCount_, index); }

    // The level bar `index` is drawn at now: it springs towards getLevel(index).
    double displayedLevel(int index) const;

    void setRecording(bool recording);
    QSize sizeHint() const override;
    static constexpr double spacing = 2.5;
    // A spring of response 0.18 s and damping fraction 0.86 carries each bar to its level.
    static constexpr double springResponse = 0.18;
    static constexpr double springDamping = 0.86;

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    AudioLevelMeter& meter_;
    bool isRecording_;
    int barCount_;
    double maxHeight_;
    double minHeight_;
    Subscription levels_;
    std::vector<double> shown_;
    std::vector<double> velocity_;
    TimerToken spring_;
    double lastStep_ = 0;

    void startSpring();
    void stepSpring();
};

} // namespace talvenor
