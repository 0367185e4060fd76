// The controller's side of the phone line: whether the account's line is ready, this
// computer's registration for incoming calls, the ringing call's card, answering and
// declining, and the two phone settings. Main thread only.

#include "app/AppState.h"
#include "app/AppStatePhoneSupport.h"
#include "audio/AudioDevices.h"
#include "audio/AudioInputSelection.h"
#include "foundation/Clock.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "phone/Ringtones.h"
#include "services/APIService.h"
#include "services/AuthService.h"

#include <QApplication>
#include <QWidget>

namespace talvenor {

namespace {

void log(const QString& text)
{
    Log::write(QStringLiteral("AppState"), text);
}

// Asks for attention on each visible top-level window. A duration of zero keeps the alert up until
// the window becomes active.
void alertTheDesktop()
{
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible())
            QApplication::alert(window, 0);
    }
}

} // namespace

void AppState::setupPhone()
{
    requestUserAttention = alertTheDesktop;
    // Seeds the comparison in ringtoneChanged, so assigning the ringtone already in force is not
    // taken as a change.
    ringtoneBefore_ = ringtoneID.get();
    // Stored first (persistSettings subscribed earlier), then acted on; every assignment.
    cancellables.push_back(ringForIncomingCalls.onSet([this](const bool& on) { ringForIncomingCallsChanged(on); }));
    cancellables.push_back(ringtoneID.onSet([this](const QString& id) { ringtoneChanged(id); }));
}

// May be called repeatedly: each subscription is made only the first time, while the phone status
// is asked for on each call.
void AppState::refreshPhoneReady()
{
    if (!microphoneCancellable) {
        microphoneCancellable = AudioInputSelection::shared().preferredUID.subscribe(
            [this, alive = lifetime()](const std::optional<QString>& uid) {
                // Queued so that the work runs on the application's thread from the event loop,
                // after the assignment that triggered it has returned; the controller may be gone
                // by then.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [this, alive, uid] {
                        if (alive)
                            phoneMicrophoneChanged(uid);
                    },
                    Qt::QueuedConnection);
            });
    }
    if (!authCancellable) {
        // onSet reports each assignment, including those that change nothing. With the last value
        // kept, a start of true followed by true, false, false acts once, on the first false.
        auto last = std::make_shared<bool>(AuthService::shared().isAuthenticated.get());
        authCancellable = AuthService::shared().isAuthenticated.onSet([this, alive = lifetime(), last](const bool& in) {
            if (in == *last)
                return;
            *last = in;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this, alive, in] {
                    if (alive)
                        signedInChanged(in);
                },
                Qt::QueuedConnection);
        });
    }
    refreshCanAddParticipants();
}

// Tells the voice client which microphone to use by name. With no choice made, or a chosen device
// that cannot be found, the name comes from the meeting microphone. The hint is refreshed too, as
// it depends on the same choice.
void AppState::phoneMicrophoneChanged(const std::optional<QString>& uid)
{
    std::optional<QString> name;
    if (uid) {
        if (const auto device = AudioDevices::device(*uid))
            name = device->name;
    }
    if (!name)
        name = PhoneSupport::physicalMicrophoneName(meetingMicrophone);
    voiceClient.setPreferredMicrophone(name);
    updateMeetingAudioHint();
}

// Signing in only asks for the phone status, and registration follows from its answer. Signing out
// ends the call and the bridge first, then forgets what belonged to the account, and tears down
// the voice client last.
void AppState::signedInChanged(bool signedIn)
{
    if (signedIn) {
        refreshCanAddParticipants();
        return;
    }
    if (callPhase.get() != CallPhase::idle)
        dismissCall();
    PhoneSupport::closeBridge(*this);
    bridgeRoom = std::nullopt;
    registeredForIncoming = false;
    incomingCall = std::nullopt;
    canAddParticipants = std::nullopt;
    contacts.set({});
    suggestedPeople.set({});
    callParticipants.set({});
    voiceClient.teardown();
}

void AppState::refreshCanAddParticipants()
{
    runRefreshCanAddParticipants();
}

// Fetches the phone status and brings the registration in line with it. The incoming line is
// registered or withdrawn here, so the name covers only half of the effect.
QCoro::Task<void> AppState::runRefreshCanAddParticipants()
{
    const Lifetime::Token alive = lifetime();
    if (!apiService)
        co_return;
    APIService* api = apiService.get();
    std::optional<APIService::PhoneStatus> status;
    try {
        status = co_await api->fetchPhoneStatus();
    } catch (...) {
    }
    if (!alive)
        co_return;
    // A failed request is not a no: withdrawing the registration now would stop the phone from
    // ringing because of a brief network fault.
    if (!status) {
        log(QStringLiteral("Phone status unavailable; keeping the last answer"));
        co_return;
    }
    // Both verifications are needed. With a verified phone but an unverified caller ID this is
    // false, and the computer is also unregistered for incoming calls.
    canAddParticipants = status->phoneVerified && status->outgoingCallerIdVerified;
    if (canAddParticipants.get() == true && ringForIncomingCalls.get()) {
        registerForIncomingCalls();
    } else {
        registeredForIncoming = false;
        voiceClient.unregister(TalvenorPresence::StopReason::notReady);
    }
}

