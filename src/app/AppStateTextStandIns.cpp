// Until the suggestion bar and word fixes arrive: the user-action watch, the correction
// watch and the suggestion bar do the least the session relies on. The user's own words
// come from the words store.

#include "app/AppState.h"
#include "foundation/Log.h"
#include "services/CustomWordsStore.h"

namespace talvenor {

// Replaces an earlier watch, clears the flag that insertFinalText() reads before it replaces
// streamed text, and returns an id one higher than the last.
int AppState::watchUserActions()
{
    userActionWatch.reset();
    userActedAfterDictation = false;
    userActionWatch.emplace();
    return ++userActionWatchID;
}

void AppState::startWordFixWatch(const QString&) {}

void AppState::clearWordFixAsk()
{
    wordFixAskTimer.cancel();
    wordFixAsk = std::nullopt;
    isWordFixAskHovered = false;
}

void AppState::showSuggestionBar()
{
    showSuggestions = true;
    // The floating window is the fallback: it opens when the result anchor is switched off or when
    // showResultAnchor() returns false.
    if (!(resultAnchorEnabled.get() && showResultAnchor()))
        showFloatingWindow();
    restartSuggestionDismissTimer();
}

void AppState::applySuggestion(const QString& style, std::optional<QString>, std::optional<QString>)
{
    Log::write(QStringLiteral("[AppState] Rewriting as \"%1\" is not available in this build").arg(style));
}

void AppState::resetSuggestionState()
{
    // Asked before showSuggestions is cleared below: the floater is collapsed only if the bar was
    // showing, so a reset with no bar leaves an expanded floater alone.
    if (showSuggestions.get())
        floaterExpanded = false;
    suggestionDismissTimer.cancel();
    suggestionDismissRemainingSeconds = 0;
    showSuggestions = false;
    suggestionText.clear();
    isSuggestionBarHovered = false;
    isApplyingSuggestion = false;
    applyingStyle = std::nullopt;
    // The number goes up on every reset, so work that remembered an earlier one can be told apart
    // from the current bar.
    ++suggestionGeneration;
}

void AppState::restartSuggestionDismissTimer()
{
    suggestionDismissTimer.cancel();
    suggestionDismissRemainingSeconds = 8;
    // Eight ticks of a second close the bar, the last one taking 1 to 0. While the pointer is over
    // the bar a tick is skipped, so the countdown pauses and later goes on from the same number.
    suggestionDismissTimer = Clock::shared().every(1.0, nullptr, [this, alive = lifetime()] {
        if (!alive || isSuggestionBarHovered)
            return;
        suggestionDismissRemainingSeconds = suggestionDismissRemainingSeconds.get() - 1;
        if (suggestionDismissRemainingSeconds.get() <= 0)
            resetSuggestionState();
    });
}

std::vector<CustomWord> AppState::ownWords() const
{
    return CustomWordsStore::shared().words.get();
}

void AppState::refreshOwnWordsFromAccount()
{
    CustomWordsStore::shared().refreshFromAccount(apiService.get());
}

} // namespace talvenor
