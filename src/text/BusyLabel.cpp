/*
 * Picks the progress text by exact, case-sensitive comparison of the style name; a missing style
 * and an unknown one both get the general text at the end.
 */
#include "text/BusyLabel.h"

namespace talvenor {

QString busyLabel(const std::optional<QString>& style)
{
    if (style) {
        if (*style == QStringLiteral("cleanup"))
            return QStringLiteral("Cleaning up…");
        if (*style == QStringLiteral("improve"))
            return QStringLiteral("Improving…");
        if (*style == QStringLiteral("translate"))
            return QStringLiteral("Translating…");
        if (*style == QStringLiteral("template"))
            return QStringLiteral("Applying template…");
    }
    return QStringLiteral("Updating…");
}

} // namespace talvenor
