/*
 * Judges a call id by its shape alone: "PV" and then exactly 32 lowercase hexadecimal digits;
 * uppercase ones fail.
 */
#include "phone/PhoneLine.h"

namespace talvenor {

bool PhoneLine::isTalvenorCallSid(const QString& sid)
{
    if (sid.size() != 34 || !sid.startsWith(QLatin1String("PV")))
        return false;
    for (qsizetype i = 2; i < sid.size(); ++i) {
        const QChar c = sid[i];
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

} // namespace talvenor