// Can be called again at no cost: the line is followed once, and the request is sent only while
// `registeredForIncoming` is false. It needs a signed-in user, the setting on, a backend client
// and a run that is not headless.
void AppState::registerForIncomingCalls()
{
    if (isHeadless() || !AuthService::shared().isAuthenticated.get() || !ringForIncomingCalls.get() || !apiService)
        return;
    // Lets the voice client fetch a new token by itself later. Once the controller or its client
    // has gone, the request fails with an exception instead of reaching a dead object.
    voiceClient.tokenProvider = [this, alive = lifetime()]() -> QCoro::Task<VoiceTokenReply> {
        if (!alive || !apiService)
            throw APIServiceError::invalidURL();
        co_return co_await apiService->fetchVoiceTokenReply();
    };
    if (contacts.get().empty())
        PhoneSupport::loadContacts(*this);
    if (!incomingCancellable) {
        incomingCancellable = PhoneSupport::followLine(
            voiceClient, false, false, [this, alive = lifetime()](const VoiceClient::State& state) {
                if (alive)
                    incomingStateChanged(state);
            });
    }
    if (!registeredForIncoming) {
        // Set before the request goes out, so a second call made while it is pending does not send
        // another.
        registeredForIncoming = true;
        runIncomingRegistration();
    }
}

QCoro::Task<void> AppState::runIncomingRegistration()
{
    const Lifetime::Token alive = lifetime();
    APIService* api = apiService.get();
    std::optional<VoiceTokenReply> reply;
    try {
        reply = co_await api->fetchVoiceTokenReply();
    } catch (...) {
    }
    if (!alive)
        co_return;
    if (!reply) {
        // Takes the early mark back, so the next phone status refresh can try again. There is no
        // retry from here.
        registeredForIncoming = false;
        co_return;
    }
    voiceClient.registerForIncoming(*reply);
    log(QStringLiteral("Registering this Mac for incoming calls")
        + (reply->voice.incoming.contains(VoiceEngine::talvenor) ? QStringLiteral(" (with Talvenor Voice)") : QString()));
}

// Follows the line for the ringing card only; the progress of an answered call goes through
// applyCallState.
void AppState::incomingStateChanged(const VoiceClient::State& state)
{
    using K = VoiceClient::State::Kind;
    switch (state.kind) {
    case K::incoming: {
        const QString number = state.text;
        // The name is looked up among the contacts held now; if there are none yet, loading starts
        // below while the card already shows the number.
        incomingCall = IncomingCall{number, PhoneSupport::contactName(*this, number)};
        if (contacts.get().empty())
            PhoneSupport::loadContacts(*this);
        showFloatingWindow();
        if (requestUserAttention)
            requestUserAttention();
        break;
    }
    case K::connecting:
    // A call under way is the business of the call's own subscription, so the card and window are
    // left alone.
    case K::live: break;
    case K::idle:
    case K::loading:
    case K::ready:
    case K::failed: {
        // Only a ringing call's card goes away. The line also passes through these states
        // when its page first loads, a few seconds after launch: hiding then would take
        // the listening strip off the screen in the middle of the first dictation.
        const bool wasRinging = incomingCall.get().has_value();
        if (wasRinging)
            incomingCall = std::nullopt;
        // The window is shared, so it is hidden only if neither a call, nor a meeting, nor other
        // work is using it.
        if (wasRinging && callPhase.get() == CallPhase::idle && meetingPhase.get() == MeetingPhase::idle
            && !floaterHasOtherWork())
            hideFloatingWindow();
        break;
    }
    }
}

// Turns the ringing card into a dialing call. The order matters: the card is cleared, the phase
// set and the line followed before the line is told to answer.
void AppState::answerIncomingCall()
{
    const std::optional<IncomingCall> call = incomingCall.get();
    if (!call)
        return;
    // An empty contact name counts as none, so the label is then the number.
    const QString label = call->name && !call->name->isEmpty() ? *call->name : call->number;
    // Cleared first, so that later line states no longer find a ringing card and do not hide the
    // window from under the call.
    incomingCall = std::nullopt;
    callEndRequested = false;
    callPhase = CallPhase::dialing(label);
    // Subscribed before answering, so the states that the answer brings about reach
    // applyCallState.
    callCancellable = PhoneSupport::followLine(voiceClient, true, true,
                                               [this, alive = lifetime(), label](const VoiceClient::State& state) {
                                                   if (alive)
                                                       applyCallState(state, label,
                                                                      QStringLiteral("The call dropped before it connected."));
                                               });
    voiceClient.answerIncoming();
    log(QStringLiteral("Answered a call from ") + call->number + QStringLiteral(" on this Mac"));
}

void AppState::declineIncomingCall()
{
    if (!incomingCall.get())
        return;
    // Cleared before the line is told to reject: incomingStateChanged then finds no card and
    // leaves the window to the test below.
    incomingCall = std::nullopt;
    voiceClient.rejectIncoming();
    // A dictation that went on under the card keeps its strip.
    if (callPhase.get() == CallPhase::idle && meetingPhase.get() == MeetingPhase::idle && !floaterHasOtherWork())
        hideFloatingWindow();
}

// Switching off withdraws the registration and drops a ringing card. Switching on registers only
// if the last phone status was a yes; when it is no or unknown, a later refresh does it.
void AppState::ringForIncomingCallsChanged(bool on)
{
    if (!on) {
        registeredForIncoming = false;
        incomingCall = std::nullopt;
        voiceClient.unregister(TalvenorPresence::StopReason::receiveCallsOff);
        log(QStringLiteral("This Mac no longer rings for incoming calls"));
        return;
    }
    if (canAddParticipants.get() == true)
        registerForIncomingCalls();
}

void AppState::ringtoneChanged(const QString& id)
{
    // Assigning the same ringtone again would otherwise store it and hand it to the voice client
    // anew.
    if (id == ringtoneBefore_)
        return;
    ringtoneBefore_ = id;
    DefaultsStore::standard().setString(QStringLiteral("ringtone"), id);
    voiceClient.useRingtone(Ringtones::url(id));
}

} // namespace talvenor
