/*
 * Gives the process one shared settings object, created on first use, with its switch read from
 * storage.
 */
#include "services/CleanupSettings.h"

#include "foundation/DefaultsStore.h"

namespace talvenor {

CleanupSettings::CleanupSettings() : isEnabled(DefaultsStore::standard().boolValue(QStringLiteral("cleanupEnabled")))
{
}

CleanupSettings& CleanupSettings::shared()
{
    static CleanupSettings settings;
    return settings;
}

} // namespace talvenor
