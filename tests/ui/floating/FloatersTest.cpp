// The floaters of a dictation: the router over the controller's state, the root's size
// reports, the shared controls, the listening, result and word-question floaters and the
// microphone menu. Presenters are checked as tables; the widgets are found by object
// name, clicked, and checked against the operation they call and the state after.

#include "app/AppState.h"
#include "audio/AudioInputSelection.h"
#include "foundation/Log.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimDesktop.h"
#include "support/TestEnv.h"
#include "ui/floating/DictationFloater.h"
#include "ui/floating/FloaterControls.h"
#include "ui/floating/FloaterRoot.h"
#include "ui/floating/FloaterRouter.h"
#include "ui/floating/FloaterView.h"
#include "ui/floating/FloatingWindowController.h"
#include "ui/floating/LanguageTag.h"
#include "ui/floating/MicrophoneMenu.h"
#include "ui/floating/ResultFloater.h"
#include "ui/floating/SymbolView.h"
#include "ui/floating/WordFixAskCard.h"
#include "FloatersTestSupport.h"

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTest>

using namespace talvenor;
using namespace talvenor::test;
using Router = FloaterRouter::State;
using CallStage = FloaterRouter::CallStage;
using MeetingStage = FloaterRouter::MeetingStage;

// These let the types travel through QTest's data columns. The macro must be used at global scope,
// and a new column type needs its own entry here.
Q_DECLARE_METATYPE(Router)
Q_DECLARE_METATYPE(FloaterKind)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<QDateTime>)
Q_DECLARE_METATYPE(AppState::CallPhase)
Q_DECLARE_METATYPE(AppState::MeetingPhase)
Q_DECLARE_METATYPE(CallStage)
Q_DECLARE_METATYPE(MeetingStage)

namespace {

// Builds a router state for one table row. The flags come as pointers to members, so a row names
// just what is on; the rest keeps the default. For example, with({&Router::isRecording},
// CallStage::picker) is a dictation with the call picker open.
Router with(std::initializer_list<bool Router::*> flags, CallStage call = CallStage::idle,
            MeetingStage meeting = MeetingStage::idle)
{
    Router s;
    for (bool Router::*flag : flags)
        (s.*flag) = true;
    s.call = call;
    s.meeting = meeting;
    return s;
}

// Imitates the pointer entering or leaving. The events go straight to the widget with sendEvent(),
// so the real cursor stays out of it and the widget has reacted by the time this returns.
void hover(QWidget* widget, bool inside)
{
    if (inside) {
        // The point lies just inside the top left corner, given in local, window and screen
        // coordinates as the event asks for.
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), widget->mapToGlobal(QPointF(2, 2)));
        QApplication::sendEvent(widget, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(widget, &leave);
    }
}

// Looks up a descendant by object name and class. A widget of that name but of another class also
// counts as not found. The warning puts the name in the log, which helps when the null result then
// fails a check.
template <typename T>
T* find(QWidget* root, const QString& name)
{
    T* widget = root->findChild<T*>(name);
    if (!widget)
        qWarning("no widget named %s", qPrintable(name));
    return widget;
}

} // namespace

// Each test function, and each row of its table, runs between init() and cleanup() with an
// AppState, a simulated audio system and a virtual clock of its own. The desktop, the noted
// operations and the shared microphone choice live longer than a row, so init() puts them back by
// hand.
class FloatersTest : public QObject {
    Q_OBJECT

    TestEnv env;
    SimDesktop desktop;
    // Held by pointers so that init() can install the simulated audio and clock anew for each row
    // and cleanup() can remove them in a chosen order.
    std::unique_ptr<SimAudioSystem::Installed> audio;
    std::unique_ptr<VirtualClock::Installed> clock;
    std::unique_ptr<AppState> appState;
    // Receives what the floaters ask for and notes it as text, such as "selectLanguage(deu)".
    // Tests compare the whole list, so an extra call fails them as well as a missing one.
    RecordingFloaterOperations ops;

