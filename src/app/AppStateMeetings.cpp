// The controller side of recording a meeting: the phase machine, the mute switch that
// reaches every place the user's voice goes, the speaker warning, and the upload of the
// finished file to the account.

#include "app/AppState.h"
#include "audio/AudioInputSelection.h"
#include "audio/AudioRecorder.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "meetings/MeetingFiles.h"
#include "meetings/MeetingRecorder.h"
#include "platform/AudioSystem.h"
#include "platform/CapturePermission.h"
#include "services/APIService.h"

#include <QFile>
#include <QFileInfo>
#include <QCoreApplication>
#include <QLocale>
#include <QTimer>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <atomic>
#include <coroutine>
#include <memory>

namespace talvenor {

namespace {

// Resumes from the event loop: the caller has returned by then.
struct NextTurn {
    // Answering false makes the coroutine suspend each time, so the code after `co_await
    // NextTurn{}` does not run inside the call that started it.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        // A zero-length timer fires from the event loop of the thread qApp lives on, so the rest
        // of the coroutine runs there once the current call stack has unwound. With qApp as
        // context, nothing is resumed after the application object is gone.
        QTimer::singleShot(0, qApp, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

const QString tooShort = QStringLiteral("That was too short to keep.");

// The newest level of the recorder's worker, waiting for the main thread.
struct LevelRelay {
    // Seconds the main thread waits after taking one level before the worker may post another.
    static constexpr double interval = 0.1;
    std::atomic<double> latest{0};
    std::atomic<bool> held{false}; // a post is on its way, or the last one was under `interval` ago
};

// Picks the sentence shown on the meeting card by rethrowing the stored exception and matching its
// type. Recorder and engine errors blame the microphone; whatever else the recorder's start throws
// is put down to capturing the call's audio.
QString startFailureSentence(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AudioRecorderError& e) {
        // A refused permission gets its own advice, because trying again or picking another input
        // would not cure it.
        if (e == AudioRecorderError::permissionDenied)
            return QStringLiteral("Talvenor needs the microphone. Allow it in the desktop's privacy settings for the "
                                  "microphone, then start the meeting again.");
        return QStringLiteral("The microphone did not start. Try again, or pick another input from the microphone chip.");
    } catch (const AudioEngineError&) {
        return QStringLiteral("The microphone did not start. Try again, or pick another input from the microphone chip.");
    } catch (...) {
        return QStringLiteral("Could not capture the call's audio. Check that the desktop lets Talvenor record what "
                              "it plays.");
    }
}

// The wording for the log, as opposed to the sentence for the card: an HTTP failure with status
// 503 becomes "HTTP 503". Expects a stored exception, since it rethrows what it is given.
QString describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const APIServiceError& e) {
        // There is no default branch: a kind not listed here leaves the switch and ends at
        // "unknown error" below.
        switch (e.kind) {
        case APIServiceError::Kind::httpError: return QStringLiteral("HTTP %1").arg(e.status);
        case APIServiceError::Kind::graphqlError: return e.message;
        case APIServiceError::Kind::invalidURL: return QStringLiteral("invalid address");
        case APIServiceError::Kind::invalidResponse: return QStringLiteral("invalid response");
        case APIServiceError::Kind::parseError: return QStringLiteral("unreadable answer");
        }
    } catch (const AudioRecorderError& e) {
        return QStringLiteral("microphone error %1").arg(int(e));
    } catch (const AudioEngineError& e) {
        return e.message;
    } catch (const MeetingFileError& e) {
        return e.message;
    } catch (const std::exception& e) {
        // Must stay after the specific types, since handlers are tried in order and this one takes
        // whatever derives from std::exception.
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

} // namespace

// The title's date as the user's locale writes a medium date and a short time.
QString AppState::meetingTitle(const QDateTime& start)
{
    const QByteArray localeName = QLocale::system().name().toUtf8();
    // ICU hands over ownership of the format and may return null when it cannot build one, hence
    // the test before use and the Qt fallback.
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort,
                                                icu::Locale(localeName.constData())));
    QString when;
    if (format) {
        icu::UnicodeString text;
        // UDate counts milliseconds since the epoch, as Qt's value does, so no scaling is needed.
        format->format(UDate(start.toMSecsSinceEpoch()), text);
        // Both sides hold UTF-16, so the buffer can be read as QChars. The length is passed
        // because ICU's buffer need not end in a zero; QString makes its own copy before `text`
        // goes away.
        when = QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
    } else {
        when = QLocale::system().toString(start.toLocalTime(), QLocale::ShortFormat);
    }
    return QStringLiteral("Meeting on the computer, ") + when;
}

