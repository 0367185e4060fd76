/*
 * Maps three-letter language codes to the two-letter tags used in short labels, with a fallback
 * computed from the code itself when the table has no entry.
 */
#include "ui/floating/LanguageTag.h"

namespace talvenor::LanguageTag {

// The table is built on the first call and shared afterwards, so the returned reference stays
// valid between calls.
const QHash<QString, QString>& shortTags()
{
    static const QHash<QString, QString> table{
        {QStringLiteral("eng"), QStringLiteral("EN")}, {QStringLiteral("est"), QStringLiteral("ET")},
        {QStringLiteral("deu"), QStringLiteral("DE")}, {QStringLiteral("fra"), QStringLiteral("FR")},
        {QStringLiteral("spa"), QStringLiteral("ES")}, {QStringLiteral("ita"), QStringLiteral("IT")},
        {QStringLiteral("por"), QStringLiteral("PT")}, {QStringLiteral("nld"), QStringLiteral("NL")},
        {QStringLiteral("swe"), QStringLiteral("SV")}, {QStringLiteral("fin"), QStringLiteral("FI")},
        {QStringLiteral("rus"), QStringLiteral("RU")}, {QStringLiteral("ukr"), QStringLiteral("UK")},
        {QStringLiteral("ara"), QStringLiteral("AR")}, {QStringLiteral("ind"), QStringLiteral("ID")},
        {QStringLiteral("jpn"), QStringLiteral("JA")}, {QStringLiteral("tha"), QStringLiteral("TH")},
        {QStringLiteral("vie"), QStringLiteral("VI")}, {QStringLiteral("zho"), QStringLiteral("ZH")},
    };
    return table;
}

QString shortTag(const QString& code)
{
    const auto it = shortTags().constFind(code);
    // Cutting the code alone would be ambiguous: "est" would give "ES", the tag of "spa". An
    // unlisted "pol" becomes "PO", and an empty code stays empty.
    return it != shortTags().constEnd() ? *it : code.left(2).toUpper();
}

} // namespace talvenor::LanguageTag
