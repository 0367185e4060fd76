#include "foundation/TextUnits.h"

#include <QTextBoundaryFinder>

namespace talvenor::TextUnits {

namespace {

bool isAscii(QChar c)
{
    return c.unicode() < 0x80;
}

} // namespace

// Between two ASCII characters there is always a cluster boundary, except inside CR LF;
// only the stretches around other characters need the full rules. Each such stretch is
// measured with one ASCII character (or the text's end) on either side: no rule that
// decides a boundary next to a non-ASCII character looks past an ASCII one, so the
// answer is the same as for the whole text, and plain text is counted at memory speed.
template <typename Emit>
void forEachBoundary(const QString& text, Emit&& report)
{
    const int n = int(text.size());
    const QChar* u = text.constData();
    int i = 0;
    while (i < n) {
        if (isAscii(u[i]) && (i + 1 >= n || isAscii(u[i + 1]))) {
            // Boundary after u[i], unless CR LF.
            if (!(u[i] == QLatin1Char('\r') && i + 1 < n && u[i + 1] == QLatin1Char('\n')))
                report(i + 1);
            ++i;
            continue;
        }
        // A stretch of non-ASCII units begins at i (the text's start) or at i + 1 (after
        // the ASCII unit at i); measure it with one ASCII unit of context on each side.
        const int from = i;
        int end = isAscii(u[i]) ? i + 1 : i;
        while (end < n && !isAscii(u[end]))
            ++end;
        const int to = end < n ? end + 1 : n;
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, u + from, to - from);
        int position;
        while ((position = finder.toNextBoundary()) != -1) {
            const int absolute = from + position;
            // Boundaries after the trailing context unit are left to the next round.
            if (absolute > from && absolute <= end)
                report(absolute);
        }
        i = end;
    }
}

QList<int> graphemeBoundaries(const QString& text)
{
    QList<int> bounds(text.size() + 1);
    int* out = bounds.data();
    int count = 0;
    out[count++] = 0;
    forEachBoundary(text, [&](int position) { out[count++] = position; });
    bounds.resize(count);
    return bounds;
}

int graphemeCount(const QString& text)
{
    int count = 0;
    forEachBoundary(text, [&](int) { ++count; });
    return count;
}

QString graphemePrefix(const QString& text, int count)
{
    if (count <= 0)
        return {};
    const QList<int> bounds = graphemeBoundaries(text);
    if (count >= bounds.size())
        return text;
    return text.left(bounds[count]);
}

QStringList graphemes(const QString& text)
{
    const QList<int> bounds = graphemeBoundaries(text);
    QStringList out;
    out.reserve(bounds.size());
    for (int i = 0; i + 1 < bounds.size(); ++i)
        out.append(text.mid(bounds[i], bounds[i + 1] - bounds[i]));
    return out;
}

QStringList splitOnWhitespace(const QString& text)
{
    QStringList pieces;
    const auto scalars = text.toUcs4();
    QList<char32_t> current;
    auto flush = [&] {
        if (!current.isEmpty())
            pieces << QString::fromUcs4(current.constData(), current.size());
        current.clear();
    };
    for (const char32_t c : scalars) {
        if (QChar::isSpace(c))
            flush();
        else
            current.append(c);
    }
    flush();
    return pieces;
}

bool canonicallyEqual(const QString& a, const QString& b)
{
    if (a == b)
        return true;
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

} // namespace talvenor::TextUnits
