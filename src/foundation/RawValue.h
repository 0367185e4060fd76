#pragma once

#include <QString>

#include <optional>

namespace talvenor {

// The case whose stored text is exactly `raw` (case matters), for enums that list their cases
// and spell each one; anything else is none.
template <typename Cases, typename Spell>
auto caseWithRawValue(const Cases& cases, Spell rawValue, const QString& raw)
    -> std::optional<typename Cases::value_type>
{
    for (const auto& value : cases)
        if (rawValue(value) == raw)
            return value;
    return std::nullopt;
}

} // namespace talvenor
