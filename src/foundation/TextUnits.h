#pragma once

#include <QString>

namespace talvenor::TextUnits {

// User-perceived characters (grapheme clusters), the unit of every length rule.
int graphemeCount(const QString& text);
// The first `count` grapheme clusters of `text`.
QString graphemePrefix(const QString& text, int count);

} // namespace talvenor::TextUnits
