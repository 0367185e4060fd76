// What the controller does with the engines' live and final texts and the microphone's
// levels while a dictation runs.

#include "app/AppState.h"
#include "services/CustomWordsStore.h"
#include "text/RightToLeft.h"
#include "foundation/Log.h"
#include "recognition/ModelManager.h"

#include <cmath>

namespace talvenor {

// Turns engine texts and microphone levels into the live transcription, the typed text and the
// flag for a cloud that has stopped answering. A partial goes through own-word replacement and
// normalizing, then a cloud preview filter, then the stabilizer, and is typed when streaming is
// on; a final text replaces what the partials left. Levels start a stall clock at the first speech
// without an answer, later speech does not move it, and the next partial or final clears it.
void AppState::CloudStallWatch::level(double value, double at)
{
    if (!(value >= speechLevel)) // also a level that is not a number
        return;
    heardSpeech = true;
    if (!unansweredSince)
        unansweredSince = at;
}

std::vector<CustomWord> AppState::ownWords() const
{
    return CustomWordsStore::shared().words.get();
}

void AppState::refreshOwnWordsFromAccount()
{
    CustomWordsStore::shared().refreshFromAccount(apiService.get());
}

QString AppState::withOwnWords(const QString& text) const
{
    // Custom words are replaced here for the local engine alone; a cloud text comes back
    // unchanged.
    if (!isUsingLocalEngine.get())
        return text;
    return CustomWordReplacer::apply(text, ownWords());
}

void AppState::handlePartial(const QString& partial, bool committed)
{
    stallWatch.unansweredSince = std::nullopt;
    if (cloudStalled.get())
        cloudStalled = false;

    QString text = StreamInsertionTracker::normalizeStreamingText(withOwnWords(partial));
    // Stored before the filters below, so a partial that is not shown still counts as the latest
    // text, and a committed one still moves the prefix compared further down.
    latestEngineText = text;
    if (committed)
        committedEngineText = text;

    // A refused cloud partial leaves the shown text as it was and halts the typing. Local partials
    // skip this filter.
    if (!isUsingLocalEngine.get() && !cloudPreview.accepts(text, committed, Clock::shared().uptime())) {
        stopTypewriter();
        return;
    }

    if (isStreamingEnabled && !committed && !isUsingLocalEngine.get() && !preferredLanguageCode.get()) {
        // Looks at the uncommitted part alone: with "hello " committed, "hello wor" gives "wor".
        // When the engine has rewritten the committed start, the whole text is checked.
        const QString tail = !committedEngineText.isEmpty() && text.startsWith(committedEngineText)
                                 ? text.mid(committedEngineText.size())
                                 : text;
        if (RightToLeft::contains(tail)) {
            // Typed in one go at the final text or the stop: live typing of a right-to-left
            // script would scramble the field.
            if (liveTranscription.get() != text)
                liveTranscription = text;
            return;
        }
    }

    const QString display = streamStabilizer.display(text, committed, Clock::shared().date());
    const QString shown = isStreamingEnabled ? display : text;
    if (liveTranscription.get() != shown)
        liveTranscription = shown;
    if (isStreamingEnabled)
        typeOut(display);
}

void AppState::handleFinal(const QString& final)
{
    stallWatch.unansweredSince = std::nullopt;
    finalArrived = true;
    const QString text = StreamInsertionTracker::normalizeStreamingText(withOwnWords(final));
    lastTranscription = text;
    liveTranscription = text;
    latestEngineText = text;
    if (inputMode.get() == InputMode::streaming && !hasProcessedTranscription && !userActedAfterDictation) {
        stopTypewriter();
        streamTextDelta(text, true);
    }
}

void AppState::updateAudioLevels(double level)
{
    levelMeter.push(level);
    const double now = Clock::shared().now();
    stallWatch.level(level, now);
    bool stalled = false;
    // The small tolerance absorbs rounding in the subtraction: with a limit of 4 s, speech
    // unanswered since 10.0 counts as stalled at 14.0 even if the difference comes out a hair
    // under 4.
    if (isRecording.get() && !isUsingLocalEngine.get() && stallWatch.unansweredSince)
        stalled = now - *stallWatch.unansweredSince >= stallSeconds - 1e-9;
    // Levels keep coming, so the flag and the log change just when the state flips.
    if (stalled == cloudStalled.get())
        return;
    cloudStalled = stalled;
    Log::write(stalled ? QStringLiteral("[AppState] Cloud has left speech unanswered for 4 s")
                       : QStringLiteral("[AppState] Cloud is answering again"));
}

std::optional<InstalledModel> AppState::localModelForNextRecording() const
{
    if (engineSelection.get() != EngineSelection::local)
        return std::nullopt;
    ModelManager& models = ModelManager::shared();
    const auto descriptor = models.model(preferredLanguageCode.get());
    if (!descriptor || !models.installedIds.get().contains(descriptor->id))
        return std::nullopt;
    return models.installedModel(*descriptor);
}

} // namespace talvenor
