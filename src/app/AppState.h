#pragma once

// The application's one controller: the published state every window and floating
// view reads, the persisted settings, and the fields of the dictation session.
// Main thread only, except `activeEngine` and `localSyncCollecting`, which the capture
// thread reads without a lock and are therefore atomic.

#include "app/DictationTypes.h"
#include "app/LaunchFlags.h"
#include "foundation/Clock.h"
#include "foundation/Lifetime.h"
#include "foundation/Published.h"
#include "foundation/TaskGate.h"
#include "meetings/MeetingAppAudio.h"
#include "meetings/MeetingDetection.h"
#include "meetings/MeetingMicrophone.h"
#include "meetings/MeetingMicrophoneDriver.h"
#include "phone/ContactRanking.h"
#include "phone/PhoneLine.h"
#include "phone/VoiceClient.h"
#include "recognition/DictationEngine.h"
#include "recognition/EngineSelection.h"
#include "recognition/InstalledModel.h"
#include "services/AccountServices.h"
#include "text/StreamingTypes.h"
#include "audio/AudioLevelMeter.h"
#include "platform/TextDesktop.h"
#include "text/ApplicationClasses.h"

#include <QDateTime>
#include <QRectF>
#include <QSet>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace talvenor {

class AudioRecorder;
class LocalStreamingEngine;
class MeetingRecorder;
class TranscriptionService;
class FloatingWindowController;
class ResultAnchorController;
struct TextPlacement;

class AppState {
public:
    struct UpdateInfo {
        QString version;
        QString downloadUrl;
        bool operator==(const UpdateInfo&) const = default;
    };
    struct IncomingCall {
        QString number;
        std::optional<QString> name;
        bool operator==(const IncomingCall&) const = default;
    };

    // Phases of the meeting and phone features; those features drive them.
    // The one meeting's phase; `saved` carries the account's recording id, `failed` the
    // sentence shown. Equal when the kind and the value are equal.
    struct MeetingPhase {
        enum class Kind { idle, setup, starting, recording, uploading, saved, failed };
        Kind kind = Kind::idle;
        QString value;
        static const MeetingPhase idle, setup, starting, recording, uploading;
        static MeetingPhase saved(QString recordingId) { return {Kind::saved, std::move(recordingId)}; }
        static MeetingPhase failed(QString sentence) { return {Kind::failed, std::move(sentence)}; }
        bool operator==(const MeetingPhase&) const = default;
    };
    // The question about a detected meeting: offer to record it (`start`) or, once the
    // recorded meeting is lost, to stop (`end`). Equal when the kind and meeting are.
    struct MeetingAsk {
        enum class Kind { start, end };
        Kind kind = Kind::start;
        MeetingWatch::Meeting meeting;
        static MeetingAsk start(MeetingWatch::Meeting m) { return {Kind::start, std::move(m)}; }
        static MeetingAsk end(MeetingWatch::Meeting m) { return {Kind::end, std::move(m)}; }
        bool isStart() const { return kind == Kind::start; }
        bool operator==(const MeetingAsk&) const = default;
    };
    // The call as the floating views show it: the picker, the call being set up or live
    // (with its label), the ended call (whole seconds it was live), or the failure text.
    // Equal when the case and all its values are equal.
    struct CallPhase {
        enum class Kind { idle, picking, dialing, live, ended, failed };
        Kind kind = Kind::idle;
        QString label;   // dialing, live, ended
        int seconds = 0; // ended
        QString message; // failed
        static const CallPhase idle, picking;
        static CallPhase dialing(QString label) { return {Kind::dialing, std::move(label), 0, {}}; }
        static CallPhase live(QString label) { return {Kind::live, std::move(label), 0, {}}; }
        static CallPhase ended(QString label, int seconds) { return {Kind::ended, std::move(label), seconds, {}}; }
        static CallPhase failed(QString message) { return {Kind::failed, {}, 0, std::move(message)}; }
        bool operator==(const CallPhase&) const = default;
    };
    // The conference line's phase; `failed` carries the sentence shown. Equal when the
    // kind and the sentence are equal.
    struct BridgePhase {
        enum class Kind { off, connecting, live, failed };
        Kind kind = Kind::off;
        QString message;
        static const BridgePhase off, connecting, live;
        static BridgePhase failed(QString sentence) { return {Kind::failed, std::move(sentence)}; }
        bool operator==(const BridgePhase&) const = default;
    };
    using SuggestedPerson = talvenor::SuggestedPerson;
    // One open of the conference line, awaited by every dial that arrives meanwhile.
    struct BridgeOpen;

