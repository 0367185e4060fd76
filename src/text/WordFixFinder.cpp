/*
 * Finds the word a user corrected by comparing inserted text with its edited form. Both texts are
 * cut into trimmed tokens, a longest common subsequence yields the replaced stretches, and the
 * first stretch that passes every test in the qualifying step becomes the fix. A separate function
 * first isolates the edited region inside a whole field value. Nothing is kept between calls, and
 * the caller supplies the test for ordinary words.
 */
#include "text/WordFixFinder.h"

#include "foundation/TextUnits.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace talvenor::WordFixFinder {

namespace {

bool isTrimmable(char32_t c)
{
    // These three are punctuation or symbols too, but belong to names: "(C++)," becomes "C++".
    if (c == U'+' || c == U'#' || c == U'&')
        return false;
    const uint32_t mask = U_MASK(u_charType(UChar32(c)));
    return mask & (U_GC_P_MASK | U_GC_S_MASK);
}

// A cluster is classed by its first scalar, so a letter followed by combining marks still counts
// as a letter. An empty one gives 0, which is neither letter nor number.
char32_t firstScalar(const QString& grapheme)
{
    const auto scalars = grapheme.toUcs4();
    return scalars.isEmpty() ? 0 : scalars.first();
}

bool isLetter(const QString& grapheme)
{
    return u_isalpha(UChar32(firstScalar(grapheme)));
}

bool isNumber(const QString& grapheme)
{
    return U_MASK(u_charType(UChar32(firstScalar(grapheme)))) & U_GC_N_MASK;
}

bool isUppercase(const QString& grapheme)
{
    return u_isUUppercase(UChar32(firstScalar(grapheme)));
}

QStringList words(const QString& text)
{
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QStringList coreTexts(const std::vector<Token>& list)
{
    QStringList out;
    out.reserve(int(list.size()));
    for (const auto& t : list)
        out << t.core;
    return out;
}

} // namespace

// Decomposing first splits accents off so they can be dropped; "Café-Bar" becomes "cafebar". The
// final composition puts back together what decomposition split without marks, such as Hangul
// syllables.
QString key(const QString& text)
{
    const QString decomposed = text.normalized(QString::NormalizationForm_D);
    QList<char32_t> kept;
    for (const char32_t c : decomposed.toUcs4()) {
        const uint32_t mask = U_MASK(u_charType(UChar32(c)));
        if (mask & U_GC_M_MASK)
            continue; // diacritics
        if (!(mask & (U_GC_L_MASK | U_GC_N_MASK)))
            continue;
        kept.append(c);
    }
    return QString::fromUcs4(kept.constData(), kept.size()).toCaseFolded().normalized(QString::NormalizationForm_C);
}

std::vector<Token> tokens(const QString& text)
{
    std::vector<Token> out;
    for (const QString& piece : TextUnits::splitOnWhitespace(text)) {
        const auto scalars = piece.toUcs4();
        qsizetype begin = 0;
        qsizetype end = scalars.size();
        while (begin < end && isTrimmable(scalars[begin]))
            ++begin;
        while (end > begin && isTrimmable(scalars[end - 1]))
            --end;
        // A piece made only of trimmable characters, such as a lone dash, yields no token.
        if (end > begin)
            out.push_back({QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData() + begin), end - begin)});
    }
    return out;
}

std::vector<Hunk> replacements(const QStringList& a, const QStringList& b)
{
    std::vector<Hunk> hunks;
    const int n = int(a.size());
    const int m = int(b.size());
    if (n > maxTokens || m > maxTokens)
        return hunks;
    // T(i, j) is the length of the longest common subsequence of a from i on and b from j on. The
    // extra row and column stay 0 as the base, so the table is filled from the end backwards.
    std::vector<int> table(size_t(n + 1) * size_t(m + 1), 0);
    auto T = [&](int i, int j) -> int& { return table[size_t(i) * size_t(m + 1) + size_t(j)]; };
    for (int i = n - 1; i >= 0; --i)
        for (int j = m - 1; j >= 0; --j)
            T(i, j) = a[i] == b[j] ? T(i + 1, j + 1) + 1 : std::max(T(i + 1, j), T(i, j + 1));

    int i = 0, j = 0, i0 = 0, j0 = 0;
    while (true) {
        if (i < n && j < m && a[i] == b[j]) {
            if (i0 < i && j0 < j)
                hunks.push_back({i0, i, j0, j});
            ++i;
            ++j;
            i0 = i;
            j0 = j;
            continue;
        }
        if (i == n && j == m) {
            if (i0 < i && j0 < j)
                hunks.push_back({i0, i, j0, j});
            return hunks;
        }
        // Step along the side that keeps the longer match reachable. When one side is used up,
        // only the other can move, which also keeps the table indices in bounds.
        if (i == n || (j < m && T(i, j + 1) >= T(i + 1, j)))
            ++j;
        else
            ++i;
    }
}

