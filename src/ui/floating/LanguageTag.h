#pragma once

#include <QHash>
#include <QString>

namespace talvenor::LanguageTag {

// The two-letter tags of the spoken languages, by ISO 639-3 code.
const QHash<QString, QString>& shortTags();
// The tag of a code; a code without one gives its first two characters in capitals.
QString shortTag(const QString& code);

} // namespace talvenor::LanguageTag