    AppState();
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Announced before any published property of this controller is stored.
    ObjectWillChange objectWillChange;

    // ---- dictation session --------------------------------------------------
    Published<bool> isRecording{false, &objectWillChange};
    Published<Mode> currentMode{Mode::talve, &objectWillChange};
    Published<InputMode> inputMode{InputMode::clipboard, &objectWillChange};
    Published<QString> lastTranscription{QString(), &objectWillChange};
    Published<QString> liveTranscription{QString(), &objectWillChange};
    AudioLevelMeter levelMeter{0.1, 40};
    Published<bool> showLoginPrompt{false, &objectWillChange};
    Published<std::optional<UpdateInfo>> updateAvailable{std::nullopt, &objectWillChange};
    Published<std::optional<UpdateInfo>> updateRequired{std::nullopt, &objectWillChange};
    Published<bool> isConnecting{false, &objectWillChange};
    Published<bool> filterFillerWords{true, &objectWillChange};
    Published<bool> cleanRumbles{false, &objectWillChange};
    Published<std::optional<QString>> structuredOutputModeId{std::nullopt, &objectWillChange};
    Published<QString> lastStructuredOutput{QString(), &objectWillChange};
    Published<std::vector<ModeInfo>> availableModes{{}, &objectWillChange};
    Published<bool> isProcessingTemplate{false, &objectWillChange};
    Published<bool> showSuggestions{false, &objectWillChange};
    Published<bool> isApplyingSuggestion{false, &objectWillChange};
    Published<std::optional<QString>> applyingStyle{std::nullopt, &objectWillChange};
    Published<int> suggestionDismissRemainingSeconds{8, &objectWillChange};
    Published<EngineSelection> engineSelection; // persisted
    Published<bool> isUsingLocalEngine{false, &objectWillChange};
    Published<bool> cloudSyncLocal; // persisted
    bool lastDictationWasLocal = false;
    Published<bool> suggestionUsesCloud{false, &objectWillChange};
    LocalSyncBuffer localSyncBuffer;
    std::atomic<bool> localSyncCollecting{false};
    Published<bool> floaterExpanded{false, &objectWillChange};
    Published<bool> resultAnchorEnabled; // persisted
    ResultAnchorController* resultAnchor = nullptr; // created on first use
    Published<bool> cloudStalled{false, &objectWillChange};
    Published<std::optional<QString>> dictationNotice{std::nullopt, &objectWillChange};
    struct CloudStallWatch {
        std::optional<double> unansweredSince; // wall-clock seconds
        bool heardSpeech = false;
        void level(double value, double at);
    } stallWatch;
    bool finalArrived = false;
    Published<QString> processingLabel{QStringLiteral("Formatting"), &objectWillChange};
    Published<QString> resultTitle{QStringLiteral("Inserted"), &objectWillChange};
    Published<std::optional<QString>> preferredLanguageCode; // persisted
    Published<std::optional<QString>> pendingLanguageCode{std::nullopt, &objectWillChange};
    Published<std::optional<QString>> languageSelectionError{std::nullopt, &objectWillChange};
    int languageSelectionGeneration = 0;
    QString suggestionText;
    TimerToken suggestionDismissTimer;
    bool isSuggestionBarHovered = false;
    int suggestionGeneration = 0;
    std::optional<QString> currentAudioURL;
    std::unique_ptr<AudioRecorder> audioRecorder;               // built by setupServices()
    std::unique_ptr<TranscriptionService> transcriptionService; // the cloud engine, likewise
    std::unique_ptr<LocalStreamingEngine> localEngine; // made by the constructor
    std::atomic<DictationEngine*> activeEngine{nullptr};
    std::unique_ptr<APIService> apiService;
    std::unique_ptr<RecordingHistoryStore> historyStore;
    FloatingWindowController* floatingWindow = nullptr; // created on first use
    Published<std::optional<QDateTime>> recordingStartTime{std::nullopt, &objectWillChange};
    std::vector<Subscription> cancellables;
    QString lastStreamedText;
    QString latestEngineText;
    QString committedEngineText;
    StreamStabilizer streamStabilizer;
    PartialTranscriptPreview cloudPreview;
    bool isStreamingEnabled = false;
    bool hasProcessedTranscription = false;
    bool isPasting = false;
    QStringList codeEditorBundles{QStringLiteral("com.microsoft.VSCode"), QStringLiteral("com.todesktop.230313mzl4w4u92")};
    RemoteKeystrokes remoteKeystrokes{2};
    TimerToken updateCheckTimer;
    Published<std::optional<QString>> shortcutRegistrationError{std::nullopt, &objectWillChange};
    std::optional<QDateTime> pressStartedRecordingAt;
    TimerToken handsFreeStopWork;
    std::optional<Subscription> structuredOutputCancellable;
    bool isStopping = false;
    std::optional<QRectF> floaterAnchor;

