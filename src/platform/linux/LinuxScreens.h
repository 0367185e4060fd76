#pragma once

// The screens as Qt reports them, flipped into bottom-left coordinates, and the
// desktop's animation setting (GNOME's, where its settings schema is installed).
// Main thread.

#include "platform/Screens.h"
#include "platform/WindowFocus.h"

namespace talvenor {

class LinuxScreens final : public Screens {
public:
    QList<ScreenInfo> screens() const override;
    std::optional<QPointF> mouseLocation() const override;
    bool reduceMotion() const override;
    double firstScreenHeight() const override;
    double firstScreenTop() const override;
    // Sets _NET_WM_DESKTOP to "all" (X11 only; elsewhere nothing).
    void showOnAllDesktops(quint64 nativeWindow) override;
};

// The focused window of the X11 display Qt is connected to; nothing on other platforms.
class X11WindowFocus final : public WindowFocus {
public:
    std::optional<quint64> focusedWindow() const override;
    bool restoreFocus(quint64 window) override;
};

} // namespace talvenor
