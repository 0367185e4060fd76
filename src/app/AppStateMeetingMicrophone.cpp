// The meeting microphone's control: while the conference line is live, the meeting
// application's sound goes to the callers and the callers, mixed with the user's
// microphone, come out of the virtual microphone the meeting application records.
// Starts and stops run one at a time, in a strict order; everything is on the main thread.

#include "app/AppState.h"

#include "audio/AudioInputSelection.h"
#include "foundation/ClockSleep.h"
#include "foundation/Log.h"
#include "meetings/MeetingRecorder.h"
#include "platform/CapturePermission.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace talvenor {

namespace {

// Carries sound both ways between a meeting application and the phone callers, and words the
// status line about it. Application sound is captured, encoded and sent to the phone line; the
// callers' samples are written to the virtual microphone. Slow steps run as detached coroutines
// that pass on a TaskGate: captures form a queue in which each job waits for the one before, while
// the microphone has one start and one stop slot and a stop waits for a running start. After each
// wait the lifetime token is checked before the controller is touched.
const QString kComponent = QStringLiteral("AppState");

void log(const QString& text)
{
    Log::write(kComponent, text);
}

// The coroutine lambdas given to this capture nothing and take all they need as parameters. A
// coroutine keeps copies of its parameters in its frame, whereas captures would die with the
// temporary lambda at the end of the statement, long before the work is done.
void detach(QCoro::Task<void> task)
{
    Q_UNUSED(task); // runs to its end by itself
}

QString statusName(MeetingMicrophoneDriver::Status status)
{
    switch (status) {
    case MeetingMicrophoneDriver::Status::unavailable:
        return QStringLiteral("unavailable");
    case MeetingMicrophoneDriver::Status::notInstalled:
        return QStringLiteral("notInstalled");
    case MeetingMicrophoneDriver::Status::outdated:
        return QStringLiteral("outdated");
    case MeetingMicrophoneDriver::Status::notLoaded:
        return QStringLiteral("notLoaded");
    case MeetingMicrophoneDriver::Status::ready:
        break;
    }
    return QStringLiteral("ready");
}

QString captureErrorText(const MeetingAppAudio::CaptureError& e)
{
    switch (e.kind) {
    case MeetingAppAudio::CaptureError::Kind::appNotFound:
        return QStringLiteral("no sound of ") + e.appID + QStringLiteral(" was found");
    case MeetingAppAudio::CaptureError::Kind::noDisplay:
        return QStringLiteral("there is nothing to capture");
    case MeetingAppAudio::CaptureError::Kind::permissionDenied:
        return QStringLiteral("recording this computer's sound is not allowed");
    // The one kind without a fixed wording: it falls through to the message the error carries.
    case MeetingAppAudio::CaptureError::Kind::startFailed:
        break;
    }
    return e.message;
}

} // namespace

// The detector's present meeting comes first; the one noticed during a recording stands in when
// there is none.
std::optional<MeetingWatch::Meeting> AppState::currentMeeting() const
{
    if (detectedMeeting.get())
        return detectedMeeting.get();
    return meetingNoticedWhileRecording;
}

void AppState::setupMeetingMicrophone()
{
    meetingMicrophoneDriverStatus = MeetingMicrophoneDriver::status();
    const auto alive = lifetime_.token();
    // The meeting application's sound arrives on the capture's worker; the Base64 text is
    // made there and handed to the phone line on the main thread.
    meetingAppAudio.onAudio = [this, alive](const QByteArray& block) {
        const QString text = QString::fromLatin1(block.toBase64());
        // The worker thread only copies the token and the text; the token is tested and the phone
        // line called on the main thread, in the queued step.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive, text] {
                if (alive && meetingPhoneLine.sendMeetingAudio)
                    meetingPhoneLine.sendMeetingAudio(text);
            },
            Qt::QueuedConnection);
    };
    cancellables.push_back(meetingMicrophone.state.onSet([this, alive](const MeetingMicrophone::State& state) {
        if (alive)
            meetingMicrophoneState = state;
    }));
    cancellables.push_back(
        meetingMicrophone.physical.onSet([this, alive](const std::optional<AudioInputDevice>& device) {
            // A microphone the user chose wins over the one found here, and an empty device
            // changes nothing.
            if (!alive || !device || AudioInputSelection::shared().preferredUID.get())
                return;
            if (meetingPhoneLine.setPreferredMicrophone)
                meetingPhoneLine.setPreferredMicrophone(device->name);
        }));
    // The phone line's side, unless a test put in its own.
    if (!meetingPhoneLine.setPhoneTap)
        meetingPhoneLine.setPhoneTap = [this](bool on) { voiceClient.setPhoneTap(on); };
    if (!meetingPhoneLine.setPreferredMicrophone)
        meetingPhoneLine.setPreferredMicrophone = [this](const std::optional<QString>& name) {
            voiceClient.setPreferredMicrophone(name);
        };
    if (!meetingPhoneLine.sendMeetingAudio)
        meetingPhoneLine.sendMeetingAudio = [this](const QString& base64) { voiceClient.sendMeetingAudio(base64); };
    // The samples are a view that is passed straight on within the call; nothing here keeps it.
    voiceClient.onPhoneAudio = [this, alive](std::span<const float> samples, double rate) {
        if (alive)
            phoneAudio(samples.data(), uint32_t(samples.size()), rate);
    };
    // Comes last, when the state subscriptions and the phone line's functions are in place, so
    // that a state change it causes is mirrored.
    meetingMicrophone.recoverAfterLaunch();
}

