#pragma once

// The user's custom vocabulary as text rules: every heard-as spelling, and the word
// itself in any letter case, becomes the user's spelling. Main thread.

#include <QString>
#include <QStringList>
#include <QUuid>

#include <vector>

namespace talvenor {

struct CustomWord {
    QUuid id = QUuid::createUuid(); // identity inside this process only; never stored or sent
    QString word;
    QStringList heardAs;
    bool operator==(const CustomWord&) const = default;
};

namespace CustomWordReplacer {

inline constexpr int maxEntries = 100;
inline constexpr int maxCharacters = 50;
inline constexpr int maxSpellings = 5;

// Cleans and bounds a list before it is stored.
std::vector<CustomWord> normalized(const std::vector<CustomWord>& words);
// `text` with every rule applied in one pass: where rules overlap, the longer spelling
// (then the earlier entry) wins, and replaced text is not matched again.
QString apply(const QString& text, const std::vector<CustomWord>& words);
// One spelling cleaned: single spaces between its pieces, at most 50 characters.
QString clean(const QString& spelling);

} // namespace CustomWordReplacer

} // namespace talvenor
