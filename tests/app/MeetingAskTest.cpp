// The meeting question from the controller: the detector's reports, the start and end
// questions with their countdown and hover pause, withdraw versus dismiss, the setting,
// and the real detector's reports reaching the controller over a simulated desktop.

#include "app/AppState.h"
#include "foundation/Clock.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimProcesses.h"
#include "platform/InputMonitor.h"
#include "services/AccountServices.h"
#include "support/TestEnv.h"
#include "ui/floating/FloatingWindowController.h"

#include <QTest>
#include <QWidget>

#include <unistd.h>

using namespace talvenor;
using Meeting = MeetingWatch::Meeting;
using Ask = AppState::MeetingAsk;
using Phase = AppState::MeetingPhase;

namespace {

// The expected log texts and the real detector's report are compared with this exact name and
// identifier, so changing either string breaks those checks as well as the direct ones.
const Meeting zoom{QStringLiteral("Zoom"), QStringLiteral("us.zoom.xos")};
const Meeting teams{QStringLiteral("Microsoft Teams"), QStringLiteral("com.microsoft.teams")};

// A controller may have no floating window object yet, or one whose widget does not exist, so both
// pointers are tested before visibility is asked for.
bool windowShown(const AppState& s)
{
    return s.floatingWindow && s.floatingWindow->window() && s.floatingWindow->window()->isVisible();
}

// Whether the window is still on screen once a fade-out would have ended.
bool windowStays(const AppState& s)
{
    QCoreApplication::processEvents();
    // The cast holds only while a VirtualClock is installed, which is between init() and
    // cleanup(). Events are processed on both sides of the 0.3 second step so that work queued
    // before it and by it has run when visibility is read.
    static_cast<VirtualClock&>(Clock::shared()).advance(0.3);
    QCoreApplication::processEvents();
    return windowShown(s);
}

} // namespace

// Each test builds its own AppState, feeds it reports through meetingDetectorLooked(), and moves
// virtual time by hand to drive the countdown. Two pieces of state carry most of the rules:
// meetingAsk is the question now open, and meetingAskedAbout remembers that the current meeting
// needs no further offer. Withdrawing a question clears both, while dismissing it or letting it
// run out clears just the first. The last detector test replaces the hand-fed reports with the
// real detector over simulated audio, processes and windows.
class MeetingAskTest : public QObject {
    Q_OBJECT
    test::TestEnv env;
    SimDesktop desktop;
    std::unique_ptr<VirtualClock::Installed> vc;