int editDistance(const QStringList& a, const QStringList& b)
{
    if (a.isEmpty())
        return int(b.size());
    if (b.isEmpty())
        return int(a.size());
    // Two rows are enough, since each cell needs only the row above and the cell to its left.
    // After the swap the finished row is in previous, hence the return value.
    std::vector<int> previous(b.size() + 1);
    std::vector<int> current(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::optional<WordFix> qualify(const QString& was, const QString& now, const std::vector<CustomWord>& known,
                               const RegularWordTest& isRegularWord)
{
    const QStringList nowWords = words(now);
    const QStringList wasWords = words(was);
    if (nowWords.isEmpty() || nowWords.size() > 3 || wasWords.isEmpty() || wasWords.size() > 3)
        return std::nullopt;
    const QStringList nowCharacters = TextUnits::graphemes(now);
    if (nowCharacters.size() < 2 || nowCharacters.size() > 50 || was == now)
        return std::nullopt;
    if (std::none_of(nowCharacters.begin(), nowCharacters.end(), isLetter))
        return std::nullopt;

    // At least one word must stand out: a capital after its first character ("iPhone"), a number,
    // or a failed ordinary-word test. Words with fewer than two letters are skipped, which also
    // makes begin() + 1 valid.
    bool distinctive = false;
    for (const QString& word : nowWords) {
        const QStringList characters = TextUnits::graphemes(word);
        if (std::count_if(characters.begin(), characters.end(), isLetter) < 2)
            continue;
        if (std::any_of(characters.begin() + 1, characters.end(), isUppercase)
            || std::any_of(characters.begin(), characters.end(), isNumber) || !isRegularWord(word)) {
            distinctive = true;
            break;
        }
    }
    if (!distinctive)
        return std::nullopt;

    const bool caseOnly = was.toLower() == now.toLower();
    if (caseOnly) {
        const QStringList wasCharacters = TextUnits::graphemes(was);
        const bool restEqual = wasCharacters.mid(1) == nowCharacters.mid(1);
        // A change of the first letter alone, "apple" to "Apple", is dropped when the lower-case
        // form is ordinary. This matters for a test that calls any capitalised word unusual, as
        // that lets "Apple" through the check above.
        if (restEqual && isRegularWord(now.toLower()))
            return std::nullopt;
    }

    // Equal keys differ only in case, accents, spaces or punctuation, as "java script" and
    // "JavaScript" do, and need no distance test.
    const QString wasKey = key(was);
    const QString nowKey = key(now);
    if (wasKey != nowKey) {
        const QStringList wasKeyCharacters = TextUnits::graphemes(wasKey);
        const QStringList nowKeyCharacters = TextUnits::graphemes(nowKey);
        const int d = editDistance(wasKeyCharacters, nowKeyCharacters);
        const int longer = int(std::max(wasKeyCharacters.size(), nowKeyCharacters.size()));
        // "post gress" to "Postgres" has keys of 9 and 8 characters and distance 1, within 9 / 2 =
        // 4. Below four characters half the length would be too strict, so 2 is allowed.
        const bool close = longer < 4 ? d <= 2 : d <= longer / 2;
        if (!close)
            return std::nullopt;
    }

    const QString nowLower = now.toLower();
    const auto entry = std::find_if(known.begin(), known.end(), [&](const CustomWord& w) { return w.word.toLower() == nowLower; });
    // A word already known is still reported when this mishearing of it is new.
    if (entry != known.end()) {
        if (caseOnly && entry->word == now)
            return std::nullopt;
        for (const QString& spelling : entry->heardAs) {
            if (key(spelling) == wasKey)
                return std::nullopt;
        }
    }
    return WordFix{now, caseOnly ? QString() : was};
}

std::optional<WordFix> fix(const QString& inserted, const QString& edited, const std::vector<CustomWord>& known,
                           const RegularWordTest& isRegularWord)
{
    const QStringList a = coreTexts(tokens(inserted));
    const QStringList b = coreTexts(tokens(edited));
    if (a.isEmpty() || a.size() > maxTokens || b.size() > maxTokens)
        return std::nullopt;
    for (const Hunk& hunk : replacements(a, b)) {
        const QString was = a.mid(hunk.oldBegin, hunk.oldEnd - hunk.oldBegin).join(QLatin1Char(' '));
        const QString now = b.mid(hunk.newBegin, hunk.newEnd - hunk.newBegin).join(QLatin1Char(' '));
        if (auto found = qualify(was, now, known, isRegularWord))
            return found;
    }
    return std::nullopt;
}

std::optional<QString> editedRegion(const QString& before, const Utf16Range& range, const QString& now)
{
    if (range.location < 0 || range.length < 0)
        return std::nullopt;
    // Added in 64 bits so that two large ints cannot overflow.
    const qint64 end = qint64(range.location) + qint64(range.length);
    if (before.size() < end)
        return std::nullopt;
    const QStringView prefix = QStringView(before).left(range.location);
    const QStringView suffix = QStringView(before).mid(qsizetype(end));
    // Without this, prefix and suffix could overlap in a shortened text: "aa" split in the middle
    // would match a lone "a".
    if (now.size() < prefix.size() + suffix.size())
        return std::nullopt;
    if (!now.startsWith(prefix) || !now.endsWith(suffix))
        return std::nullopt;
    return now.mid(range.location, now.size() - suffix.size() - range.location);
}

} // namespace talvenor::WordFixFinder
