// The question after the user corrected a dictated word by hand: offered in the floating
// window for 20 seconds, and the word added to the user's words when accepted.

#include "app/AppState.h"
#include "app/TextDeliverySupport.h"
#include "services/CustomWordsStore.h"

namespace talvenor {

using namespace delivery;

// Switching the setting off stops a running watch at once. Switching it on starts nothing by
// itself: the next startWordFixWatch() does.
void AppState::setupWordFixes()
{
    cancellables.push_back(learnWordsFromFixes.onSet([this](const bool& on) {
        if (!on)
            wordFixWatcher.stop();
    }));
}

void AppState::startWordFixWatch(const QString& inserted)
{
    if (!learnWordsFromFixes.get() || isHeadless() || isTerminalApp())
        return;
    auto element = focusedAXElement();
    if (!element)
        return;
    wordFixWatcher.onFix = [this, alive = lifetime()](const WordFix& fix) {
        if (alive)
            offerWordFix(fix);
    };
    // The list is read when the watcher asks for it, not when the watch begins, so words learned
    // in between are counted.
    wordFixWatcher.knownWords = [] { return CustomWordsStore::shared().words.get(); };
    wordFixWatcher.watch(inserted, std::move(element));
}

void AppState::offerWordFix(const WordFix& fix)
{
    // The question gives way to a recording, a call, a meeting or a template in progress. The fix
    // is then dropped, not kept for later.
    if (isRecording.get() || isConnecting.get() || isProcessingTemplate.get() || incomingCall.get()
        || callPhase.get() != CallPhase::idle || meetingPhase.get() != MeetingPhase::idle || meetingAsk.get())
        return;
    if (showSuggestions.get())
        resetSuggestionState();
    dictationNotice = std::nullopt;
    wordFixAsk = fix;
    wordFixAskRemainingSeconds = 20;
    isWordFixAskHovered = false;
    restartWordFixAskTimer();
    // When the caret cannot be located, the floater keeps its earlier anchor.
    if (const auto caret = caretScreenRect())
        floaterAnchor = *caret;
    showFloatingWindow();
}

// Leaves the remaining seconds as they are, so it also serves to pause and resume: called while
// hovered it only stops the timer, and called after the hover ends it goes on from, say, 12. A
// fresh question sets 20 beforehand.
void AppState::restartWordFixAskTimer()
{
    wordFixAskTimer.cancel();
    wordFixAskTimer = {};
    if (!wordFixAsk.get() || isWordFixAskHovered)
        return;
    wordFixAskTimer = Clock::shared().every(1.0, nullptr, [this, alive = lifetime()] {
        if (!alive || !wordFixAsk.get())
            return;
        // Nineteen ticks take 20 down to 1 and the twentieth dismisses the question, so 0 is never
        // shown.
        if (wordFixAskRemainingSeconds.get() > 1)
            wordFixAskRemainingSeconds = wordFixAskRemainingSeconds.get() - 1;
        else
            dismissWordFixAsk();
    });
}

void AppState::addWordFix()
{
    // A copy, because clearWordFixAsk() empties the optional while the notice after it still needs
    // the word.
    const std::optional<WordFix> fix = wordFixAsk.get();
    if (!fix)
        return;
    CustomWordsStore::shared().learn(fix->word, fix->heardAs);
    Log::write(QStringLiteral("WordFix"), QStringLiteral("Added \"") + fix->word + QStringLiteral("\" (heard as \"")
                                              + fix->heardAs + QStringLiteral("\")"));
    clearWordFixAsk();
    showDictationNotice(fix->word + QStringLiteral(" is in your words"));
}

void AppState::dismissWordFixAsk()
{
    // Without an open question the window may be showing something else, so it must not be hidden.
    if (!wordFixAsk.get())
        return;
    clearWordFixAsk();
    hideFloatingWindow();
}

// Leaves the window itself alone: addWordFix() goes on to show a notice, while dismissWordFixAsk()
// hides the window afterwards.
void AppState::clearWordFixAsk()
{
    wordFixAskTimer.cancel();
    wordFixAskTimer = {};
    wordFixAsk = std::nullopt;
    isWordFixAskHovered = false;
}

} // namespace talvenor
