#pragma once

// The desktop-wide accessibility switch. Chromium and Electron programs build their
// accessibility tree only when the desktop says assistive technology is running.

#include <qcoro/qcorotask.h>

namespace talvenor {

class AccessibilitySwitch {
public:
    virtual ~AccessibilitySwitch() = default;
    // Each switches one flag on and answers when the desktop has: 0 on success, else an
    // error number. The caller keeps serving its events meanwhile.
    virtual QCoro::Task<int> enableAccessibility() = 0;
    virtual QCoro::Task<int> enableScreenReader() = 0;
};

} // namespace talvenor