// Signed in, and neither recording nor connecting elsewhere in the controller. It does not look at
// the meeting or call phase, so beginMeeting and startMeeting test the phase themselves.
bool AppState::canStartMeeting() const
{
    return AuthService::shared().isAuthenticated.get() && !isRecording.get() && !isConnecting.get();
}

// Opens the setup card without capturing anything; startMeeting does that from the setup phase.
// Does nothing unless both the meeting and the call are idle.
void AppState::beginMeeting()
{
    if (!canStartMeeting() || meetingPhase.get() != MeetingPhase::idle || callPhase.get() != CallPhase::idle)
        return;
    clearMeetingAsk();
    refreshCanAddParticipants();
    showLoginPrompt = false;
    resetSuggestionState();
    meetingPhase = MeetingPhase::setup;
    showFloatingWindow();
}

// Starts from idle or setup only, so a failed or saved meeting has to be dismissed first. What can
// be decided at once is done here; the recorder is created and started in the coroutine, one event
// loop turn later.
void AppState::startMeeting()
{
    const MeetingPhase phase = meetingPhase.get();
    if (!canStartMeeting() || (phase != MeetingPhase::idle && phase != MeetingPhase::setup))
        return;
    clearMeetingAsk();
    // A meeting already detected at this moment is remembered and marked as asked about, since the
    // user is now recording.
    meetingNoticedWhileRecording = detectedMeeting.get();
    if (detectedMeeting.get())
        meetingAskedAbout = true;
    resetSuggestionState();
    // Tested before a recorder exists, so a refusal leaves no capture or file to clean up, only
    // the failed card.
    if (!CapturePermission::granted()) {
        meetingPhase = MeetingPhase::failed(QStringLiteral(
            "Allow Talvenor to record what the desktop plays in the desktop's privacy settings, then start the "
            "meeting again."));
        showFloatingWindow();
        return;
    }
    showLoginPrompt = false;
    // Set before the coroutine is launched: a second startMeeting then stops at the phase test
    // above, and the coroutine can tell whether its start is still wanted.
    meetingPhase = MeetingPhase::starting;
    // A mute left from before would otherwise carry over, so each recording begins with the
    // microphone open.
    clearMeetingMute();
    showFloatingWindow();

    // The lambda captures nothing and takes its state as parameters: a coroutine copies parameters
    // into its frame, while captures would die with the temporary lambda at the first suspension.
    // `alive` tells whether the controller still exists and must be tested after each wait before
    // `self` is touched.
    [](AppState* self, Lifetime::Token alive) -> QCoro::Task<void> {
        co_await NextTurn{};
        // The user may have dismissed the meeting during the turn just waited, which sets the
        // phase back to idle.
        if (!alive || self->meetingPhase.get() != MeetingPhase::starting)
            co_return;
        // A factory set on the controller wins over the default recorder. The local pointer keeps
        // the recorder alive through the cleanup below even if the controller goes away.
        std::shared_ptr<MeetingRecorder> recorder =
            self->makeMeetingRecorder ? self->makeMeetingRecorder() : std::make_shared<MeetingRecorder>();
        self->meetingRecorder = recorder;
        // Levels come from the recorder's worker, one per block written; the meter is the main
        // thread's. Each post repaints the meeting card, so the main thread takes the newest
        // level at most ten times a second and never has more than one post waiting.
        auto relay = std::make_shared<LevelRelay>();
        // The first level finds `held` false and posts; later ones only overwrite `latest`. Say
        // the post runs at 5 ms: levels at 30 and 60 ms are just stored, `held` is released at
        // about 105 ms, and the level at 110 ms posts again.
        self->meetingLevelCancellable = recorder->level().subscribe([self, alive, relay](const double& level) {
            relay->latest.store(level, std::memory_order_relaxed);
            // The exchange tests and sets in one step, so the flag cannot change between the two.
            if (relay->held.exchange(true))
                return;
            QMetaObject::invokeMethod(
                qApp,
                [self, alive, relay] {
                    // Returning here leaves `held` set, so the worker posts nothing more for a
                    // controller that is gone.
                    if (!alive) // the controller is gone
                        return;
                    // Reads the level at the time the post runs, which may be newer than the one
                    // that caused it.
                    self->meetingLevelMeter.push(relay->latest.load(std::memory_order_relaxed));
                    Clock::shared().after(LevelRelay::interval, qApp, [relay] { relay->held.store(false); });
                },
                Qt::QueuedConnection);
        });
        // C++ does not allow co_await inside a catch handler, and the cleanup has to await stop().
        // The exception is therefore kept here and dealt with after the handler has ended.
        std::exception_ptr failure;
        try {
            co_await recorder->start();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            if (!alive)
                co_return;
            // Taken after start() has succeeded, so the time spent opening devices is not counted.
            // endMeeting puts this date in the title.
            self->meetingStartTime = Clock::shared().date();
            self->meetingPhase = MeetingPhase::recording;
            // Needs the recording or starting phase to be set already; in other phases it clears
            // the hint.
            self->updateMeetingAudioHint();
            self->refreshCanAddParticipants();
            Log::write(QStringLiteral("AppState"), QStringLiteral("Meeting recording started"));
            co_return;
        }
        // A failed start leaves whatever it had started: stop that capture and close the
        // file before letting go of the recorder, and remove the file, which holds nothing.
        const QString sentence = startFailureSentence(failure);
        if (alive)
            Log::write(QStringLiteral("AppState"), QStringLiteral("Meeting could not start: ") + describe(failure));
        std::optional<QString> file;
        try {
            // A second failure while stopping is swallowed: the card reports why the start failed,
            // and the file is still looked up below.
            file = co_await recorder->stop();
        } catch (...) {
        }
        // When stop() threw or gave no file, the recorder may still name the one it had opened.
        if (!file)
            file = recorder->fileURL();
        // Runs before the `alive` test on purpose: the file is removed even if the controller has
        // gone in the meantime.
        if (file) {
            QFile::remove(*file);
            MeetingFiles::markComplete(*file);
        }
        if (!alive)
            co_return;
        self->meetingLevelCancellable = std::nullopt;
        // Lets go only of this attempt's recorder, in case the member has come to hold another one
        // during the waits.
        if (self->meetingRecorder == recorder)
            self->meetingRecorder.reset();
        // Set last, after capture is stopped and the file is gone, so the failed card appears once
        // the cleanup is over.
        self->meetingPhase = MeetingPhase::failed(sentence);
    }(this, lifetime());
}

