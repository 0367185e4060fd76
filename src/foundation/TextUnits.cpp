#include "foundation/TextUnits.h"

#include <QTextBoundaryFinder>

namespace talvenor::TextUnits {

int graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QString graphemePrefix(const QString& text, int count)
{
    if (count <= 0)
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int seen = 0;
    int position;
    while ((position = finder.toNextBoundary()) != -1) {
        if (++seen == count)
            return text.left(position);
    }
    return text;
}

} // namespace talvenor::TextUnits
