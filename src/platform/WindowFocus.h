#pragma once

// Which window of the desktop has the keyboard, so a panel that takes the keyboard for a
// moment can hand it back to where it was. Main thread.

#include <QtGlobal>

#include <optional>

namespace talvenor {

class WindowFocus {
public:
    virtual ~WindowFocus() = default;
    // The desktop's handle of the focused window, or none.
    virtual std::optional<quint64> focusedWindow() const = 0;
    // Gives the keyboard back to that window; false when it is gone.
    virtual bool restoreFocus(quint64 window) = 0;
};

} // namespace talvenor
