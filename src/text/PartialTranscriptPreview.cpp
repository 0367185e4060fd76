/*
 * Passes confirmed guesses and those that extend the accepted text at once, and times the rest
 * across calls.
 */
#include "text/PartialTranscriptPreview.h"

#include "foundation/TextUnits.h"

namespace talvenor {

bool PartialTranscriptPreview::accepts(const QString& text, bool confirmed, double now)
{
    const auto accept = [&] {
        pending.reset();
        accepted = text;
        return true;
    };
    if (confirmed || text.startsWith(accepted))
        return accept();

    const int acceptedCount = TextUnits::graphemeCount(accepted);
    const bool shorter = TextUnits::graphemeCount(text) < acceptedCount;
    const double first = pending ? pending->first : now;
    double since = now;
    if (pending) {
        since = pending->since;
        // Only a changed shorter guess restarts this clock; first keeps running, so constant
        // changes cannot delay acceptance beyond the three-second limit.
        if (shorter && pending->text != text)
            since = now;
    }
    pending = Pending{text, since, first};

    const double held = now - since;
    if ((!shorter && held >= 0.45) || (shorter && held >= 1.25) || now - first >= 3.0)
        return accept();
    return false;
}

} // namespace talvenor