// Works only while recording. Asking for the state already in force does nothing, so the log holds
// one line per real change.
void AppState::setMeetingMuted(bool muted)
{
    if (meetingPhase.get() != MeetingPhase::recording || muted == meetingMuted.get())
        return;
    // Stored before applyMeetingMute, which reads this value rather than taking an argument.
    meetingMuted = muted;
    applyMeetingMute();
    // Frames divided by 16000 give the position in the recording, rounded down: 87,999 frames log
    // as 5 s. It is zero when there is no recorder.
    const int64_t seconds = meetingRecorder ? meetingRecorder->framesWritten() / 16000 : 0;
    Log::write(QStringLiteral("Meeting"), QStringLiteral("Microphone %1 at %2 s")
                                              .arg(muted ? QStringLiteral("muted") : QStringLiteral("unmuted"))
                                              .arg(seconds));
}

void AppState::toggleMeetingMute()
{
    setMeetingMuted(!meetingMuted.get());
}

// Closes the card only in the setup phase; a meeting that is starting, recording or uploading is
// left alone.
void AppState::cancelMeetingSetup()
{
    if (meetingPhase.get() == MeetingPhase::setup)
        dismissMeeting();
}

// Pushes the stored mute state to the recorder, the meeting microphone and, while a bridge is up,
// the voice client. Without a bridge the voice client is left as it is, so muting a meeting does
// not reach it.
void AppState::applyMeetingMute()
{
    const bool muted = meetingMuted.get();
    if (meetingRecorder)
        meetingRecorder->setMicrophoneMuted(muted);
    meetingMicrophone.setMicrophoneMuted(muted);
    if (bridgePhase.get() != BridgePhase::off)
        voiceClient.setMuted(muted);
}

// Unmutes the voice client whatever the bridge phase, unlike applyMeetingMute: a mute set during a
// bridge must not linger once the bridge is closed. The recorder is not touched, so audio still
// reaching it at the end of a muted meeting is not opened up.
void AppState::clearMeetingMute()
{
    const bool wasMuted = meetingMuted.get();
    meetingMuted = false;
    meetingMicrophone.setMicrophoneMuted(false);
    voiceClient.setMuted(false);
    if (wasMuted)
        Log::write(QStringLiteral("Meeting"), QStringLiteral("Microphone unmuted as the meeting closed"));
}

