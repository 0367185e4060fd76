/*
 * Connects the windows to the controller and the sign-in service. Recording, call, meeting and
 * language requests go to the AppState given at construction, while account requests go to the
 * shared AuthService. The free functions serve the opposite direction: they read the current
 * account state and phases, and observe reports account changes.
 */
#include "ui/windows/AppOperations.h"

#include "app/AppState.h"
#include "services/AuthService.h"

namespace talvenor {

// As in the other methods that forward to the controller, a null controller turns the request into
// a no-op. The pointer is not owned, so a controller that is set must outlive this object.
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
        appState_->endMeeting();
}
void AppStateOperations::dismissMeeting()
{
    if (appState_)
        appState_->dismissMeeting();
}
void AppStateOperations::startMeeting()
{
    if (appState_)
        appState_->startMeeting();
}
void AppStateOperations::beginMeeting()
{
    if (appState_)
        appState_->beginMeeting();
}
void AppStateOperations::setMeetingMuted(bool muted)
{
    if (appState_)
        appState_->setMeetingMuted(muted);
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
// Signing in and out bypasses the controller and so works without one.
void AppStateOperations::signIn(const QString& provider)
{
    AuthService::shared().signIn(provider);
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
    return AuthService::shared().isAuthenticating.get();
}
bool isAppleAuthAvailable()
{
    return AuthService::shared().isAppleAuthAvailable.get();
}
std::optional<QString> userEmail()
{
    return AuthService::shared().userEmail.get();
}
// The callback gets no value and no hint of which field was set, so it has to read the state back
// through the functions above. It is copied into each lambda and does not depend on the caller's
// argument staying alive.
std::vector<Subscription> observe(std::function<void()> changed)
{
    // The sign-in service publishes field by field; the windows want one call per change.
    AuthService& auth = AuthService::shared();
    std::vector<Subscription> subscriptions;
    subscriptions.push_back(auth.isAuthenticated.onSet([changed](const bool&) { changed(); }));
    subscriptions.push_back(auth.userEmail.onSet([changed](const std::optional<QString>&) { changed(); }));
    subscriptions.push_back(auth.isAuthenticating.onSet([changed](const bool&) { changed(); }));
    subscriptions.push_back(auth.isAppleAuthAvailable.onSet([changed](const bool&) { changed(); }));
    return subscriptions;
}
} // namespace AccountReadings

namespace PhaseReadings {
// The phase readings compare just the kind, so other data in a phase has no influence, and a kind
// other than the one asked for gives false.
bool callIsIdle(const AppState& appState)
{
    return appState.callPhase.get().kind == AppState::CallPhase::Kind::idle;
}
bool meetingIsRecording(const AppState& appState)
{
    return appState.meetingPhase.get().kind == AppState::MeetingPhase::Kind::recording;
}
bool meetingIsInSetup(const AppState& appState)
{
    return appState.meetingPhase.get().kind == AppState::MeetingPhase::Kind::setup;
}
} // namespace PhaseReadings

} // namespace talvenor
