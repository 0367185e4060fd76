#pragma once

#include "platform/Screens.h"

namespace talvenor {

// Screens set by the test; the first screen's height drives the flip like the real one.
class SimScreens final : public Screens {
public:
    QList<ScreenInfo> list{{QRectF(0, 0, 1440, 900), QRectF(0, 0, 1440, 875)}};
    std::optional<QPointF> mouse = QPointF(720, 450);
    bool reducedMotion = false;
    QList<quint64> onAllDesktops;

    QList<ScreenInfo> screens() const override { return list; }
    std::optional<QPointF> mouseLocation() const override { return mouse; }
    bool reduceMotion() const override { return reducedMotion; }
    void showOnAllDesktops(quint64 window) override { onAllDesktops << window; }
    double firstScreenHeight() const override { return list.isEmpty() ? 0.0 : list.first().frame.height(); }
};

} // namespace talvenor
