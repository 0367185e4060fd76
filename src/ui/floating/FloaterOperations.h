/*
 * Splits the floaters' requests into an abstract interface and one implementation that holds the
 * controller. Code that uses the interface needs only a declaration of the controller's type, not
 * its header. In the forwarding class the requests pass through app(), which yields the controller
 * only while alive_ says it exists; voiceLine() instead hands out one object kept for the whole
 * life of the forwarder.
 */
#pragma once

// What the floaters ask of the controller. The views call these and nothing else, so a
// test can watch a click reach the controller with its arguments. Main thread.

#include "services/APIService.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace talvenor {

class AppState;
// Declared only: the interface returns it by reference and the forwarder holds it by unique_ptr,
// so its full type is needed just where the forwarder is built and destroyed.
class VoiceLine;

class FloaterOperations {
public:
    virtual ~FloaterOperations() = default;

    // The requests return nothing, so a view cannot tell from the call whether it was carried out.
    virtual void stopRecording() = 0;
    virtual void applySuggestion(const QString& style, const std::optional<QString>& modeId,
                                 const std::optional<QString>& targetLanguage) = 0;
    virtual void dismissSuggestions() = 0;
    virtual void suggestionBarHoverChanged(bool hovering) = 0;
    virtual void addWordFix() = 0;
    virtual void dismissWordFixAsk() = 0;
    virtual void restartWordFixAskTimer() = 0;
    virtual void selectLanguage(const std::optional<QString>& code) = 0;
    virtual void hideFloatingWindow() = 0;

    // Meetings and calls.
    using Participant = APIService::MeetingParticipant;
    virtual void startMeeting() = 0;
    virtual void endMeeting() = 0;
    virtual void toggleMeetingMute() = 0;
    virtual void dismissMeetingAsk() = 0;
    virtual void meetingAskHoverChanged(bool hovering) = 0;
    virtual void openMeeting(const QString& recordingId) = 0;
    virtual void dismissMeeting() = 0;
    virtual void addParticipant(const QString& phoneNumber) = 0;
    virtual void removeParticipant(const Participant& participant) = 0;
    virtual void installMeetingMicrophone() = 0;
    virtual void declineIncomingCall() = 0;
    virtual void answerIncomingCall() = 0;
    virtual void dismissCall() = 0;
    virtual void startCall(const QString& number, const std::optional<QString>& name) = 0;
    virtual void addToCall(const QString& number, const std::optional<QString>& name) = 0;
    virtual void removeFromCall(const Participant& participant) = 0;
    // The controller's phone line.
    virtual VoiceLine& voiceLine() = 0;
};

// Forwards to the one controller. Calls after the controller has gone do nothing.
class AppStateFloaterOperations : public FloaterOperations {
public:
    // Keeps the address of appState without owning it; the controller may be destroyed before this
    // object.
    explicit AppStateFloaterOperations(AppState& appState);
    ~AppStateFloaterOperations() override;

    void stopRecording() override;
    void applySuggestion(const QString& style, const std::optional<QString>& modeId,
                         const std::optional<QString>& targetLanguage) override;
    void dismissSuggestions() override;
    void suggestionBarHoverChanged(bool hovering) override;
    void addWordFix() override;
    void dismissWordFixAsk() override;
    void restartWordFixAskTimer() override;
    void selectLanguage(const std::optional<QString>& code) override;
    void hideFloatingWindow() override;

    void startMeeting() override;
    void endMeeting() override;
    void toggleMeetingMute() override;
    void dismissMeetingAsk() override;
    void meetingAskHoverChanged(bool hovering) override;
    void openMeeting(const QString& recordingId) override;
    void dismissMeeting() override;
    void addParticipant(const QString& phoneNumber) override;
    void removeParticipant(const Participant& participant) override;
    void installMeetingMicrophone() override;
    void declineIncomingCall() override;
    void answerIncomingCall() override;
    void dismissCall() override;
    void startCall(const QString& number, const std::optional<QString>& name) override;
    void addToCall(const QString& number, const std::optional<QString>& name) override;
    void removeFromCall(const Participant& participant) override;
    VoiceLine& voiceLine() override;

private:
    // Null once the controller has gone, so each caller has to check the result before using it.
    AppState* app() const;
    // Not cleared when the controller goes, so it is no sign of life by itself: reach it through
    // app().
    AppState* appState_;
    // Tells whether the controller still exists; set once in the constructor and also copied into
    // voiceLine_.
    std::function<bool()> alive_;
    // Set by the constructor and not replaced later, so voiceLine() dereferences it unchecked;
    // references handed out last as long as this object.
    std::unique_ptr<VoiceLine> voiceLine_;
};

} // namespace talvenor
