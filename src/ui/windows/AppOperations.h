#pragma once

// What the tray window, the engine section and the guide ask of the controller and
// the account. The windows call these and nothing else, so a test can watch a click
// reach the controller. Main thread.

#include "app/DictationTypes.h"
#include "foundation/Published.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace talvenor {

class AppState;

class AppOperations {
public:
    virtual ~AppOperations() = default;

    virtual void startRecording(InputMode preferredMode) = 0;
    virtual void beginCall() = 0;
    virtual void dismissCall() = 0;
    virtual void endMeeting() = 0;
    virtual void dismissMeeting() = 0;
    virtual void startMeeting() = 0;
    virtual void beginMeeting() = 0;
    virtual void setMeetingMuted(bool muted) = 0;
    virtual void refreshPhoneReady() = 0;
    virtual void selectLanguage(const std::optional<QString>& code) = 0;
    virtual void signIn(const QString& provider) = 0;
    virtual void signOut() = 0;
};

// Forwards to the one controller and the shared sign-in service.
class AppStateOperations : public AppOperations {
public:
    explicit AppStateOperations(AppState* appState) : appState_(appState) {}

    void startRecording(InputMode preferredMode) override;
    void beginCall() override;
    void dismissCall() override;
    void endMeeting() override;
    void dismissMeeting() override;
    void startMeeting() override;
    void beginMeeting() override;
    void setMeetingMuted(bool muted) override;
    void refreshPhoneReady() override;
    void selectLanguage(const std::optional<QString>& code) override;
    void signIn(const QString& provider) override;
    void signOut() override;

private:
    AppState* appState_;
};

// What the windows read of the shared sign-in service.
namespace AccountReadings {
bool isAuthenticated();
bool isAuthenticating();
bool isAppleAuthAvailable();
std::optional<QString> userEmail();
// Calls `changed` after every published change of the sign-in service.
std::vector<Subscription> observe(std::function<void()> changed);
} // namespace AccountReadings

// The controller's phases as the windows need them.
namespace PhaseReadings {
bool callIsIdle(const AppState& appState);
bool meetingIsRecording(const AppState& appState);
bool meetingIsInSetup(const AppState& appState);
} // namespace PhaseReadings

} // namespace talvenor