    // ---- meetings, corrections and phone -----------------------------------
    Published<MeetingPhase> meetingPhase{MeetingPhase::idle, &objectWillChange};
    Published<std::optional<QDateTime>> meetingStartTime{std::nullopt, &objectWillChange};
    AudioLevelMeter meetingLevelMeter{0.0, 1};
    std::shared_ptr<MeetingRecorder> meetingRecorder;
    std::optional<Subscription> meetingLevelCancellable;
    Published<bool> meetingMuted{false, &objectWillChange};
    Published<std::optional<QString>> meetingAudioHint{std::nullopt, &objectWillChange};
    Published<std::optional<MeetingWatch::Meeting>> detectedMeeting{std::nullopt, &objectWillChange};
    Published<std::optional<MeetingAsk>> meetingAsk{std::nullopt, &objectWillChange};
    Published<int> meetingAskRemainingSeconds{0, &objectWillChange};
    TimerToken meetingAskTimer;
    bool isMeetingAskHovered = false;
    MeetingDetector meetingDetector;
    bool meetingAskedAbout = false;
    std::optional<MeetingWatch::Meeting> meetingNoticedWhileRecording;
    Published<bool> detectMeetings; // persisted
    Published<bool> autoCleanup;    // persisted
    Published<bool> learnWordsFromFixes; // persisted
    Published<std::optional<WordFix>> wordFixAsk{std::nullopt, &objectWillChange};
    Published<int> wordFixAskRemainingSeconds{0, &objectWillChange};
    WordFixWatcher wordFixWatcher;
    TimerToken wordFixAskTimer;
    bool isWordFixAskHovered = false;
    Published<BridgePhase> bridgePhase{BridgePhase::off, &objectWillChange};
    Published<std::optional<QString>> bridgeRoom{std::nullopt, &objectWillChange};
    Published<std::optional<QString>> addParticipantMessage{std::nullopt, &objectWillChange};
    std::shared_ptr<BridgeOpen> bridgeOpening;
    Published<std::vector<APIService::MeetingParticipant>> participants{{}, &objectWillChange};
    Published<std::optional<bool>> canAddParticipants{std::nullopt, &objectWillChange};
    Published<bool> showAddParticipant{false, &objectWillChange};
    Published<std::vector<APIService::Contact>> contacts{{}, &objectWillChange};
    Published<std::vector<SuggestedPerson>> suggestedPeople{{}, &objectWillChange};
    std::optional<double> bridgeEscalatedAtSeconds;
    VoiceClient voiceClient;
    std::optional<Subscription> voiceCancellable;
    TimerToken bridgeTask;          // the next heartbeat
    quint64 bridgeTaskGeneration = 0; // advanced when the heartbeat loop is replaced or stopped
    quint64 bridgeGeneration = 0;     // advanced by every close: dials of an earlier line stop
    Published<CallPhase> callPhase{CallPhase::idle, &objectWillChange};
    std::optional<Subscription> callCancellable;
    Published<std::vector<APIService::MeetingParticipant>> callParticipants{{}, &objectWillChange};
    Published<bool> showAddToCall{false, &objectWillChange};
    Published<std::optional<QString>> addToCallMessage{std::nullopt, &objectWillChange};
    TimerToken callParticipantsTask;          // the poll's next pass
    quint64 callParticipantsGeneration = 0; // advanced when the poll is replaced or stopped
    bool callEndRequested = false;
    std::optional<Subscription> authCancellable;
    std::optional<Subscription> microphoneCancellable;
    Published<std::optional<IncomingCall>> incomingCall{std::nullopt, &objectWillChange};
    std::optional<Subscription> incomingCancellable;
    bool registeredForIncoming = false;
    Published<bool> ringForIncomingCalls; // persisted
    Published<QString> ringtoneID;
    MeetingMicrophone meetingMicrophone;
    Published<MeetingMicrophone::State> meetingMicrophoneState{MeetingMicrophone::State::off, &objectWillChange};
    Published<MeetingMicrophoneDriver::Status> meetingMicrophoneDriverStatus{MeetingMicrophoneDriver::Status::unavailable, &objectWillChange};
    Published<bool> meetingMicrophoneInstalling{false, &objectWillChange};
    Published<std::optional<QString>> meetingMicrophoneInstallMessage{std::nullopt, &objectWillChange};
    std::shared_ptr<TaskGate> meetingMicrophoneStart; // the running start; blocks further starts
    std::shared_ptr<TaskGate> meetingMicrophoneStop;  // the running stop; blocks starts and stops
    bool meetingMicrophoneSkipLogged = false;
    MeetingAppAudio meetingAppAudio;
    std::optional<QString> meetingAppAudioApp;
    std::shared_ptr<TaskGate> meetingAppAudioWork; // the last start or stop of the capture
    std::optional<Subscription> userActionWatch;
    int userActionWatchID = 0;
    bool userActedAfterDictation = false;
    double systemEventsPasteAt = 0;
    std::optional<bool> axDirectSupported;
    StreamInsertionTracker insertionTracker;
    Typewriter typewriter;
    TimerToken typewriterTimer;
    QDateTime lastFollow = QDateTime::fromMSecsSinceEpoch(std::numeric_limits<qint64>::min() / 2);

