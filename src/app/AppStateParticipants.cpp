// People added to a live phone call: adding and removing them through the backend, and
// keeping the list the add-to-call panel shows current while the call is live.

#include "app/AppState.h"
#include "app/PhoneErrorText.h"
#include "foundation/Clock.h"
#include "services/APIService.h"

namespace talvenor {

namespace {

bool isLive(const AppState::CallPhase& phase)
{
    return phase.kind == AppState::CallPhase::Kind::live;
}

// Blanks and tabs only: a line break is not trimmed here.
QString trimBlanks(const QString& text)
{
    // Two indexes close in from the ends and text is copied once: for " 555 " they stop at 1 and
    // 4, giving "555". For blanks alone they meet, and the result is empty.
    qsizetype begin = 0, end = text.size();
    while (begin < end && (text[begin] == u' ' || text[begin] == u'\t'))
        ++begin;
    while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

// Needs a known yes from the phone status; not yet known counts as no. A call without an
// identifier passes, so addToCall tests for that separately, and one whose identifier is
// Talvenor's own kind is refused.
bool AppState::canAddToLiveCall() const
{
    if (!canAddParticipants.get().value_or(false))
        return false;
    // The cast is there because phoneLine() is not const, while this query is.
    const std::optional<QString> sid = const_cast<AppState*>(this)->phoneLine().callSid();
    return !sid || !VoiceClient::isTalvenorCallSid(*sid);
}

// Asks the backend to call the number into the live call, then refreshes the list. It returns
// silently if the call is not live, cannot take people, has no identifier, or the number is blank.
void AppState::addToCall(const QString& number, const std::optional<QString>& name)
{
    const QString trimmed = trimBlanks(number);
    const std::optional<QString> callSid = phoneLine().callSid();
    if (!isLive(callPhase.get()) || !canAddToLiveCall() || !callSid || !apiService || trimmed.isEmpty())
        return;
    // Clears the previous attempt's message, so that one seen afterwards belongs to this attempt.
    addToCallMessage = std::nullopt;
    // The identifier is copied in, so the request goes to the call that was live when the user
    // asked.
    [](AppState* self, Lifetime::Token alive, QString callSid, QString number,
       std::optional<QString> name) -> QCoro::Task<void> {
        if (!alive || !self->apiService)
            co_return;
        bool placed = false;
        try {
            placed = co_await self->apiService->addCallParticipant(callSid, number);
        } catch (...) {
            if (!alive)
                co_return;
            const std::exception_ptr failure = std::current_exception();
            // The server's own words come first; the general sentence is used only when the
            // failure carries none.
            self->addToCallMessage =
                serverMessage(failure).value_or(QStringLiteral("Could not add them: ") + errorDescription(failure));
            co_return;
        }
        if (!alive)
            co_return;
        // The request went through but the call was not placed. The name is preferred over the
        // number in the message, and the list is still refreshed afterwards.
        if (!placed)
            self->addToCallMessage =
                QStringLiteral("Talvenor would not call ") + name.value_or(number) + QStringLiteral(". Check the number.");
        co_await self->refreshCallParticipants();
    }(this, lifetime(), *callSid, trimmed, name);
}

void AppState::removeFromCall(const APIService::MeetingParticipant& participant)
{
    const std::optional<QString> callSid = phoneLine().callSid();
    if (!callSid || !apiService)
        return;
    [](AppState* self, Lifetime::Token alive, QString callSid, QString participantSid) -> QCoro::Task<void> {
        if (!alive || !self->apiService)
            co_return;
        try {
            co_await self->apiService->removeCallParticipant(callSid, participantSid);
        } catch (...) {
            // Nothing is shown: the refreshed list tells whether they left.
        }
        if (alive)
            co_await self->refreshCallParticipants();
    }(this, lifetime(), *callSid, participant.callSid);
}

// Fetches the list once, on demand. A failed request changes nothing, so people do not vanish from
// the panel because of one bad answer.
QCoro::Task<void> AppState::refreshCallParticipants()
{
    const std::optional<QString> callSid = phoneLine().callSid();
    if (!callSid || !apiService)
        co_return;
    // Taken before the wait, because the controller, and with it this member function's `this`,
    // may be gone when the answer comes.
    const Lifetime::Token alive = lifetime();
    try {
        std::vector<APIService::MeetingParticipant> list = co_await apiService->callParticipants(*callSid);
        if (alive)
            callParticipants = std::move(list);
    } catch (...) {
        // A background refresh keeps the last list.
    }
}

// Stops the previous round first, so calling it twice leaves one loop running, not two. The new
// loop carries the generation that the stop has just advanced.
void AppState::startCallParticipantsPolling()
{
    stopCallParticipantsPolling();
    callParticipantsPass(callParticipantsGeneration);
}

void AppState::stopCallParticipantsPolling()
{
    // Cancelling the timer ends a loop that is between passes; the new number ends one that is
    // waiting for the backend. If a pass started with 4 and this makes it 5, its late answer is
    // dropped.
    ++callParticipantsGeneration;
    callParticipantsTask.cancel();
}

// One round of the loop: ask if there is something to show, then arrange the next round. Once the
// call is no longer live it schedules nothing, and polling has to be started anew for the next
// call.
void AppState::callParticipantsPass(quint64 generation)
{
    if (generation != callParticipantsGeneration || !isLive(callPhase.get()))
        return;
    [](AppState* self, Lifetime::Token alive, quint64 generation) -> QCoro::Task<void> {
        // Nobody added and the panel closed: nothing to show, so nothing is asked.
        if (!self->callParticipants.get().empty() || self->showAddToCall.get()) {
            const std::optional<QString> callSid = self->phoneLine().callSid();
            if (callSid && self->apiService) {
                try {
                    std::vector<APIService::MeetingParticipant> list =
                        co_await self->apiService->callParticipants(*callSid);
                    if (!alive || generation != self->callParticipantsGeneration)
                        co_return;
                    self->callParticipants = std::move(list);
                } catch (...) {
                }
            }
        }
        // Tested again because a failed request skips the test inside the try block; without it a
        // stopped loop would set a new timer.
        if (!alive || generation != self->callParticipantsGeneration)
            co_return;
        // The wait begins after the answer has arrived, so a slow backend stretches the interval
        // instead of piling up requests.
        self->callParticipantsTask = Clock::shared().after(callParticipantsPollSeconds, [self, alive, generation] {
            if (alive)
                self->callParticipantsPass(generation);
        });
    }(this, lifetime(), generation);
}

} // namespace talvenor