    VirtualClock& clock() { return vc->clock; }
    // Time moves in steps of one second, so a countdown is walked through tick by tick and n is
    // the number of ticks expected.
    void seconds(int n)
    {
        for (int i = 0; i < n; ++i)
            clock().advance(1.0);
    }
    // A controller without a backend, so nothing it starts reaches a network.
    std::unique_ptr<AppState> controller()
    {
        // Call this after any stored setting is written, because the constructor reads it. The
        // backend is dropped before the clock is touched, so work started by the clock finds none.
        auto s = std::make_unique<AppState>();
        s->apiService.reset();
        clock().advance(0);
        return s;
    }

private slots:
    void initTestCase() { LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"})); }
    void init()
    {
        // Defaults are emptied before a controller exists, so a detectMeetings value saved by one
        // test cannot decide the next. Signing in is needed because a start question is refused
        // when signed out.
        env.resetDefaults();
        vc = std::make_unique<VirtualClock::Installed>();
        AuthService::shared().isAuthenticated = true;
    }
    // Qt runs this after a failed test too, so the flags and sign-in state changed inside a test
    // are put back here rather than at its end. The test's local controller is already destroyed
    // by then, which lets the clock go last.
    void cleanup()
    {
        AuthService::shared().isAuthenticated = false;
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"}));
        vc.reset();
    }

    // The count starts at 20 and drops by one per tick: after 19 ticks it reads 1 with the
    // question still open, and the twentieth closes it.
    void startQuestionCountsDownAndClosesAtTheTwentiethTick()
    {
        auto s = controller();
        Log::Capture log;
        s->meetingDetectorLooked(zoom);
        QCOMPARE(s->meetingAsk.get(), std::optional<Ask>(Ask::start(zoom)));
        QCOMPARE(s->meetingAskRemainingSeconds.get(), 20);
        // The meeting is marked when the question opens, not when it is answered. That is why the
        // later report of the same meeting stays silent even though nobody dismissed anything.
        QVERIFY(s->meetingAskedAbout);
        QVERIFY(windowShown(*s));
        QVERIFY(!s->floaterAnchor);
        QVERIFY(log.contains("[AppState] Meeting question: start(Zoom, us.zoom.xos)"));
        seconds(19);
        QCOMPARE(s->meetingAskRemainingSeconds.get(), 1);
        QVERIFY(s->meetingAsk.get());
        seconds(1);
        QVERIFY(!s->meetingAsk.get());
        QVERIFY(!windowStays(*s));
        // Not offered again while the same meeting goes on.
        s->meetingDetectorLooked(zoom);
        QVERIFY(!s->meetingAsk.get());
    }

    void hoverKeepsTheSecondsAndLeavingResumes()
    {
        auto s = controller();
        s->meetingDetectorLooked(zoom);
        seconds(13);
        QCOMPARE(s->meetingAskRemainingSeconds.get(), 7);
        // This half second separates a fresh second from a resumed one. Had it been kept, the 0.6
        // after leaving would make 1.1 and tick down to 6; the count must still read 7 and drop
        // only when 0.6 + 0.4 completes a whole second.
        clock().advance(0.5);
        s->meetingAskHoverChanged(true);
        QVERIFY(s->isMeetingAskHovered);
        seconds(30);
        QCOMPARE(s->meetingAskRemainingSeconds.get(), 7);
        QVERIFY(s->meetingAsk.get());
        s->meetingAskHoverChanged(false);
        // A fresh second from leaving, not the rest of the old one.
        clock().advance(0.6);
        QCOMPARE(s->meetingAskRemainingSeconds.get(), 7);
        clock().advance(0.4);
        QCOMPARE(s->meetingAskRemainingSeconds.get(), 6);
        seconds(6);
        QVERIFY(!s->meetingAsk.get());
    }

    // The hover flag must not be set without a question to pause.
    void hoverWithoutAQuestionChangesNothing()
    {
        auto s = controller();
        s->meetingAskHoverChanged(true);
        QVERIFY(!s->isMeetingAskHovered);
    }

    // The second column value selects a branch in setWork. The last branch there is a plain else,
    // so a new row without its own branch would silently test the sign-in prompt instead.
    void otherWorkWithdrawsTheQuestionAndItIsOfferedAgain_data()
    {
        QTest::addColumn<QString>("work");
        QTest::newRow("a dictation records") << "recording";
        QTest::newRow("a dictation connects") << "connecting";
        QTest::newRow("a template is processed") << "template";
        QTest::newRow("the suggestion bar") << "suggestions";
        QTest::newRow("a dictation notice") << "notice";
        QTest::newRow("a call rings") << "incoming";
        QTest::newRow("the call picker") << "call";
        QTest::newRow("the sign-in prompt") << "login";
    }
    void otherWorkWithdrawsTheQuestionAndItIsOfferedAgain()
    {
        QFETCH(QString, work);
        auto s = controller();
        // Sets or clears one kind of work on the controller. Clearing must restore the idle value,
        // or the final report would still find the window busy.
        auto setWork = [&](bool on) {
            if (work == "recording")
                s->isRecording = on;
            else if (work == "connecting")
                s->isConnecting = on;
            else if (work == "template")
                s->isProcessingTemplate = on;
            else if (work == "suggestions")
                s->showSuggestions = on;
            else if (work == "notice")
                s->dictationNotice = on ? std::optional<QString>("Copied") : std::nullopt;
            else if (work == "incoming")
                s->incomingCall = on ? std::optional(AppState::IncomingCall{"+15550100", std::nullopt}) : std::nullopt;
            else if (work == "call")
                s->callPhase = on ? AppState::CallPhase::picking : AppState::CallPhase::idle;
            else
                s->showLoginPrompt = on;
        };
        s->meetingDetectorLooked(zoom);
        QVERIFY(s->meetingAsk.get());
        setWork(true);
        seconds(1); // the countdown's tick notices the window is busy
        QVERIFY(!s->meetingAsk.get());
        // This is what sets a withdrawal apart from a dismissal: the mark is removed, so the same
        // meeting can be offered later.
        QVERIFY(!s->meetingAskedAbout);
        s->meetingDetectorLooked(zoom); // still busy: nothing asked
        QVERIFY(!s->meetingAsk.get());
        setWork(false);
        s->meetingDetectorLooked(zoom);
        QCOMPARE(s->meetingAsk.get(), std::optional<Ask>(Ask::start(zoom)));
        // The new offer gets the full 20 seconds and does not continue the interrupted count.
        QCOMPARE(s->meetingAskRemainingSeconds.get(), 20);
    }

    // The clock is not moved here, so the report alone has to withdraw the question without
    // waiting for a countdown tick.
    void aReportWhileTheWindowIsBusyWithdrawsTheQuestion()
    {
        auto s = controller();
        s->meetingDetectorLooked(zoom);
        s->isRecording = true;
        s->meetingDetectorLooked(zoom);
        QVERIFY(!s->meetingAsk.get());
        QVERIFY(!s->meetingAskedAbout);
    }

    void aMeetingNoticedDuringADictationIsAskedAfterIt()
    {
        auto s = controller();
        s->isRecording = true;
        s->meetingDetectorLooked(zoom);
        QVERIFY(!s->meetingAsk.get());
        // Detection and asking are separate: the meeting is recorded as detected while the
        // dictation blocks the question, and the next report after it opens the question.
        QCOMPARE(s->detectedMeeting.get(), std::optional(zoom));
        s->isRecording = false;
        s->meetingDetectorLooked(zoom);
        QCOMPARE(s->meetingAsk.get(), std::optional<Ask>(Ask::start(zoom)));
    }

    void aDismissedMeetingIsNotOfferedAgain()
    {
        auto s = controller();
        s->meetingDetectorLooked(zoom);
        s->dismissMeetingAsk();
        QVERIFY(!s->meetingAsk.get());
        QVERIFY(!windowStays(*s));
        // The mark survives the dismissal and blocks the repeated report just below.
        QVERIFY(s->meetingAskedAbout);
        s->meetingDetectorLooked(zoom);
        QVERIFY(!s->meetingAsk.get());
        // A different meeting is new; so is the same one after a report of none.
        s->meetingDetectorLooked(teams);
        QCOMPARE(s->meetingAsk.get(), std::optional<Ask>(Ask::start(teams)));
        s->dismissMeetingAsk();
        // A report of no meeting ends the memory of the dismissed one, so the next report of Teams
        // counts as a new meeting.
        s->meetingDetectorLooked(std::nullopt);
        s->meetingDetectorLooked(teams);
        QCOMPARE(s->meetingAsk.get(), std::optional<Ask>(Ask::start(teams)));
    }

    // A start question makes no sense without its meeting, so a report of none closes it at once,
    // with no tick needed, and the window goes with it.
    void aMeetingThatDisappearsClosesItsStartQuestion()
    {
        auto s = controller();
        s->meetingDetectorLooked(zoom);
        QVERIFY(windowShown(*s));
        s->meetingDetectorLooked(std::nullopt);
        QVERIFY(!s->meetingAsk.get());
        QVERIFY(!s->detectedMeeting.get());
        QVERIFY(!windowStays(*s));
    }

    void noStartQuestionWhenTheMeetingCannotBeRecorded_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("signed out") << "signedOut";
        QTest::newRow("on a call") << "call";
        QTest::newRow("meeting card open") << "setup";
    }
    // The three states block both the question and meetingToRecord(), even though a meeting was
    // reported. An open card also marks the meeting as asked about, unlike a dictation, which
    // leaves it to be offered afterwards.
    void noStartQuestionWhenTheMeetingCannotBeRecorded()
    {
        QFETCH(QString, state);
        auto s = controller();
        if (state == "signedOut")
            AuthService::shared().isAuthenticated = false;
        else if (state == "call")
            s->callPhase = AppState::CallPhase::live(QStringLiteral("+1 555 0100"));
        else
            s->meetingPhase = Phase::setup;
        s->meetingDetectorLooked(zoom);
        QVERIFY(!s->meetingAsk.get());
        QVERIFY(!s->meetingToRecord());
        if (state == "setup") {
            // Seen while the card was open: not offered once it closes.
            QVERIFY(s->meetingAskedAbout);
            s->dismissMeeting();
            s->meetingDetectorLooked(zoom);
            QVERIFY(!s->meetingAsk.get());
        }
    }

