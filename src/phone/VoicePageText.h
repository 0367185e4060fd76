#pragma once

// The voice page's text, assembled from the files compiled into the program: the page,
// its script and the two worklets' sources as script strings.

#include <QString>
#include <QStringList>

#include <optional>

namespace talvenor::VoicePageText {

// The marker before which the presence script is spliced; it occurs once in the page.
inline constexpr char kLoadListenerMarker[] = "window.addEventListener('load'";

// The page for the "twilio" kind; computed once per process.
QString twilioPage();

// The page with the presence script spliced in, for the in-house kind; computed once.
QString talvenorPage();

// The page text for a kind.
QString page(bool inHouse);

// The page with `insert` placed immediately before the page's load listener; the page
// unchanged when the marker does not occur exactly once.
QString spliceBeforeLoadListener(const QString& page, const QString& insert);

} // namespace talvenor::VoicePageText

namespace talvenor::TalvenorVoiceBundle {

// Where the in-house voice library may lie: "voice/talvenor-voice.js" in the program's
// resources folder (share/talvenor beside the program's folder).
QStringList candidates();

// The first candidate that reads as non-empty UTF-8 text, logged; none when there is none.
// `source()` looks once per process.
std::optional<QString> sourceFrom(const QStringList& candidates);
std::optional<QString> source();

} // namespace talvenor::TalvenorVoiceBundle
