/*
 * Keeps window focus as plain values: a restore succeeds only for a window listed in `existing`,
 * and a refused one leaves `focused` unchanged.
 */
#pragma once

#include "platform/WindowFocus.h"

#include <QList>

namespace talvenor {

class SimWindowFocus final : public WindowFocus {
public:
    std::optional<quint64> focused;
    QList<quint64> existing;

    std::optional<quint64> focusedWindow() const override { return focused; }
    bool restoreFocus(quint64 window) override
    {
        if (!existing.contains(window))
            return false;
        focused = window;
        return true;
    }
};

} // namespace talvenor
