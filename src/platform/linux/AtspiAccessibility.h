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
    std::shared_ptr<AccessibleElement> focusedElement(qint64 pid) override;

private:
    bool ready_ = false;
};

} // namespace talvenor
