#include "text/SelectionCheck.h"

#include "foundation/TextUnits.h"

#include <QRegularExpression>

namespace talvenor::SelectionCheck {

QString words(const QString& text)
{
    QString stripped = text;
    stripped.remove(QChar(0x200B)).remove(QChar(0x200C)).remove(QChar(0x200D)).remove(QChar(0xFEFF));
    return TextUnits::splitOnWhitespace(stripped).join(QLatin1Char(' '));
}

} // namespace talvenor::SelectionCheck
