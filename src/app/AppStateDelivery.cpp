// Delivering a dictation's final text: into the focused application the way its input
// mode asks, then the history entry, the correction watch and the follow-up offers.

#include "app/AppState.h"
#include "foundation/ClockSleep.h"
#include "foundation/Log.h"

#include <QClipboard>
#include <QGuiApplication>

namespace talvenor {

namespace {

// The plain-text pasteboard, cleared first; true when it reads the text back.
bool putOnPasteboard(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    clipboard->clear();
    clipboard->setText(text);
    return clipboard->text() == text;
}

} // namespace

void AppState::handleTranscription(const QString& text, bool skipBackendSync, bool cleanupAttempted)
{
    if (text.isEmpty())
        return;
    if (hasProcessedTranscription) {
        Log::write(QStringLiteral("[AppState] Skipping duplicate transcription processing"));
        return;
    }
    if (isPasting) {
        Log::write(QStringLiteral("[AppState] Already pasting, skipping"));
        return;
    }
    isPasting = true;
    hasProcessedTranscription = true;
    Log::write(QStringLiteral("[AppState] handleTranscription called with: ") + text + QStringLiteral(", inputMode: ")
               + InputModes::rawValue(inputMode.get()));
    const double duration =
        recordingStartTime.get() ? double(recordingStartTime.get()->msecsTo(Clock::shared().date())) / 1000.0 : 0.0;
    const QString slug = currentMode.get() == Mode::voice ? QStringLiteral("voice") : QStringLiteral("talve");
    deliver(text, skipBackendSync, cleanupAttempted, slug, duration);
}

QCoro::Task<void> AppState::deliver(QString text, bool skipBackendSync, bool cleanupAttempted, QString modeSlug,
                                    double duration)
{
    const Lifetime::Token alive = lifetime();
    const quint64 generation = dictationGeneration;
    // A dictation started while this one's insertion waited owns the focused field now.
    auto overtaken = [this, generation] {
        if (dictationGeneration == generation)
            return false;
        isPasting = false;
        return true;
    };
    const bool usedStructuredOutput = !lastStructuredOutput.get().isEmpty();
    QString final = text;
    if (usedStructuredOutput) {
        final = replacingDashes(lastStructuredOutput.get());
        Log::write(QStringLiteral("[AppState] Using structured output instead of raw text"));
    }

    if (inputMode.get() == InputMode::streaming) {
        if (usedStructuredOutput && userActedAfterDictation) {
            putOnPasteboard(final);
            Log::write(QStringLiteral(
                "[AppState] The user went on before the template came back; it is on the clipboard instead"));
        } else if (usedStructuredOutput) {
            Log::write(QStringLiteral("[AppState] Replacing streamed text with structured output in streaming mode"));
            bool replaced = false;
            if (axDirectSupported == true && !isTerminalApp()) {
                const auto element = focusedAXElement();
                const int length = int(insertionTracker.lastStreamedText.size());
                if (element && insertionTracker.insertionStartUTF16 && length >= 1
                    && setSelectedTextRange(element, TextRange{*insertionTracker.insertionStartUTF16, length})
                    && setSelectedText(element, final)) {
                    Log::write(QStringLiteral("[AppState] Structured output replaced via AX range"));
                    replaced = true;
                }
            }
            if (!replaced) {
                if (!lastStreamedText.isEmpty())
                    removeBackward(lastStreamedText, lastStreamedText);
                co_await insertFallbackText(final);
                if (!alive || overtaken())
                    co_return;
            }
        } else {
            putOnPasteboard(final);
            Log::write(QStringLiteral("[AppState] Streaming mode - text already in input, copied to clipboard as backup"));
        }
    } else {
        Log::write(QStringLiteral("[AppState] Paste Mode - text: ") + final.left(80) + QStringLiteral("..."));
        bool inserted = false;
        if (const auto element = focusedAXElement()) {
            if (isSelectedTextSettable(element) == true && setSelectedText(element, final)) {
                const auto value = elementValue(element);
                if (value && value->contains(final.left(20))) {
                    Log::write(QStringLiteral("[AppState] Clipboard mode: inserted via AX (clipboard preserved)"));
                    inserted = true;
                } else {
                    Log::write(QStringLiteral("[AppState] AX write returned success but text not verified, falling back to paste"));
                }
            }
        }
        if (!inserted && frontAppIsRemoteClient()) {
            co_await insertFallbackText(final);
            if (!alive || overtaken())
                co_return;
            inserted = true;
        }
        if (!inserted) {
            bool onPasteboard = putOnPasteboard(final);
            if (!onPasteboard) {
                Log::write(QStringLiteral("[AppState] Clipboard mismatch, retrying copy..."));
                onPasteboard = putOnPasteboard(final);
                if (!onPasteboard)
                    Log::write(QStringLiteral("[AppState] Clipboard verification failed after retry"));
            }
            if (onPasteboard) {
                co_await ClockSleep(0.1);
                if (!alive || overtaken())
                    co_return;
                pasteToActiveApp();
            }
        }
    }

    startWordFixWatch(final);
    lastStructuredOutput = QString();

    if (!skipBackendSync) {
        LocalRecording entry;
        entry.id = QUuid::createUuid();
        entry.rawTranscript = text;
        entry.processedText = text;
        entry.modeSlug = modeSlug;
        entry.modeName = currentMode.get() == Mode::voice ? QStringLiteral("Voice") : QStringLiteral("Talve");
        entry.duration = duration;
        entry.createdAt = Clock::shared().date();
        if (historyStore)
            historyStore->addRecording(entry);
        Log::write(QStringLiteral("[AppState] Recording saved to local history (server creates recording via proxy)"));
    }

    liveTranscription = QString();
    lastTranscription = QString();

    const CleanupRoute route = cleanupRoute(lastDictationWasLocal, false);
    suggestionUsesCloud = route == CleanupRoute::account;
    const bool offer = !usedStructuredOutput && route != CleanupRoute::none
                       && (!userActedAfterDictation || !correctionGoesInByCount());
    if (offer) {
        suggestionText = final;
        showSuggestionBar();
        if (!cleanupAttempted && cleanupRoute(lastDictationWasLocal, true) != CleanupRoute::none)
            applySuggestion(QStringLiteral("cleanup"), std::nullopt, std::nullopt);
    } else {
        clearStreamingState();
    }
    if (!isApplyingSuggestion.get())
        userActionWatch.reset();
    isPasting = false;
}

void AppState::clearStreamingState()
{
    lastStreamedText.clear();
    streamStabilizer.clear();
    latestEngineText.clear();
    committedEngineText.clear();
    insertionTracker = StreamInsertionTracker{};
}

} // namespace talvenor
