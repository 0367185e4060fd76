/*
 * Formats a byte count by scaling it to a unit, rounding it to that unit's decimals and stripping
 * trailing zeros.
 */
#include "ui/windows/ByteCountFormat.h"

#include <array>
#include <cmath>
#include <limits>

namespace talvenor {

QString formatByteCount(qint64 bytes)
{
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    // The smallest qint64 has no positive counterpart, so negating it would overflow. The largest
    // value stands in for it; the difference of one byte vanishes in the rounding.
    if (bytes < 0)
        return QLatin1Char('-') + formatByteCount(bytes == std::numeric_limits<qint64>::min() ? std::numeric_limits<qint64>::max() : -bytes);
    if (bytes == 1)
        return QStringLiteral("1 byte");
    if (bytes < 1000)
        return QStringLiteral("%1 bytes").arg(bytes);

    struct Unit {
        const char* name;
        int decimals;
    };
    static constexpr std::array<Unit, 6> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};
    double value = double(bytes) / 1000.0;
    std::size_t unit = 0;
    for (;;) {
        const double scale = std::pow(10.0, units[unit].decimals);
        // The test uses the rounded value: 999500 bytes are 999.5 KB, round to 1000, move on as
        // 0.9995 MB and come out as "1 MB".
        const double rounded = std::round(value * scale) / scale;
        // 999.96 MB rounds to 1000 MB: say 1 GB instead.
        if (rounded >= 1000.0 && unit + 1 < units.size()) {
            value /= 1000.0;
            ++unit;
            continue;
        }
        QString number = QString::number(rounded, 'f', units[unit].decimals);
        // Zeros are stripped only behind a decimal point; otherwise "100" would become "1".
        if (number.contains(QLatin1Char('.'))) {
            while (number.endsWith(QLatin1Char('0')))
                number.chop(1);
            if (number.endsWith(QLatin1Char('.')))
                number.chop(1);
        }
        return number + QLatin1Char(' ') + QLatin1String(units[unit].name);
    }
}

} // namespace talvenor