void AppState::phoneAudio(const float* samples, uint32_t count, double rate)
{
    meetingMicrophone.writeCallers(samples, count, rate);
}

void AppState::startMeetingAppAudio()
{
    if (bridgePhase.get() != BridgePhase::live)
        return;
    const auto meeting = currentMeeting();
    if (!meeting)
        return;
    // The name is set as soon as a start is queued, so repeated reports for the same application
    // do not queue another.
    if (meetingAppAudioApp == meeting->appID)
        return;
    if (!CapturePermission::granted()) {
        log(QStringLiteral("The callers cannot hear ") + meeting->name
            + QStringLiteral(": no screen and system audio recording permission"));
        return;
    }
    // When the meeting moves from one application to another, the stop of the old capture is
    // queued first and the start below waits for it.
    stopMeetingAppAudio();
    meetingAppAudioApp = meeting->appID;
    // Each job takes the gate of the one before and leaves its own for the next. Stop A then start
    // B gives two gates, and B begins when the first is finished.
    auto previous = std::exchange(meetingAppAudioWork, std::make_shared<TaskGate>());
    detach([](AppState* self, Lifetime::Token alive, std::shared_ptr<TaskGate> previous,
              std::shared_ptr<TaskGate> gate, MeetingWatch::Meeting meeting) -> QCoro::Task<void> {
        TaskGate::Wait before{previous};
        co_await before;
        // While this job waited, a stop or another application may have taken over; then the
        // capture is not started at all.
        if (alive && self->meetingAppAudioApp == meeting.appID) {
            try {
                co_await self->meetingAppAudio.start(meeting.appID);
                if (alive)
                    log(QStringLiteral("The callers hear ") + meeting.name + QStringLiteral(" (") + meeting.appID
                        + QLatin1Char(')'));
            } catch (const MeetingAppAudio::CaptureError& e) {
                if (alive)
                    log(meeting.name + QStringLiteral("'s sound could not be captured for the callers: ")
                        + captureErrorText(e));
            }
        }
        // Reached on each way through, also when the controller is gone or the capture failed;
        // otherwise the jobs behind would wait for ever.
        gate->finish();
    }(this, lifetime_.token(), previous, meetingAppAudioWork, *meeting));
}

void AppState::stopMeetingAppAudio()
{
    if (!meetingAppAudioApp)
        return;
    // Cleared at once rather than in the queued step, so a start that is still waiting sees that
    // it is no longer wanted.
    meetingAppAudioApp.reset();
    auto previous = std::exchange(meetingAppAudioWork, std::make_shared<TaskGate>());
    detach([](AppState* self, Lifetime::Token alive, std::shared_ptr<TaskGate> previous,
              std::shared_ptr<TaskGate> gate) -> QCoro::Task<void> {
        TaskGate::Wait before{previous};
        co_await before;
        if (alive)
            co_await self->meetingAppAudio.stop();
        gate->finish();
    }(this, lifetime_.token(), previous, meetingAppAudioWork));
}