    // ---- type-level -----------------------------------------------------------
    // Defined in AppState.cpp: an inline set would be built and torn down in every file
    // that includes this header.
    static const QSet<QString> legacyRefineTemplateSlugs;
    static bool isFloaterPreview() { return LaunchFlags::process().isFloaterPreview; }
    static bool isMeetingMicTest() { return LaunchFlags::process().isMeetingMicTest; }
    static bool isMeetingFileTest() { return LaunchFlags::process().isMeetingFileTest; }
    static bool isHeadless() { return LaunchFlags::process().isHeadless; }

    // ---- derived values ----------------------------------------------------------
    bool syncsLocalDictations() const;
    std::vector<ModeInfo> templateModes() const;
    bool canAutoClean() const;
    CleanupRoute cleanupRoute(bool isLocal, bool automatic) const;
    static QString displayName(const QString& languageCode);

    // ---- spoken language (AppStateLanguage.cpp) ------------------------------------
    // Chooses the spoken language; none means "Auto". With the on-device engine the choice
    // stays pending until its model is installed (downloaded first when needed), then takes
    // effect, switching a running on-device dictation to the new model.
    void selectLanguage(const std::optional<QString>& code);
    std::optional<QString> displayedLanguageCode() const;
    QString displayedLanguageName() const;
    // The models the language choice uses; none means the process-wide manager.
    class ModelManager* languageModels = nullptr;

