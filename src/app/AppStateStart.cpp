// Starting a dictation: the engine decision, the refusals, the reset of the previous
// dictation's state, then the engine and microphone start in a task.

#include "app/AppState.h"
#include "ui/floating/AccessibilityBoost.h"
#include "audio/AudioRecorder.h"
#include "foundation/ClockSleep.h"
#include "foundation/Log.h"
#include "platform/Permissions.h"
#include "platform/Platform.h"
#include "recognition/LocalStreamingEngine.h"
#include "recognition/ModelManager.h"
#include "recognition/TranscriptionService.h"

#include <QMutexLocker>

namespace talvenor {

namespace {

QString errorText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const TranscriptionError& e) {
        return e.toString();
    } catch (const AudioRecorderError& e) {
        return toString(e);
    } catch (const AudioEngineError& e) {
        return e.message;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

void AppState::startRecording(InputMode preferredMode)
{
    // A start while another is still connecting would race it over the one recorder and
    // the one socket: the windows and the guide can ask at any moment.
    if (isRecording.get() || isConnecting.get())
        return;

    wordFixWatcher.stop();
    if (wordFixAsk.get())
        clearWordFixAsk();

    const bool signedIn = AuthService::shared().isAuthenticated.get();
    const std::optional<InstalledModel> model = localModelForNextRecording();
    isUsingLocalEngine = model.has_value();

    if (engineSelection.get() == EngineSelection::local && !model) {
        Log::write(QStringLiteral("[AppState] Local model missing for the spoken language, opening Settings"));
        const bool catalogueHasOne = ModelManager::shared().model(preferredLanguageCode.get()).has_value();
        if (openSettingsTab)
            openSettingsTab(catalogueHasOne ? QStringLiteral("models") : QStringLiteral("general"));
        return;
    }
    // A press in the first moments after launch may come before the keyring has answered:
    // the start then waits for the stored session instead of asking a signed-in user to sign in.
    const bool sessionUnread = !signedIn && !AuthService::shared().hasCheckedStoredSession();
    if (!model && !signedIn && !sessionUnread) {
        Log::write(QStringLiteral("[AppState] User not authenticated - showing login prompt"));
        showLoginPrompt = true;
        showFloatingWindow();
        return;
    }

    showLoginPrompt = false;
    resetSuggestionState();
    inputMode = preferredMode;
    isStreamingEnabled = preferredMode == InputMode::streaming;
    Log::write(preferredMode == InputMode::streaming ? QStringLiteral("[AppState] Starting in streaming mode")
                                                     : QStringLiteral("[AppState] Starting in clipboard mode"));

    Permissions* permissions = Platform::current().permissions;
    const MicrophoneAuthorization microphone =
        permissions ? permissions->microphoneAuthorization() : MicrophoneAuthorization::authorized;
    if (microphone == MicrophoneAuthorization::denied || microphone == MicrophoneAuthorization::restricted) {
        // The desktop has no one page for a program's microphone access; the sound
        // server's own settings decide, so the log line is all that can be done here.
        Log::write(QStringLiteral("[AppState] Microphone permission denied - opening Settings"));
        return;
    }
    if (microphone == MicrophoneAuthorization::notDetermined) {
        Log::write(QStringLiteral("[AppState] Microphone permission not yet determined - requesting"));
        permissions->requestMicrophoneAccess([](bool) {});
        return;
    }

    // From here on this is a new dictation: every late step of an earlier one stands down.
    ++dictationGeneration;
    if (structuredOutputCancellable) {
        // An earlier dictation's template wait ends here without delivering.
        structuredOutputCancellable.reset();
        isProcessingTemplate = false;
    }
    structuredOutputTimeout_.cancel();
    stopWork_.cancel();

    levelMeter.levels = levelMeter.silence;
    stallWatch = CloudStallWatch{};
    cloudPreview = PartialTranscriptPreview{};
    cloudStalled = false;
    dictationNotice = std::nullopt;
    finalArrived = false;
    isStopping = false;
    handsFreeStopWork.cancel();
    liveTranscription = QString();
    lastTranscription = QString();
    stopTypewriter();
    userActionWatch.reset();
    userActedAfterDictation = false;
    lastStreamedText.clear();
    streamStabilizer.reset();
    latestEngineText.clear();
    committedEngineText.clear();
    axDirectSupported = std::nullopt;
    insertionTracker = StreamInsertionTracker{};
    hasProcessedTranscription = false;
    // The anchor needs the text's geometry, which Chromium and Electron programs expose
    // only when asked.
    if (resultAnchorEnabled.get())
        AccessibilityBoost::enable(frontmostApplication());

    isConnecting = true;
    floaterExpanded = false;
    floaterAnchor = caretScreenRect();
    showFloatingWindow();
    lastStructuredOutput = QString();

    runStart(model, dictationGeneration);
}

QCoro::Task<void> AppState::runStart(std::optional<InstalledModel> model, quint64 generation)
{
    const Lifetime::Token alive = lifetime();
    // The dictation this task starts is still the current one.
    auto current = [this, alive, generation] { return alive && dictationGeneration == generation; };
    std::exception_ptr failure;
    try {
        if (model) {
            Log::write(QStringLiteral("[AppState] Starting local engine with ") + model->id + QStringLiteral("..."));
            co_await localEngine->start(*model);
            if (!current())
                co_return;
            activeEngine = localEngine.get();
            {
                QMutexLocker locker(&localSyncBuffer.lock);
                localSyncBuffer.data.clear();
            }
            localSyncCollecting = syncsLocalDictations();
        } else {
            if (!AuthService::shared().hasCheckedStoredSession()) {
                Log::write(QStringLiteral("[AppState] Waiting for the stored session"));
                co_await AuthService::shared().storedSessionChecked();
                if (!current())
                    co_return;
            }
            if (!AuthService::shared().isAuthenticated.get()) {
                Log::write(QStringLiteral("[AppState] User not authenticated - showing login prompt"));
                isConnecting = false;
                showLoginPrompt = true;
                showFloatingWindow();
                co_return;
            }
            activeEngine = transcriptionService.get();
            Log::write(QStringLiteral("[AppState] Connecting to transcription service..."));
            co_await transcriptionService->connect(preferredLanguageCode.get());
            if (!current())
                co_return;
        }

        Log::write(QStringLiteral("[AppState] Starting audio recorder..."));
        std::exception_ptr firstFailure;
        try {
            co_await audioRecorder->startRecording();
        } catch (...) {
            firstFailure = std::current_exception();
        }
        if (!current())
            co_return;
        if (firstFailure) {
            Log::write(QStringLiteral("[AppState] Audio recorder failed, retrying after 500ms: ")
                       + errorText(firstFailure));
            co_await ClockSleep(0.5);
            if (!current())
                co_return;
            co_await audioRecorder->startRecording();
            if (!current())
                co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!current())
        co_return;

    if (failure) {
        Log::write(QStringLiteral("[AppState] Failed to start recording: ") + errorText(failure));
        audioRecorder->stopRecording();
        if (DictationEngine* engine = activeEngine.exchange(nullptr))
            engine->disconnect();
        endLocalSyncCollection();
        isConnecting = false;
        isUsingLocalEngine = false;
        hideFloatingWindow();
        co_return;
    }

    recordingStartTime = Clock::shared().date();
    isConnecting = false;
    isRecording = true;
    Log::write(QStringLiteral("[AppState] Recording started successfully"));
    if (!pressStartedRecordingAt)
        armHandsFreeStop();
}

void AppState::endLocalSyncCollection()
{
    localSyncCollecting = false;
    QMutexLocker locker(&localSyncBuffer.lock);
    localSyncBuffer.data.clear();
}

} // namespace talvenor