// Needs a live conference line, a meeting, a ready driver and no start or stop under way. A failed
// microphone is tried again only with afterFailure, which the detector's reports do not set, so
// they cannot repeat a failing start over and over.
void AppState::startMeetingMicrophone(bool afterFailure)
{
    if (bridgePhase.get() != BridgePhase::live)
        return;
    if (meetingMicrophoneStart || meetingMicrophoneStop)
        return;
    const auto meeting = currentMeeting();
    if (!meeting)
        return;
    const auto kind = meetingMicrophone.state.get().kind;
    if (!(kind == MeetingMicrophone::State::Kind::off || (kind == MeetingMicrophone::State::Kind::failed && afterFailure)))
        return;
    // Read afresh on each attempt, since the driver may have been installed or updated since the
    // last one.
    meetingMicrophoneDriverStatus = MeetingMicrophoneDriver::status();
    if (meetingMicrophoneDriverStatus.get() != MeetingMicrophoneDriver::Status::ready) {
        // Reports come repeatedly, so the reason is logged once; stopMeetingMicrophone arms the
        // message again.
        if (!meetingMicrophoneSkipLogged) {
            meetingMicrophoneSkipLogged = true;
            log(QStringLiteral("Talvenor Microphone is ") + statusName(meetingMicrophoneDriverStatus.get())
                + QStringLiteral("; ") + meeting->name + QStringLiteral(" does not hear the callers"));
        }
        return;
    }
    // Stored before the coroutine is created: a QCoro task starts running at once, and the
    // comparison near its end relies on finding its own gate here.
    meetingMicrophoneStart = std::make_shared<TaskGate>();
    detach([](AppState* self, Lifetime::Token alive, std::shared_ptr<TaskGate> gate,
              QString appID) -> QCoro::Task<void> {
        // An empty result skips the switching steps, and only the slot and the gate are released.
        const auto physical = co_await self->meetingMicrophone.prepare(appID);
        if (!alive) {
            gate->finish();
            co_return;
        }
        if (physical) {
            // Without a choice by the user, the phone line is told the physical microphone by name
            // and gets a short time before the next step.
            if (!AudioInputSelection::shared().preferredUID.get()) {
                if (self->meetingPhoneLine.setPreferredMicrophone)
                    self->meetingPhoneLine.setPreferredMicrophone(physical->name);
                co_await ClockSleep(0.3);
            }
            if (alive && self->meetingPhase.get() == MeetingPhase::recording && self->meetingRecorder) {
                // The local shared pointer keeps the recorder alive through the wait, even if the
                // controller lets go of it meanwhile.
                auto recorder = self->meetingRecorder;
                co_await recorder->useMicrophone(&self->meetingMicrophone.tapSubject);
            }
            if (alive && self->meetingPhoneLine.setPhoneTap)
                self->meetingPhoneLine.setPhoneTap(true);
            // The default input changes last, after the recorder has moved to the tap and the
            // phone line's tap is on.
            if (alive)
                co_await self->meetingMicrophone.switchDefault();
        }
        // Emptying the slot lets the next start through; until then startMeetingMicrophone returns
        // early.
        if (alive && self->meetingMicrophoneStart == gate)
            self->meetingMicrophoneStart.reset();
        gate->finish();
    }(this, lifetime_.token(), meetingMicrophoneStart, meeting->appID));
}

void AppState::stopMeetingMicrophone(bool recordingContinues)
{
    meetingMicrophoneSkipLogged = false;
    if (meetingMicrophoneStop)
        return;
    // A start that is still running has to be undone too, even though the state may still say off.
    if (!meetingMicrophoneStart && meetingMicrophone.state.get() == MeetingMicrophone::State::off)
        return;
    // With no recorder kept, the step that gives it back an ordinary microphone is left out, as
    // for a recording that is ending.
    std::shared_ptr<MeetingRecorder> recorder = recordingContinues ? meetingRecorder : nullptr;
    meetingMicrophoneStop = std::make_shared<TaskGate>();
    detach([](AppState* self, Lifetime::Token alive, std::shared_ptr<TaskGate> gate, std::shared_ptr<TaskGate> start,
              std::shared_ptr<MeetingRecorder> recorder) -> QCoro::Task<void> {
        // Waits for a running start to finish, so its steps and the undoing below never
        // interleave.
        TaskGate::Wait started{start};
        co_await started;
        if (!alive) {
            gate->finish();
            co_return;
        }
        if (self->meetingPhoneLine.setPhoneTap)
            self->meetingPhoneLine.setPhoneTap(false);
        // The start is undone here: the tap goes off, the default input returns, the recorder
        // leaves the tap, the phone line gets its microphone back, and only then is the virtual
        // microphone shut down.
        co_await self->meetingMicrophone.restoreDefault();
        // During the waits the recording may have ended or another begun, so the recorder must
        // still be the same one and still recording.
        if (alive && recorder && self->meetingRecorder == recorder && self->meetingPhase.get() == MeetingPhase::recording)
            co_await recorder->useMicrophone(nullptr);
        if (alive && self->meetingPhoneLine.setPreferredMicrophone) {
            // Stays empty when the user has chosen no microphone or the chosen one is not found,
            // which drops the name set at the start.
            std::optional<QString> name;
            if (const auto& preferred = AudioInputSelection::shared().preferredUID.get())
                if (const auto device = AudioDevices::device(*preferred))
                    name = device->name;
            self->meetingPhoneLine.setPreferredMicrophone(name);
        }
        if (alive)
            co_await self->meetingMicrophone.shutdown();
        if (alive && self->meetingMicrophoneStop == gate)
            self->meetingMicrophoneStop.reset();
        gate->finish();
    }(this, lifetime_.token(), meetingMicrophoneStop, meetingMicrophoneStart, recorder));
}

