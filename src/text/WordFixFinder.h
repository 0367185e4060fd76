#pragma once

// Compares dictated text with what the user made of it and decides whether a replaced
// stretch is a word worth learning. Pure functions.

#include "text/ApplicationClasses.h"
#include "text/CustomWordReplacer.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace talvenor {

struct WordFix {
    QString word;    // as the user corrected it
    QString heardAs; // what it replaced; empty when only the letter case changed
    bool operator==(const WordFix&) const = default;
};

namespace WordFixFinder {

inline constexpr int maxTokens = 600;

struct Token {
    QString core;
    bool operator==(const Token&) const = default;
};

// Half-open index ranges into the old and the new tokens; both non-empty.
struct Hunk {
    int oldBegin = 0;
    int oldEnd = 0;
    int newBegin = 0;
    int newEnd = 0;
    bool operator==(const Hunk&) const = default;
};

using RegularWordTest = std::function<bool(const QString&)>;

std::vector<Token> tokens(const QString& text);
// Stretches where old tokens were replaced by new ones, in text order; none when either
// side has more than `maxTokens` tokens.
std::vector<Hunk> replacements(const QStringList& oldTokens, const QStringList& newTokens);
std::optional<WordFix> qualify(const QString& was, const QString& now, const std::vector<CustomWord>& known,
                               const RegularWordTest& isRegularWord);
std::optional<WordFix> fix(const QString& inserted, const QString& edited, const std::vector<CustomWord>& known,
                           const RegularWordTest& isRegularWord);
// Levenshtein distance over characters (grapheme clusters).
int editDistance(const QStringList& a, const QStringList& b);
// The stretch of `now` that took the place of `range` of `before`, or none when text
// around it changed or the range does not fit `before`.
std::optional<QString> editedRegion(const QString& before, const Utf16Range& range, const QString& now);
// Case- and diacritic-insensitive fold keeping only letters and numbers.
QString key(const QString& text);

} // namespace WordFixFinder

} // namespace talvenor
