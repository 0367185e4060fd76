#pragma once

// ICU regular expressions over QString. The text core's patterns are written in ICU
// syntax and run unchanged. Compiled patterns are cached per thread.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace talvenor::IcuRegex {

enum Flag : uint32_t { none = 0, caseInsensitive = 1, multiline = 2 };

struct Match {
    int start = 0; // UTF-16 offsets into the searched text
    int end = 0;
    QStringList groups;    // group 0 is the whole match; an unmatched group is a null QString
    std::vector<int> groupStarts; // -1 for an unmatched group
};

// False when the pattern does not compile (callers then leave their text unchanged).
bool isValid(const QString& pattern, uint32_t flags = none);
// Every replacement replaces all non-overlapping matches; "$1" refers to group 1.
// A pattern that does not compile returns the text unchanged.
QString replaceAll(const QString& text, const QString& pattern, const QString& replacement, uint32_t flags = none);
// The first match at or after `from`; none when nothing matches or the pattern fails.
bool find(const QString& text, const QString& pattern, Match& out, int from = 0, uint32_t flags = none);
// All non-overlapping matches, in order.
std::vector<Match> findAll(const QString& text, const QString& pattern, uint32_t flags = none);
// True when the pattern matches somewhere in the text.
bool contains(const QString& text, const QString& pattern, uint32_t flags = none);
// Searching near known places. For patterns each of whose matches holds exactly one
// key position (a comma, a dash, a word), the matches are found by searching only a
// window around every key, which must be wide enough to hold any match that holds the
// key. The result equals that of a search of the whole text, at a fraction of the cost.
struct KeyWindow {
    int key = 0;  // UTF-16 offset of the key
    int from = 0; // the window, [from, to)
    int to = 0;
};
// All non-overlapping matches, in order; `windows` ordered by key.
std::vector<Match> findAllAround(const QString& text, const QString& pattern, const std::vector<KeyWindow>& windows,
                                 uint32_t flags = none);
// The text with every such match replaced; `replacement` may refer to groups as "$1".
QString replaceAllAround(const QString& text, const QString& pattern, const QString& replacement,
                         const std::vector<KeyWindow>& windows, uint32_t flags = none);

// The pattern that matches `literal` character for character.
QString escaped(const QString& literal);

} // namespace talvenor::IcuRegex
