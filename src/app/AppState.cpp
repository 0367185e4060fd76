/*
 * Builds the controller, connects its parts and takes them down again, and answers small questions
 * from the published state. Settings are read from the defaults store in the initialisers, and
 * later assignments are written back through subscriptions. Audio blocks go from the recorder
 * straight to the active engine on the capture thread, while levels, failures and recognised text
 * come back through the application object to the main thread. The subscriptions are kept in one
 * list, which the destructor empties before the engines and the recorder are destroyed.
 */
#include "app/AppState.h"

#include "audio/AudioRecorder.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/ServiceHost.h"
#include "recognition/LocalStreamingEngine.h"
#include "recognition/TranscriptionService.h"
#include "services/UpdateService.h"
#include "ui/floating/FloatingWindowController.h"
#include "ui/floating/ResultAnchorController.h"

#include <QCoreApplication>
#include <QMutexLocker>

namespace talvenor {

namespace {

DefaultsStore& defaults() { return DefaultsStore::standard(); }

// Settings whose absent value is true: anything but a stored Boolean counts as absent.
bool storedBoolOrTrue(const char* key)
{
    return defaults().storedBool(QString::fromLatin1(key)).value_or(true);
}

// A stored "autoCleanup" wins, even when it is false; "cleanupEnabled" decides only while the
// first key is absent. persistSettings writes just "autoCleanup", so after the first assignment
// the other key has no more say.
bool initialAutoCleanup()
{
    if (auto stored = defaults().storedBool(QStringLiteral("autoCleanup")))
        return *stored;
    return defaults().boolValue(QStringLiteral("cleanupEnabled"));
}

} // namespace

// Slugs that templateModes leaves out, compared exactly and with case.
const QSet<QString> AppState::legacyRefineTemplateSlugs{QStringLiteral("talve")};

// The initialisers run in the order of the declarations in the class, not in the order written
// here. localEngine has to exist before the body runs, since setupServices subscribes to it.
AppState::AppState()
    : engineSelection(EngineSelections::load(), &objectWillChange),
      cloudSyncLocal(defaults().boolValue(QStringLiteral("cloudSyncLocal")), &objectWillChange),
      resultAnchorEnabled(storedBoolOrTrue("resultAnchorEnabled"), &objectWillChange),
      preferredLanguageCode(defaults().storedString(QStringLiteral("preferredLanguageCode")), &objectWillChange),
      localEngine(std::make_unique<LocalStreamingEngine>()),
      detectMeetings(storedBoolOrTrue("detectMeetings"), &objectWillChange),
      autoCleanup(initialAutoCleanup(), &objectWillChange),
      learnWordsFromFixes(storedBoolOrTrue("learnWordsFromFixes"), &objectWillChange),
      ringForIncomingCalls(storedBoolOrTrue("ringForIncomingCalls"), &objectWillChange),
      ringtoneID(Ringtones::chosenID(), &objectWillChange)
{
    persistSettings();
    setupWordFixes();
    setupConferenceLine();
    // onSet also reports assignments of an unchanged value, so the previous one is kept for
    // comparison. Going from false to true restarts the countdown while suggestions show; true
    // assigned over true leaves it running.
    floaterExpandedBefore_ = floaterExpanded.get();
    cancellables.push_back(floaterExpanded.onSet([this](const bool& expanded) {
        const bool changed = expanded != floaterExpandedBefore_;
        floaterExpandedBefore_ = expanded;
        if (changed && showSuggestions.get())
            restartSuggestionDismissTimer();
    }));

    // Comes before the shortcuts are registered, because a shortcut can start a dictation, which
    // needs the recorder and the engines.
    setupServices();
    if (!isHeadless())
        registerHotkeys();
    setupAuthErrorHandling();
    if (!isHeadless()) {
        checkForUpdates();
        startUpdateCheckTimer();
    }
    setupMeetingDetection();
    setupMeetingMicrophone();
    setupPhone();
    cancellables.push_back(AuthService::shared().isAuthenticated.subscribe([this](const bool& signedIn) {
        if (!signedIn)
            return;
        // Hands the load to the clock instead of running it inside the sign-in notification. The
        // controller may be gone by then, hence the token.
        Clock::shared().after(0, [this, alive = lifetime()] {
            if (alive)
                loadUserSettings(true);
        });
    }));
}

AppState::~AppState()
{
    // Late work (timers, queued results, a task's resumption) finds the controller gone.
    lifetime_.end();
    // Timers and subscriptions go first, so that no callback starts work on members about to be
    // destroyed.
    structuredOutputTimeout_.cancel();
    stopWork_.cancel();
    handsFreeStopWork.cancel();
    updateCheckTimer.cancel();
    bridgeTask.cancel();
    callParticipantsTask.cancel();
    cancellables.clear();
    structuredOutputCancellable.reset();
    // This pointer does not own its engine; it is cleared before the owning members free the
    // engines.
    activeEngine = nullptr;
    // Both controllers are owned through raw pointers and made on first use; deleting a null one
    // does nothing. Their full headers must stay included here, or the destructors would not run
    // properly.
    delete resultAnchor;
    delete floatingWindow;
}

void AppState::persistSettings()
{
    // Every assignment is written, also of an unchanged value, after it is published.
    cancellables.push_back(engineSelection.onSet([](const EngineSelection& v) {
        defaults().setString(EngineSelections::key, EngineSelections::rawValue(v));
    }));
    // The key is captured by value because the handler outlives this function; the property is
    // needed only while subscribing.
    auto persistBool = [this](Published<bool>& property, const QString& key) {
        cancellables.push_back(property.onSet([key](const bool& v) { defaults().setBool(key, v); }));
    };
    persistBool(cloudSyncLocal, QStringLiteral("cloudSyncLocal"));
    persistBool(resultAnchorEnabled, QStringLiteral("resultAnchorEnabled"));
    persistBool(autoCleanup, QStringLiteral("autoCleanup"));
    persistBool(learnWordsFromFixes, QStringLiteral("learnWordsFromFixes"));
    persistBool(ringForIncomingCalls, QStringLiteral("ringForIncomingCalls"));
    // No language is stored as a missing key, so the next launch reads none again, which means
    // "Auto".
    cancellables.push_back(preferredLanguageCode.onSet([](const std::optional<QString>& code) {
        if (code)
            defaults().setString(QStringLiteral("preferredLanguageCode"), *code);
        else
            defaults().remove(QStringLiteral("preferredLanguageCode"));
    }));
}

void AppState::setupServices()
{
    audioRecorder = std::make_unique<AudioRecorder>();
    transcriptionService = std::make_unique<TranscriptionService>();
    apiService = std::make_unique<APIService>(ServiceHost::webHost());
    historyStore = std::make_unique<RecordingHistoryStore>();

    // The audio sink, on the capture thread for every block: no lock but the sync
    // buffer's own, no main-thread hop, no logging.
    cancellables.push_back(audioRecorder->audioDataSubject().subscribe([this](const QByteArray& block) {
        // The pointer is loaded once into a local, so a switch to null between the test and the
        // call cannot make this call go through null.
        if (DictationEngine* engine = activeEngine.load(std::memory_order_acquire))
            engine->sendAudio(block);
        // Independent of the engine above: one block can be both recognised and collected for the
        // later sync.
        if (localSyncCollecting.load(std::memory_order_acquire)) {
            QMutexLocker locker(&localSyncBuffer.lock);
            localSyncBuffer.data.append(block);
        }
    }));
    // Passed as the context of the subscriptions below, it brings their handlers to the main
    // thread, where the controller's state belongs.
    QObject* main = QCoreApplication::instance();
    cancellables.push_back(audioRecorder->audioLevelSubject().subscribe(
        main, [this](const double& level) { updateAudioLevels(level); }));
    // A failure reported when nothing is being recorded is ignored. Otherwise the dictation ends
    // through the ordinary stop and not through a cancel.
    cancellables.push_back(audioRecorder->failureSubject().subscribe(main, [this](const AudioRecorderError& error) {
        if (!isRecording.get())
            return;
        Log::write(QStringLiteral("[AppState] Microphone failed during the recording: ") + toString(error)
                   + QStringLiteral("; stopping"));
        stopRecording();
    }));
    // Both engines stay subscribed for the controller's whole life, so changing activeEngine needs
    // no new wiring. The casts give the list one element type.
    for (DictationEngine* engine : {static_cast<DictationEngine*>(transcriptionService.get()),
                                    static_cast<DictationEngine*>(localEngine.get())}) {
        cancellables.push_back(engine->partialPublisher().subscribe(
            main, [this](const QString& text, const bool& committed) { handlePartial(text, committed); }));
        cancellables.push_back(engine->transcriptionPublisher().subscribe(
            main, [this](const QString& text) { handleFinal(text); }));
    }
    cancellables.push_back(transcriptionService->audioURLPublisher().subscribe(
        main, [this](const QString& url) { currentAudioURL = url; }));
    cancellables.push_back(transcriptionService->structuredOutputPublisher().subscribe(
        main, [this](const QString& output) { lastStructuredOutput = output; }));
}

// A meeting is offered only when signed in and with both phases idle. A saved or failed meeting,
// or an ended call, still blocks the offer until its phase returns to idle.
std::optional<MeetingWatch::Meeting> AppState::meetingToRecord() const
{
    if (meetingPhase.get() == MeetingPhase::idle && callPhase.get() == CallPhase::idle
        && AuthService::shared().isAuthenticated.get())
        return detectedMeeting.get();
    return std::nullopt;
}

bool AppState::syncsLocalDictations() const
{
    return cloudSyncLocal.get() && AuthService::shared().isAuthenticated.get();
}

// Keeps the order of availableModes. A mode is dropped for its slug or for its id, whichever
// matches; one without a slug passes the first test.
std::vector<ModeInfo> AppState::templateModes() const
{
    std::vector<ModeInfo> kept;
    for (const ModeInfo& mode : availableModes.get()) {
        if (legacyRefineTemplateSlugs.contains(mode.slug.value_or(QString())))
            continue;
        if (mode.id.startsWith(QLatin1String("builtin-"), Qt::CaseSensitive))
            continue;
        kept.push_back(mode);
    }
    return kept;
}

// Passing false for the automatic flag leaves the autoCleanup switch out of it: the result tells
// whether a route exists, even while the switch is off.
bool AppState::canAutoClean() const
{
    return cleanupRoute(engineSelection.get() == EngineSelection::local, false) != CleanupRoute::none;
}

// The account comes before the user's own provider: signed in with an own key stored still gives
// account. Signed out, the own provider needs both its switch and a key. The autoCleanup switch
// stops automatic runs only, and the first argument has no effect on the result.
CleanupRoute AppState::cleanupRoute(bool /*isLocal*/, bool automatic) const
{
    if (automatic && !autoCleanup.get())
        return CleanupRoute::none;
    if (AuthService::shared().isAuthenticated.get())
        return CleanupRoute::account;
    if (CleanupSettings::shared().isEnabled.get() && CleanupSettings::shared().hasAPIKey.get())
        return CleanupRoute::ownProvider;
    return CleanupRoute::none;
}

// The code must match exactly; an unlisted one is shown in capitals, so "xx" becomes "XX".
QString AppState::displayName(const QString& languageCode)
{
    for (const TranscriptionLanguage& language : transcriptionLanguages)
        if (language.code == languageCode)
            return language.name;
    return languageCode.toUpper();
}

} // namespace talvenor
