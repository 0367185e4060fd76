#include "app/ShortcutAction.h"

namespace talvenor {

namespace ShortcutActions {

QString rawValue(ShortcutAction action)
{
    return action == ShortcutAction::stream ? QStringLiteral("stream") : QStringLiteral("paste");
}

std::optional<ShortcutAction> fromRawValue(const QString& raw)
{
    if (raw == QLatin1String("paste"))
        return ShortcutAction::paste;
    if (raw == QLatin1String("stream"))
        return ShortcutAction::stream;
    return std::nullopt;
}

} // namespace ShortcutActions

} // namespace talvenor
