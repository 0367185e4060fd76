// The conference line: phone callers dialled into a recorded meeting. The first dial opens
// a meeting session for a fresh room and puts this computer on it over the phone line;
// later dials share that line. A heartbeat keeps the session and the list of people on
// the line fresh until the line closes with the meeting.

#include "app/AppState.h"
#include "app/PhoneErrorText.h"
#include "foundation/Clock.h"
#include "foundation/ClockSleep.h"
#include "foundation/Log.h"
#include "meetings/MeetingRecorder.h"
#include "services/APIService.h"

#include <QCoreApplication>
#include <QUuid>

#include <coroutine>

namespace talvenor {

// Shared by the dials that arrive while the line is being opened. Closing the line cancels
// it: the waiting dials then end without effect.
struct AppState::BridgeOpen {
    bool finished = false;
    bool cancelled = false;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    void finish(std::exception_ptr failure)
    {
        finished = true;
        error = std::move(failure);
        wake();
    }
    void cancel()
    {
        cancelled = true;
        wake();
    }
    void wake()
    {
        // The list is taken out first because resuming runs a dial's next steps right here, before
        // the loop moves on. A waiter added meanwhile cannot disturb the loop, and a finish that
        // follows a cancel finds nobody to resume twice.
        for (std::coroutine_handle<> waiter : std::exchange(waiters, {}))
            waiter.resume();
    }
};

namespace {

const QString component = QStringLiteral("AppState");

// Holds the open by plain pointer: the awaiting dial keeps it alive, and this compiler
// may destroy a co_await's temporary twice.
struct AwaitOpen {
    AppState::BridgeOpen* open;
    // An open can end before the dial gets here: when openBridge throws without suspending, as
    // with no meetingRecorder, finish has already run. The dial must then go straight on, since
    // nothing would resume it later.
    bool await_ready() const noexcept { return open->finished || open->cancelled; }
    void await_suspend(std::coroutine_handle<> handle) { open->waiters.push_back(handle); }
    // The open's failure, none when it succeeded or was cancelled.
    std::exception_ptr await_resume() const { return open->cancelled ? nullptr : open->error; }
};

// Asks the service to end a room's session; nothing waits for the answer.
void endSession(AppState* self, const QString& room)
{
    // The values come in as parameters, which the coroutine copies into its own frame. Captures
    // would live in the lambda object, which is gone at the end of this statement while the
    // request still runs.
    [](AppState* self, Lifetime::Token alive, QString room) -> QCoro::Task<void> {
        if (alive && self->apiService)
            co_await self->apiService->endMeetingSession(room);
    }(self, self->lifetime(), room);
}

// Runs one open of the line and hands its outcome to the dials waiting for it.
QCoro::Task<void> runOpen(AppState* self, std::shared_ptr<AppState::BridgeOpen> open)
{
    // The failure leaves the handler as a value, so that finish runs after success and failure
    // alike and no dial is left hanging. Sharing ownership of the open keeps it valid here even if
    // closeBridge has dropped bridgeOpening.
    std::exception_ptr failure;
    try {
        co_await self->openBridge();
    } catch (...) {
        failure = std::current_exception();
    }
    open->finish(failure);
}

} // namespace

void AppState::setupConferenceLine()
{
    cancellables.push_back(showAddParticipant.onSet([this](const bool& shown) {
        if (shown && contacts.get().empty())
            loadContacts();
    }));
}

void AppState::addParticipant(const QString& phoneNumber)
{
    const QString number = phoneNumber.trimmed();
    if (meetingPhase.get() != MeetingPhase::recording || number.isEmpty() || !apiService)
        return;
    addParticipantMessage = std::nullopt;

    // The dial carries the bridgeGeneration it started under. closeBridge raises that number, so
    // after a wait the dial can tell that its line has closed; alive covers the AppState itself
    // being gone and is tested first, so self is not touched then.
    [](AppState* self, Lifetime::Token alive, QString number, quint64 line) -> QCoro::Task<void> {
        auto fail = [self](const std::exception_ptr& failure) {
            self->failBridgeOrDial(serverMessage(failure).value_or(QStringLiteral("Could not add the participant: ")
                                                                   + errorDescription(failure)));
        };
        // Closed meanwhile: this dial belonged to a line that no longer exists.
        auto stale = [&] { return !alive || line != self->bridgeGeneration; };

        if (!self->bridgeRoom.get()) {
            if (!self->bridgeOpening) {
                // Set before runOpen starts, since runOpen runs at once up to its first wait; a
                // second dial arriving during that wait finds this open and joins it instead of
                // starting another room.
                self->bridgeOpening = std::make_shared<BridgeOpen>();
                runOpen(self, self->bridgeOpening);
            }
            const std::shared_ptr<BridgeOpen> open = self->bridgeOpening;
            const std::exception_ptr failure = co_await AwaitOpen{open.get()};
            if (stale() || open->cancelled)
                co_return;
            // With two dials waiting, the first to resume clears the pointer. The comparison keeps
            // the second from clearing a newer open that has begun in the meantime.
            if (self->bridgeOpening == open)
                self->bridgeOpening.reset();
            if (failure) {
                fail(failure);
                co_return;
            }
        }
        if (!self->bridgeRoom.get())
            co_return;

        // The phase is looked at before each pause, so a limit of 3 would mean looks at pauses 0,
        // 1, 2 and 3 with three sleeps between them, and failure at the last look unless the line
        // is live.
        for (int pauses = 0;; ++pauses) {
            const BridgePhase phase = self->bridgePhase.get();
            if (phase == BridgePhase::live)
                break;
            if (phase.kind == BridgePhase::Kind::failed) {
                // A failure reported by the phone line changes the phase but leaves bridgeRoom
                // set. This call also ends the session and forgets the room, so that the next dial
                // opens a fresh one.
                self->failBridgeOrDial(phase.message);
                co_return;
            }
            if (pauses == bridgeWaitPauses) {
                self->failBridgeOrDial(QStringLiteral("This computer could not get on the meeting line. Try again."));
                co_return;
            }
            co_await ClockSleep(bridgeWaitPauseSeconds);
            if (stale())
                co_return;
        }

        const std::optional<QString> room = self->bridgeRoom.get();
        if (!room || !self->apiService)
            co_return;
        Log::write(component, QStringLiteral("Dialling ") + number + QStringLiteral(" into ") + *room);
        bool placed = false;
        try {
            placed = co_await self->apiService->addMeetingParticipant(*room, number);
        } catch (...) {
            if (!stale())
                fail(std::current_exception());
            co_return;
        }
        if (stale())
            co_return;
        if (placed)
            co_await self->refreshParticipants();
        else
            self->addParticipantMessage = QStringLiteral("Talvenor would not call ") + number
                                          + QStringLiteral(". Check the number and your caller ID.");
    }(this, lifetime(), number, bridgeGeneration);
}

void AppState::failBridgeOrDial(const QString& message)
{
    // On a live line it is just the dial that failed, so the people already talking are kept and
    // the message is shown. Before that point, the failure takes down the line being opened.
    if (bridgePhase.get() == BridgePhase::live) {
        addParticipantMessage = message;
        return;
    }
    // The session started for this room would otherwise live on at the service: once the
    // room is forgotten, nothing ends it.
    if (const std::optional<QString> room = bridgeRoom.get(); room && apiService)
        endSession(this, *room);
    // Cancelling the timer stops a pass that is still to come; the raised number stops one that is
    // already waiting for an answer, which would otherwise set the next timer.
    ++bridgeTaskGeneration;
    bridgeTask.cancel();
    bridgePhase = BridgePhase::failed(message);
    bridgeRoom = std::nullopt;
}

QCoro::Task<void> AppState::openBridge()
{
    if (!apiService || !meetingRecorder)
        throw APIServiceError::invalidResponse();
    const Lifetime::Token alive = lifetime();
    const quint64 line = bridgeGeneration;
    auto stale = [&] { return !alive || line != bridgeGeneration; };

    bridgePhase = BridgePhase::connecting;
    const QString room = QStringLiteral("meetconf-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const bool started = co_await apiService->startMeetingSession(room);
    // closeBridge cannot end this session itself, because bridgeRoom is not set until the service
    // has answered. A close during the request is therefore cleaned up here.
    if (stale()) {
        if (alive && started)
            endSession(this, room);
        co_return;
    }
    if (!started)
        throw APIServiceError::graphqlError(QStringLiteral("The meeting line is not available."));
    bridgeRoom = room;
    // Frames written so far become seconds into the recording: 480000 / 16000.0 gives 30.0. The
    // recorder is tested again since it may have gone during the request.
    bridgeEscalatedAtSeconds = meetingRecorder ? double(meetingRecorder->framesWritten()) / 16000.0 : 0.0;

    const VoiceTokenReply reply = co_await apiService->fetchVoiceTokenReply();
    if (stale())
        co_return; // the close has ended the room's session

    // The states are subscribed to and the mute is set before connect, so that the call's first
    // states are heard and it starts muted if the meeting is.
    PhoneLine& phone = phoneLine();
    // Line states reach the controller from the event loop, as the line's own events do.
    voiceCancellable = phone.subscribeState([this, alive, line](const PhoneLine::State& state) {
        QMetaObject::invokeMethod(
            qApp,
            [this, alive, line, state] {
                // A state can still be in the event queue when the line closes, so the checks are
                // made on delivery; a late one must not change the next line's phase.
                if (alive && line == bridgeGeneration && voiceCancellable)
                    applyBridgeLineState(state);
            },
            Qt::QueuedConnection);
    });
    phone.setMuted(meetingMuted.get());
    phone.connect(reply.token, {{QStringLiteral("meetingConference"), room}});

    ++bridgeTaskGeneration;
    bridgeTask.cancel();
    heartbeatPass(bridgeTaskGeneration);

    Log::write(component, QStringLiteral("Meeting bridge opened in ") + room + QStringLiteral(" at ")
                              + QString::number(qint64(*bridgeEscalatedAtSeconds)) + QStringLiteral(" s"));
}

void AppState::applyBridgeLineState(const PhoneLine::State& state)
{
    using K = PhoneLine::State::Kind;
    auto stopCarrying = [this] {
        stopMeetingAppAudio();
        stopMeetingMicrophone(true);
    };
    switch (state.kind) {
    case K::failed:
        bridgePhase = BridgePhase::failed(state.text);
        stopCarrying();
        break;
    case K::live:
        bridgePhase = BridgePhase::live;
        startMeetingAppAudio();
        startMeetingMicrophone(true);
        break;
    case K::idle:
    case K::ready:
        // Idle or ready means a drop only after the line was live. While connecting, ready leaves
        // the phase alone and the dials keep waiting; from live, either one turns it to failed.
        if (bridgePhase.get() == BridgePhase::live) {
            bridgePhase = BridgePhase::failed(QStringLiteral("The computer dropped out of the call."));
            stopCarrying();
        }
        break;
    case K::loading:
    case K::connecting:
    case K::incoming:
        break;
    }
}

void AppState::heartbeatPass(quint64 generation)
{
    const std::optional<QString> room = bridgeRoom.get();
    if (generation != bridgeTaskGeneration || !room)
        return;
    [](AppState* self, Lifetime::Token alive, quint64 generation, QString room) -> QCoro::Task<void> {
        auto stopped = [&] { return !alive || generation != self->bridgeTaskGeneration; };
        if (self->apiService)
            co_await self->apiService->heartbeatMeetingSession(room);
        if (stopped())
            co_return;
        if (self->apiService && self->bridgeRoom.get()) {
            try {
                std::vector<APIService::MeetingParticipant> list =
                    co_await self->apiService->meetingParticipants(*self->bridgeRoom.get());
                // closeBridge empties the list; an answer arriving after it must not fill it
                // again.
                if (stopped())
                    co_return;
                self->participants = std::move(list);
            } catch (...) {
                // Tried again at the next heartbeat.
            }
        }
        if (stopped())
            co_return;
        // The next pass is timed from the end of this one, so passes of one generation do not
        // overlap. With an interval of 10 seconds and answers taking 2, they would start 12
        // seconds apart.
        self->bridgeTask = Clock::shared().after(bridgeHeartbeatSeconds, [self, alive, generation] {
            if (alive)
                self->heartbeatPass(generation);
        });
    }(this, lifetime(), generation, *room);
}

QCoro::Task<void> AppState::refreshParticipants()
{
    const std::optional<QString> room = bridgeRoom.get();
    if (!apiService || !room)
        co_return;
    const Lifetime::Token alive = lifetime();
    try {
        std::vector<APIService::MeetingParticipant> list = co_await apiService->meetingParticipants(*room);
        if (alive)
            participants = std::move(list);
    } catch (...) {
    }
}

void AppState::removeParticipant(const APIService::MeetingParticipant& participant)
{
    const std::optional<QString> room = bridgeRoom.get();
    if (!apiService || !room)
        return;
    // callSid is copied out of participant, which may be an element of the very list that a
    // refresh replaces during the wait.
    [](AppState* self, Lifetime::Token alive, QString room, QString callSid) -> QCoro::Task<void> {
        if (!alive || !self->apiService)
            co_return;
        try {
            co_await self->apiService->removeMeetingParticipant(room, callSid);
        } catch (...) {
        }
        if (alive)
            co_await self->refreshParticipants();
    }(this, lifetime(), *room, participant.callSid);
}

void AppState::closeBridge()
{
    stopMeetingAppAudio();
    stopMeetingMicrophone(false);
    ++bridgeTaskGeneration;
    bridgeTask.cancel();
    // Raised before cancel, because cancel resumes the waiting dials on the spot and they compare
    // this number. An openBridge still in flight sees it at its next check.
    ++bridgeGeneration;
    if (std::shared_ptr<BridgeOpen> open = std::exchange(bridgeOpening, nullptr))
        open->cancel();
    addParticipantMessage = std::nullopt;
    // Dropped before hangUp, so that the idle state a hang-up brings is not taken for the computer
    // dropping out.
    voiceCancellable = std::nullopt;
    if (bridgePhase.get() != BridgePhase::off)
        phoneLine().hangUp();
    if (const std::optional<QString> room = bridgeRoom.get(); room && apiService)
        endSession(this, *room);
    bridgePhase = BridgePhase::off;
    participants = std::vector<APIService::MeetingParticipant>();
    showAddParticipant = false;
}

} // namespace talvenor
