#pragma once

// The accessibility bus's status on the session bus: org.a11y.Status's IsEnabled and
// ScreenReaderEnabled properties of /org/a11y/bus at org.a11y.Bus.

#include "platform/AccessibilitySwitch.h"

namespace talvenor {

class DBusAccessibilitySwitch final : public AccessibilitySwitch {
public:
    QCoro::Task<int> enableAccessibility() override;
    QCoro::Task<int> enableScreenReader() override;

private:
    static QCoro::Task<int> setFlag(QString property);
};

} // namespace talvenor
