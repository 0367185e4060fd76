#include "text/DeleteSteps.h"

#include "foundation/TextUnits.h"

#include <QChar>
#include <QString>

#include <algorithm>

namespace talvenor::DeleteSteps {

namespace {

// A scalar a terminal gives no column of its own (as the C library's wcwidth counts).
bool zeroWidth(char32_t c)
{
    if (c == 0x00AD)
        return false; // the soft hyphen takes a column
    if ((c >= 0x1160 && c <= 0x11FF) || c == 0x200B)
        return true; // Hangul vowels and finals joining a syllable, the zero-width space
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
        return true;
    default:
        return false;
    }
}

// A cluster that every toolkit steps over and deletes whole.
bool wholeCluster(const QList<uint>& scalars)
{
    if (scalars.size() <= 1)
        return true;
    switch (QChar::script(scalars.first())) {
    case QChar::Script_Latin:
    case QChar::Script_Cyrillic:
    case QChar::Script_Greek:
    case QChar::Script_Common:
        return true;
    default:
        return false;
    }
}

} // namespace

bool stepsAlike(QStringView text)
{
    for (const QString& cluster : TextUnits::graphemes(text.toString())) {
        if (!wholeCluster(cluster.toUcs4()))
            return false;
    }
    return true;
}

int backspaces(QStringView text)
{
    int total = 0;
    for (const QString& cluster : TextUnits::graphemes(text.toString())) {
        const QList<uint> scalars = cluster.toUcs4();
        total += wholeCluster(scalars) ? 1 : int(scalars.size());
    }
    return total;
}

int terminalBackspaces(QStringView text)
{
    int total = 0;
    for (const QString& cluster : TextUnits::graphemes(text.toString())) {
        int presses = 0;
        for (const char32_t c : cluster.toUcs4())
            presses += zeroWidth(c) ? 0 : 1;
        total += std::max(presses, 1);
    }
    return total;
}

} // namespace talvenor::DeleteSteps