    // With a signed-in, idle controller the result follows the last report: nothing before one
    // arrives, then the reported meeting.
    void meetingToRecordNamesTheDetectedMeeting()
    {
        auto s = controller();
        QVERIFY(!s->meetingToRecord());
        s->meetingDetectorLooked(zoom);
        QCOMPARE(s->meetingToRecord(), std::optional(zoom));
    }

    void endQuestionWhenTheRecordedMeetingIsLost()
    {
        auto s = controller();
        // The phase is set directly, without starting a real recording. In this phase a report is
        // kept in meetingNoticedWhileRecording and marked as asked about, so no start question
        // appears for a meeting already being recorded.
        s->meetingPhase = Phase::recording;
        s->meetingDetectorLooked(zoom);
        QCOMPARE(s->meetingNoticedWhileRecording, std::optional(zoom));
        QVERIFY(s->meetingAskedAbout);
        QVERIFY(!s->meetingAsk.get());
        s->showFloatingWindow(); // the meeting pill is on screen while recording
        s->meetingDetectorLooked(std::nullopt);
        QCOMPARE(s->meetingAsk.get(), std::optional<Ask>(Ask::end(zoom)));
        // The remembered meeting is used up when the end question opens, so a second report of
        // none has nothing to ask about.
        QVERIFY(!s->meetingNoticedWhileRecording);
        // Running out closes the question only: the recording and the window stay.
        seconds(20);
        QVERIFY(!s->meetingAsk.get());
        QCOMPARE(s->meetingPhase.get(), Phase::recording);
        QVERIFY(windowShown(*s));
        // Nothing more is asked while no meeting is known.
        s->meetingDetectorLooked(std::nullopt);
        QVERIFY(!s->meetingAsk.get());
    }

