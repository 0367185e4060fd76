#pragma once

// Reading streamed text back from the focused field after a later accessibility write was
// refused or timed out: a busy program may have carried the write out all the same, or
// half. Main thread.

#include <QString>

#include <optional>

namespace talvenor {

class AppState;

namespace StreamReadBack {

// Seconds the read-back may take: it waits behind the refused write.
inline constexpr double timeoutSeconds = 3.0;

// Notes, after the verified first accessibility write of a dictation, how much of the
// field follows the streamed text (what stood after the caret when the dictation began).
void noteFollowing(const AppState& app, int followingUTF16);
// After a refused write of `wanted`: the streamed text as the field shows it, which
// becomes the program's belief (its `lastStreamedText` and the tracker's), with the caret
// put after it. Only a field that shows the wanted text, the text before the write, or a
// prefix of both (a revision carried out half) is believed; any other answer (the focus
// went to another field, the user typed) gives none and changes nothing.
std::optional<QString> readBack(AppState& app, const QString& wanted);

} // namespace StreamReadBack

} // namespace talvenor