// Recomputed when recording begins and when the preferred microphone changes. Outside the starting
// and recording phases it only clears the hint, so callers need not test the phase.
void AppState::updateMeetingAudioHint()
{
    const MeetingPhase phase = meetingPhase.get();
    if (phase != MeetingPhase::starting && phase != MeetingPhase::recording) {
        meetingAudioHint = std::nullopt;
        return;
    }
    AudioSystem& audio = AudioSystem::shared();
    std::optional<uint32_t> microphone;
    if (const std::optional<QString> uid = AudioInputSelection::shared().preferredUID.get())
        microphone = audio.deviceID(*uid);
    // Reached without a device both when no input is preferred and when the preferred one has no
    // device now, for instance after unplugging; the system default is judged instead.
    if (!microphone) {
        if (const std::optional<AudioSystemDevice> input = audio.defaultInput())
            microphone = input->id;
    }
    if (!microphone) {
        meetingAudioHint = std::nullopt;
        return;
    }
    const std::optional<AudioOutputInfo> output = audio.defaultOutput();
    // Headphones must be positively reported to count. Both "no" and "unknown" are taken as
    // speakers, so the hint also shows where the system cannot tell.
    const bool builtInSpeakers =
        output && output->transport == AudioTransport::builtIn && output->headphones != std::optional<bool>(true);
    // Only this pairing gets the hint: a microphone that is not built in together with built-in
    // speakers. A built-in microphone with the same speakers gets none.
    if (audio.transport(*microphone) != AudioTransport::builtIn && builtInSpeakers) {
        meetingAudioHint = QStringLiteral("Speakers with an external microphone: the other side comes back through it "
                                          "and will sound doubled in the recording. Headphones keep it clean.");
        Log::write(QStringLiteral("AppState"),
                   QStringLiteral("Meeting audio hint: external microphone with the built-in speakers"));
    } else {
        meetingAudioHint = std::nullopt;
    }
}

// Snapshots what the upload needs, tears down the live side at once, then stops, uploads and
// finalizes in a coroutine. The result is a saved phase, or a failed one with a sentence for the
// card.
void AppState::endMeeting()
{
    if (meetingPhase.get() != MeetingPhase::recording || !meetingRecorder)
        return;
    clearMeetingAsk();
    meetingNoticedWhileRecording = std::nullopt;
    meetingAudioHint = std::nullopt;
    // Leaving the recording phase here turns a second endMeeting into a no-op while the first is
    // still uploading.
    meetingPhase = MeetingPhase::uploading;
    meetingLevelCancellable = std::nullopt;
    meetingLevelMeter.levels = meetingLevelMeter.silence;

    std::shared_ptr<MeetingRecorder> recorder = meetingRecorder;
    // The same conversion as in the mute log but without rounding: 720,000 frames make 45.0
    // seconds.
    const double duration = double(recorder->framesWritten()) / 16000.0;
    const bool heardSystemAudio = recorder->heardSystemAudio();
    const QDateTime startDate = meetingStartTime.get().value_or(Clock::shared().date());
    // Room and escalation time are copied before the bridge is closed and the members are cleared
    // just below; read later, they would be empty and the meeting would be finalized without its
    // room.
    const std::optional<QString> room = bridgeRoom.get();
    const std::optional<double> escalatedAt = bridgeEscalatedAtSeconds;

    closeBridge();
    clearMeetingMute();
    bridgeRoom = std::nullopt;
    bridgeEscalatedAtSeconds = std::nullopt;

    // Everything goes in as parameters, so the coroutine works from this meeting's values even if
    // the members change while it waits.
    [](AppState* self, Lifetime::Token alive, std::shared_ptr<MeetingRecorder> recorder, double duration,
       bool heardSystemAudio, QDateTime startDate, std::optional<QString> room,
       std::optional<double> escalatedAt) -> QCoro::Task<void> {
        co_await NextTurn{};
        std::optional<QString> file;
        try {
            // If stopping throws, `file` stays empty and the meeting ends below as one without a
            // usable recording.
            file = co_await recorder->stop();
        } catch (...) {
        }
        if (!alive)
            co_return;
        if (self->meetingRecorder == recorder)
            self->meetingRecorder.reset();
        // Gives up the coroutine's own reference as well, so it does not keep the recorder alive
        // through the upload.
        recorder.reset();
        // Three seconds is the least that is uploaded: 48,000 frames give exactly 3.0 and pass,
        // 47,999 do not. A missing file gets the same sentence.
        if (!file || duration < 3.0) {
            self->meetingPhase = MeetingPhase::failed(tooShort);
            co_return;
        }
        if (!heardSystemAudio)
            Log::write(QStringLiteral("AppState"),
                       QStringLiteral("Meeting had no system audio; uploading the microphone track alone"));
        QString identifier;
        try {
            // Thrown to land in the last handler below, so a missing client is reported like other
            // upload failures and the file is kept.
            if (!self->apiService)
                throw std::runtime_error("no backend client");
            APIService& api = *self->apiService;
            // Three steps in fixed order: the ticket gives the address to upload to and the key,
            // the audio goes to that address, and the key then names the audio when the meeting is
            // finalized.
            const APIService::MeetingUploadTicket ticket = co_await api.startMeetingUpload();
            if (!alive)
                co_return;
            co_await self->apiService->uploadMeetingAudio(*file, ticket.uploadUrl);
            if (!alive)
                co_return;
            // The escalation time is sent only together with a room.
            identifier = co_await self->apiService->finalizeMeeting(
                ticket.audioKey, duration, meetingTitle(startDate), room, room ? escalatedAt : std::nullopt,
                QStringLiteral("mic_system"));
        } catch (const APIServiceError& e) {
            if (!alive)
                co_return;
            // The backend answered and refused, so its own message is shown as it stands. Other
            // service errors get the general sentence with the file's name.
            if (e.kind == APIServiceError::Kind::graphqlError) {
                Log::write(QStringLiteral("AppState"),
                           QStringLiteral("Meeting refused: ") + e.message + QStringLiteral("; file kept at ") + *file);
                self->meetingPhase = MeetingPhase::failed(e.message);
                co_return;
            }
            Log::write(QStringLiteral("AppState"),
                       QStringLiteral("Meeting upload failed: ") + describe(std::current_exception()));
            self->meetingPhase = MeetingPhase::failed(QStringLiteral("Could not upload the meeting. The file is kept at ")
                                                      + QFileInfo(*file).fileName()
                                                      + QStringLiteral(" in the temporary folder."));
            co_return;
        } catch (...) {
            // Even an exception may arrive after the controller has gone, so the token is tested
            // here too before the phase is set.
            if (!alive)
                co_return;
            Log::write(QStringLiteral("AppState"),
                       QStringLiteral("Meeting upload failed: ") + describe(std::current_exception()));
            self->meetingPhase = MeetingPhase::failed(QStringLiteral("Could not upload the meeting. The file is kept at ")
                                                      + QFileInfo(*file).fileName()
                                                      + QStringLiteral(" in the temporary folder."));
            co_return;
        }
        // Reached only when finalizeMeeting has returned, since the handlers above all leave
        // early; until then this file may be the only copy. It is removed before the `alive` test
        // because the meeting is with the account by now.
        QFile::remove(*file);
        if (!alive)
            co_return;
        self->meetingPhase = MeetingPhase::saved(identifier);
        Log::write(QStringLiteral("AppState"), QStringLiteral("Meeting saved as %1 (%2 s)")
                                                   .arg(identifier)
                                                   .arg(qint64(duration)));
    }(this, lifetime(), std::move(recorder), duration, heardSystemAudio, startDate, room, escalatedAt);
}