    // When the meeting returns, the end question is withdrawn and the meeting is remembered again,
    // so losing it a second time can raise a new end question.
    void theMeetingComingBackWithdrawsTheEndQuestion()
    {
        auto s = controller();
        s->meetingPhase = Phase::recording;
        s->meetingDetectorLooked(zoom);
        s->meetingDetectorLooked(std::nullopt);
        QVERIFY(s->meetingAsk.get());
        s->meetingDetectorLooked(zoom);
        QVERIFY(!s->meetingAsk.get());
        QCOMPARE(s->meetingNoticedWhileRecording, std::optional(zoom));
    }

    // Dismissing a start question hides the window, but here the recording still needs it, so only
    // the question may go.
    void dismissingTheEndQuestionKeepsRecording()
    {
        auto s = controller();
        s->meetingPhase = Phase::recording;
        s->showFloatingWindow();
        s->meetingDetectorLooked(zoom);
        s->meetingDetectorLooked(std::nullopt);
        s->dismissMeetingAsk();
        QVERIFY(!s->meetingAsk.get());
        QCOMPARE(s->meetingPhase.get(), Phase::recording);
        QVERIFY(windowShown(*s));
    }

    // The end question depends on a meeting having been noticed during the recording; a report of
    // none by itself is not enough.
    void aRecordingWithoutADetectedMeetingAsksNothingAtTheEnd()
    {
        auto s = controller();
        s->meetingPhase = Phase::recording;
        s->meetingDetectorLooked(std::nullopt);
        QVERIFY(!s->meetingAsk.get());
    }

