#pragma once

#include "foundation/Published.h"

namespace talvenor {

// The clean-up configuration with the user's own vendor key: switched on from
// "cleanupEnabled". The vendors, models and keys arrive with the clean-up service.
class CleanupSettings {
public:
    static CleanupSettings& shared();
    Published<bool> isEnabled;
    Published<bool> hasAPIKey{false};

private:
    CleanupSettings();
};

} // namespace talvenor
