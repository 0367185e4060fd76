#pragma once

#include <QString>

#include <array>
#include <optional>

namespace talvenor {

class DefaultsStore;

// Which engine the user wants, persisted under "dictationEngine".
enum class EngineSelection { cloud, local };

namespace EngineSelections {

inline constexpr std::array<EngineSelection, 2> allCases{EngineSelection::cloud, EngineSelection::local};
inline const QString key = QStringLiteral("dictationEngine");

QString rawValue(EngineSelection selection);
// Exactly "cloud" or "local"; anything else is none.
std::optional<EngineSelection> fromRawValue(const QString& raw);
// The persisted choice: "local" is local; any other text, or nothing, is cloud.
EngineSelection load(const DefaultsStore& store);
EngineSelection load();

} // namespace EngineSelections
} // namespace talvenor
