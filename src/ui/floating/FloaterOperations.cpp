/*
 * Passes the floaters' requests on to the controller one to one, after checking that the
 * controller still exists. The constructor takes a lifetime token from it and wraps the token in a
 * test; the forwarding methods get their pointer through app(), which runs that test and gives
 * null once the controller has gone. The phone line object holds its own copy of the same test.
 * Nothing is queued: a request that comes too late is dropped without a sign.
 */
#include "ui/floating/FloaterOperations.h"

#include "app/AppState.h"
#include "ui/floating/MeetingCallState.h"

namespace talvenor {

namespace {

// The controller's phone line as the call floaters use it.
class AppStateVoiceLine : public VoiceLine {
public:
    // The test is a copy of its own, so the line does not depend on the members of the object that
    // made it.
    AppStateVoiceLine(AppState* appState, std::function<bool()> alive) : appState_(appState), alive_(std::move(alive)) {}

    // alive_() has to come first: && then skips the read through appState_, which dangles once the
    // controller has gone. A line without a controller counts as not on a call.
    bool isOnCall() const override { return alive_() && appState_->voiceClient.isOnCall(); }
    // voiceClient is read only on the alive branch; after the controller has gone the answer is
    // nullopt.
    std::optional<QDateTime> liveSince() const override
    {
        return alive_() ? appState_->voiceClient.liveSince.get() : std::nullopt;
    }
    void hangUp() override
    {
        if (alive_())
            appState_->voiceClient.hangUp();
    }

private:
    AppState* appState_;
    std::function<bool()> alive_;
};

} // namespace

AppStateFloaterOperations::AppStateFloaterOperations(AppState& appState) : appState_(&appState)
{
    // The token is taken here, while the controller certainly exists, and tested again at each
    // call.
    alive_ = [token = appState.lifetime()] { return bool(token); };
    // Needs alive_ set first: the line copies it, and an empty std::function would throw when
    // called.
    voiceLine_ = std::make_unique<AppStateVoiceLine>(appState_, alive_);
}

// Defined here, where VoiceLine is a complete type; the unique_ptr could not delete it from the
// header, which only declares it.
AppStateFloaterOperations::~AppStateFloaterOperations() = default;

// The pointer is good for the call at hand: ask again for each request and do not store it.
AppState* AppStateFloaterOperations::app() const
{
    return alive_() ? appState_ : nullptr;
}

void AppStateFloaterOperations::stopRecording()
{
    if (AppState* s = app())
        s->stopRecording();
}

void AppStateFloaterOperations::applySuggestion(const QString& style, const std::optional<QString>& modeId,
                                                const std::optional<QString>& targetLanguage)
{
    if (AppState* s = app())
        s->applySuggestion(style, modeId, targetLanguage);
}

void AppStateFloaterOperations::dismissSuggestions()
{
    if (AppState* s = app())
        s->dismissSuggestions();
}

void AppStateFloaterOperations::suggestionBarHoverChanged(bool hovering)
{
    if (AppState* s = app())
        s->suggestionBarHoverChanged(hovering);
}

void AppStateFloaterOperations::addWordFix()
{
    if (AppState* s = app())
        s->addWordFix();
}

void AppStateFloaterOperations::dismissWordFixAsk()
{
    if (AppState* s = app())
        s->dismissWordFixAsk();
}

void AppStateFloaterOperations::restartWordFixAskTimer()
{
    if (AppState* s = app())
        s->restartWordFixAskTimer();
}

void AppStateFloaterOperations::selectLanguage(const std::optional<QString>& code)
{
    if (AppState* s = app())
        s->selectLanguage(code);
}

void AppStateFloaterOperations::hideFloatingWindow()
{
    if (AppState* s = app())
        s->hideFloatingWindow();
}

void AppStateFloaterOperations::startMeeting()
{
    if (AppState* s = app())
        s->startMeeting();
}

void AppStateFloaterOperations::endMeeting()
{
    if (AppState* s = app())
        s->endMeeting();
}

void AppStateFloaterOperations::toggleMeetingMute()
{
    if (AppState* s = app())
        s->toggleMeetingMute();
}

void AppStateFloaterOperations::openMeeting(const QString& recordingId)
{
    if (AppState* s = app())
        s->openMeeting(recordingId);
}

void AppStateFloaterOperations::dismissMeeting()
{
    if (AppState* s = app())
        s->dismissMeeting();
}

void AppStateFloaterOperations::installMeetingMicrophone()
{
    if (AppState* s = app())
        s->installMeetingMicrophone();
}

void AppStateFloaterOperations::addParticipant(const QString& phoneNumber)
{
    if (AppState* s = app())
        s->addParticipant(phoneNumber);
}

void AppStateFloaterOperations::removeParticipant(const Participant& participant)
{
    if (AppState* s = app())
        s->removeParticipant(participant);
}

void AppStateFloaterOperations::addToCall(const QString& number, const std::optional<QString>& name)
{
    if (AppState* s = app())
        s->addToCall(number, name);
}

// Takes the same argument type as removeParticipant but reaches a different controller method, so
// a mix-up of the two would compile.
void AppStateFloaterOperations::removeFromCall(const Participant& participant)
{
    if (AppState* s = app())
        s->removeFromCall(participant);
}

void AppStateFloaterOperations::dismissMeetingAsk()
{
    if (AppState* s = app())
        s->dismissMeetingAsk();
}

void AppStateFloaterOperations::meetingAskHoverChanged(bool hovering)
{
    if (AppState* s = app())
        s->meetingAskHoverChanged(hovering);
}

void AppStateFloaterOperations::declineIncomingCall()
{
    if (AppState* s = app())
        s->declineIncomingCall();
}

void AppStateFloaterOperations::answerIncomingCall()
{
    if (AppState* s = app())
        s->answerIncomingCall();
}

void AppStateFloaterOperations::dismissCall()
{
    if (AppState* s = app())
        s->dismissCall();
}

void AppStateFloaterOperations::startCall(const QString& number, const std::optional<QString>& name)
{
    if (AppState* s = app())
        s->startCall(number, name);
}

VoiceLine& AppStateFloaterOperations::voiceLine()
{
    return *voiceLine_;
}

} // namespace talvenor
