#pragma once

// Launch at login in memory: the answer the desktop gives, what was asked of it, and
// a failure to script.

#include "platform/LaunchAtLogin.h"

#include <QList>

namespace talvenor {

class SimLaunchAtLogin final : public LaunchAtLogin {
public:
    bool enabled = false;
    // When set, set() fails with this text and changes nothing.
    std::optional<QString> failure;
    // When set, a successful set() leaves the desktop's answer at this value (a
    // registration that still waits for the user, say).
    std::optional<bool> statusAfterSet;
    QList<bool> requests;

    bool isEnabled() const override { return enabled; }
    std::optional<QString> set(bool value) override
    {
        requests << value;
        if (failure)
            return failure;
        enabled = statusAfterSet.value_or(value);
        return std::nullopt;
    }
};

} // namespace talvenor