    // ---- text delivery into the focused application ------------------------------
    // Focused element and application classes (app/FocusedElement.cpp).
    std::optional<FrontWindow> frontmostApplication() const;
    QString frontmostBundleID() const; // the logical identity, empty without a front application
    bool isRemoteDesktopClient() const;
    bool isFrontBoosted() const;
    std::shared_ptr<AccessibleElement> focusedAXElement() const;
    std::optional<FocusedElementMetadata> focusedElementMetadata() const;
    std::optional<Utf16Range> selectedTextRange(AccessibleElement& element) const;
    std::optional<QString> focusedSelectedText() const;
    void collapseSelection();
    bool axVerifiedReplace(AccessibleElement& element, const Utf16Range& range, const QString& expectedText,
                           const QString& newText);
    std::optional<Utf16Range> caretRelativeRange(AccessibleElement& element, const QString& oldText) const;
    bool isIntegratedTerminalInCodeEditor() const;
    bool isTerminalApp() const;
    bool correctionGoesInByCount() const;
    // Final insertion (app/FinalInsertion.cpp). `done` runs when an asynchronous step ends.
    void pasteToActiveApp();
    void fallbackPaste();
    void sendClipboardIfScreenSharing();
    void insertFallbackText(const QString& text, std::function<void()> done = {});
    void insertFinalText(const QString& text, bool structuredOutput, std::function<void()> done = {});
    // Re-reads of a field that took an accessibility write but does not show it yet, and
    // their spacing, before the text is pasted instead.
    static constexpr int accessibilityWriteRereads = 3;
    static constexpr double accessibilityWriteRereadSeconds = 0.05;
    void confirmAccessibilityWrite(std::shared_ptr<AccessibleElement> element, const QString& text, int rereads,
                                   std::function<void()> finish);
    void pasteFinalText(const QString& text, std::function<void()> finish);
    // Streaming typing (app/StreamingTyping.cpp).
    void typeOut(const QString& text);
    void typewriterStep();
    void stopTypewriter();
    void streamTextDelta(const QString& text, bool committed = false);
    void reconcileStreamedText();
    bool tryAXDirectReplace(const QString& text);
    bool removeBackward(const QString& tail, const QString& old);
    void selectBackward(int count);
    void typeText(const QString& text);
    void followCaret();
    std::optional<QRectF> caretScreenRect() const;
    // Replacing the dictated text (app/ReplaceInsertedText.cpp); `done` gets whether it was replaced.
    void replaceInsertedText(const QString& newText, std::function<void(bool)> done = {});
    // Moves the floating window next to the caret (app/FloatingWindowCalls.cpp).
    void followFloatingWindow(const QRectF& anchor);
    TimerToken deliveryWait; // the delivery's pending pause before a paste

    // ---- after the text lands: user-action watch, suggestion bar, rewrites ------------
    // The watch and the bar (app/AppStateSuggestions.cpp); `restartSuggestionDismissTimer`
    // is declared with the standing work.
    int watchUserActions();
    void endUserActionWatch(); // removes the installed monitor, keeping `userActedAfterDictation`
    bool dictatedTextGone(const QString& text) const;
    void showSuggestionBar();
    void suggestionBarHoverChanged(bool hovering);
    void resetSuggestionState();
    void dismissSuggestions();
    // A rewrite of `suggestionText` put in place of the dictated text (app/AppStateRewrite.cpp).
    void applySuggestion(const QString& style, const std::optional<QString>& modeId = std::nullopt,
                         const std::optional<QString>& targetLanguage = std::nullopt);
    // Private to replaceInsertedText (app/ReplaceInsertedText.cpp); `done` gets whether it pasted.
    void pasteOverCheckedSelection(const QString& oldText, const QString& newText, std::function<void(bool)> done);
    // The user's own vendor route of a rewrite; empty means CleanupService with the shared
    // clean-up settings. Tests put a vendor of their own here.
    std::function<QCoro::Task<QString>(QString text, QString style, std::optional<QString> targetLanguage)>
        ownVendorTransform;
    // The question after a word fixed by hand (app/AppStateWordFixes.cpp).
    void setupWordFixes(); // from the constructor: switching learning off stops the watcher
    void startWordFixWatch(const QString& inserted);
    void offerWordFix(const WordFix& fix);
    void restartWordFixAskTimer();
    void addWordFix();
    void dismissWordFixAsk();
    void clearWordFixAsk();