    // Clearing after 5 ticks leaves 20 - 5 = 15. The further 30 seconds show that the countdown
    // has really stopped and not merely been hidden.
    void clearingKeepsTheRemainingSeconds()
    {
        auto s = controller();
        s->meetingDetectorLooked(zoom);
        seconds(5);
        s->clearMeetingAsk();
        QCOMPARE(s->meetingAskRemainingSeconds.get(), 15);
        QVERIFY(!s->isMeetingAskHovered);
        seconds(30);
        QCOMPARE(s->meetingAskRemainingSeconds.get(), 15);
    }

    void turningDetectionOffClearsEverything()
    {
        auto s = controller();
        s->meetingDetectorLooked(zoom);
        QVERIFY(windowShown(*s));
        Log::Capture log;
        // Assigning the setting does the work itself: it closes the question, forgets the meeting
        // and both memories of it, hides the window, logs and stores the value, all before the
        // next statement.
        s->detectMeetings = false;
        QVERIFY(!s->detectedMeeting.get());
        QVERIFY(!s->meetingAsk.get());
        QVERIFY(!s->meetingAskedAbout);
        QVERIFY(!s->meetingNoticedWhileRecording);
        QVERIFY(!windowStays(*s));
        QVERIFY(log.contains("[AppState] Meeting detection off"));
        QCOMPARE(DefaultsStore::standard().storedBool("detectMeetings"), std::optional<bool>(false));
        // A report already on its way is ignored.
        s->meetingDetectorLooked(zoom);
        QVERIFY(!s->detectedMeeting.get());
        QVERIFY(!s->meetingAsk.get());
        // The same value again changes nothing and logs nothing.
        log.clear();
        s->detectMeetings = false;
        QVERIFY(!log.contains("Meeting detection off"));
        s->detectMeetings = true;
        QCOMPARE(DefaultsStore::standard().storedBool("detectMeetings"), std::optional<bool>(true));
        // Zoom was already asked about earlier in this test. It is offered again because switching
        // off removed that mark.
        s->meetingDetectorLooked(zoom);
        QCOMPARE(s->meetingAsk.get(), std::optional<Ask>(Ask::start(zoom)));
    }

    // Switching off closes the end question but must not disturb the recording, so the window
    // stays, unlike in the idle case.
    void turningDetectionOffWhileRecordingKeepsTheWindow()
    {
        auto s = controller();
        s->meetingPhase = Phase::recording;
        s->showFloatingWindow();
        s->meetingDetectorLooked(zoom);
        s->meetingDetectorLooked(std::nullopt);
        QVERIFY(s->meetingAsk.get());
        s->detectMeetings = false;
        QVERIFY(!s->meetingAsk.get());
        QVERIFY(windowShown(*s));
        QCOMPARE(s->meetingPhase.get(), Phase::recording);
    }

