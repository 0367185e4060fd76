#include "text/StreamStabilizer.h"

#include "foundation/TextUnits.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

namespace talvenor {

namespace {

double secondsBetween(const QDateTime& from, const QDateTime& to)
{
    return double(from.msecsTo(to)) / 1000.0;
}

int characterCount(const QStringList& words, int upTo)
{
    int total = 0;
    for (int i = 0; i < upTo && i < words.size(); ++i)
        total += TextUnits::graphemeCount(words[i]);
    return total;
}

} // namespace

void StreamStabilizer::reset()
{
    lockedWords.clear();
    lockedEngineWordCount = 0;
    lastEngineWords.clear();
    tailWords.clear();
    tailSince.clear();
}

int StreamStabilizer::alignedTailStart(const QStringList& previous, int g, const QStringList& current)
{
    if (g < 1)
        return 0;
    const int n = int(current.size());
    if (n >= g && g <= previous.size() && std::equal(current.begin(), current.begin() + g, previous.begin()))
        return g;

    // Only the words that exist in the previous list can anchor or be measured.
    QStringList anchor;
    for (int k = g; k < g + 3 && k < previous.size(); ++k)
        anchor << previous[k];
    const int lockedLength = characterCount(previous, std::min<int>(g, int(previous.size())));

    std::vector<int> offsets(n + 1, 0);
    for (int j = 0; j < n; ++j)
        offsets[j + 1] = offsets[j] + TextUnits::graphemeCount(current[j]);

    const int hi = std::min(g + 2, n);
    const int lo = std::min(std::max(g - 2, 0), hi);
    int best = lo;
    std::tuple<int, int, int, int> bestKey{1, 0, 0, 0};
    bool haveBest = false;
    for (int j = lo; j <= hi; ++j) {
        int k = 0;
        while (k < anchor.size() && j + k < n && current[j + k] == anchor[k])
            ++k;
        // Larger k first, then the nearest character offset, then the nearest position, then the smallest j.
        const std::tuple<int, int, int, int> key{-k, std::abs(offsets[j] - lockedLength), std::abs(j - g), j};
        if (!haveBest || key < bestKey) {
            bestKey = key;
            best = j;
            haveBest = true;
        }
    }
    return best;
}

QString StreamStabilizer::display(const QString& text, bool committed, const QDateTime& now)
{
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (committed) {
        lockedWords = words;
        lastEngineWords = words;
        lockedEngineWordCount = int(words.size());
        tailWords.clear();
        tailSince.clear();
        return words.join(QLatin1Char(' '));
    }
    if (words.size() < lockedEngineWordCount && lastEngineWords.size() >= words.size()
        && std::equal(words.begin(), words.end(), lastEngineWords.begin()))
        return lockedWords.join(QLatin1Char(' '));

    const int d = alignedTailStart(lastEngineWords, lockedEngineWordCount, words);
    lockedEngineWordCount = d;
    lastEngineWords = words;
    const QStringList newTail = d < words.size() ? words.mid(d) : QStringList();

    std::vector<QDateTime> newSince;
    newSince.reserve(newTail.size());
    bool same = true;
    for (int i = 0; i < newTail.size(); ++i) {
        same = same && i < tailWords.size() && i < int(tailSince.size()) && tailWords[i] == newTail[i];
        newSince.push_back(same ? tailSince[i] : now);
    }
    tailWords = newTail;
    tailSince = std::move(newSince);

    if (tailWords.size() >= 2) {
        int i = 0;
        while (i < tailWords.size() - 1 && secondsBetween(tailSince[i], now) >= lockAfter)
            ++i;
        if (i > 0) {
            lockedWords += tailWords.mid(0, i);
            lockedEngineWordCount = d + i;
            tailWords = tailWords.mid(i);
            tailSince.erase(tailSince.begin(), tailSince.begin() + i);
        }
    }
    QStringList shown = lockedWords;
    shown += tailWords;
    return shown.join(QLatin1Char(' '));
}

} // namespace talvenor
