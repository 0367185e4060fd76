#pragma once

#include <QString>
#include <QStringList>
#include <QList>

namespace talvenor::TextUnits {

// User-perceived characters (grapheme clusters), the unit of every length rule.
int graphemeCount(const QString& text);
// The first `count` grapheme clusters of `text`.
QString graphemePrefix(const QString& text, int count);
// UTF-16 offsets where the grapheme clusters of `text` begin, followed by the text's length.
QList<int> graphemeBoundaries(const QString& text);
// The grapheme clusters of `text`, in order.
QStringList graphemes(const QString& text);
// The pieces of `text` between runs of Unicode white space (line breaks included).
QStringList splitOnWhitespace(const QString& text);
// Canonical equivalence: the two texts are equal once both are in NFC.
bool canonicallyEqual(const QString& a, const QString& b);

} // namespace talvenor::TextUnits