    // ---- standing work started at construction --------------------------------
    void registerHotkeys();
    void setupAuthErrorHandling();
    void checkForUpdates();
    void startUpdateCheckTimer();
    void setupMeetingDetection(); // from the constructor: the setting and the first start
    void startMeetingDetector();
    void setupMeetingMicrophone();

    // ---- the meeting microphone's control (AppStateMeetingMicrophone.cpp) ------------
    struct MeetingMicrophoneLine {
        QString text;
        bool isHealthy = false;     // the callers reach, or are about to reach, the meeting
        bool offersInstall = false; // the popover offers "Install Talvenor Microphone"
        bool operator==(const MeetingMicrophoneLine&) const = default;
    };
    std::optional<MeetingMicrophoneLine> meetingMicrophoneLine() const;
    void startMeetingAppAudio();
    void stopMeetingAppAudio();
    void startMeetingMicrophone(bool afterFailure);
    void stopMeetingMicrophone(bool recordingContinues);
    void installMeetingMicrophone();
    // The detected meeting, else the one noticed while recording.
    std::optional<MeetingWatch::Meeting> currentMeeting() const;
    // The callers' audio from the phone line (main thread): into the mixer's callers source.
    void phoneAudio(const float* samples, uint32_t count, double rate);
    // The phone line's side of the meeting microphone (the phone line client unless a test
    // puts in its own): the callers' tap on or off, the microphone the line uses (by name;
    // none: the default), and the meeting application's sound as Base64 text for the callers.
    struct MeetingPhoneLine {
        std::function<void(bool)> setPhoneTap;
        std::function<void(const std::optional<QString>&)> setPreferredMicrophone;
        std::function<void(const QString&)> sendMeetingAudio;
    } meetingPhoneLine;
    void refreshPhoneReady();

    // ---- phone readiness and incoming calls (AppStatePhone.cpp) ---------------------
    void refreshCanAddParticipants();
    void registerForIncomingCalls();
    void answerIncomingCall();
    void declineIncomingCall();
    // Asks the desktop to draw the user's eye to the program (a ringing call).
    std::function<void()> requestUserAttention;

    // ---- outgoing calls (AppStatePhoneCalls.cpp) -------------------------------------
    bool canCall() const;
    void beginCall();
    void startCall(const QString& number, const std::optional<QString>& name);
    void dismissCall();
    void applyCallState(const VoiceClient::State& state, const QString& label, const QString& notConnected);
    std::optional<MeetingWatch::Meeting> meetingToRecord() const;

    // ---- the meeting question (AppStateMeetingAsk.cpp) ------------------------------
    static constexpr int meetingAskSeconds = 20;
    void stopMeetingDetector();
    void meetingDetectorLooked(const std::optional<MeetingWatch::Meeting>& meeting);
    void askAboutMeetingIfDue();
    void showMeetingAsk(const MeetingAsk& ask);
    void restartMeetingAskTimer();
    void clearMeetingAsk();
    void dismissMeetingAsk();
    void meetingAskHoverChanged(bool hovered);
    // The floating window is busy with something other than a meeting.
    bool floaterHasOtherWork() const;

    void restartSuggestionDismissTimer();

    // ---- meeting session (AppStateMeetings.cpp) -------------------------------------
    bool canStartMeeting() const;
    void beginMeeting();
    void startMeeting();
    void setMeetingMuted(bool muted);
    void toggleMeetingMute();
    void cancelMeetingSetup();
    void updateMeetingAudioHint();
    void endMeeting();
    void dismissMeeting();
    // Recordings an earlier run left unfinished (killed mid-meeting): kept where they are,
    // logged, and the newest offered on the meeting card as a failed upload is.
    void offerLeftOverMeetings(const QStringList& leftOvers);
    void offerLeftOverMeetings();
    void applyMeetingMute();
    void clearMeetingMute();
    // "Meeting on the computer, " and the start as the user's locale writes it.
    static QString meetingTitle(const QDateTime& start);
    // Makes the meeting's recorder; tests hand in recorders on their own feeds.
    std::function<std::shared_ptr<MeetingRecorder>()> makeMeetingRecorder;