    // Floaters follow a state change through the event loop, so a test calls this between changing
    // AppState and checking a widget. The second pass handles work that the first one queued.
    void settle()
    {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase()
    {
        LaunchFlags flags;
        flags.isHeadless = true;
        LaunchFlags::overrideForTesting(flags);
    }

    // Runs before each row. Defaults, audio and clock come before AppState, so the new AppState
    // starts from clean settings and finds the simulated systems in place.
    void init()
    {
        env.resetDefaults();
        desktop.screens.list = {{QRectF(0, 0, 1440, 900), QRectF(0, 0, 1440, 875)}};
        // The desktop outlives the row, and the reduced-motion test switches this on, so it has to
        // be put back.
        desktop.screens.reducedMotion = false;
        audio = std::make_unique<SimAudioSystem::Installed>();
        clock = std::make_unique<VirtualClock::Installed>();
        appState = std::make_unique<AppState>();
        // Cleared here because the tests compare this list from its first entry.
        ops.calls.clear();
        // The selection is one object for the whole process; without this a microphone chosen by
        // one test would still be chosen in the next.
        AudioInputSelection::shared().preferredUID = std::nullopt;
    }

    // QTest calls this after a failed test too. AppState goes first and its queued events are run
    // while the clock and audio are still installed; both are removed after that.
    void cleanup()
    {
        appState.reset();
        settle();
        clock.reset();
        audio.reset();
    }

    // ---- router ---------------------------------------------------------------------------

    void routerTakesTheFirstMatchingRow_data()
    {
        QTest::addColumn<Router>("state");
        QTest::addColumn<FloaterKind>("kind");
        using K = FloaterKind;
        // The rows follow the router's order of precedence. Most of them switch on two or more
        // things that compete, so that the expected kind tells which one wins and not just that it
        // can be shown.
        QTest::newRow("nothing: the empty view") << Router{} << K::empty;
        // The prompt beats a running dictation.
        QTest::newRow("the sign-in prompt while a dictation runs") << with({&Router::showLoginPrompt, &Router::isRecording}) << K::loginPrompt;
        QTest::newRow("a call rings during a dictation") << with({&Router::incomingCall, &Router::isRecording}) << K::incomingCall;
        // A ringing call is tried against each of the big three: a dictation, a call and a
        // meeting. It wins over all of them.
        QTest::newRow("a call rings during a call") << with({&Router::incomingCall}, CallStage::pill) << K::incomingCall;
        QTest::newRow("a call rings during a meeting") << with({&Router::incomingCall}, CallStage::idle, MeetingStage::pill) << K::incomingCall;
        // Both stages ask for a pill here, and the call's is the one shown.
        QTest::newRow("a live call while a meeting records") << with({}, CallStage::pill, MeetingStage::pill) << K::callPill;
        QTest::newRow("the call picker") << with({&Router::isRecording}, CallStage::picker) << K::callPicker;
        QTest::newRow("an ended call") << with({}, CallStage::result, MeetingStage::pill) << K::callResult;
        QTest::newRow("a meeting records while a dictation runs") << with({&Router::isRecording}, CallStage::idle, MeetingStage::pill) << K::meetingPill;
        // The call and meeting stages come before the dictation's floaters, so an upload hides an
        // open offer.
        QTest::newRow("a meeting uploads") << with({&Router::showSuggestions}, CallStage::idle, MeetingStage::result) << K::meetingResult;
        QTest::newRow("connecting, not yet recording") << with({&Router::isConnecting}) << K::listening;
        // Listening is the first of the dictation's own floaters: a new recording hides the offer
        // left from the last one.
        QTest::newRow("recording") << with({&Router::isRecording, &Router::showSuggestions}) << K::listening;
        QTest::newRow("a template runs while a word question is open") << with({&Router::isProcessingTemplate, &Router::wordFixAsk}) << K::templateBusy;
        QTest::newRow("a template runs while suggestions show") << with({&Router::isProcessingTemplate, &Router::showSuggestions}) << K::templateBusy;
        // Three candidates at once: the word question beats the start question as well as the
        // suggestions.
        QTest::newRow("a word question over suggestions") << with({&Router::wordFixAsk, &Router::showSuggestions, &Router::meetingAskStart}) << K::wordFixAsk;
        QTest::newRow("a start question over suggestions") << with({&Router::meetingAskStart, &Router::showSuggestions}) << K::meetingAsk;
        // The notice comes last, so it appears once nothing else is wanted.
        QTest::newRow("suggestions over a notice") << with({&Router::showSuggestions, &Router::dictationNotice}) << K::result;
        QTest::newRow("a notice") << with({&Router::dictationNotice}) << K::notice;
    }
    void routerTakesTheFirstMatchingRow()
    {
        QFETCH(Router, state);
        QFETCH(FloaterKind, kind);
        // Works on the plain state struct, so precedence is checked without an AppState or a
        // widget.
        QCOMPARE(FloaterRouter::route(state), kind);
    }

    // Checks the step before the routing: read() condenses the many phases of AppState into the
    // few stages the router knows, and route() on an AppState gives the kind directly.
    void routerReadsTheControllersPhases()
    {
        // A new AppState must read as a default state, flag for flag. If a flag started out true,
        // a floater could appear before anything has happened.
        QCOMPARE(FloaterRouter::read(*appState), Router{});
        appState->callPhase = AppState::CallPhase::live(QStringLiteral("Ada"));
        QCOMPARE(FloaterRouter::read(*appState).call, CallStage::pill);
        appState->callPhase = AppState::CallPhase::failed(QStringLiteral("The call could not be set up."));
        QCOMPARE(FloaterRouter::read(*appState).call, CallStage::result);
        appState->callPhase = AppState::CallPhase::idle;
        appState->meetingPhase = AppState::MeetingPhase::recording;
        QCOMPARE(FloaterRouter::read(*appState).meeting, MeetingStage::pill);
        appState->meetingPhase = AppState::MeetingPhase::uploading;
        QCOMPARE(FloaterRouter::read(*appState).meeting, MeetingStage::result);
        // Back to idle before the questions are tried, since a meeting stage would decide the
        // floater before any question is looked at.
        appState->meetingPhase = AppState::MeetingPhase::idle;
        // An end question selects nothing; a start question its card.
        appState->meetingAsk = AppState::MeetingAsk::end(MeetingWatch::Meeting{QStringLiteral("Zoom"), QStringLiteral("us.zoom.xos")});
        QCOMPARE(FloaterRouter::route(*appState), FloaterKind::empty);
        appState->meetingAsk = AppState::MeetingAsk::start(MeetingWatch::Meeting{QStringLiteral("Zoom"), QStringLiteral("us.zoom.xos")});
        QCOMPARE(FloaterRouter::route(*appState), FloaterKind::meetingAsk);
    }

    // One row per phase, with the other side idle. Dialing and live share the pill, ended and
    // failed the result. On the meeting side setup, starting and recording share the pill;
    // uploading, saved and failed share the result.
    void routerTellsEveryPhaseApart_data()
    {
        using Call = AppState::CallPhase;
        using Meeting = AppState::MeetingPhase;
        QTest::addColumn<Call>("call");
        QTest::addColumn<Meeting>("meeting");
        QTest::addColumn<CallStage>("callStage");
        QTest::addColumn<MeetingStage>("meetingStage");
        QTest::newRow("nothing on") << Call::idle << Meeting::idle << CallStage::idle << MeetingStage::idle;
        QTest::newRow("call: the picker") << Call::picking << Meeting::idle << CallStage::picker << MeetingStage::idle;
        QTest::newRow("call: dialing") << Call::dialing("Ada") << Meeting::idle << CallStage::pill << MeetingStage::idle;
        QTest::newRow("call: live") << Call::live("Ada") << Meeting::idle << CallStage::pill << MeetingStage::idle;
        QTest::newRow("call: ended") << Call::ended("Ada", 42) << Meeting::idle << CallStage::result
                                     << MeetingStage::idle;
        QTest::newRow("call: failed") << Call::failed("No line") << Meeting::idle << CallStage::result
                                      << MeetingStage::idle;
        QTest::newRow("meeting: setup") << Call::idle << Meeting::setup << CallStage::idle << MeetingStage::pill;
        QTest::newRow("meeting: starting") << Call::idle << Meeting::starting << CallStage::idle << MeetingStage::pill;
        QTest::newRow("meeting: recording") << Call::idle << Meeting::recording << CallStage::idle << MeetingStage::pill;
        QTest::newRow("meeting: uploading") << Call::idle << Meeting::uploading << CallStage::idle
                                            << MeetingStage::result;
        QTest::newRow("meeting: saved") << Call::idle << Meeting::saved("rec-1") << CallStage::idle
                                        << MeetingStage::result;
        QTest::newRow("meeting: failed") << Call::idle << Meeting::failed("Could not start.") << CallStage::idle
                                         << MeetingStage::result;
    }
    void routerTellsEveryPhaseApart()
    {
        QFETCH(AppState::CallPhase, call);
        QFETCH(AppState::MeetingPhase, meeting);
        QFETCH(CallStage, callStage);
        QFETCH(MeetingStage, meetingStage);
        appState->callPhase = call;
        appState->meetingPhase = meeting;
        // Read first, then reset the phases, then compare. QCOMPARE leaves the function when it
        // fails, so resetting before the comparisons makes sure AppState is idle in cleanup()
        // either way.
        const Router read = FloaterRouter::read(*appState);
        appState->callPhase = AppState::CallPhase::idle;
        appState->meetingPhase = AppState::MeetingPhase::idle;
        QCOMPARE(read.call, callStage);
        QCOMPARE(read.meeting, meetingStage);
    }

    void shapesOfTheRows_data()
    {
        QTest::addColumn<FloaterKind>("kind");
        QTest::addColumn<QString>("shape");
        // The radius is taken at a strip's usual height.
        QTest::addColumn<double>("radius"); // at a height of 44
        QTest::newRow("sign-in prompt: card") << FloaterKind::loginPrompt << "rounded16" << 16.0;
        QTest::newRow("call pill: capsule") << FloaterKind::callPill << "capsule" << 22.0;
        QTest::newRow("meeting pill: capsule") << FloaterKind::meetingPill << "capsule" << 22.0;
        QTest::newRow("listening: strip") << FloaterKind::listening << "rounded22" << 22.0;
        QTest::newRow("template: strip") << FloaterKind::templateBusy << "rounded22" << 22.0;
        QTest::newRow("word question: card") << FloaterKind::wordFixAsk << "rounded16" << 16.0;
        QTest::newRow("result: strip") << FloaterKind::result << "rounded22" << 22.0;
        QTest::newRow("notice: strip") << FloaterKind::notice << "rounded22" << 22.0;
        QTest::newRow("empty: none") << FloaterKind::empty << "none" << 0.0;
    }
    // At a height of 44 a capsule and a strip both come out at 22, so the radius cannot tell them
    // apart; the check of the shape's name does.
    void shapesOfTheRows()
    {
        QFETCH(FloaterKind, kind);
        QFETCH(QString, shape);
        QFETCH(double, radius);
        QCOMPARE(FloaterRouter::name(FloaterRouter::shape(kind)), shape);
        QCOMPARE(FloaterRouter::cornerRadius(FloaterRouter::shape(kind), 44), radius);
    }

    // Checks the curve by its properties and not by its formula: where it starts and ends, how far
    // it overshoots and how fast it begins.
    void theSpringSettlesAtItsTarget()
    {
        const QEasingCurve curve = FloaterRouter::springCurve();
        // QCOMPARE allows doubles a relative difference, which is nothing at all against 0.0, so
        // the curve must start at exactly zero.
        QCOMPARE(curve.valueForProgress(0.0), 0.0);
        QCOMPARE(curve.valueForProgress(1.0), 1.0);
        // Takes 101 samples, 0.01 apart, and keeps the highest. A spring with a damping of 0.82
        // passes its target by exp(-pi * 0.82 / sqrt(1 - 0.82 * 0.82)), about 1.1 %, so the peak
        // should lie near 1.011.
        double peak = 0;
        for (int i = 0; i <= 100; ++i)
            peak = std::max(peak, curve.valueForProgress(i / 100.0));
        // Damping 0.82 overshoots a little.
        QVERIFY(peak > 1.0 && peak < 1.03);
        // The motion is quick at first: more than half of the way is done in the first quarter of
        // the time.
        QVERIFY(curve.valueForProgress(0.25) > 0.5);
        QVERIFY(FloaterRouter::springSettleSeconds() > 0.3 && FloaterRouter::springSettleSeconds() < 1.0);
    }

    // ---- root ----------------------------------------------------------------------------

    void theRootReportsEachRealSizeChangeOnce()
    {
        // Collects each report of the root. The tests below count the entries as well as reading
        // the last, so a repeated report of one size is noticed.
        QList<QSizeF> sizes;
        FloaterRoot root(*appState, ops, [&](const QSizeF& size) { sizes << size; });
        // The constructor makes the first report. With nothing to show it is 1 x 1, not zero.
        QCOMPARE(sizes, QList<QSizeF>{QSizeF(1, 1)});
        QCOMPARE(root.property("shape").toString(), QStringLiteral("none"));

        appState->isConnecting = true;
        settle();
        QCOMPARE(root.kind(), FloaterKind::listening);
        QCOMPARE(sizes.last(), QSizeF(340, 44));
        // Two in total: the empty view's 1 x 1 and the strip's 340 x 44.
        QCOMPARE(sizes.size(), 2);
        // Kept to check further down that the root updates this very object and does not build a
        // second one.
        FloaterView* listening = root.floater();

        // Same floater, same size: no report, no new floater.
        appState->isConnecting = false;
        // Connecting and recording both route to the listening floater, so going from one to the
        // other is an update and not a replacement.
        appState->isRecording = true;
        appState->liveTranscription = QStringLiteral("hello");
        settle();
        QCOMPARE(sizes.size(), 2);
        QCOMPARE(root.floater(), listening);
        QCOMPARE(root.floatersMade(), 1);

        // Expanding grows it: one report.
        appState->floaterExpanded = true;
        settle();
        QCOMPARE(sizes.size(), 3);
        QCOMPARE(sizes.last().width(), 340.0);
        QVERIFY(sizes.last().height() > 100);
        // A change of the expanded flag is what the root animates.
        QVERIFY(root.lastRefreshAnimated());

        // Another floater of the same size: replaced, not reported.
        appState->floaterExpanded = false;
        settle();
        // Closing the panel is a real change of size too, so it adds the fourth report.
        QCOMPARE(sizes.size(), 4);
        appState->isRecording = false;
        // Both changes are made before settle(), so the root sees them as one. If it refreshed in
        // between, nothing would be left to show and it would report 1 x 1 on the way, which the
        // count below would reveal.
        appState->dictationNotice = QStringLiteral("Microphone busy");
        settle();
        QCOMPARE(root.kind(), FloaterKind::notice);
        // The second floater made in the whole test: the listening one served all the steps
        // before.
        QCOMPARE(root.floatersMade(), 2);
        QCOMPARE(sizes.size(), 4);

        // Nothing to show: 1 x 1.
        appState->dictationNotice = std::nullopt;
        settle();
        QCOMPARE(sizes.last(), QSizeF(1, 1));
        // The empty kind has no floater object at all, so callers must expect null here.
        QCOMPARE(root.floater(), nullptr);
    }

    void anEndQuestionAloneShowsTheEmptyView()
    {
        QList<QSizeF> sizes;
        // The root starts with a real floater, so the test shows the way back to the empty view
        // and not just an empty start.
        appState->showSuggestions = true;
        FloaterRoot root(*appState, ops, [&](const QSizeF& size) { sizes << size; });
        appState->showSuggestions = false;
        appState->meetingAsk = AppState::MeetingAsk::end(MeetingWatch::Meeting{QStringLiteral("Zoom"), QStringLiteral("us.zoom.xos")});
        settle();
        QCOMPARE(root.kind(), FloaterKind::empty);
        QCOMPARE(sizes.last(), QSizeF(1, 1));
    }

    void expandingAnimatesUnlessMotionIsReduced_data()
    {
        QTest::addColumn<bool>("reduced");
        QTest::newRow("motion") << false;
        QTest::newRow("reduced motion") << true;
    }
    // Opens the transcript with and without reduced motion and follows the panel's opacity on the
    // virtual clock. Both ways end fully opaque; with reduced motion the panel is there at once.
    void expandingAnimatesUnlessMotionIsReduced()
    {
        QFETCH(bool, reduced);
        desktop.screens.reducedMotion = reduced;
        appState->isRecording = true;
        // No size callback is passed: the root also works with an empty one.
        FloaterRoot root(*appState, ops, {});
        auto* floater = qobject_cast<DictationFloater*>(root.floater());
        QVERIFY(floater);
        // Changed after the root is made, because a root built with the flag already on would have
        // no change to animate.
        appState->floaterExpanded = true;
        settle();
        QCOMPARE(root.lastRefreshAnimated(), !reduced);
        QVERIFY(floater->showsPanel());
        if (reduced) {
            QCOMPARE(floater->panelOpacity(), 1.0);
        } else {
            // The virtual clock has not moved since the change, so the fade stands at its start
            // although events have been processed.
            QVERIFY(floater->panelOpacity() < 0.05);
            // A tenth of a second is already past the middle of the fade; the full settling time
            // added below brings it to its end.
            clock->clock.advance(0.1);
            settle();
            QVERIFY(floater->panelOpacity() > 0.5);
            clock->clock.advance(FloaterRouter::springSettleSeconds());
            settle();
            QCOMPARE(floater->panelOpacity(), 1.0);
        }
        // A change of another property switches without the root's animation.
        appState->liveTranscription = QStringLiteral("more words");
        settle();
        // The flag describes the last refresh alone, so a text change right after an animated one
        // clears it again.
        QVERIFY(!root.lastRefreshAnimated());
    }

    void theSignInPromptIsACard()
    {
        appState->showLoginPrompt = true;
        // A dictation runs as well, so the prompt has to win over the listening strip in a real
        // root too.
        appState->isRecording = true;
        QSizeF reported;
        FloaterRoot root(*appState, ops, [&](const QSizeF& size) { reported = size; });
        QCOMPARE(root.kind(), FloaterKind::loginPrompt);
        QVERIFY(root.findChild<QWidget*>(QStringLiteral("floater.loginPrompt")));
        QCOMPARE(reported.height(), 52.0);
    }

    // The row number picks which part of AppState the test fills in. A height of -1 means that the
    // card's height is not pinned down; the test then asks just for more than 30.
    void meetingAndCallRowsShowTheirFloaters_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<double>("height");
        QTest::newRow("incoming call") << 0 << "floater.incomingCall" << -1.0;
        QTest::newRow("call") << 1 << "floater.callPill" << 36.0;
        QTest::newRow("meeting") << 2 << "floater.meetingPill" << 36.0;
        QTest::newRow("meeting question") << 3 << "floater.meetingAsk" << -1.0;
    }
    void meetingAndCallRowsShowTheirFloaters()
    {
        QFETCH(int, row);
        QFETCH(QString, objectName);
        QFETCH(double, height);
        // The state is set before the root is built, so the floater must come from the
        // constructor's first refresh, without settle().
        if (row == 0)
            appState->incomingCall = AppState::IncomingCall{QStringLiteral("+3725550100"), QStringLiteral("Mari")};
        else if (row == 1)
            appState->callPhase = AppState::CallPhase::live(QStringLiteral("Ada"));
        else if (row == 2)
            appState->meetingPhase = AppState::MeetingPhase::recording;
        else
            appState->meetingAsk = AppState::MeetingAsk::start(MeetingWatch::Meeting{QStringLiteral("Zoom"), QStringLiteral("us.zoom.xos")});
        FloaterRoot root(*appState, ops, {});
        QVERIFY(root.floater());
        QCOMPARE(root.floater()->objectName(), objectName);
        if (height > 0)
            QCOMPARE(root.measuredSize().height(), height);
        else
            QVERIFY(root.measuredSize().height() > 30);
    }

