/*
 * Reads the stored ringtone id as it is, or "classic" when none is stored.
 */
#include "phone/PhoneStandIns.h"

#include "foundation/DefaultsStore.h"

namespace talvenor::Ringtones {

QString chosenID()
{
    return DefaultsStore::standard().string(QStringLiteral("ringtone")).value_or(QStringLiteral("classic"));
}

} // namespace talvenor::Ringtones
