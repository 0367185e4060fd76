#pragma once

#include "platform/AccessibilitySwitch.h"

namespace talvenor {

// The desktop's accessibility flags, in memory; a non-zero error refuses the write.
class SimAccessibilitySwitch final : public AccessibilitySwitch {
public:
    bool accessibilityEnabled = false;
    bool screenReaderEnabled = false;
    int accessibilityError = 0;
    int screenReaderError = 0;

    QCoro::Task<int> enableAccessibility() override
    {
        if (accessibilityError == 0)
            accessibilityEnabled = true;
        co_return accessibilityError;
    }
    QCoro::Task<int> enableScreenReader() override
    {
        if (screenReaderError == 0)
            screenReaderEnabled = true;
        co_return screenReaderError;
    }
};

} // namespace talvenor
