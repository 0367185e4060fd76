#pragma once

// The phone line the controller owns. The phone issue gives it behaviour; creating it
// starts nothing.

#include <QString>

namespace talvenor {

class VoiceClient {
public:
    int readinessRefreshes = 0;
};

namespace Ringtones {
// The chosen ringtone's identifier, from its own setting.
QString chosenID();
} // namespace Ringtones

} // namespace talvenor