    // ---- the phone line (AppStatePhoneLine.cpp) ----------------------------------
    // The line the participant and conference features drive: `phoneLineSeam` when set
    // (tests), else the phone line client.
    PhoneLine& phoneLine();
    std::unique_ptr<PhoneLine> phoneLineSeam;

    // ---- contacts and suggested people (AppStateContacts.cpp) ----------------------
    // One load of the contacts and the suggestions; returns at once.
    void loadContacts();
    std::optional<QString> contactName(const QString& number) const;
    static QString contactKey(const QString& number);
    static std::vector<SuggestedPerson> rankSuggested(const std::vector<APIService::RecentCall>& calls,
                                                      const std::vector<APIService::Contact>& contacts,
                                                      const QDateTime& now);

    // ---- people added to a live call (AppStateParticipants.cpp) ----------------------
    static constexpr double callParticipantsPollSeconds = 8.0;
    bool canAddToLiveCall() const;
    void addToCall(const QString& number, const std::optional<QString>& name);
    void removeFromCall(const APIService::MeetingParticipant& participant);
    QCoro::Task<void> refreshCallParticipants();
    // Started when a call goes live; the call's dismissal stops it.
    void startCallParticipantsPolling();
    void stopCallParticipantsPolling();

    // ---- the conference line into a meeting (AppStateConference.cpp) -----------------
    static constexpr double bridgeWaitPauseSeconds = 0.2;
    static constexpr int bridgeWaitPauses = 100;
    static constexpr double bridgeHeartbeatSeconds = 10.0;
    void addParticipant(const QString& phoneNumber);
    void removeParticipant(const APIService::MeetingParticipant& participant);
    void closeBridge();
    QCoro::Task<void> openBridge();
    QCoro::Task<void> refreshParticipants();
    void failBridgeOrDial(const QString& message);
    void setupConferenceLine(); // from the constructor

    // ---- shortcuts and hands-free use (AppStateShortcuts.cpp) -------------------
    static constexpr double holdThresholdSeconds = 1.0;
    static constexpr double handsFreeLimitSeconds = 300.0;
    void applyShortcuts();
    void shortcutPressed(InputMode mode);
    void shortcutReleased();
    void armHandsFreeStop();

    // ---- starting (AppStateStart.cpp) ---------------------------------------------
    void startRecording(InputMode preferredMode);
    // Opens the settings window on a tab ("general", "models"); the windows fill it in.
    std::function<void(const QString& tab)> openSettingsTab;

    // ---- live results (AppStateLiveResults.cpp) ------------------------------------
    static constexpr double speechLevel = 0.5;
    static constexpr double stallSeconds = 4.0;
    void handlePartial(const QString& partial, bool committed);
    void handleFinal(const QString& final);
    void updateAudioLevels(double level);
    QString withOwnWords(const QString& text) const;
    std::optional<InstalledModel> localModelForNextRecording() const;

    // ---- stopping and finishing (AppStateFinish.cpp) -------------------------------
    static constexpr double stopDelaySeconds = 0.75;
    static constexpr double finalWaitSeconds = 5.0;
    static constexpr double finalCheckSeconds = 0.1;
    static constexpr double structuredOutputWaitSeconds = 15.0;
    static inline const QString noTextNotice = QStringLiteral("No text came back. Your audio is saved.");
    void stopRecording();
    QString streamedTextSoFar() const;
    QString resolvedTranscriptText() const;
    QCoro::Task<QString> cleanedUp(QString text);
    bool isTemplateDictation() const;

    // ---- delivery (AppStateDelivery.cpp) --------------------------------------------
    void handleTranscription(const QString& text, bool skipBackendSync, bool cleanupAttempted);

    // ---- cancel, floating window, anchor and notices (AppStateCancel.cpp) ----------
    static constexpr double noticeSeconds = 5.0;
    void cancelRecording();
    void showFloatingWindow();
    void hideFloatingWindow();
    bool showResultAnchor();
    std::optional<TextPlacement> resultAnchorPlacement();
    void showDictationNotice(const QString& text);

