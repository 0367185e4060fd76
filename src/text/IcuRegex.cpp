/*
 * Runs ICU matching directly on the UTF-16 data of QStrings, so ICU's offsets serve as QString
 * offsets without conversion. Every search first gets its pattern from a per-thread cache, then
 * makes a fresh matcher for the one call, and copies the results out before the matcher and the
 * aliased text go away. Errors are not reported: a failed compile or matcher gives no match, or
 * the text unchanged. The window searches trade a scan of the whole text for short scans around
 * given keys.
 */
#include "text/IcuRegex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace talvenor::IcuRegex {

namespace {

icu::UnicodeString toIcu(const QString& s)
{
    // Read-only alias: the QString outlives every use inside one call.
    return icu::UnicodeString(false, reinterpret_cast<const UChar*>(s.utf16()), int32_t(s.size()));
}

// The characters are copied, so the result may outlive the ICU string.
QString fromIcu(const icu::UnicodeString& s)
{
    return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

// Compiled patterns of this thread, by pattern text and flags; a null entry records a
// pattern that does not compile.
const icu::RegexPattern* compiled(const QString& pattern, uint32_t flags)
{
    // Nothing is ever erased, so a returned pointer stays valid for the life of the thread. It
    // must not be handed to another thread, whose cache is separate.
    thread_local std::map<std::pair<QString, uint32_t>, std::unique_ptr<icu::RegexPattern>> cache;
    const auto key = std::make_pair(pattern, flags);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second.get();
    uint32_t icuFlags = 0;
    if (flags & caseInsensitive)
        icuFlags |= UREGEX_CASE_INSENSITIVE;
    if (flags & multiline)
        icuFlags |= UREGEX_MULTILINE;
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    // This constructor copies the characters, unlike the alias in toIcu, because the compiled
    // pattern outlives this call.
    const icu::UnicodeString source(reinterpret_cast<const UChar*>(pattern.utf16()), int32_t(pattern.size()));
    std::unique_ptr<icu::RegexPattern> compiledPattern(icu::RegexPattern::compile(source, icuFlags, parseError, status));
    if (U_FAILURE(status))
        compiledPattern.reset();
    auto* raw = compiledPattern.get();
    // A failed pattern is stored too, so it is not compiled again at each use.
    cache.emplace(key, std::move(compiledPattern));
    return raw;
}

// The matcher must stand on a successful find. Both group lists get an entry for each group,
// matched or not, so their indexes agree: "(a)|(b)" on "b" gives starts 0, -1, 0.
Match readMatch(icu::RegexMatcher& matcher)
{
    UErrorCode status = U_ZERO_ERROR;
    Match m;
    m.start = matcher.start(status);
    m.end = matcher.end(status);
    const int groups = matcher.groupCount();
    for (int g = 0; g <= groups; ++g) {
        status = U_ZERO_ERROR;
        const int32_t gs = matcher.start(g, status);
        if (U_FAILURE(status) || gs < 0) {
            m.groups.append(QString());
            m.groupStarts.push_back(-1);
            continue;
        }
        m.groups.append(fromIcu(matcher.group(g, status)));
        m.groupStarts.push_back(gs);
    }
    return m;
}

} // namespace

bool isValid(const QString& pattern, uint32_t flags)
{
    return compiled(pattern, flags) != nullptr;
}

QString replaceAll(const QString& text, const QString& pattern, const QString& replacement, uint32_t flags)
{
    const icu::RegexPattern* p = compiled(pattern, flags);
    if (!p || text.isEmpty())
        return text;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string instead of copying it, so it must be a named local
    // declared before the matcher.
    const icu::UnicodeString input = toIcu(text);
    std::unique_ptr<icu::RegexMatcher> matcher(p->matcher(input, status));
    if (U_FAILURE(status))
        return text;
    const icu::UnicodeString result = matcher->replaceAll(toIcu(replacement), status);
    if (U_FAILURE(status))
        return text;
    return fromIcu(result);
}

bool find(const QString& text, const QString& pattern, Match& out, int from, uint32_t flags)
{
    const icu::RegexPattern* p = compiled(pattern, flags);
    // A start equal to the text's length is allowed, since a pattern may match empty at the end.
    if (!p || from < 0 || from > text.size())
        return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = toIcu(text);
    std::unique_ptr<icu::RegexMatcher> matcher(p->matcher(input, status));
    if (U_FAILURE(status))
        return false;
    // Searching from an offset still lets look-behind see the text before it. Cutting the text at
    // the offset instead would make a position inside a word look like its beginning.
    if (!matcher->find(from, status) || U_FAILURE(status))
        return false;
    out = readMatch(*matcher);
    return true;
}

std::vector<Match> findAll(const QString& text, const QString& pattern, uint32_t flags)
{
    std::vector<Match> all;
    const icu::RegexPattern* p = compiled(pattern, flags);
    if (!p)
        return all;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = toIcu(text);
    std::unique_ptr<icu::RegexMatcher> matcher(p->matcher(input, status));
    if (U_FAILURE(status))
        return all;
    // ICU itself moves on after an empty match, so the loop ends.
    while (matcher->find(status) && U_SUCCESS(status))
        all.push_back(readMatch(*matcher));
    return all;
}

bool contains(const QString& text, const QString& pattern, uint32_t flags)
{
    Match m;
    return find(text, pattern, m, 0, flags);
}

std::vector<Match> findAllAround(const QString& text, const QString& pattern, const std::vector<KeyWindow>& windows,
                                 uint32_t flags)
{
    std::vector<Match> all;
    const icu::RegexPattern* p = compiled(pattern, flags);
    if (!p || windows.empty())
        return all;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = toIcu(text);
    std::unique_ptr<icu::RegexMatcher> matcher(p->matcher(input, status));
    if (U_FAILURE(status))
        return all;
    // Look-around and word boundaries see past the window, as in a search of the whole text.
    matcher->useTransparentBounds(true);
    // Without this, "^" and "$" could match at the edges of a window in the middle of the text.
    matcher->useAnchoringBounds(false);
    int done = 0; // the end of the last match
    for (const KeyWindow& w : windows) {
        // This key lies inside the previous match. A key equal to the exclusive end is still free.
        if (w.key < done)
            continue;
        // Starting no earlier than the last match's end keeps matches from overlapping when
        // windows do.
        const int from = std::max(w.from, done);
        const int to = std::min<int>(w.to, int(text.size()));
        if (from > w.key || to <= w.key)
            continue;
        status = U_ZERO_ERROR;
        matcher->region(from, to, status);
        if (U_FAILURE(status))
            continue;
        // Matches that end before the key are passed over, and one starting after it ends the
        // search. With key 5 in window [0, 10), [1, 3) is skipped and [4, 7) is taken; done
        // becomes 7, so a following key 6 is skipped.
        while (matcher->find(status) && U_SUCCESS(status)) {
            const int start = matcher->start(status);
            const int end = matcher->end(status);
            if (start > w.key)
                break;
            if (end > w.key) {
                all.push_back(readMatch(*matcher));
                done = end;
                break;
            }
        }
    }
    return all;
}

QString replaceAllAround(const QString& text, const QString& pattern, const QString& replacement,
                         const std::vector<KeyWindow>& windows, uint32_t flags)
{
    const auto matches = findAllAround(text, pattern, windows, flags);
    if (matches.empty())
        return text;
    QString out;
    out.reserve(text.size());
    int at = 0;
    for (const Match& m : matches) {
        out += QStringView(text).mid(at, m.start - at);
        // Expand "$n" group references the way a replacement template does.
        for (int i = 0; i < replacement.size(); ++i) {
            const QChar c = replacement[i];
            // A backslash makes the next character literal, so an escaped "$" starts no reference.
            if (c == QLatin1Char('\\') && i + 1 < replacement.size()) {
                out += replacement[++i];
            } else if (c == QLatin1Char('$') && i + 1 < replacement.size() && replacement[i + 1].isDigit()) {
                // One digit is read, so "$12" means group 1 followed by "2". An unmatched group or
                // a number beyond the last group adds nothing.
                const int g = replacement[++i].digitValue();
                if (g < m.groups.size())
                    out += m.groups[g];
            } else {
                out += c;
            }
        }
        at = m.end;
    }
    out += QStringView(text).mid(at);
    return out;
}

QString escaped(const QString& literal)
{
    QString out;
    out.reserve(literal.size() * 2);
    for (const QChar c : literal) {
        const ushort u = c.unicode();
        // Letters and digits stay bare because a backslash can give them a special meaning, as in
        // "\d". "C++" becomes "C\+\+".
        if (u < 0x80 && !c.isLetterOrNumber() && u != ' ')
            out.append(QLatin1Char('\\'));
        out.append(c);
    }
    return out;
}

} // namespace talvenor::IcuRegex
