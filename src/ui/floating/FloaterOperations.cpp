#include "ui/floating/FloaterOperations.h"

#include "app/AppState.h"
#include "foundation/Log.h"
#include "ui/floating/MeetingCallState.h"

namespace talvenor {

namespace {

void unavailable(const char* operation)
{
    Log::write(QStringLiteral("Floater"),
               QStringLiteral("%1 is not available in this build").arg(QLatin1String(operation)));
}

#define TALVENOR_FLOATER_FORWARD(name)                                                                                \
    template <typename S>                                                                                             \
    bool call_##name(S* s)                                                                                            \
    {                                                                                                                 \
        if constexpr (requires { s->name(); }) {                                                                      \
            (void)s->name();                                                                                          \
            return true;                                                                                              \
        } else {                                                                                                      \
            return false;                                                                                             \
        }                                                                                                             \
    }
TALVENOR_FLOATER_FORWARD(dismissSuggestions)
TALVENOR_FLOATER_FORWARD(addWordFix)
TALVENOR_FLOATER_FORWARD(dismissWordFixAsk)
TALVENOR_FLOATER_FORWARD(restartWordFixAskTimer)
#undef TALVENOR_FLOATER_FORWARD

#define TALVENOR_FLOATER_FORWARD_ARGS(name)                                                                           \
    template <typename S, typename... A>                                                                              \
    bool call_##name(S* s, const A&... a)                                                                             \
    {                                                                                                                 \
        if constexpr (requires { s->name(a...); }) {                                                                  \
            (void)s->name(a...);                                                                                      \
            return true;                                                                                              \
        } else {                                                                                                      \
            return false;                                                                                             \
        }                                                                                                             \
    }
TALVENOR_FLOATER_FORWARD_ARGS(startMeeting)
TALVENOR_FLOATER_FORWARD_ARGS(endMeeting)
TALVENOR_FLOATER_FORWARD_ARGS(toggleMeetingMute)
TALVENOR_FLOATER_FORWARD_ARGS(openMeeting)
TALVENOR_FLOATER_FORWARD_ARGS(dismissMeeting)
#undef TALVENOR_FLOATER_FORWARD_ARGS

// The controller's phone line as the call floaters use it.
class AppStateVoiceLine : public VoiceLine {
public:
    AppStateVoiceLine(AppState* appState, std::function<bool()> alive) : appState_(appState), alive_(std::move(alive)) {}

    bool isOnCall() const override { return alive_() && appState_->voiceClient.isOnCall(); }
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

template <typename S>
bool callHoverChanged(S* s, bool hovering)
{
    if constexpr (requires { s->suggestionBarHoverChanged(hovering); }) {
        s->suggestionBarHoverChanged(hovering);
        return true;
    } else {
        return false;
    }
}

} // namespace

AppStateFloaterOperations::AppStateFloaterOperations(AppState& appState, Fallbacks fallbacks)
    : appState_(&appState), fallbacks_(std::move(fallbacks))
{
    alive_ = [token = appState.lifetime()] { return bool(token); };
    voiceLine_ = std::make_unique<AppStateVoiceLine>(appState_, alive_);
}

AppStateFloaterOperations::~AppStateFloaterOperations() = default;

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
    AppState* s = app();
    if (!s || call_dismissSuggestions(s))
        return;
    if (fallbacks_.dismissSuggestions)
        fallbacks_.dismissSuggestions();
    else
        unavailable("dismissSuggestions");
}

void AppStateFloaterOperations::suggestionBarHoverChanged(bool hovering)
{
    AppState* s = app();
    if (!s || callHoverChanged(s, hovering))
        return;
    // The flag at least, so the controller's own countdown can read it once it has one.
    s->isSuggestionBarHovered = hovering;
    unavailable("suggestionBarHoverChanged");
}

void AppStateFloaterOperations::addWordFix()
{
    if (AppState* s = app(); s && !call_addWordFix(s))
        unavailable("addWordFix");
}

void AppStateFloaterOperations::dismissWordFixAsk()
{
    AppState* s = app();
    if (!s || call_dismissWordFixAsk(s))
        return;
    if (fallbacks_.dismissWordFixAsk)
        fallbacks_.dismissWordFixAsk();
    else
        unavailable("dismissWordFixAsk");
}

void AppStateFloaterOperations::restartWordFixAskTimer()
{
    if (AppState* s = app(); s && !call_restartWordFixAskTimer(s))
        unavailable("restartWordFixAskTimer");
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

#define TALVENOR_FLOATER_OPERATION(name, params, ...)                                                                 \
    void AppStateFloaterOperations::name params                                                                       \
    {                                                                                                                 \
        if (AppState* s = app(); s && !call_##name(s __VA_OPT__(, ) __VA_ARGS__))                                     \
            unavailable(#name);                                                                                       \
    }
TALVENOR_FLOATER_OPERATION(startMeeting, ())
TALVENOR_FLOATER_OPERATION(endMeeting, ())
TALVENOR_FLOATER_OPERATION(toggleMeetingMute, ())
TALVENOR_FLOATER_OPERATION(openMeeting, (const QString& recordingId), recordingId)
TALVENOR_FLOATER_OPERATION(dismissMeeting, ())
#undef TALVENOR_FLOATER_OPERATION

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
