/*
 * Turns account records from JSON into typed values and back. Both decoders stop at the first
 * member that does not fit, so the reason they report concerns that member alone. An absent
 * optional member and a null one decode alike, and the encoders leave both out, so a null does not
 * survive a round trip.
 */
#include "services/AccountRecords.h"

namespace talvenor {

namespace {

// A member that must be a string when present and not null.
bool optionalText(const QJsonObject& o, const char* key, std::optional<QString>& out, QString* why)
{
    // Returning true without touching `out` is how an absent member stays unset in the record.
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isString()) {
        if (why)
            *why = QStringLiteral("Expected a string for \"%1\".").arg(QLatin1String(key));
        return false;
    }
    out = v.toString();
    return true;
}

bool requiredText(const QJsonObject& o, const char* key, QString& out, QString* why)
{
    // An empty string is accepted; a null is reported as missing, not as a wrong type.
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString()) {
        if (why)
            *why = v.isUndefined() || v.isNull() ? QStringLiteral("The member \"%1\" is missing.").arg(QLatin1String(key))
                                                 : QStringLiteral("Expected a string for \"%1\".").arg(QLatin1String(key));
        return false;
    }
    out = v.toString();
    return true;
}

} // namespace

std::optional<ModeInfo> ModeInfo::decode(const QJsonObject& o, QString* why)
{
    ModeInfo m;
    // The || chain stops at the first failure, which keeps a later member from overwriting `why`.
    if (!requiredText(o, "id", m.id, why) || !requiredText(o, "name", m.name, why) || !optionalText(o, "slug", m.slug, why)
        || !optionalText(o, "icon", m.icon, why) || !optionalText(o, "description", m.description, why))
        return std::nullopt;
    return m;
}

QJsonObject ModeInfo::encode() const
{
    QJsonObject o{{"id", id}, {"name", name}};
    // Tests presence, not content: an empty slug is still written.
    if (slug)
        o.insert("slug", *slug);
    if (icon)
        o.insert("icon", *icon);
    if (description)
        o.insert("description", *description);
    return o;
}

std::optional<UserSettings> UserSettings::decode(const QJsonObject& o, QString* why)
{
    UserSettings s;
    const QJsonValue filler = o.value(QLatin1String("filterFillerWords"));
    // Absent, null and wrongly typed all fail here with the same message, since the setting has no
    // fallback when decoding.
    if (!filler.isBool()) {
        if (why)
            *why = QStringLiteral("Expected a Boolean for \"filterFillerWords\".");
        return std::nullopt;
    }
    s.filterFillerWords = filler.toBool();
    const QJsonValue rumbles = o.value(QLatin1String("cleanRumbles"));
    if (!rumbles.isUndefined() && !rumbles.isNull()) {
        if (!rumbles.isBool()) {
            if (why)
                *why = QStringLiteral("Expected a Boolean for \"cleanRumbles\".");
            return std::nullopt;
        }
        s.cleanRumbles = rumbles.toBool();
    }
    if (!optionalText(o, "structuredOutputModeId", s.structuredOutputModeId, why))
        return std::nullopt;
    return s;
}

QJsonObject UserSettings::encode() const
{
    QJsonObject o{{"filterFillerWords", filterFillerWords}};
    if (cleanRumbles)
        o.insert("cleanRumbles", *cleanRumbles);
    if (structuredOutputModeId)
        o.insert("structuredOutputModeId", *structuredOutputModeId);
    return o;
}

} // namespace talvenor
