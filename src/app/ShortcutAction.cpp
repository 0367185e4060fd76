/*
 * Gives each shortcut action its stored name, and finds the action for a name by a lookup over
 * allCases.
 */
#include "app/ShortcutAction.h"

#include "foundation/RawValue.h"

namespace talvenor {

namespace ShortcutActions {

QString rawValue(ShortcutAction action)
{
    return action == ShortcutAction::stream ? QStringLiteral("stream") : QStringLiteral("paste");
}

std::optional<ShortcutAction> fromRawValue(const QString& raw)
{
    return caseWithRawValue(allCases, rawValue, raw);
}

} // namespace ShortcutActions

} // namespace talvenor
