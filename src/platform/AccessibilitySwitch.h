#pragma once

// The desktop-wide accessibility switch. Chromium and Electron programs build their
// accessibility tree only when the desktop says assistive technology is running.

namespace talvenor {

class AccessibilitySwitch {
public:
    virtual ~AccessibilitySwitch() = default;
    // Each switches one flag on; 0 on success, else an error number.
    virtual int enableAccessibility() = 0;
    virtual int enableScreenReader() = 0;
};

} // namespace talvenor