    // Uses the real window controller with operations of its own in place of the noting ones, so
    // the clicks here change AppState and the effect itself is checked.
    void theWindowHostsTheRootAndReachesTheControllersOperations()
    {
        FloatingWindowController controller(*appState);
        appState->showSuggestions = true;
        controller.show(std::nullopt);
        settle();
        QCOMPARE(controller.root()->kind(), FloaterKind::result);
        QCOMPARE(controller.contentSize(), QSizeF(340, 44));
        // Done falls back on the window's own dismissal while AppState has none.
        auto* done = find<CountdownDoneButton>(controller.root(), QStringLiteral("resultStrip.done"));
        QVERIFY(done);
        // The button is a circle in a 32 x 32 square. The test clicks its centre, since a click
        // near a corner does not count.
        QTest::mouseClick(done, Qt::LeftButton, {}, QPoint(16, 16));
        // The state changes within the click; the window follows after settle().
        QVERIFY(!appState->showSuggestions.get());
        settle();
        QCOMPARE(controller.root()->kind(), FloaterKind::empty);
        // Stop reaches the controller's own stop: a running dictation starts stopping.
        appState->isRecording = true;
        appState->isStreamingEnabled = true;
        // Called on the operations directly, without a button, to check the connection to
        // AppState.
        controller.floaterOperations().stopRecording();
        QVERIFY(appState->isStopping);
        QVERIFY(!appState->isStreamingEnabled);
    }

    // ---- shared controls -------------------------------------------------------------------

    void countdownRing_data()
    {
        QTest::addColumn<int>("remaining");
        QTest::addColumn<int>("total");
        QTest::addColumn<std::optional<QString>>("help");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("tooltip");
        // The column holds an optional, so the rows need a value of that type; a bare std::nullopt
        // would not match it.
        const std::optional<QString> none;
        QTest::newRow("full") << 8 << 8 << none << 1.0 << "8" << "8s left. Click to dismiss (esc).";
        QTest::newRow("half") << 4 << 8 << none << 0.5 << "4" << "4s left. Click to dismiss (esc).";
        QTest::newRow("run out") << 0 << 8 << none << 0.0 << "0" << "Done (esc)";
        // Counts below zero are held at 0 for both the ring and the number, and the help loses its
        // count as it does at zero.
        QTest::newRow("below zero") << -3 << 8 << none << 0.0 << "0" << "Done (esc)";
        // The ring stops at a full turn, while the number and the help still give the true 10
        // seconds.
        QTest::newRow("above the total") << 10 << 8 << none << 1.0 << "10" << "10s left. Click to dismiss (esc).";
        // 7 / 20 = 0.35: the fraction is not rounded to steps.
        QTest::newRow("seven seconds") << 7 << 20 << none << 0.35 << "7" << "7s left. Click to dismiss (esc).";
        // A help text passed in replaces the standard one, even at zero, where "Done (esc)" would
        // stand.
        QTest::newRow("a given help wins") << 0 << 20 << std::optional<QString>(QStringLiteral("Not now")) << 0.0 << "0" << "Not now";
    }
    void countdownRing()
    {
        QFETCH(int, remaining);
        QFETCH(int, total);
        QFETCH(std::optional<QString>, help);
        QFETCH(double, fraction);
        QFETCH(QString, number);
        QFETCH(QString, tooltip);
        // The static functions are checked first, then a button given the same values, so a
        // failure tells whether the sums or the widget went wrong.
        QCOMPARE(CountdownDone::fraction(remaining, total), fraction);
        QCOMPARE(CountdownDone::number(remaining), number);
        QCOMPARE(CountdownDone::help(remaining, help), tooltip);
        CountdownDoneButton button;
        button.setCountdown(remaining, total, help);
        QCOMPARE(button.toolTip(), tooltip);
        QCOMPARE(button.centreText(), number);
        QCOMPARE(button.size(), QSize(32, 32));
    }

    void countdownSweepDrawsAFrameForEachHalfPixelTheArcMoves_data()
    {
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("frames");
        // The ring's radius is 12: a full turn is 75.4 px of arc.
        QTest::newRow("meeting question, 20 s: 3.8 px in 8 frames") << 20 << 8;
        // One second of 20 moves the arc 75.4 / 20 = 3.8 px, which is 7.5 half pixels and so 8
        // frames. One second of 8 moves it 9.4 px, 18.8 half pixels, so 19 frames. One second of 2
        // would need 75 frames, but 30 a second over the 0.9-second sweep allows 27.
        QTest::newRow("rewrite offer, 8 s: 9.4 px in 19 frames") << 8 << 19;
        QTest::newRow("2 s: 38 px, held to 30 frames a second") << 2 << 27;
    }
    void countdownSweepDrawsAFrameForEachHalfPixelTheArcMoves()
    {
        QFETCH(int, total);
        QFETCH(int, frames);
        CountdownDoneButton button;
        button.setCountdown(total, total);
        // Has to be on screen, because a widget that is not exposed gets no paint events and there
        // would be nothing to count.
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        settle();
        // Created after the window has settled, so the paints of its first showing are not among
        // the frames. Each paint notes the fraction drawn at that moment.
        PaintedFrames painted(&button, [&] { return button.displayedFraction(); });
        button.setCountdown(total - 1, total);
        // Longer than the sweep's 0.9 seconds, so the end is inside the run.
        painted.run(clock->clock, 1.2);
        // The first paint shows where the arc stood (5 ms on); then one frame per step, the
        // last on the end.
        QCOMPARE(painted.values.size(), 1 + frames);
        // The whole sweep takes 1 / total off the fraction in 0.9 seconds. The bound allows for 6
        // ms of it: with 20 seconds in total that is 0.006 / 0.9 / 20, about 0.0003.
        QVERIFY(painted.values.first() >= 1.0 - 0.006 / 0.9 / total);
        // The last frame has to land on the target itself, 19/20 for instance, or the ring would
        // stay slightly off until the next second.
        QCOMPARE(painted.values.last(), double(total - 1) / total);
        for (int i = 1; i < painted.values.size(); ++i)
            QVERIFY2(painted.values[i] < painted.values[i - 1], "the arc only shrinks");
        // Nothing more once the sweep has ended.
        painted.values.clear();
        // Half a second more on the clock must bring no paint at all, so a resting ring costs no
        // drawing.
        painted.run(clock->clock, 0.5);
        QCOMPARE(painted.values, QList<double>{});
    }

