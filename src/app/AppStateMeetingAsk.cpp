// The detector's reports as the controller sees them: the current meeting kept for the
// recording, the question that offers to record a meeting or to stop once it is over, its
// countdown with the hover pause, and the setting that turns all of it on or off.
// Main thread only.

#include "app/AppState.h"
#include "foundation/Clock.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "services/AccountServices.h"

namespace talvenor {

namespace {

// Decides when to offer recording a detected meeting and when to ask about stopping. Each detector
// report goes through meetingDetectorLooked, which updates the current meeting, raises or
// withdraws a question according to the meeting phase, and then starts or stops the sound paths to
// the callers. A question lives in meetingAsk with a one-second timer beside it, and both are
// cleared together. meetingAskedAbout keeps one meeting from being offered twice; it goes back to
// false when the detected meeting changes or when a question is withdrawn because the floating
// window is needed.
void log(const QString& text) { Log::write(QStringLiteral("AppState"), text); }

QString describe(const AppState::MeetingAsk& ask)
{
    return (ask.isStart() ? QStringLiteral("start(") : QStringLiteral("end(")) + ask.meeting.name
           + QStringLiteral(", ") + ask.meeting.appID + QLatin1Char(')');
}

} // namespace

void AppState::setupMeetingDetection()
{
    detectMeetingsBefore_ = detectMeetings.get();
    cancellables.push_back(detectMeetings.onSet([this](const bool& on) {
        // Setting the same value again must not restart the detector, so the last value is
        // remembered and compared.
        if (on == detectMeetingsBefore_)
            return;
        detectMeetingsBefore_ = on;
        DefaultsStore::standard().setBool(QStringLiteral("detectMeetings"), on);
        if (on)
            startMeetingDetector();
        else
            stopMeetingDetector();
    }));
    // Covers a setting that is already on at launch; when it is off the call returns at once.
    startMeetingDetector();
}

void AppState::startMeetingDetector()
{
    if (!detectMeetings.get() || isHeadless())
        return;
    // The callback holds a lifetime token and checks it before touching the controller, which may
    // be gone by then.
    meetingDetector.onUpdate = [this, alive = lifetime()](const std::optional<MeetingWatch::Meeting>& meeting) {
        if (alive)
            meetingDetectorLooked(meeting);
    };
    meetingDetector.start();
}

void AppState::stopMeetingDetector()
{
    meetingDetector.stop();
    detectedMeeting = std::nullopt;
    meetingAskedAbout = false;
    meetingNoticedWhileRecording = std::nullopt;
    // Copied first, because clearing empties meetingAsk and the kind of question is still needed.
    // An end question leaves the window alone.
    if (const std::optional<MeetingAsk> ask = meetingAsk.get()) {
        clearMeetingAsk();
        if (ask->isStart() && !floaterHasOtherWork())
            hideFloatingWindow();
    }
    log(QStringLiteral("Meeting detection off"));
}

bool AppState::floaterHasOtherWork() const
{
    // The meeting question itself is not counted, so callers can use this to decide whether
    // closing the question should also hide the window.
    return isRecording.get() || isConnecting.get() || isProcessingTemplate.get() || showSuggestions.get()
           || dictationNotice.get().has_value() || incomingCall.get().has_value() || callPhase.get() != CallPhase::idle
           || showLoginPrompt.get();
}

void AppState::meetingDetectorLooked(const std::optional<MeetingWatch::Meeting>& meeting)
{
    // A report already on its way when detection was turned off.
    if (!detectMeetings.get())
        return;
    // A changed report, including one that goes to none, makes the next meeting new: A, none, A
    // allows a second offer, while A, A does not.
    if (meeting != detectedMeeting.get()) {
        meetingAskedAbout = false;
        detectedMeeting = meeting;
    }
    const MeetingPhase::Kind phase = meetingPhase.get().kind;
    if (phase == MeetingPhase::Kind::idle) {
        askAboutMeetingIfDue();
    } else if (phase == MeetingPhase::Kind::recording) {
        if (meeting) {
            meetingAskedAbout = true;
            // Remembered so that a later empty report can name the meeting that ended. A recording
            // made without any detected meeting therefore gets no end question.
            meetingNoticedWhileRecording = meeting;
            if (meetingAsk.get() && !meetingAsk.get()->isStart())
                clearMeetingAsk(); // the meeting came back
        } else if (meetingNoticedWhileRecording) {
            // Taking the value out makes the end question appear once per loss: further empty
            // reports find nothing here, until the meeting is seen again.
            const MeetingWatch::Meeting lost = *std::exchange(meetingNoticedWhileRecording, std::nullopt);
            showMeetingAsk(MeetingAsk::end(lost));
        }
    } else if (meeting) {
        // Not offered again once the meeting card closes.
        meetingAskedAbout = true;
    }

    // Runs on every report, also when nothing changed; the start functions return early when their
    // work is already under way.
    if (detectedMeeting.get() || meetingNoticedWhileRecording) {
        startMeetingAppAudio();
        startMeetingMicrophone(false);
    } else {
        stopMeetingAppAudio();
        if (meetingMicrophone.state != MeetingMicrophone::State::off)
            stopMeetingMicrophone(meetingPhase.get() == MeetingPhase::recording);
    }
}

void AppState::askAboutMeetingIfDue()
{
    const std::optional<MeetingWatch::Meeting> meeting = detectedMeeting.get();
    const std::optional<MeetingAsk> ask = meetingAsk.get();
    if (meeting) {
        if (ask && ask->isStart()) {
            if (floaterHasOtherWork()) {
                // Withdrawn, and offered again once the window is free.
                clearMeetingAsk();
                meetingAskedAbout = false;
            }
            return;
        }
        // An end question still on screen also holds back a new offer.
        if (ask || meetingAskedAbout)
            return;
        // When the offer cannot be made now, meetingAskedAbout stays false and the next report
        // tries again.
        if (canStartMeeting() && !floaterHasOtherWork()) {
            meetingAskedAbout = true;
            showMeetingAsk(MeetingAsk::start(*meeting));
            floaterAnchor = std::nullopt;
            showFloatingWindow();
        }
        return;
    }
    // The meeting ended before the user answered, so the offer goes; an end question stays.
    if (ask && ask->isStart()) {
        clearMeetingAsk();
        if (!floaterHasOtherWork())
            hideFloatingWindow();
    }
}

void AppState::showMeetingAsk(const MeetingAsk& ask)
{
    // The question and the hover flag must be set before the timer restarts, since
    // restartMeetingAskTimer reads both and does nothing without a question or while hovered.
    meetingAsk = ask;
    meetingAskRemainingSeconds = meetingAskSeconds;
    isMeetingAskHovered = false;
    restartMeetingAskTimer();
    log(QStringLiteral("Meeting question: ") + describe(ask));
}

// Used for a new question and for hover changes. Hovering cancels the timer but keeps the
// remaining seconds; leaving starts a fresh full second from there.
void AppState::restartMeetingAskTimer()
{
    meetingAskTimer.cancel();
    meetingAskTimer = {};
    if (!meetingAsk.get() || isMeetingAskHovered)
        return;
    meetingAskTimer = Clock::shared().every(1.0, nullptr, [this, alive = lifetime()] {
        if (!alive)
            return;
        const std::optional<MeetingAsk> ask = meetingAsk.get();
        if (!ask)
            return;
        // The window is needed for something else: the offer is withdrawn and marked as not yet
        // asked, so a later report can raise it again.
        if (ask->isStart() && floaterHasOtherWork()) {
            clearMeetingAsk();
            meetingAskedAbout = false;
            return;
        }
        // With 3 seconds left, two ticks show 2 and 1 and the third closes the question.
        if (meetingAskRemainingSeconds.get() > 1) {
            meetingAskRemainingSeconds = meetingAskRemainingSeconds.get() - 1;
            return;
        }
        // Running out leaves a recording as it is: only the question closes.
        clearMeetingAsk();
        if (ask->isStart() && !floaterHasOtherWork())
            hideFloatingWindow();
    });
}

// Leaves meetingAskedAbout and the floating window as they are; each caller decides on those.
void AppState::clearMeetingAsk()
{
    meetingAskTimer.cancel();
    meetingAskTimer = {};
    meetingAsk = std::nullopt;
    isMeetingAskHovered = false;
}

void AppState::dismissMeetingAsk()
{
    const std::optional<MeetingAsk> ask = meetingAsk.get();
    if (!ask)
        return;
    // meetingAskedAbout stays: a dismissed meeting is not offered again.
    clearMeetingAsk();
    if (ask->isStart() && !floaterHasOtherWork())
        hideFloatingWindow();
}

void AppState::meetingAskHoverChanged(bool hovered)
{
    // A repeated hover event is dropped, because restarting the timer would begin the current
    // second anew.
    if (!meetingAsk.get() || hovered == isMeetingAskHovered)
        return;
    isMeetingAskHovered = hovered;
    restartMeetingAskTimer();
}

} // namespace talvenor
