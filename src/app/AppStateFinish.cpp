// Ending a running dictation: the stop request, the delayed stop of the recorder, the wait
// for the final text and the two finish paths that hand the text to delivery.

#include "app/AppState.h"
#include "audio/AudioRecorder.h"
#include "foundation/ClockSleep.h"
#include "foundation/Log.h"
#include "recognition/TranscriptionService.h"
#include "services/CleanupService.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <coroutine>

namespace talvenor {

namespace {

// Waits for `replaceInsertedText`'s answer; a named local, resumed at most once.
struct ReplacedText {
    AppState* app;
    QString text;
    bool replaced = false;
    bool finished = false;
    bool suspended = false;
    std::coroutine_handle<> handle{};

    bool await_ready() const noexcept { return false; }
    // The answer may come inside the call or later. If inside, suspended is still false, so the
    // callback just records it, and returning false lets the coroutine run on. If later, the
    // coroutine is suspended and the callback resumes it. Resuming inside the call could destroy
    // this object while await_suspend still uses it.
    bool await_suspend(std::coroutine_handle<> h)
    {
        handle = h;
        app->replaceInsertedText(text, [this](bool result) {
            replaced = result;
            finished = true;
            if (suspended)
                handle.resume();
        });
        suspended = !finished;
        return suspended;
    }
    bool await_resume() const noexcept { return replaced; }
};

} // namespace

bool AppState::isTemplateDictation() const
{
    // Template ids are 24 hex digits in either case, so 0123456789abcdefABCDEF01 matches; a word
    // such as voice does not, nor does an unset id, which is read as empty.
    static const QRegularExpression pattern(QStringLiteral("^[a-f0-9]{24}$"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(structuredOutputModeId.get().value_or(QString())).hasMatch();
}

QString AppState::streamedTextSoFar() const
{
    return (lastStreamedText.isEmpty() ? liveTranscription.get() : lastStreamedText).trimmed();
}

QString AppState::resolvedTranscriptText() const
{
    // The final text wins; when it never came, the engine's latest text stands in, so a wait that
    // ran out can still deliver something.
    return (lastTranscription.get().isEmpty() ? latestEngineText : lastTranscription.get()).trimmed();
}

void AppState::stopRecording()
{
    if (!isRecording.get() || isStopping)
        return;
    isStopping = true;
    isStreamingEnabled = false;
    if (inputMode.get() == InputMode::streaming) {
        if (typewriter.target) {
            // The pending target is copied before stopTypewriter, which may clear it, and then
            // passed on in one go, so that text still being typed out is not lost.
            const QString rest = *typewriter.target;
            stopTypewriter();
            streamTextDelta(rest, true);
        }
        watchUserActions();
    }
    handsFreeStopWork.cancel();
    floaterExpanded = false;
    cloudStalled = false;

    const quint64 generation = dictationGeneration;
    // isRecording stays true and the recorder keeps running until this delay is over; isStopping
    // turns away further stop requests in the meantime.
    stopWork_ = Clock::shared().after(stopDelaySeconds, [this, alive = lifetime(), generation] {
        // A cancel or a new start in the meantime owns the recorder and the engine now.
        if (!alive || dictationGeneration != generation)
            return;
        // The recorder stops before the commit, so no audio is recorded after the engine is told
        // to finish.
        audioRecorder->stopRecording();
        if (DictationEngine* engine = activeEngine.load())
            engine->commit();
        runStop(generation);
    });
}

QCoro::Task<void> AppState::runStop(quint64 generation)
{
    const Lifetime::Token alive = lifetime();
    // Text already on screen needs no wait for a final one. Template dictations are kept out,
    // because their formatted result has still to come.
    if (inputMode.get() == InputMode::streaming && !isTemplateDictation() && !streamedTextSoFar().isEmpty()) {
        co_await finishStreamingStopFast(generation);
        co_return;
    }
    const double deadline = Clock::shared().uptime() + finalWaitSeconds;
    // The small slack absorbs rounding in summed steps: ten steps of 0.1 add up to
    // 0.9999999999999999, which without it would count as before a deadline of 1.0 and cost
    // another sleep.
    while (lastTranscription.get().trimmed().isEmpty() && Clock::shared().uptime() < deadline - 1e-9) {
        co_await ClockSleep(finalCheckSeconds);
        if (!alive || dictationGeneration != generation)
            co_return;
    }
    co_await finishRecordingStop(generation);
}

QCoro::Task<void> AppState::finishStreamingStopFast(quint64 generation)
{
    const Lifetime::Token alive = lifetime();
    isRecording = false;
    reconcileStreamedText();
    // Reconciling may change the streamed text, so it is read afterwards, and the empty case is
    // handled below although runStop saw some text.
    const QString text = streamedTextSoFar();
    Log::write(QStringLiteral("[AppState] Streaming fast finish, on-screen text: ") + text.left(80)
               + QStringLiteral("..."));
    const bool wasLocal = isUsingLocalEngine.get();
    // Kept separately because isUsingLocalEngine is cleared at the end here, while finishDelivery
    // may run later and reads this copy.
    lastDictationWasLocal = wasLocal;
    if (DictationEngine* engine = activeEngine.exchange(nullptr))
        engine->disconnect();

    if (text.isEmpty()) {
        hideFloatingWindow();
        if (wasLocal)
            endLocalSyncCollection();
    } else if (wasLocal && cleanupRoute(true, true) == CleanupRoute::ownProvider) {
        processingLabel = QStringLiteral("Cleaning up");
        isProcessingTemplate = true;
        const QString cleaned = co_await cleanedUp(text);
        if (!alive || dictationGeneration != generation)
            co_return;
        isProcessingTemplate = false;
        hideFloatingWindow();
        QString final = text;
        if (cleaned != text) {
            ReplacedText replacing{this, cleaned};
            const bool replaced = co_await replacing;
            if (!alive || dictationGeneration != generation)
                co_return;
            // If the replacement was refused, the field still holds the dictated text, and that is
            // what must be delivered and synced.
            final = replaced ? cleaned : text;
        }
        resultTitle = final == text ? QStringLiteral("Inserted") : QStringLiteral("Inserted, cleaned up");
        // The first true keeps finishDelivery from adding a history entry, as syncLocalDictation
        // takes care of local dictations; the second keeps it from cleaning up again.
        handleTranscription(final, true, true);
        syncLocalDictation(text, final);
    } else {
        resultTitle = QStringLiteral("Inserted");
        hideFloatingWindow();
        handleTranscription(text, wasLocal, false);
        if (wasLocal)
            syncLocalDictation(text, text);
    }
    isUsingLocalEngine = false;
}

QCoro::Task<void> AppState::finishRecordingStop(quint64 generation)
{
    const Lifetime::Token alive = lifetime();
    isRecording = false;
    QString text = resolvedTranscriptText();
    Log::write(QStringLiteral("[AppState] Final text: ") + text);
    const bool wasLocal = isUsingLocalEngine.get();
    lastDictationWasLocal = wasLocal;

    if (isTemplateDictation() && !wasLocal && !text.isEmpty()) {
        Log::write(QStringLiteral("[AppState] Waiting for structured output from server..."));
        lastStructuredOutput = QString();
        processingLabel = QStringLiteral("Formatting");
        isProcessingTemplate = true;
        structuredOutputTimeout_.cancel();
        // The value and the timeout race; the first to come sets this shared flag and the other
        // does nothing, so finishTemplateWait runs once.
        auto answered = std::make_shared<bool>(false);
        structuredOutputCancellable = transcriptionService->structuredOutputPublisher().subscribe(
            QCoreApplication::instance(), [this, alive, generation, answered](const QString& value) {
                if (!alive || dictationGeneration != generation || *answered)
                    return;
                *answered = true;
                Log::write(QStringLiteral("[AppState] Got structured output: ") + value.left(50)
                           + QStringLiteral("..."));
                lastStructuredOutput = value;
                finishTemplateWait(generation, true);
            });
        structuredOutputTimeout_ =
            Clock::shared().after(structuredOutputWaitSeconds, [this, alive, generation, answered] {
                if (!alive || dictationGeneration != generation || *answered)
                    return;
                *answered = true;
                finishTemplateWait(generation, false);
            });
        // The engine stays connected during the wait. finishTemplateWait takes over from here, so
        // nothing below runs for this dictation.
        co_return;
    }

    if (DictationEngine* engine = activeEngine.exchange(nullptr))
        engine->disconnect();
    // Read again, so that text that came in by the time the engine was disconnected counts.
    text = resolvedTranscriptText();
    resultTitle = QStringLiteral("Inserted");

    if (wasLocal && !text.isEmpty() && cleanupRoute(true, true) == CleanupRoute::ownProvider) {
        processingLabel = QStringLiteral("Cleaning up");
        isProcessingTemplate = true;
        const QString cleaned = co_await cleanedUp(text);
        if (!alive || dictationGeneration != generation)
            co_return;
        if (cleaned != text)
            resultTitle = QStringLiteral("Inserted, cleaned up");
        isProcessingTemplate = false;
        hideFloatingWindow();
        if (!cleaned.isEmpty())
            handleTranscription(cleaned, true, true);
        syncLocalDictation(text, cleaned);
        isUsingLocalEngine = false;
        co_return;
    }
    // Speech was heard but the service sent nothing: the user gets a notice instead of a window
    // that silently closes. Silence, a local engine, an arrived final or a signed-out account
    // falls through to the plain ending.
    if (!wasLocal && text.isEmpty() && !finalArrived && stallWatch.heardSpeech
        && AuthService::shared().isAuthenticated.get()) {
        Log::write(QStringLiteral("[AppState] No text came back for speech; the server keeps the audio"));
        isUsingLocalEngine = false;
        showDictationNotice(noTextNotice);
        co_return;
    }

    hideFloatingWindow();
    if (!text.isEmpty())
        handleTranscription(text, wasLocal, false);
    if (wasLocal)
        syncLocalDictation(text, text);
    isUsingLocalEngine = false;
}

void AppState::finishTemplateWait(quint64 generation, bool gotValue)
{
    Log::write(gotValue ? QStringLiteral("[AppState] Structured output received, finishing")
                        : QStringLiteral("[AppState] Structured output timed out, finishing without it"));
    isProcessingTemplate = false;
    structuredOutputTimeout_.cancel();
    // Dropped after this handler returns: the stream keeps its own hold on the handler.
    structuredOutputCancellable.reset();
    if (DictationEngine* engine = activeEngine.exchange(nullptr))
        engine->disconnect();
    hideFloatingWindow();
    const QString text = resolvedTranscriptText();
    // Both outcomes end here. On a timeout lastStructuredOutput is still empty, so deliver inserts
    // the plain transcript instead.
    if (!text.isEmpty())
        handleTranscription(text, false, false);
}

// A cleanup that throws a standard exception hands back the input, so callers see unchanged text
// and no error. A difference means new text, if only in dashes that replacingDashes changed.
QCoro::Task<QString> AppState::cleanedUp(QString text)
{
    try {
        CleanupService service;
        const QString result =
            replacingDashes(co_await service.cleanUp(text, preferredLanguageCode.get(), CleanupSettings::shared()));
        Log::write(QStringLiteral("[AppState] Cleanup: %1 -> %2 characters").arg(text.size()).arg(result.size()));
        co_return result;
    } catch (const std::exception& e) {
        Log::write(QStringLiteral("[AppState] Cleanup failed, keeping the dictated text: ")
                   + QString::fromUtf8(e.what()));
    }
    co_return text;
}

} // namespace talvenor
