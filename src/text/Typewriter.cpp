/*
 * Reveals a streamed target text bit by bit and filters what may be typed. Each step measures how
 * far the current text has got in grapheme clusters, divides the rest over the ticks left before
 * the deadline, and clears the target once it is reached. The guard functions work on whole
 * Unicode scalars through ICU categories, so surrogate pairs are never split.
 */
#include "text/Typewriter.h"

#include "foundation/TextUnits.h"

#include <unicode/uchar.h>

#include <cmath>

namespace talvenor {

std::optional<QString> Typewriter::step(const QString& current, const QDateTime& now)
{
    if (!target)
        return std::nullopt;
    const int targetCount = TextUnits::graphemeCount(*target);
    // Only the counts are compared, so a current text at least as long as the target is replaced
    // by the whole target in one step.
    const int r = targetCount - TextUnits::graphemeCount(current);
    QString next;
    if (r < 1) {
        next = *target;
    } else {
        // A deadline already passed (or far away) still advances by at least one tick's share.
        const double remainingTicks = double(now.msecsTo(deadline)) / 1000.0 / tickSeconds;
        int c = 1;
        // Below two ticks c stays 1 and the whole rest is shown; a far deadline is capped at the
        // target's length, which also keeps the cast to int in range.
        if (std::isfinite(remainingTicks) && remainingTicks >= 2.0)
            c = remainingTicks >= double(targetCount) ? std::max(targetCount, 1) : int(remainingTicks);
        // The share is rounded up: with 10 clusters, none shown and 7.5 ticks left, c is 7 and
        // take is (10 + 6) / 7 = 2.
        const int take = targetCount - r + (r + c - 1) / c;
        next = TextUnits::graphemePrefix(*target, take);
    }
    // Cleared before the equality test below, so a field that already shows the target also leaves
    // the typewriter idle.
    if (next == *target)
        target.reset();
    if (next == current)
        return std::nullopt;
    return next;
}

namespace StreamTextGuard {

namespace {

bool isControl(char32_t c)
{
    const int8_t type = u_charType(UChar32(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// An unpaired surrogate comes back as itself with width 1, so callers' loops still move on.
char32_t codePointAt(const QString& s, int i, int* width)
{
    if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
        *width = 2;
        return QChar::surrogateToUcs4(s[i], s[i + 1]);
    }
    *width = 1;
    return s[i].unicode();
}

} // namespace

QString trimmingControlCharacters(const QString& text)
{
    const auto scalars = text.toUcs4();
    qsizetype begin = 0;
    qsizetype end = scalars.size();
    while (begin < end && isControl(scalars[begin]))
        ++begin;
    while (end > begin && isControl(scalars[end - 1]))
        --end;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData() + begin), end - begin);
}

bool hasInvalidCharacters(const QString& text)
{
    for (int i = 0; i < text.size();) {
        int width = 1;
        const char32_t c = codePointAt(text, i, &width);
        i += width;
        if (c <= 0x7F)
            continue;
        const UChar32 u = UChar32(c);
        // Emoji stay out even where their parts look like marks (VS16) or joiners.
        if (u_hasBinaryProperty(u, UCHAR_EXTENDED_PICTOGRAPHIC) || u_hasBinaryProperty(u, UCHAR_VARIATION_SELECTOR)
            || u_hasBinaryProperty(u, UCHAR_EMOJI_MODIFIER) || u_hasBinaryProperty(u, UCHAR_REGIONAL_INDICATOR)
            || c == 0x200D)
            return true;
        const uint32_t mask = U_MASK(u_charType(u));
        if (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_P_MASK))
            continue;
        if (u_isUWhiteSpace(u))
            continue;
        return true;
    }
    return false;
}

QString debugDescription(const QString& text)
{
    QString out = QStringLiteral("\"");
    for (int i = 0; i < text.size();) {
        int width = 1;
        const char32_t c = codePointAt(text, i, &width);
        switch (c) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default:
            if (isControl(c))
                out += QStringLiteral("\\u{%1}").arg(uint(c), 0, 16);
            else
                out += text.mid(i, width);
        }
        i += width;
    }
    out += QLatin1Char('"');
    return out;
}

} // namespace StreamTextGuard

} // namespace talvenor
