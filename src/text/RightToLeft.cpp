#include "text/RightToLeft.h"

#include "foundation/TextUnits.h"

#include <QString>

#include <unicode/uchar.h>

namespace talvenor::RightToLeft {

bool inBlocks(char32_t c)
{
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFC)
        || (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

bool contains(QStringView text)
{
    for (const char32_t c : text.toUcs4()) {
        if (inBlocks(c) && u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC))
            return true;
    }
    return false;
}

int backspaces(QStringView toDelete)
{
    const QString text = toDelete.toString();
    const QList<int> bounds = TextUnits::graphemeBoundaries(text);
    int total = 0;
    for (int i = 0; i + 1 < bounds.size(); ++i) {
        const auto scalars = QStringView(text).mid(bounds[i], bounds[i + 1] - bounds[i]).toUcs4();
        bool rightToLeft = false;
        for (const char32_t c : scalars)
            rightToLeft = rightToLeft || inBlocks(c);
        total += rightToLeft ? int(scalars.size()) : 1;
    }
    return total;
}

} // namespace talvenor::RightToLeft