    // Follows one sweep by the clock, then the hover and click behaviour. displayedFraction() is
    // what is drawn at the moment; fraction() is the target and does not wait for the sweep.
    void countdownHoverShowsTheCrossAndSweepsTheArc()
    {
        CountdownDoneButton button;
        button.setCountdown(8, 8);
        QCOMPARE(button.displayedFraction(), 1.0);
        button.setCountdown(7, 8);
        QCOMPARE(button.displayedFraction(), 1.0); // the sweep starts where the arc stood
        clock->clock.advance(0.45);
        // Half of the 0.9 seconds gives the middle between 1.0 and 7/8, which is 0.9375.
        QVERIFY(std::abs(button.displayedFraction() - (1.0 + 0.875) / 2) < 1e-6);
        clock->clock.advance(0.45);
        QCOMPARE(button.displayedFraction(), 0.875);
        hover(&button, true);
        QCOMPARE(button.centreSymbol(), QStringLiteral("xmark"));
        QCOMPARE(button.centreText(), QString());
        // The cross takes the place of the number, while the ring keeps its value.
        QCOMPARE(button.fraction(), 0.875);
        hover(&button, false);
        QCOMPARE(button.centreText(), QStringLiteral("7"));
        int clicks = 0;
        connect(&button, &QAbstractButton::clicked, this, [&] { ++clicks; });
        QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(16, 16));
        // The corner point is about 21 px from the centre at (16, 16), beyond the radius of 16, so
        // of the two clicks just the first is counted.
        QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(1, 1)); // outside the circle
        QCOMPARE(clicks, 1);
    }

    void elapsedTime_data()
    {
        QTest::addColumn<std::optional<QDateTime>>("start");
        QTest::addColumn<QString>("text");
        // A fixed moment, so the rows do not depend on when they run. The test function passes the
        // same number as its "now"; the two must be changed together.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
        QTest::newRow("no start") << std::optional<QDateTime>() << "0:00";
        QTest::newRow("just started") << std::optional<QDateTime>(now) << "0:00";
        // Part seconds are dropped, not rounded, so 1:00 appears when the minute is really full.
        QTest::newRow("59.9 s") << std::optional<QDateTime>(now.addMSecs(-59'900)) << "0:59";
        // 3725 s = 62 x 60 + 5. Minutes run on past 59, as there is no field for hours.
        QTest::newRow("one hour, two minutes and five seconds") << std::optional<QDateTime>(now.addSecs(-3725)) << "62:05";
        // A start ahead of the clock, 3 seconds here, is held at zero and gives no negative time.
        QTest::newRow("a start in the future") << std::optional<QDateTime>(now.addSecs(3)) << "0:00";
    }
    void elapsedTime()
    {
        QFETCH(std::optional<QDateTime>, start);
        QFETCH(QString, text);
        QCOMPARE(Elapsed::text(start, QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC)), text);
    }

    // The label reads the shared clock and renews itself. The text is right straight after
    // advance(), without settle(), so its tick runs on the virtual clock and not on the event
    // loop.
    void elapsedLabelCountsOnTheClock()
    {
        ElapsedLabel label;
        label.setStart(clock->clock.date().addSecs(-61));
        label.show();
        QCOMPARE(label.text(), QStringLiteral("1:01"));
        clock->clock.advance(1.0);
        QCOMPARE(label.text(), QStringLiteral("1:02"));
    }

    void stripButtonLayers_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("hovered");
        QTest::addColumn<bool>("pressed");
        QTest::addColumn<int>("layers");
        QTest::addColumn<double>("opacity");
        // Hovering adds one layer and pressing adds another, so a pressed button under the pointer
        // is tinted twice.
        QTest::newRow("at rest") << true << false << false << 0 << 1.0;
        QTest::newRow("hovered") << true << true << false << 1 << 1.0;
        QTest::newRow("hovered and pressed: twice") << true << true << true << 2 << 1.0;
        // A disabled button takes no tint from the pointer and is drawn at 0.45 of its opacity.
        QTest::newRow("disabled and hovered: no hover layer") << false << true << false << 0 << 0.45;
    }
    void stripButtonLayers()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, hovered);
        QFETCH(bool, pressed);
        QFETCH(int, layers);
        QFETCH(double, opacity);
        StripButton button(true);
        // Disabled before the pointer enters, so the row tests that the hover is ignored and not
        // that an existing one is removed.
        button.setEnabled(enabled);
        if (hovered)
            hover(&button, true);
        button.setDown(pressed);
        QCOMPARE(button.hoverLayers(), layers);
        QCOMPARE(button.drawnOpacity(), opacity);
        // The fading is done by a graphics effect, which is there just while the button is
        // disabled.
        QCOMPARE(button.graphicsEffect() != nullptr, !enabled);
    }

    void pillButtonTones_data()
    {
        // The tone travels as a number and is cast back to the enum, so 0, 1 and 2 rely on the
        // order primary, neutral, destructive.
        QTest::addColumn<int>("tone");
        QTest::addColumn<QColor>("content");
        QTest::newRow("primary: white on the accent") << 0 << QColor(Qt::white);
        QTest::newRow("neutral: accent on the surface") << 1 << Theme::color(Theme::Role::accent, false);
        QTest::newRow("destructive: white on red") << 2 << QColor(Qt::white);
    }
    void pillButtonTones()
    {
        QFETCH(int, tone);
        QFETCH(QColor, content);
        // The buttons are children of this window because they take their colours from its
        // palette.
        QWidget window;
        window.setPalette(floaterPalette(false));
        auto* button = new FloaterPillButton(QStringLiteral("Add"), QStringLiteral("plus"),
                                             FloaterPillButton::Tone(tone), &window);
        // The same button without an icon, to measure by comparison what the icon adds.
        auto* bare = new FloaterPillButton(QStringLiteral("Add"), QString(), FloaterPillButton::Tone(tone), &window);
        QCOMPARE(button->contentColor(), content);
        if (tone == 0)
            QCOMPARE(button->fillColor(), window.palette().color(QPalette::Highlight));
        if (tone == 1)
            QCOMPARE(button->fillColor(), Theme::color(Theme::Role::surface, false));
        // alphaF() returns a float in Qt 6, and QCOMPARE wants both sides to be of one type, hence
        // 0.85f.
        if (tone == 2)
            QCOMPARE(button->fillColor().alphaF(), 0.85f);
        // The icon and its 5-px gap, or the title alone.
        QCOMPARE(button->sizeHint().width() - bare->sizeHint().width(), 15);
        hover(button, true);
        QCOMPARE(button->drawnOpacity(), 0.85);
        hover(button, false);
        QCOMPARE(button->drawnOpacity(), 1.0);
    }

    void infoChipGrowsWithItsText()
    {
        // The chip asks for the room its text needs and does not shorten it; shortening a device
        // name is left to the microphone chip.
        InfoChip chip(QStringLiteral("mic"), QStringLiteral("Mic"));
        const int shortWidth = chip.sizeHint().width();
        chip.setText(QStringLiteral("A very long microphone name that never gets cut"));
        QVERIFY(chip.sizeHint().width() > shortWidth + 150);
        QCOMPARE(chip.property("symbol").toString(), QStringLiteral("mic"));
    }

    // Draws each symbol and counts the pixels it leaves, because a name can be known to the table
    // and still draw nothing. A floater that starts using another symbol needs its name in this
    // list to be covered.
    void everySymbolTheFloatersNameIsDrawn()
    {
        const QStringList names{
            "xmark", "checkmark", "mic", "mic.fill", "mic.slash", "mic.slash.fill", "chevron.down", "chevron.up",
            "stop.fill", "arrow.up.left.and.arrow.down.right", "arrow.down.right.and.arrow.up.left", "pencil", "globe",
            "doc.text", "plus", "character.book.closed", "headphones", "person", "person.crop.circle",
            "person.2.fill", "person.badge.plus", "person.wave.2.fill", "person.2.wave.2.fill", "phone.fill",
            "phone.down.fill", "phone.arrow.up.right", "phone.arrow.down.left.fill", "phone.connection.fill",
            "record.circle", "clock.arrow.circlepath", "exclamationmark.triangle", "arrow.up.forward"};
        for (const QString& name : names) {
            QVERIFY2(Symbols::has(name), qPrintable(name));
            // Starts fully transparent, so any pixel with some alpha afterwards was put there by
            // the symbol.
            QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            Symbols::draw(painter, name, QRectF(0, 0, 32, 32), Qt::black);
            // The painter has to let go of the image before its pixels are read.
            painter.end();
            int inked = 0;
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 32; ++x)
                    inked += qAlpha(image.pixel(x, y)) > 0;
            // More than 20 of the 1024 pixels: low enough for thin strokes like a chevron, but too
            // many for a stray dot.
            QVERIFY2(inked > 20, qPrintable(name));
        }
        QVERIFY(!Symbols::has(QStringLiteral("no.such.symbol")));
    }

    // ---- listening strip and transcript -----------------------------------------------------

    void listeningStatusPrecedence_data()
    {
        // A slow cloud comes first, then connecting, then the elapsed time, for which the status
        // text is empty. Stop does not follow the status: it is enabled by the recording flag, so
        // "Cloud is slow" appears once with it disabled and once enabled.
        QTest::addColumn<bool>("stalled");
        QTest::addColumn<bool>("connecting");
        QTest::addColumn<bool>("recording");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("stopEnabled");
        QTest::newRow("cloud is slow even while connecting") << true << true << false << "Cloud is slow" << false;
        QTest::newRow("cloud is slow while recording") << true << false << true << "Cloud is slow" << true;
        QTest::newRow("connecting: starting, stop disabled") << false << true << false << "Starting" << false;
        QTest::newRow("recording: the elapsed time") << false << false << true << "" << true;
    }
    void listeningStatusPrecedence()
    {
        QFETCH(bool, stalled);
        QFETCH(bool, connecting);
        QFETCH(bool, recording);
        QFETCH(QString, status);
        QFETCH(bool, stopEnabled);
        appState->cloudStalled = stalled;
        appState->isConnecting = connecting;
        appState->isRecording = recording;
        // The model is checked first, then a strip built from the same state.
        const ListeningStripModel m = ListeningStripModel::present(*appState);
        QCOMPARE(m.statusText, status);
        QCOMPARE(m.stopEnabled, stopEnabled);
        QCOMPARE(m.waveformRecording, recording);
        // The longer explanation is there just for the slow cloud.
        QCOMPARE(m.statusHelp.isEmpty(), !stalled);

        ListeningStrip strip(*appState, ops);
        auto* label = find<QLabel>(&strip, QStringLiteral("listeningStrip.status"));
        auto* elapsed = find<QLabel>(&strip, QStringLiteral("elapsed"));
        auto* stop = find<StripIconButton>(&strip, QStringLiteral("listeningStrip.stop"));
        QVERIFY(label && elapsed && stop);
        // The status and the elapsed time share one place, so one of them is hidden whenever the
        // other shows. isVisibleTo() is used because the strip itself is not on screen.
        QCOMPARE(label->isVisibleTo(&strip), !status.isEmpty());
        QCOMPARE(elapsed->isVisibleTo(&strip), status.isEmpty());
        QCOMPARE(label->text(), status);
        if (stalled)
            QCOMPARE(label->palette().color(QPalette::WindowText), Theme::color(Theme::Role::warning, false));
        QCOMPARE(stop->isEnabled(), stopEnabled);
        QCOMPARE(stop->symbol(), QStringLiteral("stop.fill"));
        // Clicked in every row: a disabled button must swallow the click, which leaves the list of
        // calls empty.
        QTest::mouseClick(stop, Qt::LeftButton, {}, QPoint(16, 16));
        QCOMPARE(ops.calls, stopEnabled ? QStringList{QStringLiteral("stopRecording")} : QStringList{});
    }

    // Opens and closes the transcript with one button. The click writes the flag in AppState at
    // once; the symbol, the help and the size follow after settle(). The same button object is
    // used throughout, as the floater is not rebuilt.
    void expandButtonTogglesTheTranscript()
    {
        appState->isRecording = true;
        FloaterRoot root(*appState, ops, {});
        auto* expand = find<StripIconButton>(&root, QStringLiteral("listeningStrip.expand"));
        QVERIFY(expand);
        QCOMPARE(expand->symbol(), QStringLiteral("arrow.up.left.and.arrow.down.right"));
        QCOMPARE(expand->toolTip(), QStringLiteral("Expand transcript"));
        QTest::mouseClick(expand, Qt::LeftButton, {}, QPoint(16, 16));
        QVERIFY(appState->floaterExpanded.get());
        settle();
        QCOMPARE(expand->symbol(), QStringLiteral("arrow.down.right.and.arrow.up.left"));
        QCOMPARE(expand->toolTip(), QStringLiteral("Collapse transcript"));
        QVERIFY(root.measuredSize().height() > 44);
        QTest::mouseClick(expand, Qt::LeftButton, {}, QPoint(16, 16));
        QVERIFY(!appState->floaterExpanded.get());
        settle();
        QCOMPARE(expand->symbol(), QStringLiteral("arrow.up.left.and.arrow.down.right"));
        // Closing gives back the exact size of the strip, with nothing left over from the panel.
        QCOMPARE(root.measuredSize(), QSizeF(340, 44));
    }

    void languageMenuOfTheStrip_data()
    {
        QTest::addColumn<bool>("local");
        QTest::addColumn<QString>("help");
        QTest::newRow("cloud") << false << "Spoken language for the next cloud recording";
        QTest::newRow("on-device") << true << "Switch on-device language now, or download another model";
    }
    // The strip's help and badge follow the selected engine: "EN" on the device, "Auto" for the
    // cloud. Choosing from the menu is tried in the cloud row.
    void languageMenuOfTheStrip()
    {
        QFETCH(bool, local);
        QFETCH(QString, help);
        appState->engineSelection = local ? EngineSelection::local : EngineSelection::cloud;
        appState->isRecording = true;
        ListeningStrip strip(*appState, ops);
        StripButton* language = strip.languageMenu();
        QCOMPARE(language->toolTip(), help);
        auto* badge = find<QLabel>(&strip, QStringLiteral("listeningStrip.languageBadge"));
        QCOMPARE(badge->text(), local ? QStringLiteral("EN") : QStringLiteral("Auto"));
        if (!local) {
            // Fills the menu without opening it, so the test can read and trigger the entries with
            // no popup on screen.
            language->buildMenu();
            const QList<QAction*> actions = language->pullDownMenu()->actions();
            // Found by its title, so the test does not depend on where German stands in the list.
            auto german = std::find_if(actions.begin(), actions.end(),
                                       [](QAction* a) { return a->text() == QLatin1String("German"); });
            QVERIFY(german != actions.end());
            (*german)->trigger();
            // The menu shows the name but passes on the three-letter code.
            QCOMPARE(ops.calls, QStringList{QStringLiteral("selectLanguage(deu)")});
        }
    }

    void transcriptPanelTexts_data()
    {
        QTest::addColumn<QString>("live");
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("placeholder");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("footer");
        // Two rows cover both values of each input: no text and some text, cloud and local,
        // inserting at the end and typing along.
        QTest::newRow("empty: the placeholder") << "" << false << false << "Start speaking when you're ready." << true << "Cloud" << "Text is inserted when you stop.";
        QTest::newRow("text on this computer, streaming") << "Hello there" << true << true << "Hello there" << false << "On this computer" << "Typed as you speak.";
    }
    void transcriptPanelTexts()
    {
        QFETCH(QString, live);
        QFETCH(bool, local);
        QFETCH(bool, streaming);
        QFETCH(QString, text);
        QFETCH(bool, placeholder);
        QFETCH(QString, source);
        QFETCH(QString, footer);
        appState->liveTranscription = live;
        // The panel names its source after the engine in use, which is a different field from the
        // engineSelection that the strip's language menu reads.
        appState->isUsingLocalEngine = local;
        appState->inputMode = streaming ? InputMode::streaming : InputMode::clipboard;
        // Model and panel are held against the same columns, so the widget cannot drift away from
        // the model unnoticed.
        const TranscriptPanelModel m = TranscriptPanelModel::present(*appState);
        QCOMPARE(m.text, text);
        QCOMPARE(m.placeholder, placeholder);
        QCOMPARE(m.source, source);
        QCOMPARE(m.footer, footer);
        TranscriptPanel panel(*appState);
        QCOMPARE(find<QLabel>(&panel, QStringLiteral("transcriptPanel.source"))->text(), source);
        QCOMPARE(find<QLabel>(&panel, QStringLiteral("transcriptPanel.footer"))->text(), footer);
        QCOMPARE(panel.showsPlaceholder(), placeholder);
        QCOMPARE(panel.shownText(), text);
    }

    void longTranscriptsKeepTheNewestWords_data()
    {
        QTest::addColumn<int>("words");
        QTest::newRow("a short text stays whole") << 5;
        QTest::newRow("a long text is cut at its head") << 200;
    }
    // A transcript is cut at its start, because the words just spoken matter most. Checks that the
    // result fits in four lines, ends with the newest word and could not have kept one word more.
    void longTranscriptsKeepTheNewestWords()
    {
        QFETCH(int, words);
        QStringList list;
        // The words are numbered, so the test can tell from the result which of them were kept.
        for (int i = 0; i < words; ++i)
            list << QStringLiteral("word%1").arg(i);
        const QString text = list.join(QLatin1Char(' '));
        const QFont font = FloaterLook::font(13);
        const double width = 308;
        const QString shown = TranscriptText::headTruncated(text, font, width);
        QVERIFY(TranscriptText::lineCount(shown, font, width) <= 4);
        QVERIFY(shown.endsWith(QStringLiteral("word%1").arg(words - 1)));
        // Five words fit, so they must come back unchanged and without an ellipsis.
        if (words == 5) {
            QCOMPARE(shown, text);
            return;
        }
        QVERIFY(shown.startsWith(QChar(0x2026)));
        // As many of the newest words as fit: one more older word would not.
        const QStringList kept = shown.mid(1).split(QLatin1Char(' '));
        // The newest word that was dropped. If 50 of 200 words are kept, word150 to word199, it is
        // at 200 - 50 - 1 = 149. Put back after the ellipsis, it must push the text onto a fifth
        // line.
        const QString oneMore = QChar(0x2026) + list.at(words - kept.size() - 1) + QLatin1Char(' ') + shown.mid(1);
        QVERIFY(TranscriptText::lineCount(oneMore, font, width) > 4);
        QCOMPARE(TranscriptText::lineCount(shown, font, width), 4);

        // The panel does not grow past four lines.
        appState->liveTranscription = text;
        appState->isRecording = true;
        appState->floaterExpanded = true;
        FloaterRoot root(*appState, ops, {});
        const double fourLines = root.measuredSize().height();
        // The panel is already full, so longer text may change its words but not its height.
        appState->liveTranscription = text + QStringLiteral(" and even more words at the end");
        settle();
        QCOMPARE(root.measuredSize().height(), fourLines);
        QVERIFY(root.findChild<TranscriptPanel*>()->shownText().endsWith(QStringLiteral("at the end")));
    }

    // There is no space to cut at, so whole words cannot be dropped. The cut goes through the word
    // itself, and its end still has to be kept.
    void oneGiantWordIsCutInside()
    {
        const QString text = QString(2000, QLatin1Char('x')) + QStringLiteral("END");
        const QString shown = TranscriptText::headTruncated(text, FloaterLook::font(13), 308);
        QVERIFY(shown.startsWith(QChar(0x2026)));
        QVERIFY(shown.endsWith(QStringLiteral("END")));
        QVERIFY(TranscriptText::lineCount(shown, FloaterLook::font(13), 308) <= 4);
    }

    // Both strips hold the size of 340 x 44 whatever their text: a label that is too long is
    // shortened in place of widening or wrapping the strip.
    void busyAndNoticeStripsStayOnOneLine()
    {
        appState->isProcessingTemplate = true;
        appState->processingLabel = QStringLiteral("Formatting a very long template name that cannot fit on the strip");
        FloaterRoot root(*appState, ops, {});
        QCOMPARE(root.kind(), FloaterKind::templateBusy);
        QCOMPARE(root.measuredSize(), QSizeF(340, 44));
        auto* label = find<OneLineLabel>(&root, QStringLiteral("busyStrip.label"));
        QCOMPARE(find<QLabel>(&root, QStringLiteral("busyStrip.detail"))->text(), QStringLiteral("One moment"));
        // shownText() is the shortened form that is drawn, while text() still gives the label in
        // full.
        QVERIFY(label->shownText().endsWith(QChar(0x2026)));
        appState->processingLabel = QStringLiteral("Formatting");
        settle();
        QCOMPARE(label->text(), QStringLiteral("Formatting"));

        // Two different floaters follow each other here with the same size.
        appState->isProcessingTemplate = false;
        appState->dictationNotice = QStringLiteral("Microphone busy");
        settle();
        QCOMPARE(root.kind(), FloaterKind::notice);
        QCOMPARE(find<QLabel>(&root, QStringLiteral("noticeStrip.text"))->text(), QStringLiteral("Microphone busy"));
        QCOMPARE(root.measuredSize(), QSizeF(340, 44));
    }

    // ---- microphone --------------------------------------------------------------------------

    void microphoneCheckMarks_data()
    {
        QTest::addColumn<std::optional<QString>>("choice");
        QTest::addColumn<QList<bool>>("checks"); // default, then each device
        // The first value is the system default, the others are the three devices in their order.
        QTest::newRow("nothing chosen: the default") << std::optional<QString>() << QList<bool>{true, false, false, false};
        QTest::newRow("a device chosen") << std::optional<QString>(QStringLiteral("usb-2")) << QList<bool>{false, false, true, false};
        // A chosen device that is unplugged marks nothing. The mark does not move to the default,
        // since the stored choice is still there.
        QTest::newRow("a stored device not present: none") << std::optional<QString>(QStringLiteral("gone")) << QList<bool>{false, false, false, false};
        // Uids are compared letter for letter, so another case is another device.
        QTest::newRow("the comparison is exact") << std::optional<QString>(QStringLiteral("USB-2")) << QList<bool>{false, false, false, false};
    }
    void microphoneCheckMarks()
    {
        QFETCH(std::optional<QString>, choice);
        QFETCH(QList<bool>, checks);
        // The first two devices share a title on purpose: just the uid tells them apart.
        const std::vector<AudioInputDevice> devices{{1, QStringLiteral("usb-1"), QStringLiteral("Headset")},
                                                    {2, QStringLiteral("usb-2"), QStringLiteral("Headset")},
                                                    {3, QStringLiteral("built-in"), QStringLiteral("Built-in")}};
        const QList<MicrophoneMenuItem> items = MicrophoneMenuContent::items(choice, devices);
        // The default, a divider and three devices.
        QCOMPARE(items.size(), 5);
        QCOMPARE(items.at(0).title, QStringLiteral("System default"));
        QCOMPARE(items.at(1).kind, MicrophoneMenuItem::Kind::divider);
        // Skips the item at 1, the divider, so the list has one value for each entry that can be
        // chosen.
        QList<bool> got{items.at(0).checked};
        for (int i = 2; i < items.size(); ++i)
            got << items.at(i).checked;
        QCOMPARE(got, checks);
        // Two devices of one name are both listed, each with its own uid.
        QCOMPARE(items.at(2).uid, std::optional<QString>(QStringLiteral("usb-1")));
        QCOMPARE(items.at(3).uid, std::optional<QString>(QStringLiteral("usb-2")));
        // The chip's menu shows no check marks.
        for (const MicrophoneMenuItem& item : MicrophoneMenuContent::items(choice, devices, false))
            QVERIFY(!item.checked);
    }

    // The menu must be built anew for each opening, as devices come and go in between. Action
    // pointers are fetched again after each buildMenu() for the same reason.
    void microphoneMenuReadsTheDevicesAtEachOpeningAndChooses()
    {
        audio->system.addDevice({10, QStringLiteral("usb-1"), QStringLiteral("USB Microphone")});
        appState->isRecording = true;
        ListeningStrip strip(*appState, ops);
        StripButton* microphone = strip.microphoneMenu();
        QCOMPARE(microphone->property("symbol").toString(), QStringLiteral("mic"));
        microphone->buildMenu();
        // The default, a divider and one device.
        QCOMPARE(microphone->pullDownMenu()->actions().size(), 3);
        audio->system.addDevice({11, QStringLiteral("usb-2"), QStringLiteral("Desk Mic")});
        microphone->buildMenu();
        const QList<QAction*> actions = microphone->pullDownMenu()->actions();
        QCOMPARE(actions.size(), 4);
        // Nothing is chosen yet, so the mark is on the default. The mark is a symbol property on
        // the action, which is what the test reads.
        QCOMPARE(actions.at(0)->property("symbol").toString(), QStringLiteral("checkmark"));
        // Position 3 is the second device, after the default, the divider and the first device.
        actions.at(3)->trigger();
        QCOMPARE(AudioInputSelection::shared().preferredUID.get(), std::optional<QString>(QStringLiteral("usb-2")));
        microphone->buildMenu();
        QCOMPARE(microphone->pullDownMenu()->actions().at(3)->property("symbol").toString(), QStringLiteral("checkmark"));
        QCOMPARE(microphone->pullDownMenu()->actions().at(0)->property("symbol").toString(), QString());
        // Picking the default clears the stored uid. It does not store the uid of the current
        // default device, so the choice keeps following the system.
        microphone->pullDownMenu()->actions().at(0)->trigger();
        QCOMPARE(AudioInputSelection::shared().preferredUID.get(), std::optional<QString>());
    }

    // With nothing chosen the chip names the system's default input; afterwards it follows the
    // choice. Its text is a short form, while the accessible name stays complete.
    void microphoneChipShowsTheShortNameAndFollowsTheChoice()
    {
        audio->system.addDevice({10, QStringLiteral("usb-1"), QStringLiteral("Rode NT-USB Microphone")});
        audio->system.addDevice({11, QStringLiteral("usb-2"), QStringLiteral("A Very Long Conference Speakerphone")});
        audio->system.setDefaultInput(10);
        MicrophoneChip chip(AudioInputSelection::shared());
        // The word "Microphone" at the end is dropped, as the chip's own symbol says it.
        QCOMPARE(chip.text(), QStringLiteral("Rode NT-USB"));
        const int before = chip.sizeHint().width();
        AudioInputSelection::shared().preferredUID = QStringLiteral("usb-2");
        settle();
        // Cut to 17 characters and an ellipsis, 18 in all.
        QCOMPARE(chip.text(), QStringLiteral("A Very Long Confe\u2026"));
        QVERIFY(chip.sizeHint().width() > before);
        // A screen reader says the whole name.
        QCOMPARE(chip.button()->accessibleName(), QStringLiteral("Microphone: A Very Long Conference Speakerphone"));
        QCOMPARE(chip.button()->toolTip(),
                 QStringLiteral("Microphone. Switches at once, also while recording or on a call."));
        chip.button()->buildMenu();
        const QList<QAction*> actions = chip.menu()->actions();
        // The default, a divider and two devices. A device is chosen at this point, and still no
        // entry is marked in the chip's menu.
        QCOMPARE(actions.size(), 4);
        for (QAction* action : actions)
            QVERIFY(!action->isChecked());
        actions.at(2)->trigger();
        QCOMPARE(AudioInputSelection::shared().preferredUID.get(), std::optional<QString>(QStringLiteral("usb-1")));
    }

    void shortLanguageTags_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("tag");
        // The first two letters would give ES, which is the tag for Spanish, so Estonian needs a
        // row in the table. Portuguese needs one as well: PT, not PO.
        QTest::newRow("est: ET, not ES") << "est" << "ET";
        QTest::newRow("spa: ES") << "spa" << "ES";
        QTest::newRow("por: PT") << "por" << "PT";
        QTest::newRow("zho: ZH") << "zho" << "ZH";
        // The fallback for codes outside the table.
        QTest::newRow("a code without a row: its first two letters") << "xyz" << "XY";
    }
    void shortLanguageTags()
    {
        QFETCH(QString, code);
        QFETCH(QString, tag);
        QCOMPARE(LanguageTag::shortTag(code), tag);
        QCOMPARE(LanguageTag::shortTags().size(), 18);
    }

    // ---- result floater ---------------------------------------------------------------------

    void busyLabels_data()
    {
        QTest::addColumn<std::optional<QString>>("style");
        QTest::addColumn<QString>("label");
        QTest::newRow("cleanup") << std::optional<QString>(QStringLiteral("cleanup")) << "Cleaning up…";
        QTest::newRow("improve") << std::optional<QString>(QStringLiteral("improve")) << "Improving…";
        QTest::newRow("translate") << std::optional<QString>(QStringLiteral("translate")) << "Translating…";
        QTest::newRow("template") << std::optional<QString>(QStringLiteral("template")) << "Applying template…";
        // Styles without a wording of their own share "Updating…", and so does a missing style.
        QTest::newRow("shorten") << std::optional<QString>(QStringLiteral("shorten")) << "Updating…";
        QTest::newRow("no style") << std::optional<QString>() << "Updating…";
        QTest::newRow("Cleanup with a capital: exact names only") << std::optional<QString>(QStringLiteral("Cleanup")) << "Updating…";
    }
    void busyLabels()
    {
        QFETCH(std::optional<QString>, style);
        QFETCH(QString, label);
        QCOMPARE(ResultFloater::busyLabel(style), label);
        // One ellipsis character, not three dots.
        QVERIFY(label.endsWith(QChar(0x2026)));
    }

    void resultFloaterStates_data()
    {
        QTest::addColumn<bool>("expanded");
        QTest::addColumn<bool>("applying");
        QTest::addColumn<bool>("panel");
        QTest::addColumn<bool>("busy");
        QTest::newRow("collapsed") << false << false << false << false;
        QTest::newRow("expanded") << true << false << true << false;
        // The rewrite wins over the expanded flag, which may still be set from before. The panel
        // must close without the flag being cleared.
        QTest::newRow("a rewrite runs: busy, no panel, whatever expanded holds") << true << true << false << true;
        QTest::newRow("a rewrite runs collapsed") << false << true << false << true;
    }
    // Checks the model first and then a real floater: result strip and busy strip take turns, so
    // exactly one of them is visible in each row.
    void resultFloaterStates()
    {
        QFETCH(bool, expanded);
        QFETCH(bool, applying);
        QFETCH(bool, panel);
        QFETCH(bool, busy);
        appState->showSuggestions = true;
        appState->floaterExpanded = expanded;
        appState->isApplyingSuggestion = applying;
        appState->applyingStyle = applying ? std::optional<QString>(QStringLiteral("formal")) : std::nullopt;
        const ResultFloaterModel m = ResultFloaterModel::present(*appState);
        QCOMPARE(m.showsPanel, panel);
        QCOMPARE(m.busy, busy);
        FloaterRoot root(*appState, ops, {});
        auto* floater = qobject_cast<ResultFloater*>(root.floater());
        QVERIFY(floater);
        QCOMPARE(floater->showsPanel(), panel);
        QCOMPARE(floater->resultStrip()->isVisibleTo(floater), !busy);
        QCOMPARE(floater->busyStrip()->isVisibleTo(floater), busy);
        if (busy) {
            // The row's style is "formal", which has no wording of its own and gets the general
            // one.
            QCOMPARE(floater->busyStrip()->label(), QStringLiteral("Updating…"));
            QCOMPARE(floater->busyStrip()->detail(), QStringLiteral("Keep writing"));
            // Holds for the expanded row too: the height of the hidden panel must not be counted.
            QCOMPARE(root.measuredSize(), QSizeF(340, 44));
        }
    }

    // Goes through one offer from start to end: closed, open, closed again, half run out, and then
    // the two buttons that call operations. The widgets are looked up once and reused, so the
    // strip has to update them in place.
    void resultStripFollowsTheExpandedFlag()
    {
        appState->showSuggestions = true;
        appState->resultTitle = QStringLiteral("Inserted, cleaned up");
        // 8 is the full count of the offer, so the ring starts at 1.0; the 4 set further down is
        // half of it.
        appState->suggestionDismissRemainingSeconds = 8;
        FloaterRoot root(*appState, ops, {});
        auto* improve = find<StripButton>(&root, QStringLiteral("resultStrip.improve"));
        auto* more = find<StripButton>(&root, QStringLiteral("resultStrip.more"));
        auto* done = find<CountdownDoneButton>(&root, QStringLiteral("resultStrip.done"));
        QVERIFY(improve && more && done);
        QCOMPARE(find<QLabel>(&root, QStringLiteral("resultStrip.title"))->text(), QStringLiteral("Inserted, cleaned up"));
        QCOMPARE(find<SymbolView>(&root, QStringLiteral("resultStrip.check"))->symbol(), QStringLiteral("checkmark"));
        QCOMPARE(improve->toolTip(), QStringLiteral("Improve wording"));
        QCOMPARE(improve->property("symbol").toString(), QStringLiteral("pencil"));
        // The shortcut works while the open panel has focus, so its number is hidden as long as
        // the panel is closed.
        QVERIFY(!find<QLabel>(&root, QStringLiteral("resultStrip.improve.key"))->isVisibleTo(improve));
        QCOMPARE(more->toolTip(), QStringLiteral("More correction tools"));
        QCOMPARE(more->property("symbol").toString(), QStringLiteral("chevron.down"));
        QVERIFY(!more->filled());
        QCOMPARE(done->fraction(), 1.0);
        QCOMPARE(done->toolTip(), QStringLiteral("8s left. Click to dismiss (esc)."));

        QTest::mouseClick(more, Qt::LeftButton);
        // Changed by the click itself. The list of operations at the end has no entry for it, so
        // opening the panel goes straight to AppState.
        QVERIFY(appState->floaterExpanded.get());
        settle();
        QVERIFY(more->filled());
        QCOMPARE(more->toolTip(), QStringLiteral("Collapse correction tools"));
        QCOMPARE(more->property("symbol").toString(), QStringLiteral("chevron.up"));
        auto* key = find<QLabel>(&root, QStringLiteral("resultStrip.improve.key"));
        QVERIFY(key->isVisibleTo(improve));
        QCOMPARE(key->text(), QStringLiteral("1"));
        QCOMPARE(key->palette().color(QPalette::WindowText), Theme::color(Theme::Role::muted, false));
        QCOMPARE(improve->toolTip(), QStringLiteral("Improve wording (1 while this panel has focus)"));
        QVERIFY(root.findChild<CorrectionsPanel*>()->isVisibleTo(&root));

        QTest::mouseClick(more, Qt::LeftButton);
        QVERIFY(!appState->floaterExpanded.get());
        settle();
        QVERIFY(!more->filled());
        QCOMPARE(root.measuredSize(), QSizeF(340, 44));

        appState->suggestionDismissRemainingSeconds = 4;
        settle();
        // This is the target and not the drawn value, so the virtual clock need not be moved on.
        QCOMPARE(done->fraction(), 0.5);

        QTest::mouseClick(improve, Qt::LeftButton);
        QTest::mouseClick(done, Qt::LeftButton, {}, QPoint(16, 16));
        // The three places are the style, the template's id and the language; a dash stands for
        // one that is not given.
        QCOMPARE(ops.calls, (QStringList{QStringLiteral("applySuggestion(improve,-,-)"), QStringLiteral("dismissSuggestions")}));
    }

    // The palette is switched from light to dark and back on a root that already exists. The title
    // on the strip and one nested in the panel are both followed, because each has to pick up the
    // new colours after it was built.
    void colorsFollowTheWindowsPalette()
    {
        appState->showSuggestions = true;
        appState->floaterExpanded = true;
        FloaterRoot root(*appState, ops, {});
        root.setPalette(floaterPalette(false));
        settle();
        auto* title = find<QLabel>(&root, QStringLiteral("resultStrip.title"));
        auto* translate = root.findChild<PanelMenuLabel*>(QStringLiteral("correctionsPanel.translate"));
        auto* translateTitle = translate->findChild<QLabel*>(QStringLiteral("title"));
        QCOMPARE(title->palette().color(QPalette::WindowText), Theme::color(Theme::Role::foreground, false));
        root.setPalette(floaterPalette(true));
        settle();
        QCOMPARE(title->palette().color(QPalette::WindowText), Theme::color(Theme::Role::foreground, true));
        QCOMPARE(translateTitle->palette().color(QPalette::WindowText), Theme::color(Theme::Role::foreground, true));
        // Going back shows that the colours are worked out at each change and not just the first
        // time.
        root.setPalette(floaterPalette(false));
        settle();
        QCOMPARE(translateTitle->palette().color(QPalette::WindowText), Theme::color(Theme::Role::foreground, false));
    }

    void hoveringTheResultFloaterPausesTheOffer()
    {
        appState->showSuggestions = true;
        FloaterRoot root(*appState, ops, {});
        // Sent to the floater and not to the root, as the floater is the widget that reacts to the
        // pointer.
        hover(root.floater(), true);
        hover(root.floater(), false);
        QCOMPARE(ops.calls, (QStringList{QStringLiteral("suggestionBarHoverChanged(true)"),
                                         QStringLiteral("suggestionBarHoverChanged(false)")}));
    }

    void correctionsPanelStyleButtons_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("key");
        // The keys go from 2 to 5, since 1 belongs to the Improve button on the strip above.
        // "Shorter" and "Clean" send the styles "shorten" and "cleanup", so label and style are
        // separate columns.
        QTest::newRow("shorter") << "shorten" << "Shorter" << "2";
        QTest::newRow("formal") << "formal" << "Formal" << "3";
        QTest::newRow("friendly") << "friendly" << "Friendly" << "4";
        QTest::newRow("clean") << "cleanup" << "Clean" << "5";
    }
    void correctionsPanelStyleButtons()
    {
        QFETCH(QString, style);
        QFETCH(QString, label);
        QFETCH(QString, key);
        CorrectionsPanel panel(*appState, ops);
        // The buttons are named after the style they apply, so the row's style finds its button
        // and is also what the click must send.
        auto* button = find<StripButton>(&panel, QStringLiteral("correctionsPanel.") + style);
        QVERIFY(button);
        QCOMPARE(button->accessibleName(), label);
        QCOMPARE(button->findChild<QLabel*>(QStringLiteral("key"))->text(), key);
        QCOMPARE(button->height() > 0 ? button->maximumHeight() : 32, 32);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(ops.calls, QStringList{QStringLiteral("applySuggestion(%1,-,-)").arg(style)});
    }

    void translatePassesTheLanguagesName()
    {
        CorrectionsPanel panel(*appState, ops);
        PanelMenuLabel* translate = panel.translateMenu();
        QCOMPARE(translate->toolTip(), QStringLiteral("Translate to…"));
        QCOMPARE(translate->property("symbol").toString(), QStringLiteral("globe"));
        translate->buildMenu();
        const QList<QAction*> actions = translate->pullDownMenu()->actions();
        QCOMPARE(actions.size(), 18);
        QCOMPARE(actions.first()->text(), QStringLiteral("English"));
        QCOMPARE(actions.last()->text(), QStringLiteral("Chinese"));
        // Position 2 in the list is German.
        actions.at(2)->trigger();
        // Passes the language's name, unlike the strip's language menu, which passes a code like
        // "deu".
        QCOMPARE(ops.calls, QStringList{QStringLiteral("applySuggestion(translate,-,German)")});
    }

    void templateMenuOnlyForTheCloudWithModes_data()
    {
        QTest::addColumn<bool>("cloud");
        QTest::addColumn<bool>("modes");
        QTest::addColumn<bool>("shown");
        QTest::newRow("cloud with modes") << true << true << true;
        QTest::newRow("cloud without modes") << true << false << false;
        // Templates are not offered for the user's own provider, even when modes are known.
        QTest::newRow("own provider with modes") << false << true << false;
    }
    void templateMenuOnlyForTheCloudWithModes()
    {
        QFETCH(bool, cloud);
        QFETCH(bool, modes);
        QFETCH(bool, shown);
        appState->suggestionUsesCloud = cloud;
        // Three modes, of which one may be offered: the built-in one and the one with "talve" in
        // its third field must be left out, so that just "Meeting notes" remains.
        std::vector<ModeInfo> list{{QStringLiteral("builtin-email"), QStringLiteral("Email"), {}, {}, {}},
                                   {QStringLiteral("m1"), QStringLiteral("Meeting notes"), QStringLiteral("notes"), {}, {}},
                                   {QStringLiteral("m2"), QStringLiteral("Legacy"), QStringLiteral("talve"), {}, {}}};
        if (modes)
            appState->availableModes = list;
        CorrectionsPanel panel(*appState, ops);
        panel.resize(308, panel.sizeHint().height());
        QCOMPARE(panel.templateMenu()->isVisibleTo(&panel), shown);
        // An empty widget takes the place of the hidden menu, so exactly one of the two is
        // visible.
        QCOMPARE(panel.findChild<QWidget*>(QStringLiteral("correctionsPanel.templateSpace"))->isVisibleTo(&panel), !shown);
        // Translate keeps half of the row either way.
        panel.show();
        settle();
        // Two halves with a gap of 4: (308 - 4) / 2 = 152, with 1 px allowed for rounding.
        QVERIFY(std::abs(panel.translateMenu()->width() - (308 - 4) / 2) <= 1);
        if (shown) {
            QCOMPARE(panel.templateMenu()->toolTip(), QStringLiteral("Apply a template"));
            panel.templateMenu()->buildMenu();
            const QList<QAction*> actions = panel.templateMenu()->pullDownMenu()->actions();
            QCOMPARE(actions.size(), 1);
            QCOMPARE(actions.at(0)->text(), QStringLiteral("Meeting notes"));
            actions.at(0)->trigger();
            // The template is passed by its id and not by the title in the menu.
            QCOMPARE(ops.calls, QStringList{QStringLiteral("applySuggestion(template,m1,-)")});
        }
    }

    // ---- word question -------------------------------------------------------------------------

    void wordQuestionTexts_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("heardAs");
        QTest::addColumn<int>("remaining");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("help");
        QTest::newRow("heard otherwise") << "Talvenor" << "tall ven or" << 20 << "Add \u201CTalvenor\u201D to your words?"
                                         << "Dictation wrote \u201Ctall ven or\u201D" << "Not now (esc). Closes by itself in 20s.";
        // An empty second part gives the other subtitle, so no empty pair of quotes appears.
        QTest::newRow("nothing heard") << "Kuressaare" << "" << 19 << "Add \u201CKuressaare\u201D to your words?"
                                       << "Dictation will spell it this way" << "Not now (esc). Closes by itself in 19s.";
    }
    // Checks the texts in the model, then on the card, then the countdown and both buttons.
    void wordQuestionTexts()
    {
        QFETCH(QString, word);
        QFETCH(QString, heardAs);
        QFETCH(int, remaining);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(QString, help);
        const WordFixAskModel m = WordFixAskModel::present(WordFix{word, heardAs}, remaining);
        QCOMPARE(m.title, title);
        QCOMPARE(m.subtitle, subtitle);
        QCOMPARE(m.dismissHelp, help);
        appState->wordFixAsk = WordFix{word, heardAs};
        appState->wordFixAskRemainingSeconds = remaining;
        FloaterRoot root(*appState, ops, {});
        QCOMPARE(root.kind(), FloaterKind::wordFixAsk);
        QCOMPARE(find<QLabel>(&root, QStringLiteral("wordFixAsk.title"))->text(), title);
        QCOMPARE(find<QLabel>(&root, QStringLiteral("wordFixAsk.subtitle"))->text(), subtitle);
        QCOMPARE(find<SymbolView>(&root, QStringLiteral("wordFixAsk.icon"))->symbol(), QStringLiteral("character.book.closed"));
        auto* dismiss = find<CountdownDoneButton>(&root, QStringLiteral("wordFixAsk.dismiss"));
        QCOMPARE(dismiss->toolTip(), help);
        // The full count is 20 seconds, so the rows give 1.0 and 19 / 20 = 0.95.
        QCOMPARE(dismiss->fraction(), remaining / 20.0);
        auto* add = find<FloaterPillButton>(&root, QStringLiteral("wordFixAsk.add"));
        QCOMPARE(add->tone(), FloaterPillButton::Tone::primary);
        QCOMPARE(add->icon(), QStringLiteral("plus"));
        QCOMPARE(add->toolTip(), QStringLiteral("Dictation writes it your way from now on, on every device signed in to your account."));
        // The ring's help follows the countdown.
        appState->wordFixAskRemainingSeconds = remaining - 1;
        settle();
        QCOMPARE(dismiss->toolTip(), QStringLiteral("Not now (esc). Closes by itself in %1s.").arg(remaining - 1));
        QTest::mouseClick(add, Qt::LeftButton);
        QTest::mouseClick(dismiss, Qt::LeftButton, {}, QPoint(16, 16));
        QCOMPARE(ops.calls, (QStringList{QStringLiteral("addWordFix"), QStringLiteral("dismissWordFixAsk")}));
    }

    // The same card gets a longer word while it is open. It must grow to show the whole title, and
    // the root has to measure it again although the kind has not changed.
    void aLongWordWidensTheCard()
    {
        appState->wordFixAsk = WordFix{QStringLiteral("Kiwi"), QString()};
        FloaterRoot root(*appState, ops, {});
        const double narrow = root.measuredSize().width();
        appState->wordFixAsk = WordFix{QStringLiteral("Pneumonoultramicroscopicsilicovolcanoconiosis"), QString()};
        settle();
        QVERIFY(root.measuredSize().width() > narrow + 150);
        auto* title = find<QLabel>(&root, QStringLiteral("wordFixAsk.title"));
        // The label is at least as wide as its text needs, so nothing is cut.
        QVERIFY(title->width() >= title->sizeHint().width());
    }

    // Entering and leaving the card each set the hover flag and restart the timer, but leave the
    // seconds as they are, so the count goes on from 12 and does not begin again.
    void hoverKeepsTheSeconds()
    {
        appState->wordFixAsk = WordFix{QStringLiteral("Talvenor"), QString()};
        appState->wordFixAskRemainingSeconds = 12;
        FloaterRoot root(*appState, ops, {});
        QWidget* card = root.floater();
        hover(card, true);
        QVERIFY(appState->isWordFixAskHovered);
        // The flag is already on, so this second entry is ignored: three events, two calls.
        hover(card, true); // no change: nothing
        hover(card, false);
        QVERIFY(!appState->isWordFixAskHovered);
        QCOMPARE(ops.calls, (QStringList{QStringLiteral("restartWordFixAskTimer"), QStringLiteral("restartWordFixAskTimer")}));
        QCOMPARE(appState->wordFixAskRemainingSeconds.get(), 12);
        // Once the question has gone the handler does nothing.
        ops.calls.clear();
        appState->wordFixAsk = std::nullopt;
        // Called directly, since the pointer can still be reported over a card whose question has
        // just been answered. The handler must then neither set the flag nor restart a timer.
        WordFixAskCard::hoverChanged(*appState, ops, true);
        QVERIFY(!appState->isWordFixAskHovered);
        QVERIFY(ops.calls.isEmpty());
    }
};

// Supplies main() with a QApplication, which the widgets need; the include after it brings in the
// code moc generates for the test class in this .cpp.
QTEST_MAIN(FloatersTest)
#include "FloatersTest.moc"
