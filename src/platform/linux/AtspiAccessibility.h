#pragma once

// Accessibility over AT-SPI 2: the focused element of a program and its text. Qt
// programs count offsets in UTF-16 units, GTK and most others in code points; this
// seam always speaks UTF-16 and converts inside. Password fields are never read or
// written. Main thread; every request gives up after the element's time-out.

#include "platform/TextDesktop.h"

namespace talvenor {

class AtspiAccessibility final : public Accessibility {
public:
    AtspiAccessibility();
    ~AtspiAccessibility() override;
    std::shared_ptr<AccessibleElement> focusedElement(qint64 pid) override;

private:
    bool ready_ = false;
    // The element found last time: while it keeps the focus, no search is needed.
    qint64 lastPid_ = 0;
    void* lastFocused_ = nullptr; // AtspiAccessible*, one reference held
    bool lastUtf16_ = false;
    void forgetLast();
};

} // namespace talvenor