    // The first row writes nothing to the defaults, so it checks the built-in value of true; the
    // other two check that a stored value wins.
    void theSettingIsReadAtLaunch_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("expected");
        QTest::newRow("absent means on") << "" << true;
        QTest::newRow("stored off") << "false" << false;
        QTest::newRow("stored on") << "true" << true;
    }
    void theSettingIsReadAtLaunch()
    {
        QFETCH(QString, stored);
        QFETCH(bool, expected);
        if (!stored.isEmpty())
            DefaultsStore::standard().setBool("detectMeetings", stored == "true");
        auto s = controller();
        QCOMPARE(s->detectMeetings.get(), expected);
    }

    void theEscapeKeyDismissesTheQuestion()
    {
        auto s = controller();
        s->meetingDetectorLooked(zoom);
        QVERIFY(windowShown(*s));
        // The press enters through the simulated input monitor, not a widget, so the key works
        // without the window having focus. It counts as a dismissal, so the next report of the
        // same meeting stays silent.
        desktop.inputMonitor.press(GlobalKeyEvent{53, 0, false});
        QCoreApplication::processEvents();
        QVERIFY(!s->meetingAsk.get());
        QVERIFY(!windowStays(*s));
        s->meetingDetectorLooked(zoom);
        QVERIFY(!s->meetingAsk.get());
    }

    // The real detector over a simulated desktop: a call application that records is
    // confirmed at the second look and asked about; the setting stops the looks.
    void theDetectorsReportsReachTheController()
    {
        // The simulated systems are installed before the controller is built and, being declared
        // earlier, are destroyed after it, so the detector does not outlive them.
        SimAudioSystem::Installed installedAudio;
        SimAudioSystem& audio = installedAudio.system;
        SimProcessTable processes;
        SimWindowList windows;
        processes.add(ProcessInfo{4242, 1, "/opt/zoom/zoom", {"/opt/zoom/zoom"}, "zoom", {}});
        auto s = controller();
        // Detection runs only outside test launches.
        QVERIFY(!s->meetingDetector.isRunning());
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({}));
        // The setting is already on, and assigning the same value does nothing. It has to go off
        // and on again for the detector to start under the new launch flags.
        s->detectMeetings = false;
        s->detectMeetings = true;
        QVERIFY(s->meetingDetector.isRunning());
        RecordingStream stream;
        stream.id = 7;
        // The process number and binary name match the process added above, which ties the
        // recording stream to the simulated Zoom.
        stream.processID = 4242;
        stream.binary = "zoom";
        audio.setRecordingStreams({stream});
        Log::Capture log;
        // The looks run on the detector's queue; the reports come back to this thread.
        int reports = 0;
        // The controller's own callback is kept and called from the wrapper, so reports are
        // counted without being cut off from the controller.
        auto report = s->meetingDetector.onUpdate;
        s->meetingDetector.onUpdate = [&](const std::optional<Meeting>& m) {
            ++reports;
            report(m);
        };
        // One look happens per 2 virtual seconds. The first reports no meeting although the stream
        // is already recording, and the second confirms it. QTRY_COMPARE keeps the event loop
        // running until the report arrives from the detector's queue.
        clock().advance(2.0);
        QTRY_COMPARE(reports, 1);
        QVERIFY(!s->detectedMeeting.get());
        clock().advance(2.0);
        QTRY_COMPARE(reports, 2);
        QCOMPARE(s->detectedMeeting.get(), std::optional(zoom));
        QCOMPARE(s->meetingAsk.get(), std::optional<Ask>(Ask::start(zoom)));
        QCOMPARE(log.count("[MeetingDetector] Zoom started (us.zoom.xos)"), 1);
        s->detectMeetings = false;
        QVERIFY(!s->meetingDetector.isRunning());
        QVERIFY(!s->meetingAsk.get());
        // Ten virtual seconds would cover five looks if the detector still ran. The short real
        // wait then gives a report from its queue time to reach this thread before the check.
        clock().advance(10.0);
        QTest::qWait(50);
        QVERIFY(!s->detectedMeeting.get());
    }
};

// The test class is declared in this source file, so its generated moc code has to be included
// here, after the class definition.
QTEST_MAIN(MeetingAskTest)
#include "MeetingAskTest.moc"