void AppState::offerLeftOverMeetings()
{
    offerLeftOverMeetings(MeetingFiles::takeLeftOvers());
}

// Logs each file, then shows a card only when no other meeting is on screen, so that startup
// findings do not replace a meeting in progress.
void AppState::offerLeftOverMeetings(const QStringList& leftOvers)
{
    for (const QString& file : leftOvers)
        Log::write(QStringLiteral("AppState"),
                   QStringLiteral("Meeting recording left unfinished by an earlier run; file kept at ") + file);
    if (leftOvers.isEmpty() || meetingPhase.get() != MeetingPhase::idle)
        return;
    // The card names just the last file: with three left over, the other two are found only in the
    // log.
    meetingPhase = MeetingPhase::failed(QStringLiteral("A meeting recording was cut short when Talvenor stopped. The "
                                                       "file is kept at ")
                                        + QFileInfo(leftOvers.last()).fileName()
                                        + QStringLiteral(" in the temporary folder."));
    showFloatingWindow();
}

// Returns the meeting side to idle from whatever phase it is in. A start still waiting for its
// turn sees that the phase is no longer starting and gives up. The window is hidden last, after
// the state behind it has been reset.
void AppState::dismissMeeting()
{
    closeBridge();
    clearMeetingMute();
    bridgeRoom = std::nullopt;
    bridgeEscalatedAtSeconds = std::nullopt;
    // Back to unknown, which canAddToLiveCall treats as no until the phone status is fetched
    // again.
    canAddParticipants = std::nullopt;
    clearMeetingAsk();
    meetingNoticedWhileRecording = std::nullopt;
    meetingPhase = MeetingPhase::idle;
    meetingStartTime = std::nullopt;
    meetingLevelMeter.levels = meetingLevelMeter.silence;
    hideFloatingWindow();
}

} // namespace talvenor
