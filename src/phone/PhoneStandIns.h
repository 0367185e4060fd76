#pragma once

// The phone line the controller owns. The phone issue gives it behaviour; creating it
// starts nothing.

#include "phone/Ringtones.h"

namespace talvenor {

class VoiceClient {
public:
    int readinessRefreshes = 0;
};

} // namespace talvenor
