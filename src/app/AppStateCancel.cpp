// Abandoning a dictation, the floating panel and the result anchor, and the short
// notices shown in the panel.

#include "app/AppState.h"
#include "app/TextDeliverySupport.h"
#include "audio/AudioRecorder.h"
#include "foundation/Log.h"
#include "ui/floating/FloatingWindowController.h"
#include "platform/Platform.h"
#include "platform/Screens.h"
#include "ui/floating/ResultAnchorController.h"
#include "ui/floating/TextGeometry.h"

#include <QWidget>

namespace talvenor {

// Ends a dictation in progress and takes back what it typed, shows and hides the floating panel,
// and works out where on screen the result anchor belongs. Cancelling undoes the streamed text
// first, then stops audio and engine, and clears the text state last, because the removal reads
// it. The insertion tracker is shared: cancelling uses its start and length to select the text to
// delete, and the anchor uses the same range to find the text on screen. Panel and anchor are
// created on first use and kept.
void AppState::cancelRecording()
{
    // The flag is cleared only near the end, so a cancel after a finished one touches neither the
    // user's text nor the panel.
    if (!isRecording.get())
        return;
    Log::write(QStringLiteral("[AppState] Cancelling recording..."));
    // The pending stop, finish, template wait or clean-up of this dictation stand down.
    ++dictationGeneration;
    stopWork_.cancel();
    structuredOutputTimeout_.cancel();
    structuredOutputCancellable.reset();

    isStreamingEnabled = false;
    handsFreeStopWork.cancel();
    floaterExpanded = false;
    cloudStalled = false;
    stopTypewriter();
    userActionWatch.reset();

    if (inputMode.get() == InputMode::streaming && !lastStreamedText.isEmpty()) {
        bool removed = false;
        // Direct editing needs support already established: an unset value counts as no, and
        // terminals take the backward removal below.
        if (axDirectSupported.value_or(false) && !isTerminalApp()) {
            const auto element = focusedAXElement();
            const int length = int(insertionTracker.lastStreamedText.size());
            if (element && !element->isSecure() && insertionTracker.insertionStartUTF16 && length > 0) {
                // Whatever the two writes report, nothing further is tried.
                if (element->setSelectedTextRange({*insertionTracker.insertionStartUTF16, length}))
                    element->setSelectedText(QString());
                removed = true;
            }
        }
        if (!removed && !removeBackward(lastStreamedText, lastStreamedText)) {
            // The text was selected, not deleted: one Backspace removes the selection.
            if (auto* t = delivery::seams(); t && t->keys)
                delivery::pressLocal(*t->keys, delivery::keyDelete);
        }
    }

    audioRecorder->stopRecording();
    // The exchange empties the shared pointer before disconnecting, so whatever reads it from then
    // on finds no engine.
    if (DictationEngine* engine = activeEngine.exchange(nullptr))
        engine->disconnect();
    endLocalSyncCollection();

    isUsingLocalEngine = false;
    isRecording = false;
    hideFloatingWindow();

    liveTranscription = QString();
    lastTranscription = QString();
    lastStreamedText.clear();
    streamStabilizer.reset();
    latestEngineText.clear();
    committedEngineText.clear();
    insertionTracker = StreamInsertionTracker{};
    Log::write(QStringLiteral("[AppState] Recording cancelled"));
}

void AppState::showFloatingWindow()
{
    const bool claimed = showLoginPrompt.get() || incomingCall.get() || callPhase.get() != CallPhase::idle
                         || meetingPhase.get() != MeetingPhase::idle || isRecording.get() || isConnecting.get()
                         || isProcessingTemplate.get();
    // Suggestions give way only to work that needs the panel; a plain notice leaves them in place.
    if (showSuggestions.get() && claimed)
        resetSuggestionState();
    if (!floatingWindow) {
        floatingWindow = new FloatingWindowController(*this);
        // The window's Escape and close buttons reach this controller's own operations.
        auto& operations = floatingWindow->operations;
        operations.cancelRecording = [this] { cancelRecording(); };
        operations.hideFloatingWindow = [this] { hideFloatingWindow(); };
        operations.clearMeetingAsk = [this] { clearMeetingAsk(); };
        operations.floaterHasOtherWork = [this] { return floaterHasOtherWork(); };
        operations.applySuggestion = [this](const QString& style) {
            applySuggestion(style, std::nullopt, std::nullopt);
        };
    }
    floatingWindow->show(floaterAnchor);
}

void AppState::hideFloatingWindow()
{
    // Calls, meetings and open questions keep the panel up, and this early return leaves the
    // suggestion state untouched too.
    if (incomingCall.get() || callPhase.get() != CallPhase::idle || meetingPhase.get() != MeetingPhase::idle
        || meetingAsk.get() || wordFixAsk.get())
        return;
    resetSuggestionState();
    if (floatingWindow)
        floatingWindow->hide();
}

bool AppState::showResultAnchor()
{
    if (!resultAnchor)
        resultAnchor = new ResultAnchorController(*this);
    // The floating window's frame, whether or not it is on screen, in the placement
    // coordinates the anchor works in.
    std::optional<QRectF> fallback;
    if (floatingWindow && floatingWindow->window()) {
        fallback = floatingWindow->frame();
        if (!fallback) {
            // Used when the controller reports no frame of its own; without a screens service the
            // native rectangle is passed on unconverted.
            const QRectF native(floatingWindow->window()->frameGeometry());
            if (Screens* screens = Platform::current().screens)
                fallback = screens->fromNative(native);
            else
                fallback = native;
        }
    }
    return resultAnchor->show(
        [this, alive = lifetime()]() -> std::optional<TextPlacement> {
            if (!alive)
                return std::nullopt;
            return resultAnchorPlacement();
        },
        fallback);
}

// Tries the tracked streamed range first, and only without one searches just before the caret for
// the suggestion text. An empty result means no placement.
std::optional<TextPlacement> AppState::resultAnchorPlacement()
{
    if (!showSuggestions.get())
        return std::nullopt;
    const auto element = focusedAXElement();
    if (!element) {
        TextGeometry::lastFailure = QStringLiteral("no focused text field");
        return std::nullopt;
    }
    const QString& streamed = insertionTracker.lastStreamedText;
    if (insertionTracker.insertionStartUTF16 && !streamed.isEmpty())
        return TextGeometry::locate(element.get(), TextRangeUtf16{*insertionTracker.insertionStartUTF16, int(streamed.size())},
                                    streamed);
    if (suggestionText.isEmpty()) {
        TextGeometry::lastFailure = QStringLiteral("no caret position");
        return std::nullopt;
    }
    const auto caret = selectedTextRange(*element);
    if (!caret) {
        TextGeometry::lastFailure = QStringLiteral("no caret position");
        return std::nullopt;
    }
    const int n = int(suggestionText.size());
    const int location = caret->location;
    std::optional<TextPlacement> found;
    // With 5 units of text and the caret at 12, this tries 7 to 12. The check keeps the start from
    // going negative.
    if (location >= n)
        found = TextGeometry::locate(element.get(), TextRangeUtf16{location - n, n}, suggestionText);
    // Allows one character between text and caret, such as a trailing space: the same example now
    // tries 6 to 11.
    if (!found && location - 1 >= n)
        found = TextGeometry::locate(element.get(), TextRangeUtf16{location - 1 - n, n}, suggestionText);
    return found;
}

void AppState::showDictationNotice(const QString& text)
{
    dictationNotice = text;
    showFloatingWindow();
    Clock::shared().after(noticeSeconds, [this, alive = lifetime(), text] {
        // A different notice shown meanwhile stays up until its own timer fires.
        if (!alive || dictationNotice.get() != text)
            return;
        dictationNotice = std::nullopt;
        // Hiding also resets suggestions and doesn't check for a running dictation, so both are
        // ruled out here; calls and meetings are checked inside.
        if (!isRecording.get() && !isConnecting.get() && !isProcessingTemplate.get() && !showSuggestions.get())
            hideFloatingWindow();
    });
}

} // namespace talvenor
