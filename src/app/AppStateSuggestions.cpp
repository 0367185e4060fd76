// After a dictation lands: the watch of the user's own clicks and keys, and the life of the
// suggestion bar with its countdown. Everything here runs on the main thread; countdown
// ticks and late results carry `suggestionGeneration` so that a reset retires them.

#include "app/AppState.h"
#include "app/TextDeliverySupport.h"
#include "platform/InputMonitor.h"
#include "platform/Platform.h"
#include "ui/floating/ResultAnchorController.h"

#include <qcoro/qcorotask.h>

namespace talvenor {

using namespace delivery;

namespace {

// Watches for the user's keys and clicks after a dictation and runs the suggestion bar from
// showing to dismissal. watchUserActions records the first action in userActedAfterDictation and
// can dismiss the bar while a rewrite is under way. showSuggestionBar sets an 8-second countdown
// that restartSuggestionDismissTimer runs, and hovering pauses it. resetSuggestionState clears the
// bar's state and leaves the floating window to its caller, while dismissSuggestions also forgets
// the streamed text and hides the window.
constexpr quint32 keyCodeV = 9;
constexpr quint32 keyCodeReturn = 36;
constexpr quint32 keyCodeKeypadEnter = 76;

// The caller must have checked apiService. The token is tested before the state is touched after
// the await, and an empty answer leaves the list empty, so the next bar asks again.
QCoro::Task<void> fetchModesForBar(AppState* state, Lifetime::Token alive)
{
    std::vector<ModeInfo> modes;
    try {
        QCoro::Task<std::vector<ModeInfo>> fetching = state->apiService->fetchModes();
        modes = co_await fetching;
    } catch (...) {
        co_return; // the next bar tries again
    }
    if (alive && !modes.empty())
        state->availableModes = std::move(modes);
}

} // namespace

// Ends the previous watch and returns a new ID, even when there is no monitor or neither
// subscription is active. In those cases userActionWatch stays empty and no action is noticed.
int AppState::watchUserActions()
{
    endUserActionWatch();
    userActedAfterDictation = false;
    ++userActionWatchID;

    InputMonitor* monitor = Platform::current().inputMonitor;
    if (!monitor)
        return userActionWatchID;
    // Only key codes and modifiers arrive here, never the characters typed, and nothing
    // of them is logged.
    auto acted = [this, alive = lifetime()](const QString& action) {
        if (!alive || !userActionWatch)
            return;
        if (!userActedAfterDictation) {
            userActedAfterDictation = true;
            log(action + QStringLiteral(" after the dictation: nothing more is typed into it by count"));
        }
        // A correction that goes in by count relies on the text staying as the dictation left it.
        // Dismissing raises the generation, so a rewrite still being transformed discards its
        // result.
        if (isApplyingSuggestion.get() && correctionGoesInByCount())
            dismissSuggestions();
    };
    Subscription keys = monitor->watchKeyDowns([this, acted](const GlobalKeyEvent& key) {
        // Key events the app produces itself are not the user's, and a modifier pressed alone
        // changes no text.
        if (key.madeByUs || key.modifierOnly)
            return;
        // The user's own paste chord: Ctrl+V, and Ctrl+Shift+V where terminals paste.
        if (key.keyCode == keyCodeV && (key.modifierFlags & EventFlags::control)) {
            const bool shift = key.modifierFlags & EventFlags::shift;
            if (!shift || isTerminalApp())
                return;
        }
        acted(key.keyCode == keyCodeReturn || key.keyCode == keyCodeKeypadEnter ? QStringLiteral("Enter")
                                                                                 : QStringLiteral("A key"));
    });
    Subscription buttons = monitor->watchButtonDowns([acted](const GlobalButtonEvent& button) {
        if (button.madeByUs || button.button == 2)
            return;
        acted(QStringLiteral("A click"));
    });
    if (keys.isActive() || buttons.isActive()) {
        // The closure shares one pair, so copying it does not copy the subscriptions. One active
        // subscription is enough for a watch.
        auto both = std::make_shared<std::pair<Subscription, Subscription>>(std::move(keys), std::move(buttons));
        userActionWatch.emplace([both] {
            both->first.cancel();
            both->second.cancel();
        });
    }
    return userActionWatchID;
}

void AppState::endUserActionWatch()
{
    if (userActionWatch) {
        userActionWatch->cancel();
        userActionWatch.reset();
    }
}

// True only when the field can be read and holds less text than was dictated. With 11 characters
// dictated, a field of 2 gives true, while 11 unrelated characters give false. So false means the
// loss is not shown, not that the text is still there.
bool AppState::dictatedTextGone(const QString& text) const
{
    if (isIntegratedTerminalInCodeEditor() || isTerminalApp() || isRemoteDesktopClient())
        return false;
    const auto element = focusedAXElement();
    // A password field is never read: its value counts as unreadable.
    if (!element || element->isSecure())
        return false;
    const std::optional<QString> value = element->value();
    if (!value)
        return false;
    return value->trimmed().size() < text.trimmed().size();
}

void AppState::showSuggestionBar()
{
    showSuggestions = true;
    isSuggestionBarHovered = false;
    suggestionDismissRemainingSeconds = 8;
    // Without a caret position the earlier anchor is kept.
    if (const auto caret = caretScreenRect())
        floaterAnchor = *caret;
    // The floating window is the fallback when the result anchor is switched off or could not be
    // shown.
    if (!(resultAnchorEnabled.get() && showResultAnchor()))
        showFloatingWindow();
    restartSuggestionDismissTimer();
    if (availableModes.get().empty() && apiService)
        fetchModesForBar(this, lifetime());
}

// Continues from the seconds that remain, which is what makes hovering a pause. A caller that
// wants the full time sets the count to 8 first.
void AppState::restartSuggestionDismissTimer()
{
    suggestionDismissTimer.cancel();
    suggestionDismissTimer = {};
    if (!showSuggestions.get() || isApplyingSuggestion.get() || isSuggestionBarHovered || floaterExpanded.get())
        return;
    if (suggestionDismissRemainingSeconds.get() < 1) {
        dismissSuggestions();
        return;
    }
    suggestionDismissTimer = Clock::shared().every(1.0, nullptr, [this, alive = lifetime(),
                                                                  generation = suggestionGeneration] {
        if (!alive || generation != suggestionGeneration || !showSuggestions.get() || isApplyingSuggestion.get())
            return;
        // From 8, seven ticks bring the count down to 1 and the eighth dismisses the bar, so it
        // stays for about eight seconds.
        if (suggestionDismissRemainingSeconds.get() > 1)
            suggestionDismissRemainingSeconds = suggestionDismissRemainingSeconds.get() - 1;
        else
            dismissSuggestions();
    });
}

void AppState::suggestionBarHoverChanged(bool hovering)
{
    isSuggestionBarHovered = hovering;
    if (!showSuggestions.get())
        return;
    if (hovering) {
        suggestionDismissTimer.cancel();
        suggestionDismissTimer = {};
    } else {
        restartSuggestionDismissTimer();
    }
}

void AppState::resetSuggestionState()
{
    if (resultAnchor)
        resultAnchor->hide();
    // The floater is folded only if the bar was up, so a reset with no bar leaves an expanded
    // floater as it is.
    if (showSuggestions.get())
        floaterExpanded = false;
    suggestionDismissTimer.cancel();
    suggestionDismissTimer = {};
    suggestionDismissRemainingSeconds = 0;
    showSuggestions = false;
    suggestionText.clear();
    isSuggestionBarHovered = false;
    isApplyingSuggestion = false;
    applyingStyle = std::nullopt;
    ++suggestionGeneration;
}

void AppState::dismissSuggestions()
{
    // Read before the reset, which clears it. If no bar was up, the streamed text and the floating
    // window are left alone, as the window may be showing something else.
    const bool wasShown = showSuggestions.get();
    resetSuggestionState();
    if (!wasShown)
        return;
    lastStreamedText.clear();
    streamStabilizer.reset();
    latestEngineText.clear();
    committedEngineText.clear();
    insertionTracker.insertionStartUTF16 = std::nullopt;
    insertionTracker.lastStreamedText.clear();
    hideFloatingWindow();
}

} // namespace talvenor