void AppState::installMeetingMicrophone()
{
    // One install at a time; the flag also makes meetingMicrophoneLine show its progress text.
    if (meetingMicrophoneInstalling.get())
        return;
    meetingMicrophoneInstalling = true;
    meetingMicrophoneInstallMessage = std::nullopt;
    detach([](AppState* self, Lifetime::Token alive) -> QCoro::Task<void> {
        // The task would otherwise run on inside this call; the pause lets the caller return
        // before the install begins.
        co_await ClockSleep(0.1);
        const auto error = co_await MeetingMicrophoneDriver::install();
        std::optional<QString> message;
        if (!error) {
            log(QStringLiteral("Talvenor Microphone installed"));
        } else if (error->kind == MeetingMicrophoneDriver::InstallError::Kind::cancelled) {
            // Cancelling is the user's own decision, so no message is kept for the status line.
            log(QStringLiteral("Talvenor Microphone install cancelled"));
        } else {
            log(QStringLiteral("Talvenor Microphone install failed: ") + error->description());
            message = error->description();
        }
        if (!alive)
            co_return;
        self->meetingMicrophoneInstallMessage = message;
        self->meetingMicrophoneInstalling = false;
        self->meetingMicrophoneDriverStatus = MeetingMicrophoneDriver::status();
        // Passes true so that a microphone that failed earlier is tried again. With no live line,
        // no meeting or a driver that is not ready, the call ends without a start.
        self->startMeetingMicrophone(true);
    }(this, lifetime_.token()));
}

// The first match wins: a running install, then the microphone's state, then the last install
// error, then the driver's status. The first flag is true for the installing, starting and
// followed lines; the second is true for an install error and for a driver that is missing,
// outdated or not loaded.
std::optional<AppState::MeetingMicrophoneLine> AppState::meetingMicrophoneLine() const
{
    if (bridgePhase.get() == BridgePhase::off)
        return std::nullopt;
    const auto meeting = currentMeeting();
    if (!meeting)
        return std::nullopt;
    if (meetingMicrophoneInstalling.get())
        return MeetingMicrophoneLine{QStringLiteral("Installing Talvenor Microphone…"), true, false};
    const MeetingMicrophone::State& state = meetingMicrophoneState.get();
    switch (state.kind) {
    case MeetingMicrophone::State::Kind::live:
        // The application took up the changed default input. When it did not, the user has to
        // choose Default in it by hand.
        if (state.followed)
            return MeetingMicrophoneLine{meeting->name + QStringLiteral(" hears your callers through Talvenor Microphone."),
                                         true, false};
        return MeetingMicrophoneLine{meeting->name
                                         + QStringLiteral(" kept its own microphone. Choose Default as its microphone "
                                                          "so the guests hear your callers."),
                                     false, false};
    case MeetingMicrophone::State::Kind::failed:
        return MeetingMicrophoneLine{state.message, false, false};
    case MeetingMicrophone::State::Kind::starting:
        return MeetingMicrophoneLine{QStringLiteral("Bringing your callers into ") + meeting->name + QStringLiteral("…"),
                                     true, false};
    case MeetingMicrophone::State::Kind::off:
        break;
    }
    // Shown ahead of the driver's status, which would otherwise hide why the install failed.
    if (const auto& message = meetingMicrophoneInstallMessage.get())
        return MeetingMicrophoneLine{*message, false, true};
    switch (meetingMicrophoneDriverStatus.get()) {
    case MeetingMicrophoneDriver::Status::notInstalled:
        return MeetingMicrophoneLine{QStringLiteral("The guests in ") + meeting->name
                                         + QStringLiteral(" don't hear your callers. Talvenor Microphone carries them in."),
                                     false, true};
    case MeetingMicrophoneDriver::Status::outdated:
        return MeetingMicrophoneLine{QStringLiteral("Talvenor Microphone needs an update to carry your callers into ")
                                         + meeting->name + QLatin1Char('.'),
                                     false, true};
    case MeetingMicrophoneDriver::Status::notLoaded:
        return MeetingMicrophoneLine{QStringLiteral("Talvenor Microphone is installed but not running yet."), false, true};
    // Neither status gives the user anything to do here, so there is no line.
    case MeetingMicrophoneDriver::Status::ready:
    case MeetingMicrophoneDriver::Status::unavailable:
        break;
    }
    return std::nullopt;
}

} // namespace talvenor
