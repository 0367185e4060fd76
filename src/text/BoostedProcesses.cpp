/*
 * Keeps one process-wide set of 32-bit ids and range-checks a wider id before narrowing it.
 */
#include "text/BoostedProcesses.h"

#include <limits>

namespace talvenor::BoostedProcesses {

QSet<qint32>& all()
{
    static QSet<qint32> set;
    return set;
}

bool contains(qint64 pid)
{
    return pid > 0 && pid <= std::numeric_limits<qint32>::max() && all().contains(qint32(pid));
}

} // namespace talvenor::BoostedProcesses