    // ---- syncing on-device dictations (AppStateSync.cpp) ----------------------------
    void syncLocalDictation(const QString& rawTranscript, const QString& processedText);

    // ---- account reactions (AppStateAccount.cpp) -------------------------------------
    static constexpr double updateCheckInterval = 300.0;
    static constexpr double settingsRetrySeconds = 2.0;
    void loadUserSettings(bool retryOnFailure);
    void openMeeting(const QString& recordingId);

    // Advanced by every start and every cancel. Each delayed or asynchronous step of a
    // dictation holds the value of its own dictation and does nothing once it differs,
    // so an earlier dictation's late tail never acts on a later one.
    quint64 dictationGeneration = 0;

    // The user's own words (the words store) and their refresh from the account.
    std::vector<CustomWord> ownWords() const;
    void refreshOwnWordsFromAccount();

    // Held by asynchronous work in place of the controller: when it has expired, the
    // controller is gone and the result is dropped.
    Lifetime::Token lifetime() const { return lifetime_.token(); }

private:
    Lifetime lifetime_;
    void persistSettings();
    void setupPhone();
    void signedInChanged(bool signedIn);
    void phoneMicrophoneChanged(const std::optional<QString>& uid);
    void incomingStateChanged(const VoiceClient::State& state);
    void ringForIncomingCallsChanged(bool on);
    void ringtoneChanged(const QString& id);
    QCoro::Task<void> runRefreshCanAddParticipants();
    QCoro::Task<void> runIncomingRegistration();
    QCoro::Task<void> runStartCall(QString label, QString number);
    QString ringtoneBefore_;
    void setupServices();
    bool floaterExpandedBefore_ = false;
    bool detectMeetingsBefore_ = true;

    void applyBridgeLineState(const PhoneLine::State& state);
    void heartbeatPass(quint64 generation);
    void callParticipantsPass(quint64 generation);
    QCoro::Task<void> runStart(std::optional<InstalledModel> model, quint64 generation);
    QCoro::Task<void> runStop(quint64 generation);
    QCoro::Task<void> finishStreamingStopFast(quint64 generation);
    QCoro::Task<void> finishRecordingStop(quint64 generation);
    void finishTemplateWait(quint64 generation, bool gotValue);
    void deliver(const QString& text, bool skipBackendSync, bool cleanupAttempted, const QString& modeSlug,
                 double duration);
    void finishDelivery(const QString& text, const QString& final, bool usedStructuredOutput, bool skipBackendSync,
                        bool cleanupAttempted, const QString& modeSlug, double duration);
    QCoro::Task<void> uploadLocalDictation(QString rawTranscript, QString processedText, double duration,
                                           std::optional<QString> languageCode, std::optional<QByteArray> audio);
    QCoro::Task<void> runUpdateCheck();
    QCoro::Task<void> runLoadUserSettings(bool retryOnFailure);
    void endLocalSyncCollection();
    void clearStreamingState();
    // A pending template wait: the subscription and its time-out.
    TimerToken structuredOutputTimeout_;
    TimerToken stopWork_;
};

inline const AppState::MeetingPhase AppState::MeetingPhase::idle{Kind::idle, {}};
inline const AppState::MeetingPhase AppState::MeetingPhase::setup{Kind::setup, {}};
inline const AppState::MeetingPhase AppState::MeetingPhase::starting{Kind::starting, {}};
inline const AppState::MeetingPhase AppState::MeetingPhase::recording{Kind::recording, {}};
inline const AppState::MeetingPhase AppState::MeetingPhase::uploading{Kind::uploading, {}};
inline const AppState::CallPhase AppState::CallPhase::idle{Kind::idle, {}, 0, {}};
inline const AppState::CallPhase AppState::CallPhase::picking{Kind::picking, {}, 0, {}};
inline const AppState::BridgePhase AppState::BridgePhase::off{Kind::off, {}};
inline const AppState::BridgePhase AppState::BridgePhase::connecting{Kind::connecting, {}};
inline const AppState::BridgePhase AppState::BridgePhase::live{Kind::live, {}};

} // namespace talvenor
