/*
 * Converts the engine choice to and from its stored text and reads it from the settings store.
 */
#include "recognition/EngineSelection.h"

#include "foundation/DefaultsStore.h"
#include "foundation/RawValue.h"

namespace talvenor::EngineSelections {

QString rawValue(EngineSelection selection)
{
    return selection == EngineSelection::local ? QStringLiteral("local") : QStringLiteral("cloud");
}

// Searches allCases through rawValue, so a new case must be added to both to be found here.
std::optional<EngineSelection> fromRawValue(const QString& raw)
{
    return caseWithRawValue(allCases, rawValue, raw);
}

EngineSelection load(const DefaultsStore& store)
{
    const auto stored = store.string(key);
    return stored && *stored == QLatin1String("local") ? EngineSelection::local : EngineSelection::cloud;
}

EngineSelection load()
{
    return load(DefaultsStore::standard());
}

} // namespace talvenor::EngineSelections
