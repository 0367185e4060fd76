#include "ui/windows/AppOperations.h"

#include "app/AppState.h"
#include "foundation/Log.h"
#include "services/AccountServices.h"

namespace talvenor {

namespace {

// The controller and the sign-in service grow member by member; the windows reach a
// member when the build has it and say so in the log when it does not, so a click
// never does something else in its place.
void unavailable(const char* operation)
{
    Log::write(QStringLiteral("MenuBar"), QStringLiteral("%1 is not available in this build").arg(QLatin1String(operation)));
}

#define TALVENOR_FORWARD(name)                                                                                        \
    template <typename S>                                                                                             \
    void call_##name(S* s)                                                                                            \
    {                                                                                                                 \
        if constexpr (requires { s->name(); })                                                                        \
            (void)s->name();                                                                                          \
        else                                                                                                          \
            unavailable(#name);                                                                                       \
    }
TALVENOR_FORWARD(endMeeting)
TALVENOR_FORWARD(dismissMeeting)
TALVENOR_FORWARD(startMeeting)
TALVENOR_FORWARD(beginMeeting)
#undef TALVENOR_FORWARD

template <typename S>
void callSetMeetingMuted(S* s, bool muted)
{
    if constexpr (requires { s->setMeetingMuted(muted); })
        s->setMeetingMuted(muted);
    else
        unavailable("setMeetingMuted");
}

template <typename A>
void callSignIn(A& auth, const QString& provider)
{
    if constexpr (requires { auth.signIn(provider); })
        (void)auth.signIn(provider);
    else
        unavailable("signIn");
}

template <typename A>
bool readAuthenticating(const A& auth)
{
    if constexpr (requires { bool(auth.isAuthenticating.get()); })
        return auth.isAuthenticating.get();
    else
        return false;
}

template <typename A>
bool readAppleAvailable(const A& auth)
{
    if constexpr (requires { bool(auth.isAppleAuthAvailable.get()); })
        return auth.isAppleAuthAvailable.get();
    else
        return false;
}

template <typename A>
void observeAuth(A& auth, std::vector<Subscription>& out, const std::function<void()>& changed)
{
    if constexpr (requires { auth.objectWillChange.subscribe(changed); }) {
        out.push_back(auth.objectWillChange.subscribe(changed));
    } else {
        out.push_back(auth.isAuthenticated.onSet([changed](const bool&) { changed(); }));
        out.push_back(auth.userEmail.onSet([changed](const auto&) { changed(); }));
        if constexpr (requires { auth.isAuthenticating.onSet([](const bool&) {}); })
            out.push_back(auth.isAuthenticating.onSet([changed](const bool&) { changed(); }));
        if constexpr (requires { auth.isAppleAuthAvailable.onSet([](const bool&) {}); })
            out.push_back(auth.isAppleAuthAvailable.onSet([changed](const bool&) { changed(); }));
    }
}

template <typename P>
bool isIdle(const P& phase)
{
    if constexpr (requires { phase == P::idle; })
        return phase == P::idle;
    else if constexpr (requires { phase.isIdle(); })
        return phase.isIdle();
    else
        return false;
}

template <typename P>
bool isSetup(const P& phase)
{
    if constexpr (requires { phase == P::setup; })
        return phase == P::setup;
    else
        return false;
}

template <typename P>
bool isRecording(const P& phase)
{
    if constexpr (requires { phase == P::recording; })
        return phase == P::recording;
    else
        return false;
}

} // namespace

void AppStateOperations::startRecording(InputMode preferredMode)
{
    if (appState_)
        appState_->startRecording(preferredMode);
}
void AppStateOperations::beginCall()
{
    if (appState_)
        appState_->beginCall();
}
void AppStateOperations::dismissCall()
{
    if (appState_)
        appState_->dismissCall();
}
void AppStateOperations::endMeeting()
{
    if (appState_)
        call_endMeeting(appState_);
}
void AppStateOperations::dismissMeeting()
{
    if (appState_)
        call_dismissMeeting(appState_);
}
void AppStateOperations::startMeeting()
{
    if (appState_)
        call_startMeeting(appState_);
}
void AppStateOperations::beginMeeting()
{
    if (appState_)
        call_beginMeeting(appState_);
}
void AppStateOperations::setMeetingMuted(bool muted)
{
    if (appState_)
        callSetMeetingMuted(appState_, muted);
}
void AppStateOperations::refreshPhoneReady()
{
    if (appState_)
        appState_->refreshPhoneReady();
}
void AppStateOperations::selectLanguage(const std::optional<QString>& code)
{
    if (appState_)
        appState_->selectLanguage(code);
}
void AppStateOperations::signIn(const QString& provider)
{
    callSignIn(AuthService::shared(), provider);
}
void AppStateOperations::signOut()
{
    AuthService::shared().signOut();
}

namespace AccountReadings {
bool isAuthenticated()
{
    return AuthService::shared().isAuthenticated.get();
}
bool isAuthenticating()
{
    return readAuthenticating(AuthService::shared());
}
bool isAppleAuthAvailable()
{
    return readAppleAvailable(AuthService::shared());
}
std::optional<QString> userEmail()
{
    return AuthService::shared().userEmail.get();
}
std::vector<Subscription> observe(std::function<void()> changed)
{
    std::vector<Subscription> subscriptions;
    observeAuth(AuthService::shared(), subscriptions, changed);
    return subscriptions;
}
} // namespace AccountReadings

namespace PhaseReadings {
bool callIsIdle(const AppState& appState)
{
    return isIdle(appState.callPhase.get());
}
bool meetingIsRecording(const AppState& appState)
{
    return isRecording(appState.meetingPhase.get());
}
bool meetingIsInSetup(const AppState& appState)
{
    return isSetup(appState.meetingPhase.get());
}
} // namespace PhaseReadings

} // namespace talvenor
