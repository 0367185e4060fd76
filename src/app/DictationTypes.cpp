/*
 * Converts the input and dictation modes to and from fixed text and holds the table of spoken
 * languages. Both readers search allCases by means of rawValue(), so each spelling stands in one
 * place and reading stays the inverse of writing.
 */
#include "app/DictationTypes.h"

#include "foundation/RawValue.h"

namespace talvenor {

QString InputModes::rawValue(InputMode mode)
{
    // A mode added later would also come out as "Streaming", and so read back as the wrong mode,
    // until it has a branch of its own.
    return mode == InputMode::clipboard ? QStringLiteral("Auto Paste") : QStringLiteral("Streaming");
}

std::optional<InputMode> InputModes::fromRawValue(const QString& raw)
{
    return caseWithRawValue(allCases, rawValue, raw);
}

QString Modes::rawValue(Mode mode)
{
    return mode == Mode::talve ? QStringLiteral("Talve") : QStringLiteral("Voice");
}

std::optional<Mode> Modes::fromRawValue(const QString& raw)
{
    return caseWithRawValue(allCases, rawValue, raw);
}

// The count is part of the type declared in the header, so both change together. Too many entries
// do not compile, while too few leave entries with an empty code and name at the end.
const std::array<TranscriptionLanguage, 18> transcriptionLanguages{{
    {QStringLiteral("eng"), QStringLiteral("English")},
    {QStringLiteral("est"), QStringLiteral("Estonian")},
    {QStringLiteral("deu"), QStringLiteral("German")},
    {QStringLiteral("fra"), QStringLiteral("French")},
    {QStringLiteral("spa"), QStringLiteral("Spanish")},
    {QStringLiteral("ita"), QStringLiteral("Italian")},
    {QStringLiteral("por"), QStringLiteral("Portuguese")},
    {QStringLiteral("nld"), QStringLiteral("Dutch")},
    {QStringLiteral("swe"), QStringLiteral("Swedish")},
    {QStringLiteral("fin"), QStringLiteral("Finnish")},
    {QStringLiteral("rus"), QStringLiteral("Russian")},
    {QStringLiteral("ukr"), QStringLiteral("Ukrainian")},
    {QStringLiteral("ara"), QStringLiteral("Arabic")},
    {QStringLiteral("ind"), QStringLiteral("Indonesian")},
    {QStringLiteral("jpn"), QStringLiteral("Japanese")},
    {QStringLiteral("tha"), QStringLiteral("Thai")},
    {QStringLiteral("vie"), QStringLiteral("Vietnamese")},
    {QStringLiteral("zho"), QStringLiteral("Chinese")},
}};

} // namespace talvenor
