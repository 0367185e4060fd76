// Outgoing calls: the picker, placing a call with a fresh phone token, the line's states
// as the call's phase, and returning the call side to rest. Main thread only.

#include "app/AppState.h"
#include "app/AppStatePhoneSupport.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "services/APIService.h"

#include <cmath>

namespace talvenor {

namespace {

// Takes an outgoing call from the picker to the line and back to rest, with callPhase as the
// shared state that most steps check before acting. beginCall opens the picker, and startCall
// moves to dialing and launches runStartCall, which fetches a token, follows the line and only
// then connects. The line's states come back through applyCallState, which turns them into live,
// ended or failed. dismissCall drops the line subscription, hangs up if needed and puts the phase
// back to idle.
void log(const QString& text)
{
    Log::write(QStringLiteral("AppState"), text);
}

} // namespace

bool AppState::canCall() const
{
    return canAddParticipants.get() == true && !isRecording.get() && !isConnecting.get()
        && meetingPhase.get() == MeetingPhase::idle;
}

void AppState::beginCall()
{
    if (!canCall() || callPhase.get() != CallPhase::idle)
        return;
    if (contacts.get().empty())
        PhoneSupport::loadContacts(*this);
    callPhase = CallPhase::picking;
    showLoginPrompt = false;
    resetSuggestionState();
    showFloatingWindow();
}

void AppState::startCall(const QString& number, const std::optional<QString>& name)
{
    const QString trimmed = number.trimmed();
    if (trimmed.isEmpty() || !apiService)
        return;
    // A number can be dialled from the picker or straight from idle. Every other phase refuses, so
    // a second call is not placed over a running one, and an ended or failed call must go back to
    // idle first.
    const auto kind = callPhase.get().kind;
    if (kind != CallPhase::Kind::picking && kind != CallPhase::Kind::idle)
        return;
    const QString label = name && !name->isEmpty() ? *name : trimmed;
    // Cleared for each new call; a request left over from an earlier one would make applyCallState
    // dismiss this call quietly instead of showing why it failed.
    callEndRequested = false;
    callPhase = CallPhase::dialing(label);
    showFloatingWindow();
    runStartCall(label, trimmed);
}

// Both strings are taken by value because the caller's locals are gone by the time the coroutine
// resumes.
QCoro::Task<void> AppState::runStartCall(QString label, QString number)
{
    const Lifetime::Token alive = lifetime();
    APIService* api = apiService.get();
    QString token;
    try {
        token = (co_await api->fetchVoiceTokenReply()).token;
    } catch (const APIServiceError& e) {
        if (!alive)
            co_return;
        callPhase = e.kind == APIServiceError::Kind::graphqlError
            ? CallPhase::failed(e.message)
            : CallPhase::failed(QStringLiteral("Could not set the call up: ") + QString::fromUtf8(e.what()));
        co_return;
    } catch (const std::exception& e) {
        if (alive)
            callPhase = CallPhase::failed(QStringLiteral("Could not set the call up: ") + QString::fromUtf8(e.what()));
        co_return;
    }
    if (!alive)
        co_return;
    if (callPhase.get().kind != CallPhase::Kind::dialing)
        co_return; // dismissed meanwhile: nothing is placed
    const QString notConnected = label + QStringLiteral(" did not pick up, or the call was refused.");
    // Following starts before connect so that early states are not missed. The current value is
    // skipped because a line at rest, read while the phase is dialing, would be shown as a call
    // nobody picked up.
    callCancellable = PhoneSupport::followLine(voiceClient, true, true,
                                               [this, alive, label, notConnected](const VoiceClient::State& state) {
                                                   if (alive)
                                                       applyCallState(state, label, notConnected);
                                               });
    voiceClient.connect(token, QVariantMap{{QStringLiteral("To"), number}});
    log(QStringLiteral("Calling ") + number);
}

void AppState::applyCallState(const VoiceClient::State& state, const QString& label, const QString& notConnected)
{
    using K = VoiceClient::State::Kind;
    switch (state.kind) {
    case K::failed: callPhase = CallPhase::failed(state.text); return;
    case K::incoming:
    case K::loading:
    case K::connecting: return;
    case K::live:
        callPhase = CallPhase::live(label);
        PhoneSupport::startCallParticipantsPolling(*this);
        return;
    case K::idle:
    case K::ready: break;
    }
    // A line back at rest means different things by phase: a live call has ended, a dialing one
    // was never answered, and in other phases nothing changes.
    const auto kind = callPhase.get().kind;
    if (kind == CallPhase::Kind::live) {
        const QDateTime since = voiceClient.liveSince.get().value_or(Clock::shared().date());
        const double seconds = (Clock::shared().date().toMSecsSinceEpoch() - since.toMSecsSinceEpoch()) / 1000.0;
        // Whole seconds, cut rather than rounded: 61.9 becomes 61. Without a liveSince the start
        // counts as now, which gives about 0.
        callPhase = CallPhase::ended(label, int(std::trunc(seconds)));
    } else if (kind == CallPhase::Kind::dialing) {
        if (callEndRequested)
            dismissCall();
        else if (voiceClient.lastCancelReason() == QStringLiteral("answered_elsewhere"))
            callPhase = CallPhase::failed(QStringLiteral("Answered on another device."));
        else
            callPhase = CallPhase::failed(notConnected);
    }
}

void AppState::dismissCall()
{
    // The line is let go before hanging up, so the idle state that follows is not taken for an
    // ended or failed call.
    callCancellable.reset();
    stopCallParticipantsPolling();
    callParticipants.set({});
    showAddToCall = false;
    addToCallMessage = std::nullopt;
    if (voiceClient.isOnCall())
        voiceClient.hangUp();
    callPhase = CallPhase::idle;
    hideFloatingWindow();
}

} // namespace talvenor
