// Delivering a dictation's final text: into the focused application the way its input
// mode asks, then the history entry, the correction watch and the follow-up offers.

#include "app/AppState.h"
#include "foundation/Log.h"

#include <QUuid>

namespace talvenor {

void AppState::handleTranscription(const QString& text, bool skipBackendSync, bool cleanupAttempted)
{
    // An empty text returns before the flags are set, so a real text that follows can still be
    // delivered. Once hasProcessedTranscription is set, no second text gets through.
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
    // Both flags are set before deliver, whose insertion may answer later; a second call in
    // between is turned away.
    isPasting = true;
    hasProcessedTranscription = true;
    Log::write(QStringLiteral("[AppState] handleTranscription called with: ") + text + QStringLiteral(", inputMode: ")
               + InputModes::rawValue(inputMode.get()));
    // Milliseconds since the start become seconds, so 2500 gives 2.5; without a start time the
    // duration is 0.
    const double duration =
        recordingStartTime.get() ? double(recordingStartTime.get()->msecsTo(Clock::shared().date())) / 1000.0 : 0.0;
    const QString slug = currentMode.get() == Mode::voice ? QStringLiteral("voice") : QStringLiteral("talve");
    deliver(text, skipBackendSync, cleanupAttempted, slug, duration);
}

void AppState::deliver(const QString& text, bool skipBackendSync, bool cleanupAttempted, const QString& modeSlug,
                       double duration)
{
    const quint64 generation = dictationGeneration;
    // Noted now because finishDelivery clears lastStructuredOutput yet still needs to know. The
    // structured text replaces what is inserted, while the plain text goes on to the history.
    const bool usedStructuredOutput = !lastStructuredOutput.get().isEmpty();
    QString final = text;
    if (usedStructuredOutput) {
        final = replacingDashes(lastStructuredOutput.get());
        Log::write(QStringLiteral("[AppState] Using structured output instead of raw text"));
    }
    insertFinalText(final, usedStructuredOutput,
                    [this, alive = lifetime(), generation, text, final, usedStructuredOutput, skipBackendSync,
                     cleanupAttempted, modeSlug, duration] {
                        if (!alive)
                            return;
                        // A dictation started while this one's insertion waited owns the
                        // focused field and the session's state now.
                        if (dictationGeneration != generation) {
                            // The flag is released even though the rest is skipped, or the newer
                            // dictation's text would be refused as already pasting.
                            isPasting = false;
                            return;
                        }
                        finishDelivery(text, final, usedStructuredOutput, skipBackendSync, cleanupAttempted, modeSlug,
                                       duration);
                    });
}

void AppState::finishDelivery(const QString& text, const QString& final, bool usedStructuredOutput,
                              bool skipBackendSync, bool cleanupAttempted, const QString& modeSlug, double duration)
{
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

    // runStop waits for lastTranscription to be non-empty, so a leftover here would end the next
    // dictation's wait at once with the old text.
    liveTranscription = QString();
    lastTranscription = QString();

    const CleanupRoute route = cleanupRoute(lastDictationWasLocal, false);
    suggestionUsesCloud = route == CleanupRoute::account;
    // An offer needs raw text and a cleanup route. If the user has acted since, it also needs a
    // correction that does not go in by count: acted and by count gives no offer, acted and not by
    // count still does.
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
    // Checked after the offer, since applySuggestion may just have begun work that still uses the
    // watch.
    if (!isApplyingSuggestion.get())
        userActionWatch.reset();
    isPasting = false;
}

void AppState::clearStreamingState()
{
    // These go together: a leftover lastStreamedText would win over the next live text in
    // streamedTextSoFar, and an old latestEngineText would stand in for a missing final text.
    lastStreamedText.clear();
    streamStabilizer.reset();
    latestEngineText.clear();
    committedEngineText.clear();
    insertionTracker = StreamInsertionTracker{};
}

} // namespace talvenor
