#pragma once

// The voice page's text, assembled from the files compiled into the program: the page,
// its script and the two worklets' sources as script strings.

#include <QString>

namespace talvenor::VoicePageText {

// The marker before which the presence script is spliced; it occurs once in the page.
inline constexpr char kLoadListenerMarker[] = "window.addEventListener('load'";

// The page for the "twilio" kind; computed once per process.
QString twilioPage();

// The page with `insert` placed immediately before the page's load listener; the page
// unchanged when the marker does not occur exactly once.
QString spliceBeforeLoadListener(const QString& page, const QString& insert);

} // namespace talvenor::VoicePageText
