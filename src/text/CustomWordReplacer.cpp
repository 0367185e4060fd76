/*
 * Turns the word list into regular expressions, longest spelling first, and rewrites a text in two
 * phases. The first phase searches the original text and records which stretches each rule claims;
 * the second copies the text once, putting replacements in place of the claims. Since nothing is
 * edited while searching, all offsets stay valid. The compiled rules are kept per thread until a
 * different list comes in.
 */
#include "text/CustomWordReplacer.h"

#include "foundation/TextUnits.h"
#include "text/IcuRegex.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <map>

namespace talvenor::CustomWordReplacer {

namespace {

struct Rule {
    QString pattern;
    QString replacement;
    int length = 0;
};

struct Cache {
    std::vector<CustomWord> words;
    std::vector<Rule> rules;
    bool filled = false;
};

std::vector<Rule> makeRules(const std::vector<CustomWord>& words)
{
    std::vector<Rule> rules;
    for (const auto& entry : words) {
        QStringList spellings{entry.word};
        spellings += entry.heardAs;
        for (const QString& spelling : spellings) {
            QStringList parts;
            for (const QString& part : spelling.split(QRegularExpression(QStringLiteral("[ -]")), Qt::SkipEmptyParts))
                parts << IcuRegex::escaped(part);
            if (parts.isEmpty())
                continue;
            // The parts may be joined by any run of spaces and hyphens or by nothing, so "data
            // base" also matches "database" and "Data-Base". The look-arounds refuse a
            // neighbouring letter or digit, which leaves "databases" alone.
            const QString pattern = QStringLiteral("(?<![\\p{L}\\p{N}])") + parts.join(QStringLiteral("[\\s-]*"))
                + QStringLiteral("(?![\\p{L}\\p{N}])");
            if (!IcuRegex::isValid(pattern, IcuRegex::caseInsensitive))
                continue;
            rules.push_back({pattern, entry.word, TextUnits::graphemeCount(spelling)});
        }
    }
    // Earlier rules claim text first, so length decides; the stable sort keeps list order among
    // equal lengths.
    std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) { return a.length > b.length; });
    return rules;
}

} // namespace

QString clean(const QString& spelling)
{
    const QStringList pieces = TextUnits::splitOnWhitespace(spelling);
    return TextUnits::graphemePrefix(pieces.join(QLatin1Char(' ')), maxCharacters);
}

std::vector<CustomWord> normalized(const std::vector<CustomWord>& words)
{
    std::vector<CustomWord> result;
    QSet<QString> taken;
    for (const auto& entry : words) {
        const QString word = clean(entry.word);
        if (word.isEmpty() || taken.contains(word.toLower()))
            continue;
        taken.insert(word.toLower());
        // The word itself counts as a form already taken, because makeRules adds a rule for it
        // anyway.
        QSet<QString> forms{word.toLower()};
        QStringList kept;
        for (const QString& spelling : entry.heardAs) {
            if (kept.size() >= maxSpellings)
                break;
            const QString cleaned = clean(spelling);
            if (cleaned.isEmpty() || forms.contains(cleaned.toLower()))
                continue;
            forms.insert(cleaned.toLower());
            kept << cleaned;
        }
        result.push_back({entry.id, word, kept});
        if (int(result.size()) >= maxEntries)
            break;
    }
    return result;
}

QString apply(const QString& text, const std::vector<CustomWord>& words)
{
    if (text.isEmpty() || words.empty())
        return text;
    thread_local Cache cache;
    // The comparison covers ids too, so equal words under new ids rebuild the rules.
    if (!cache.filled || cache.words != words) {
        cache.rules = makeRules(words);
        cache.words = words;
        cache.filled = true;
    }

    // Claimed stretches of the original text, by start, with their replacement. Each
    // rule searches the original text and skips matches that touch a claimed stretch,
    // so the output of one rule is never rewritten by another.
    std::map<int, std::pair<int, QString>> claims;
    // Claims never overlap each other, so only the two neighbours of a start need checking. Ends
    // are exclusive: beside a claim [4, 9), a match [9, 12) is free and [2, 5) is not.
    auto overlapping = [&](int start, int end) {
        auto it = claims.upper_bound(start);
        if (it != claims.begin()) {
            auto before = std::prev(it);
            if (before->second.first > start)
                return true;
        }
        return it != claims.end() && it->first < end;
    };
    for (const Rule& rule : cache.rules) {
        int from = 0;
        IcuRegex::Match m;
        while (from <= text.size() && IcuRegex::find(text, rule.pattern, m, from, IcuRegex::caseInsensitive)) {
            // An empty match would otherwise be found at the same place forever.
            if (m.end <= m.start) {
                from = m.start + 1;
                continue;
            }
            if (overlapping(m.start, m.end)) {
                // Try again just after this match's start, so that a match beginning
                // inside it is still found.
                from = m.start + 1;
                continue;
            }
            claims.emplace(m.start, std::make_pair(m.end, rule.replacement));
            from = m.end;
        }
    }
    if (claims.empty())
        return text;
    QString out;
    out.reserve(text.size());
    int at = 0;
    // The map is ordered by start, so the copy moves forward only. The replacement goes in
    // literally, with no "$" expansion.
    for (const auto& [start, claim] : claims) {
        out += QStringView(text).mid(at, start - at);
        out += claim.second;
        at = claim.first;
    }
    out += QStringView(text).mid(at);
    return out;
}

} // namespace talvenor::CustomWordReplacer
