// The floaters of meetings and calls: their presenters as tables, and the widgets
// offscreen, found by object name and clicked, against the controller's state set
// directly and a recording operations object with a fake phone line.

#include "app/AppState.h"
#include "audio/AudioInputSelection.h"
#include "foundation/Log.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimDesktop.h"
#include "support/TestEnv.h"
#include "ui/floating/CallFloaters.h"
#include "ui/floating/ContactSearch.h"
#include "ui/floating/FloaterControls.h"
#include "ui/floating/FloaterOperations.h"
#include "ui/floating/FloaterRoot.h"
#include "ui/floating/FloatingWindowController.h"
#include "ui/floating/MeetingFloaters.h"
#include "ui/floating/SymbolView.h"
#include "FloatersTestSupport.h"

#include <QApplication>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace talvenor;
using namespace talvenor::test;

using Contacts = std::vector<APIService::Contact>;
using Participants = std::vector<APIService::MeetingParticipant>;
using MK = MeetingPhaseView::Kind;
using CK = CallPhaseView::Kind;
using BK = BridgePhaseView::Kind;

// QTest::addColumn and QFETCH carry column values as QMetaType values, so the types used as
// columns below are declared here. The macro specialises a template and has to stand at global
// scope, which is why these lines come before the anonymous namespace and cannot move into it.
Q_DECLARE_METATYPE(MeetingPhaseView)
Q_DECLARE_METATYPE(CallPhaseView)
Q_DECLARE_METATYPE(BridgePhaseView)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<bool>)
Q_DECLARE_METATYPE(Participants)

namespace {

// The number is built from the last three characters of the sid, so a test can tell which
// participant it sees from either one: "CA100" gives "+3725550100". The braces fill the
// participant by position: sid, number, name, status. A missing name stays nullopt, which the rows
// treat differently from an empty string.
APIService::MeetingParticipant person(const QString& sid, const QString& status,
                                      const std::optional<QString>& name = std::nullopt)
{
    return {sid, QStringLiteral("+3725550") + sid.right(3), name, status};
}

// Makes nameless participants from statuses alone. Sids count up from CA100 in list order, so
// {"completed", "ringing"} gives CA100 with +3725550100 and CA101 with +3725550101, and no two
// entries share an id or a number. Starting at 100 gives person() its three digits.
Participants statuses(const QStringList& list)
{
    Participants out;
    int i = 100;
    for (const QString& status : list)
        out.push_back(person(QStringLiteral("CA%1").arg(i++), status));
    return out;
}

// The order matters, because results come back in list order and a submit takes the first: "anna"
// finds Anna Berg before Joanna Kask. The entries differ on purpose: a number with brackets and a
// hyphen, a missing name, an empty name and a name with a non-ASCII letter. A change to a number
// can shift the digit matches, since "5550" is found in contacts 2 and 4 but not in contact 1,
// whose digits run 5551.
Contacts sampleContacts()
{
    return {
        {QStringLiteral("1"), QStringLiteral("+1 (555) 123-4567"), QStringLiteral("Anna Berg")},
        {QStringLiteral("2"), QStringLiteral("+372 5550 100"), QStringLiteral("Joanna Kask")},
        {QStringLiteral("3"), QStringLiteral("+44 20 7946 0958"), std::nullopt},
        {QStringLiteral("4"), QStringLiteral("+3725550200"), QString()},
        {QStringLiteral("5"), QStringLiteral("+49 30 901820"), QStringLiteral("Hans Müller")},
    };
}

// The index is appended to a fixed prefix and to the name, so contact 3 is "Anna 3" with
// +1000000003. Up to ten contacts keep numbers of equal length. Every name contains "Anna", which
// lets one query match the whole list and run into the limit on listed results.
Contacts manyAnnas(int n)
{
    Contacts out;
    for (int i = 0; i < n; ++i)
        out.push_back({QString::number(i), QStringLiteral("+100000000%1").arg(i), QStringLiteral("Anna %1").arg(i)});
    return out;
}

// Reduces contacts to the text shown for them, so the matching tables can name the expected
// people. The tables below expect the number for a contact whose name is missing or empty, for
// example "+3725550200" for contact 4.
QStringList labels(const Contacts& contacts)
{
    QStringList out;
    for (const auto& c : contacts)
        out << ContactMatch::label(c);
    return out;
}

// Searches the children of root recursively; root itself is not considered. A miss returns null
// after the name is printed, so when a caller goes on to dereference the result, the last warning
// in the log tells which object name was not there. Where absence is the expected outcome, the
// tests call findChild directly and avoid the warning.
template <typename T>
T* find(QWidget* root, const QString& name)
{
    T* widget = root->findChild<T*>(name);
    if (!widget)
        qWarning("no widget named %s", qPrintable(name));
    return widget;
}

// Stands in for a moving mouse by delivering the enter or leave event straight to the widget.
// sendEvent is synchronous, so the widget's handlers have finished when this returns and the
// caller can check the result on the next line without running the event loop.
void hover(QWidget* widget, bool inside)
{
    if (inside) {
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), widget->mapToGlobal(QPointF(2, 2)));
        QApplication::sendEvent(widget, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(widget, &leave);
    }
}

// Asks isHidden rather than isVisible, because many tests never show the top widget. A child of an
// unshown parent is not visible even when it was not hidden itself, while isHidden reports the
// child's own state. A null pointer counts as not shown.
bool shown(QWidget* w) { return w && !w->isHidden(); }

} // namespace

// Functions ending in _data fill the table for the slot of the same name, and QtTest runs init and
// cleanup around each row, so every row starts from a fresh AppState. The presenter tests call
// static present or submit functions on plain values; the widget tests write AppState's fields,
// call refresh and then read child widgets or the recorded calls.
class MeetingCallFloatersTest : public QObject {
    Q_OBJECT

    TestEnv env;
    SimDesktop desktop;
    // Held through a pointer so that each row gets a new simulated audio system, made before the
    // AppState and dropped after it.
    std::unique_ptr<SimAudioSystem::Installed> audio;
    // Gives the tests a clock that moves when they call advance, which is what makes exact checks
    // of widths in the middle of a move possible without waiting.
    std::unique_ptr<VirtualClock::Installed> clock;
    std::unique_ptr<AppState> appState;
    // Lives for the whole run, unlike the AppState, and collects calls as strings in one list. The
    // fake phone line in ops.voice writes to the same list, which lets a test check the order
    // between "VoiceClient.hangUp" and "dismissCall".
    RecordingFloaterOperations ops;

    // Runs the event queue twice so that work which a handler posts during the first pass gets its
    // turn in the second.
    void settle()
    {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

private slots:
    // Runs once before the first row, so the headless flag is already in place when init builds
    // the first AppState.
    void initTestCase()
    {
        LaunchFlags flags;
        flags.isHeadless = true;
        LaunchFlags::overrideForTesting(flags);
    }

    // Runs before every data row, not once per test function. Defaults, screen, audio and clock
    // are put in place first, because the AppState made at the end starts its life on top of them.
    void init()
    {
        env.resetDefaults();
        desktop.screens.list = {{QRectF(0, 0, 1440, 900), QRectF(0, 0, 1440, 875)}};
        audio = std::make_unique<SimAudioSystem::Installed>();
        clock = std::make_unique<VirtualClock::Installed>();
        // Made after the audio system and the clock; made earlier, it would be constructed without
        // this row's simulated ones.
        appState = std::make_unique<AppState>();
        // The recording object survives from row to row, so its list and the state of its phone
        // line are cleared by hand. Without this, calls of an earlier row would show up in the
        // exact list comparisons of the next.
        ops.calls.clear();
        ops.voice.onCall = false;
        ops.voice.since = std::nullopt;
    }

    // Takes things down in the reverse order of init. The events still queued after the AppState
    // is gone are run while the virtual clock and the simulated audio are in place, so a late
    // handler does not meet the real ones.
    void cleanup()
    {
        appState.reset();
        settle();
        clock.reset();
        audio.reset();
    }

    // ---- the controller's phases as the views read them ------------------------------

    void phasesAreReadByTheirCaseNames()
    {
        // Each case with what it carries: the saved meeting's id, the failure's sentence.
        using M = AppState::MeetingPhase;
        // The expected views are filled by position: kind, then the saved id, then the message.
        // The failed case passes {} for the id to reach the message, so a new field placed between
        // them would shift these rows.
        const std::pair<M, MeetingPhaseView> meetings[] = {
            {M::idle, {MK::idle}},
            {M::setup, {MK::setup}},
            {M::starting, {MK::starting}},
            {M::recording, {MK::recording}},
            {M::uploading, {MK::uploading}},
            {M::saved(QStringLiteral("rec-1")), {MK::saved, QStringLiteral("rec-1")}},
            {M::failed(QStringLiteral("Could not start.")), {MK::failed, {}, QStringLiteral("Could not start.")}}};
        for (const auto& [phase, view] : meetings) {
            appState->meetingPhase = phase;
            QCOMPARE(MeetingCallState::meetingPhase(*appState), view);
        }
        using C = AppState::CallPhase;
        // Here the positions are kind, name, seconds and message. The ended case uses the first
        // three, and the failed case passes an empty name and 0 seconds to reach its message.
        const std::pair<C, CallPhaseView> calls[] = {
            {C::idle, {CK::idle}},
            {C::picking, {CK::picking}},
            {C::dialing(QStringLiteral("Ada")), {CK::dialing, QStringLiteral("Ada")}},
            {C::live(QStringLiteral("Ada")), {CK::live, QStringLiteral("Ada")}},
            {C::ended(QStringLiteral("Ada"), 59), {CK::ended, QStringLiteral("Ada"), 59}},
            {C::failed(QStringLiteral("No.")), {CK::failed, {}, 0, QStringLiteral("No.")}}};
        for (const auto& [phase, view] : calls) {
            appState->callPhase = phase;
            QCOMPARE(MeetingCallState::callPhase(*appState), view);
        }
        using B = AppState::BridgePhase;
        const std::pair<B, BK> bridges[] = {
            {B::off, BK::off}, {B::connecting, BK::connecting}, {B::live, BK::live}, {B::failed("Gone"), BK::failed}};
        // The bridge's live and failed cases are compared by kind alone; the text carried by a
        // failure is checked once after the loop.
        for (auto [phase, kind] : bridges) {
            appState->bridgePhase = phase;
            QCOMPARE(MeetingCallState::bridgePhase(*appState).kind, kind);
        }
        // Relies on the loop having left its last row in the state: the phase is still
        // failed("Gone"). Another bridge case has to be added before that row, or this line reads
        // the wrong phase.
        QCOMPARE(MeetingCallState::bridgePhase(*appState).message, QStringLiteral("Gone"));
        // The questions carry the detected meeting; start and end are told apart.
        appState->detectedMeeting = MeetingWatch::Meeting{QStringLiteral("Standup"), QStringLiteral("us.zoom.xos")};
        // A detected meeting by itself is not a question. Both readers look at meetingAsk, which
        // is still unset here, and from now on exactly the one that matches the question's kind
        // returns a meeting.
        QVERIFY(!MeetingCallState::meetingStartAsk(*appState));
        // get() returns the optional held by the observed field and the star unwraps it, so the
        // detected meeting has to be set before this line.
        appState->meetingAsk = AppState::MeetingAsk::end(*appState->detectedMeeting.get());
        QCOMPARE(MeetingCallState::meetingEndAsk(*appState)->name, QStringLiteral("Standup"));
        QVERIFY(!MeetingCallState::meetingStartAsk(*appState));
        appState->meetingAsk = AppState::MeetingAsk::start(*appState->detectedMeeting.get());
        QCOMPARE(MeetingCallState::meetingStartAsk(*appState)->appID, QStringLiteral("us.zoom.xos"));
        QVERIFY(!MeetingCallState::meetingEndAsk(*appState));
    }

    // ---- meeting pill ----------------------------------------------------------------

    void countsAsCall_data()
    {
        QTest::addColumn<QString>("appID");
        QTest::addColumn<bool>("call");
        QTest::newRow("FaceTime") << "com.apple.FaceTime" << true;
        QTest::newRow("FaceTime's conference daemon") << "com.apple.avconferenced" << true;
        QTest::newRow("WhatsApp, upper case") << "NET.WhatsApp.WhatsApp" << true;
        QTest::newRow("Signal") << "org.whispersystems.signal-desktop" << true;
        QTest::newRow("Zoom, a call app not FaceTime") << "us.zoom.xos" << false;
        QTest::newRow("in neither table") << "org.example.notes" << false;
        QTest::newRow("empty") << "" << false;
    }
    void countsAsCall()
    {
        QFETCH(QString, appID);
        QFETCH(bool, call);
        QCOMPARE(MeetingCallRule::countsAsCall(appID), call);
        // The same answer decides two things on the card, the wording and the symbol, so an app
        // that moves between the groups changes both. The 7 is the remaining time and comes back
        // inside the dismiss help.
        const MeetingAskModel m = MeetingAskModel::present({QStringLiteral("Sync"), appID}, 7);
        QCOMPARE(m.subtitle, call ? QStringLiteral("Record this call?") : QStringLiteral("Record this meeting?"));
        QCOMPARE(m.symbol, call ? QStringLiteral("phone.fill") : QStringLiteral("person.2.wave.2.fill"));
        QCOMPARE(m.name, QStringLiteral("Sync"));
        QCOMPARE(m.dismissHelp, QStringLiteral("Not now (esc). Closes by itself in 7s."));
    }

    // Separates two decisions. The phase picks the title and the main button, while the ring
    // depends on an open end question. A question changes the title during recording but not
    // during starting.
    void pillTitleAndMainAction_data()
    {
        QTest::addColumn<MeetingPhaseView>("phase");
        QTest::addColumn<QString>("endAskApp"); // empty: no end question
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("start");
        QTest::addColumn<bool>("endEnabled");
        QTest::addColumn<bool>("ring");
        QTest::newRow("setup") << MeetingPhaseView{MK::setup} << "" << "Meeting" << true << false << false;
        QTest::newRow("starting: End shown, disabled") << MeetingPhaseView{MK::starting} << "" << "Starting" << false << false << false;
        // The title stays "Starting" and End stays disabled, yet the ring is still offered,
        // because the question itself is open.
        QTest::newRow("starting beats the end question") << MeetingPhaseView{MK::starting} << "com.apple.FaceTime" << "Starting" << false << false << true;
        QTest::newRow("recording") << MeetingPhaseView{MK::recording} << "" << "Meeting" << false << true << false;
        // The word follows the rule for app ids: FaceTime counts as a call and gives "Call over?",
        // while an unknown app gives "Meeting over?".
        QTest::newRow("recording, FaceTime over") << MeetingPhaseView{MK::recording} << "com.apple.FaceTime" << "Call over?" << false << true << true;
        QTest::newRow("recording, unknown app over") << MeetingPhaseView{MK::recording} << "org.example.x" << "Meeting over?" << false << true << true;
    }
    void pillTitleAndMainAction()
    {
        QFETCH(MeetingPhaseView, phase);
        QFETCH(QString, endAskApp);
        QFETCH(QString, title);
        QFETCH(bool, start);
        QFETCH(bool, endEnabled);
        QFETCH(bool, ring);
        MeetingPillModel::Input in;
        in.phase = phase;
        // The empty column has to leave endAsk unset. A meeting with an empty app id would still
        // be a question and would turn on the ring.
        if (!endAskApp.isEmpty())
            in.endAsk = MeetingWatch::Meeting{QStringLiteral("x"), endAskApp};
        in.askRemainingSeconds = 12;
        const MeetingPillModel m = MeetingPillModel::present(in);
        QCOMPARE(m.title, title);
        QCOMPARE(m.showStart, start);
        QCOMPARE(m.endEnabled, endEnabled);
        QCOMPARE(m.showEndQuestion, ring);
        if (ring)
            QCOMPARE(m.dismissHelp, QStringLiteral("Keep recording (esc). Closes by itself in 12s."));
    }

    // Three outputs with three different sources. The button shows during recording when adding is
    // allowed or somebody is in the list; the count comes from the list, leaving out completed
    // people; the symbol and the green colour come from the bridge being live.
    void pillParticipantsButton_data()
    {
        QTest::addColumn<MeetingPhaseView>("phase");
        QTest::addColumn<std::optional<bool>>("canAdd");
        QTest::addColumn<Participants>("participants");
        QTest::addColumn<BridgePhaseView>("bridge");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<std::optional<int>>("count");
        QTest::addColumn<QString>("symbol");
        const MeetingPhaseView rec{MK::recording};
        const std::optional<int> none;
        QTest::newRow("can add, nobody yet") << rec << std::optional<bool>(true) << Participants{} << BridgePhaseView{} << true << none << "person.badge.plus";
        QTest::newRow("can add absent, nobody: hidden") << rec << std::optional<bool>() << Participants{} << BridgePhaseView{} << false << none << "person.badge.plus";
        QTest::newRow("can add false, nobody: hidden") << rec << std::optional<bool>(false) << Participants{} << BridgePhaseView{} << false << none << "person.badge.plus";
        // Adding is not known to be possible here, but the list is not empty, so the button stays.
        // Of three participants two are completed, which leaves a count of 1.
        QTest::newRow("three, two completed: 1") << rec << std::optional<bool>() << statuses({"completed", "ringing", "completed"}) << BridgePhaseView{BK::live} << true << std::optional<int>(1) << "phone.connection.fill";
        QTest::newRow("ringing and in progress: 2") << rec << std::optional<bool>(true) << statuses({"ringing", "in-progress"}) << BridgePhaseView{BK::connecting} << true << std::optional<int>(2) << "person.badge.plus";
        // An empty list gives no count, whereas a list in which everyone has completed gives 0.
        // Code that treats 0 as "no number" would lose this difference.
        QTest::newRow("all completed: 0 shown") << rec << std::optional<bool>(true) << statuses({"completed"}) << BridgePhaseView{} << true << std::optional<int>(0) << "person.badge.plus";
        // The phase hides the button but does not touch the count, which is still worked out as 1.
        QTest::newRow("starting: never") << MeetingPhaseView{MK::starting} << std::optional<bool>(true) << statuses({"ringing"}) << BridgePhaseView{} << false << std::optional<int>(1) << "person.badge.plus";
    }
    void pillParticipantsButton()
    {
        QFETCH(MeetingPhaseView, phase);
        QFETCH(std::optional<bool>, canAdd);
        QFETCH(Participants, participants);
        QFETCH(BridgePhaseView, bridge);
        QFETCH(bool, shown);
        QFETCH(std::optional<int>, count);
        QFETCH(QString, symbol);
        MeetingPillModel::Input in;
        in.phase = phase;
        in.canAddParticipants = canAdd;
        in.participants = participants;
        in.bridge = bridge;
        const MeetingPillModel m = MeetingPillModel::present(in);
        QCOMPARE(m.showParticipants, shown);
        QCOMPARE(m.participantsCount, count);
        QCOMPARE(m.participantsSymbol, symbol);
        // Connecting does not count as live, so the colour changes once the line is really open.
        QCOMPARE(m.participantsGreen, bridge.kind == BK::live);
    }

    // Takes one pill through setup, starting, recording and an open end question. The state fields
    // are written directly and refresh(false) is called after each change, before the widgets are
    // read again.
    void pillWidgetFollowsThePhase()
    {
        appState->meetingPhase = AppState::MeetingPhase::setup;
        MeetingPill pill(*appState, ops);
        QCOMPARE(find<QLabel>(&pill, "meetingPill.title")->text(), QStringLiteral("Meeting"));
        // No start time has been set yet, so the elapsed label rests at 0:00.
        QCOMPARE(find<QLabel>(&pill, "meetingPill.elapsed")->text(), QStringLiteral("0:00"));
        QVERIFY(shown(find<QWidget>(&pill, "meetingPill.start")));
        QVERIFY(!shown(find<QWidget>(&pill, "meetingPill.end")));
        QVERIFY(!shown(find<QWidget>(&pill, "meetingPill.mute")));
        QVERIFY(!shown(find<QWidget>(&pill, "meetingPill.participants")));
        QCOMPARE(pill.floaterSize().height(), 36);
        find<QAbstractButton>(&pill, "meetingPill.start")->click();
        QCOMPARE(ops.calls, QStringList{"startMeeting"});

        appState->meetingPhase = AppState::MeetingPhase::starting;
        pill.refresh(false);
        // This pointer is used again after the next refresh, so refresh has to update the existing
        // End button in place. Rebuilding the children would leave it dangling.
        auto* end = find<QAbstractButton>(&pill, "meetingPill.end");
        QVERIFY(shown(end));
        QVERIFY(!end->isEnabled());
        ops.calls.clear();
        // Sends a real press and release through the event path, and the disabled button has to
        // swallow both.
        QTest::mouseClick(end, Qt::LeftButton);
        QVERIFY(ops.calls.isEmpty());

        appState->meetingPhase = AppState::MeetingPhase::recording;
        // The start lies 3600 + 125 = 3725 seconds back. 62 full minutes are 3720, which leaves 5
        // seconds and the text "62:05": minutes run on past 60 and no hours appear. Reading
        // Clock::shared() keeps the start on the same clock as the fixture.
        appState->meetingStartTime = Clock::shared().date().addSecs(-(3600 + 125));
        pill.refresh(false);
        QCOMPARE(find<QLabel>(&pill, "meetingPill.elapsed")->text(), QStringLiteral("62:05"));
        QVERIFY(end->isEnabled());
        end->click();
        QCOMPARE(ops.calls, QStringList{"endMeeting"});
        QVERIFY(shown(find<QWidget>(&pill, "meetingPill.mute")));
        QVERIFY(!shown(find<QWidget>(&pill, "meetingPill.dismiss")));

        // The end question: the ring keeps the recording going.
        appState->detectedMeeting = MeetingWatch::Meeting{QStringLiteral("FaceTime"), QStringLiteral("com.apple.FaceTime")};
        appState->meetingAsk = AppState::MeetingAsk::end(*appState->detectedMeeting.get());
        appState->meetingAskRemainingSeconds = 9;
        pill.refresh(false);
        QCOMPARE(find<QLabel>(&pill, "meetingPill.title")->text(), QStringLiteral("Call over?"));
        // The ring takes its number from meetingAskRemainingSeconds, and its tooltip repeats that
        // number, so both are checked against the 9 set above.
        auto* ring = find<CountdownDoneButton>(&pill, "meetingPill.dismiss");
        QVERIFY(shown(ring));
        QCOMPARE(ring->remaining(), 9);
        QCOMPARE(ring->toolTip(), QStringLiteral("Keep recording (esc). Closes by itself in 9s."));
        ops.calls.clear();
        ring->click();
        QCOMPARE(ops.calls, QStringList{"dismissMeetingAsk"});

        // The headphones hint: help and accessible name are the hint.
        appState->meetingAudioHint = QStringLiteral("Use headphones");
        pill.refresh(false);
        auto* hint = find<QWidget>(&pill, "meetingPill.audioHint");
        QVERIFY(shown(hint));
        QCOMPARE(hint->toolTip(), QStringLiteral("Use headphones"));
        QCOMPARE(hint->accessibleName(), QStringLiteral("Use headphones"));

        // Hover is reported on every change, question or not.
        ops.calls.clear();
        hover(&pill, true);
        hover(&pill, false);
        // The extra parentheses keep the preprocessor from splitting the braced list at its comma
        // and handing QCOMPARE too many arguments. The lists with two or more entries below need
        // them too.
        QCOMPARE(ops.calls, (QStringList{"meetingAskHoverChanged(true)", "meetingAskHoverChanged(false)"}));
    }

    // The icon shows the present state while the text and the accessible name give the action a
    // click will take, so a muted microphone reads "Unmute". Swapping the two columns of a row
    // would tell the user the opposite.
    void muteButton_data()
    {
        QTest::addColumn<bool>("muted");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("help");
        QTest::addColumn<QString>("accessible");
        QTest::newRow("muted") << true << "mic.slash.fill" << "Unmute" << "Your microphone is muted. Click to unmute." << "Unmute microphone";
        QTest::newRow("not muted") << false << "mic.slash" << "Mute"
                                   << "Mute your microphone. The recording and anyone on the meeting's phone line stop hearing you. The call audio is still recorded."
                                   << "Mute microphone";
    }
    void muteButton()
    {
        QFETCH(bool, muted);
        QFETCH(QString, symbol);
        QFETCH(QString, text);
        QFETCH(QString, help);
        QFETCH(QString, accessible);
        appState->meetingMuted = muted;
        MeetingMuteButton button(*appState, ops);
        QCOMPARE(find<SymbolView>(&button, "meetingPill.mute.icon")->symbol(), symbol);
        QCOMPARE(find<QLabel>(&button, "meetingPill.mute.text")->text(), text);
        QCOMPARE(button.toolTip(), help);
        QCOMPARE(button.accessibleName(), accessible);
        // The button is fully opaque at rest and drops to 0.85 under the pointer. The value is
        // read from the button itself, so no pixels need to be compared.
        QCOMPARE(button.drawnOpacity(), 1.0);
        hover(&button, true);
        QCOMPARE(button.drawnOpacity(), 0.85);
        button.click();
        QCOMPARE(ops.calls, QStringList{"toggleMeetingMute"});
    }

    // The width is 34 times the last level in the list, with a floor of 3. {0.0, 0.5} gives 17,
    // while {0.5, 0.0} gives 3, which shows that earlier levels, even louder ones, do not count.
    // An empty list is drawn like silence.
    void levelBar_data()
    {
        QTest::addColumn<QList<double>>("levels");
        QTest::addColumn<double>("width");
        QTest::newRow("empty list: 3") << QList<double>{} << 3.0;
        QTest::newRow("silence: 3") << QList<double>{0.5, 0.0} << 3.0;
        QTest::newRow("half") << QList<double>{0.0, 0.5} << 17.0;
        QTest::newRow("full: the track") << QList<double>{1.0} << 34.0;
    }
    void levelBar()
    {
        QFETCH(QList<double>, levels);
        QFETCH(double, width);
        AudioLevelMeter meter(0.0, 1);
        // The levels are in the meter before the bar is made, so the bar starts at its width and
        // there is no move to wait for.
        meter.levels = levels;
        LevelBar bar(meter);
        QCOMPARE(bar.size(), QSize(34, 5));
        QCOMPARE(bar.drawnWidth(), width);
    }

    // Covers one move from the floor to the full track. The distance is 34 - 3 = 31, so after 40
    // of the 80 ms the bar stands at 3 + 15.5 = 18.5.
    void levelBarMovesLinearlyOverEightyMilliseconds()
    {
        AudioLevelMeter meter(0.0, 2);
        LevelBar bar(meter);
        bar.show();
        QCOMPARE(bar.drawnWidth(), 3.0);
        meter.push(1.0);
        // The target jumps as soon as the level is pushed, while the drawn width follows with the
        // clock.
        QCOMPARE(bar.targetWidth(), 34.0);
        clock->clock.advance(0.04);
        QVERIFY(qAbs(bar.drawnWidth() - 18.5) < 0.01);
        // Brings the total to 90 ms, 10 past the end of the move, to check that the width stops at
        // 34 and does not run on.
        clock->clock.advance(0.05);
        QCOMPARE(bar.drawnWidth(), 34.0);
    }

    void levelBarTurnsFromWhereItIsWhenALevelComesWhileItMoves()
    {
        AudioLevelMeter meter(0.0, 2);
        LevelBar bar(meter);
        bar.show();
        meter.push(1.0);
        clock->clock.advance(0.04);
        meter.push(0.0); // halfway, at 18.5: back down to 3 over the next 80 ms
        QVERIFY(qAbs(bar.drawnWidth() - 18.5) < 0.01);
        clock->clock.advance(0.04);
        // The new move starts from 18.5, not from 34 or 3. It covers 15.5 in 80 ms, so halfway it
        // has lost 7.75 and stands at 10.75. Keeping the old start time or start width would give
        // another number here.
        QVERIFY(qAbs(bar.drawnWidth() - 10.75) < 0.01);
        clock->clock.advance(0.05);
        QCOMPARE(bar.drawnWidth(), 3.0);
        // Settled: a later level starts a new 80 ms move from there.
        clock->clock.advance(1.0);
        // A level of 0.5 aims at 17. The way from 3 is 14 long, so after 40 ms the bar is at 3 + 7
        // = 10.
        meter.push(0.5);
        clock->clock.advance(0.04);
        QVERIFY(qAbs(bar.drawnWidth() - 10.0) < 0.01);
        clock->clock.advance(0.05);
        QCOMPARE(bar.drawnWidth(), 17.0);
    }

    // Counts paints instead of reading widths. A move has to cost a small fixed number of repaints
    // and still finish exactly on the level, and a repeated level has to cost none.
    void levelBarDrawsEachMoveInThreeFramesEndingOnTheLevel()
    {
        AudioLevelMeter meter(0.0, 2);
        LevelBar bar(meter);
        bar.show();
        // The first paint caused by showing the window has to be over before the recorder is
        // attached. Otherwise it would be counted as a frame of the move.
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        settle();
        // Records the drawn width for each frame the bar paints, so the list gives both the number
        // of frames and what each of them showed.
        PaintedFrames frames(&bar, [&] { return bar.drawnWidth(); });
        meter.push(1.0);
        frames.run(clock->clock, 0.2);
        // One step of 80/3 ms is 10.33 px; a frame may come up to one 5-ms turn late.
        QCOMPARE(frames.values.size(), 3);
        // The first third of the way is 3 + 10.33 = 13.33 and the second 23.67. At 31 px in 80 ms
        // a delay of 5 ms is worth about 1.94 px, which is the allowance, plus 0.01 for rounding.
        // The last frame gets no allowance, because it has to land on 34.
        QVERIFY(qAbs(frames.values[0] - (3 + 31.0 / 3)) < 31.0 * 0.005 / 0.08 + 0.01);
        QVERIFY(qAbs(frames.values[1] - (3 + 62.0 / 3)) < 31.0 * 0.005 / 0.08 + 0.01);
        QCOMPARE(frames.values[2], 34.0);
        // The same level again changes nothing on screen: no frame.
        frames.values.clear();
        meter.push(1.0);
        frames.run(clock->clock, 0.2);
        QCOMPARE(frames.values, QList<double>{});
        // A level that comes while the bar moves turns it with the same frames; the last
        // frame shows the new level.
        meter.push(0.5);
        // 30 ms is a little more than one step of about 26.7 ms, so the bar has begun to move
        // towards 17 when the next level turns it back.
        frames.run(clock->clock, 0.03);
        meter.push(0.0);
        frames.run(clock->clock, 0.2);
        // The frames drawn before the turn add to those of the new move, and their number depends
        // on where the turn falls between two steps. Hence a range from 3 to 5 instead of an exact
        // count.
        QVERIFY(frames.values.size() >= 3);
        QVERIFY(frames.values.size() <= 5);
        QCOMPARE(frames.values.last(), 3.0);
    }

    // The areas cover the plain middle, a straight edge and a rounded end, since an outline or a
    // clip can go wrong in different ways at each. A null rectangle tells the test to ask the real
    // pill where its level bar lies.
    void surfaceRepaintsAnAreaInsideItsOutlineAsAWholePaintDoes_data()
    {
        QTest::addColumn<QString>("surface");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QRect>("area");
        // The pill is 36 high: its capsule's corners reach 18 in from each end.
        QTest::newRow("panel: the level bar's place") << "panel" << false << QRect(33, 15, 34, 5);
        QTest::newRow("panel: the level bar's place, dark") << "panel" << true << QRect(33, 15, 34, 5);
        QTest::newRow("panel: across the top edge") << "panel" << false << QRect(60, 0, 30, 6);
        QTest::newRow("panel: over a rounded end") << "panel" << false << QRect(2, 6, 8, 24);
        QTest::newRow("floater surface: the level bar's place") << "root" << false << QRect();
        QTest::newRow("floater surface: the level bar's place, dark") << "root" << true << QRect();
        QTest::newRow("floater surface: across the bottom edge") << "root" << false << QRect(60, 30, 30, 6);
        QTest::newRow("floater surface: over a rounded end") << "root" << true << QRect(2, 6, 8, 24);
    }
    // Paints the surface twice, once whole and once restricted to the area, and compares the
    // pixels inside the area. They differ if a surface takes its shape from the region being
    // repainted instead of from its own full rectangle, which would show as a stray edge around
    // the level bar at every level change.
    void surfaceRepaintsAnAreaInsideItsOutlineAsAWholePaintDoes()
    {
        QFETCH(QString, surface);
        QFETCH(bool, dark);
        QFETCH(QRect, area);
        QPalette palette = QApplication::palette();
        palette.setColor(QPalette::Window, dark ? QColor(30, 30, 30) : QColor(240, 240, 240));
        palette.setColor(QPalette::WindowText, dark ? Qt::white : Qt::black);
        std::unique_ptr<QWidget> widget;
        if (surface == QLatin1String("panel")) {
            auto panel = std::make_unique<FloatingPanel>();
            panel->resize(220, 36);
            panel->setCornerRadius(18);
            widget = std::move(panel);
        } else {
            // The recording phase makes the root choose the meeting pill with its level bar, and
            // the pushed level gives that bar something to draw.
            appState->meetingPhase = AppState::MeetingPhase::recording;
            appState->meetingLevelMeter.push(0.6);
            // The empty callback is spelled out with its type because make_unique deduces its
            // arguments and cannot forward a bare {}. Where a FloaterRoot is built directly, {} is
            // enough.
            auto root = std::make_unique<FloaterRoot>(*appState, ops, std::function<void(const QSizeF&)>());
            root->resize(root->measuredSize().toSize());
            if (area.isNull()) {
                auto* bar = find<LevelBar>(root->floater(), "meetingPill.level");
                QVERIFY(bar);
                // The bar's own origin is translated into the root's coordinates, because the
                // images below are taken of the root.
                area = QRect(bar->mapTo(root.get(), QPoint(0, 0)), bar->size());
            }
            widget = std::move(root);
        }
        widget->setPalette(palette);
        clock->clock.advance(1.0); // any move of the bar has ended
        settle();
        // QImage::copy fills whatever lies outside the image with transparent pixels. An area
        // beyond the widget would then compare equal in both pictures without testing anything
        // there.
        QVERIFY(QRect(QPoint(0, 0), widget->size()).contains(area));
        auto blank = [&] {
            QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            return image;
        };
        QImage whole = blank();
        // Passing DrawChildren alone leaves out the window background, so the transparent image
        // receives only what the surface and its children paint themselves.
        widget->render(&whole, QPoint(), QRegion(), QWidget::DrawChildren);
        QVERIFY(whole.copy(area) != blank().copy(area)); // something is drawn there
        // What a small child's update repaints: just the area, through every surface under it.
        QImage part = blank();
        // render puts the top left corner of the source region at the target offset. Giving the
        // area's own corner returns the part to its place, so the same rectangle can be cut from
        // both images.
        widget->render(&part, area.topLeft(), QRegion(area), QWidget::DrawChildren);
        QCOMPARE(part.copy(area), whole.copy(area));
    }

    // ---- ask card ----------------------------------------------------------------------

    void askCardShowsTheMeetingAndReportsHover()
    {
        appState->detectedMeeting = MeetingWatch::Meeting{QStringLiteral("Weekly sync"), QStringLiteral("desktop.WhatsApp")};
        appState->meetingAsk = AppState::MeetingAsk::start(*appState->detectedMeeting.get());
        appState->meetingAskRemainingSeconds = 7;
        FloaterRoot root(*appState, ops, {});
        QCOMPARE(root.kind(), FloaterKind::meetingAsk);
        QWidget* card = root.floater();
        QCOMPARE(find<QLabel>(card, "meetingAsk.name")->text(), QStringLiteral("Weekly sync"));
        QCOMPARE(find<QLabel>(card, "meetingAsk.subtitle")->text(), QStringLiteral("Record this call?"));
        QCOMPARE(find<SymbolView>(card, "meetingAsk.icon")->symbol(), QStringLiteral("phone.fill"));
        auto* ring = find<CountdownDoneButton>(card, "meetingAsk.dismiss");
        QCOMPARE(ring->remaining(), 7);
        hover(card, true);
        find<QAbstractButton>(card, "meetingAsk.record")->click();
        ring->click();
        // One comparison covers three actions and their order: the hover report, the record button
        // and the ring.
        QCOMPARE(ops.calls, (QStringList{"meetingAskHoverChanged(true)", "startMeeting", "dismissMeetingAsk"}));
    }

    void hoverReachesTheController()
    {
        // The flag is written only with an open question and only on a change.
        AppStateFloaterOperations real(*appState);
        real.meetingAskHoverChanged(true);
        QVERIFY(!appState->isMeetingAskHovered);
        appState->meetingAsk = AppState::MeetingAsk::start(MeetingWatch::Meeting{QStringLiteral("Zoom"), QStringLiteral("us.zoom.xos")});
        real.meetingAskHoverChanged(true);
        QVERIFY(appState->isMeetingAskHovered);
        real.meetingAskHoverChanged(false);
        QVERIFY(!appState->isMeetingAskHovered);
    }

    // ---- meeting result card -------------------------------------------------------

    void meetingResultByPhase_data()
    {
        QTest::addColumn<MeetingPhaseView>("phase");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("buttons");
        QTest::newRow("uploading: no button") << MeetingPhaseView{MK::uploading} << true << "Sending the meeting to your account" << "" << "";
        QTest::newRow("saved") << MeetingPhaseView{MK::saved, QStringLiteral("rec_42")} << false << "Meeting saved"
                               << "Transcribing and telling the speakers apart. The notes appear in your account in a few minutes." << "open,done";
        QTest::newRow("too short") << MeetingPhaseView{MK::failed, {}, QStringLiteral("That was too short to keep.")} << false
                                   << "Meeting not saved" << "That was too short to keep." << "ok";
    }
    void meetingResultByPhase()
    {
        QFETCH(MeetingPhaseView, phase);
        QFETCH(bool, busy);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, buttons);
        const MeetingResultModel m = MeetingResultModel::present(phase);
        QCOMPARE(m.busy, busy);
        QCOMPARE(m.title, title);
        QCOMPARE(m.text, text);
        // The button values are turned into names so that number and order can be compared as one
        // string, and a mismatch prints readable text.
        QStringList names;
        for (auto b : m.buttons)
            names << (b == MeetingResultModel::Button::open ? "open" : b == MeetingResultModel::Button::done ? "done" : "ok");
        QCOMPARE(names.join(','), buttons);
    }

    // Keeps one card through uploading, saved and failed, which shows that refresh switches the
    // buttons of an existing card. The id given to openMeeting is the one carried by the saved
    // phase.
    void meetingResultCardButtons()
    {
        appState->meetingPhase = AppState::MeetingPhase::uploading;
        MeetingResultCard card(*appState, ops);
        QVERIFY(shown(find<QWidget>(&card, "meetingResult.busy")));
        for (const char* name : {"meetingResult.open", "meetingResult.done", "meetingResult.ok"})
            QVERIFY(!shown(find<QWidget>(&card, name)));
        appState->meetingPhase = AppState::MeetingPhase::saved(QStringLiteral("rec-1"));
        card.refresh(false);
        QCOMPARE(find<QLabel>(&card, "meetingResult.title")->text(), QStringLiteral("Meeting saved"));
        find<QAbstractButton>(&card, "meetingResult.open")->click();
        // Open then dismiss, so the card never stays.
        QCOMPARE(ops.calls, (QStringList{"openMeeting(rec-1)", "dismissMeeting"}));
        ops.calls.clear();
        find<QAbstractButton>(&card, "meetingResult.done")->click();
        QCOMPARE(ops.calls, QStringList{"dismissMeeting"});
        appState->meetingPhase = AppState::MeetingPhase::failed(QStringLiteral("Could not start."));
        card.refresh(false);
        QVERIFY(shown(find<QWidget>(&card, "meetingResult.ok")));
        QVERIFY(find<QLabel>(&card, "meetingResult.text"));
        QCOMPARE(find<QLabel>(&card, "meetingResult.text")->text(), QStringLiteral("Could not start."));
        QVERIFY(!shown(find<QWidget>(&card, "meetingResult.open")));
        QCOMPARE(card.floaterSize().width(), 320);
    }

    // ---- matching -------------------------------------------------------------------

    void looksLikeNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("number");
        QTest::newRow("four digits") << "1234" << false;
        QTest::newRow("five digits") << "12345" << true;
        QTest::newRow("five digits, spaces around") << " 12345 " << true;
        QTest::newRow("tabs around") << "\t12345\t" << true;
        QTest::newRow("plus, brackets, spaces, hyphens") << "+1 (555) 123-45" << true;
        QTest::newRow("a letter") << "1234a" << false;
        QTest::newRow("line break is not trimmed") << "12345\n" << false;
        QTest::newRow("only symbols") << "+ -()" << true;
        QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("\u0661\u0662\u0663\u0664\u0665") << true;
        QTest::newRow("empty") << "" << false;
    }
    void looksLikeNumber()
    {
        QFETCH(QString, text);
        QFETCH(bool, number);
        QCOMPARE(ContactMatch::looksLikeNumber(text), number);
    }

    // A query is compared with the text and also by digits alone. "555 123" does not occur
    // literally in "+1 (555) 123-4567", but its digits 555123 do occur in 15551234567. Results
    // keep the order of the contact list.
    void matching_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("empty matches nothing") << "" << QStringList{};
        QTest::newRow("spaces only") << "  " << QStringList{};
        QTest::newRow("three letters, any case, any position") << "ANN" << QStringList{"Anna Berg", "Joanna Kask"};
        QTest::newRow("a nameless contact by its number's text") << "+44 20" << QStringList{"+44 20 7946 0958"};
        QTest::newRow("digits across brackets and hyphens") << "555 123" << QStringList{"Anna Berg"};
        QTest::newRow("digits of an empty name's number") << "5550200" << QStringList{"+3725550200"};
        QTest::newRow("digits in two contacts") << "5550" << QStringList{"Joanna Kask", "+3725550200"};
        QTest::newRow("letters never use digits") << "müller" << QStringList{"Hans Müller"};
        QTest::newRow("no one") << "zed" << QStringList{};
    }
    void matching()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, found);
        QCOMPARE(labels(ContactMatch::matches(sampleContacts(), query)), found);
    }

    // ---- the two submit rules side by side ------------------------------------------------

    void submitRules_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("meetingDials");
        QTest::addColumn<std::optional<QString>>("callPicksNumber");
        QTest::addColumn<std::optional<QString>>("callPicksName");
        const std::optional<QString> none;
        QTest::newRow("a name: first match")
            << "anna" << std::optional<QString>("+1 (555) 123-4567") << std::optional<QString>("+1 (555) 123-4567")
            << std::optional<QString>("Anna Berg");
        // The trimmed text would also match Joanna Kask, whose number begins the same way. The
        // typed number is still taken as it stands and without her name, so a number being typed
        // is not replaced by a contact.
        QTest::newRow("a typed number wins over digit matches")
            << " +372 5550 " << std::optional<QString>("+372 5550") << std::optional<QString>("+372 5550") << none;
        QTest::newRow("4 characters, no match: nothing") << "zeds" << none << none << none;
        // "Zebedee" has seven characters and matches nobody. The meeting rule asks only for length
        // at this point and passes the text on, while the call rule needs a contact or something
        // that looks like a number.
        QTest::newRow("5+ characters, no match: meeting dials it, call does nothing")
            << "Zebedee" << std::optional<QString>("Zebedee") << none << none;
        // The typed "958" is too short to be a number itself, but it matches the digits of contact
        // 3. The five-character limit then applies to the number that contact has, which is long
        // enough.
        QTest::newRow("short number match: meeting dials only 5+")
            << "958" << std::optional<QString>("+44 20 7946 0958") << std::optional<QString>("+44 20 7946 0958") << none;
    }
    void submitRules()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, meetingDials);
        QFETCH(std::optional<QString>, callPicksNumber);
        QFETCH(std::optional<QString>, callPicksName);
        QCOMPARE(ParticipantDial::submit(sampleContacts(), text), meetingDials);
        const auto pick = ContactPick::submit(sampleContacts(), text);
        // Compares presence and number in one step, since a missing pick becomes nullopt. The name
        // is looked at afterwards and only when there is a pick to read it from.
        QCOMPARE(pick ? std::optional<QString>(pick->number) : std::nullopt, callPicksNumber);
        if (pick)
            QCOMPARE(pick->name, callPicksName);
    }

    // "emer" finds the contact, but its number "112" has three characters. Nothing is returned,
    // and the typed text, four characters long, is not used in its place.
    void meetingDialSkipsShortContactNumbers()
    {
        // A contact's number under five characters is not dialled.
        const Contacts contacts{{QStringLiteral("1"), QStringLiteral("112"), QStringLiteral("Emergency")}};
        QCOMPARE(ParticipantDial::submit(contacts, QStringLiteral("emer")), std::optional<QString>());
    }

    // ---- the meeting's participants popover -------------------------------------------

    void bridgeLines_data()
    {
        QTest::addColumn<BridgePhaseView>("phase");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<int>("tone");
        QTest::newRow("off") << BridgePhaseView{BK::off}
                             << "They hear you through this computer's microphone and you hear them through its speakers. The call lands in the meeting notes."
                             << "" << int(BridgeLine::Tone::secondary);
        QTest::newRow("connecting") << BridgePhaseView{BK::connecting} << "Joining the meeting line from this computer"
                                    << "phone.arrow.up.right" << int(BridgeLine::Tone::secondary);
        QTest::newRow("live") << BridgePhaseView{BK::live} << "This computer is on the line" << "phone.connection.fill"
                              << int(BridgeLine::Tone::green);
        QTest::newRow("failed") << BridgePhaseView{BK::failed, QStringLiteral("The meeting line would not open.")}
                                << "The meeting line would not open." << "exclamationmark.triangle" << int(BridgeLine::Tone::orange);
    }
    void bridgeLines()
    {
        QFETCH(BridgePhaseView, phase);
        QFETCH(QString, text);
        QFETCH(QString, symbol);
        QFETCH(int, tone);
        const BridgeLine line = BridgeLine::present(phase);
        QCOMPARE(line.text, text);
        QCOMPARE(line.symbol, symbol);
        QCOMPARE(int(line.tone), tone);
    }

    // The title falls back to the number when there is no name, and hyphens in the status turn
    // into spaces. A completed participant can no longer be removed, but one with "no-answer"
    // still can, so the rule looks for "completed" and not for people who are on the line.
    void participantRows_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shownStatus");
        QTest::addColumn<bool>("removable");
        QTest::newRow("in progress") << "in-progress" << std::optional<QString>("Mari") << "person.wave.2.fill" << "Mari" << "in progress" << true;
        QTest::newRow("completed: no drop") << "completed" << std::optional<QString>("Mari") << "person" << "Mari" << "completed" << false;
        QTest::newRow("ringing, no name") << "ringing" << std::optional<QString>() << "person" << "+3725550100" << "ringing" << true;
        QTest::newRow("no-answer") << "no-answer" << std::optional<QString>() << "person" << "+3725550100" << "no answer" << true;
    }
    void participantRows()
    {
        QFETCH(QString, status);
        QFETCH(std::optional<QString>, name);
        QFETCH(QString, symbol);
        QFETCH(QString, title);
        QFETCH(QString, shownStatus);
        QFETCH(bool, removable);
        const ParticipantRow row = ParticipantRow::present({QStringLiteral("CA1"), QStringLiteral("+3725550100"), name, status});
        QCOMPARE(row.symbol, symbol);
        // Green is tied to the raw status "in-progress", not to the text shown, in which the
        // hyphen is gone.
        QCOMPARE(row.green, status == QLatin1String("in-progress"));
        QCOMPARE(row.title, title);
        QCOMPARE(row.status, shownStatus);
        QCOMPARE(row.removable, removable);
    }

    // Walks through one popover: the three ways to add somebody, then the failure text, the bridge
    // line, the removal of a person and the microphone block. The recorded calls are cleared
    // before each action, so every comparison sees that action alone.
    void participantsPopoverWidget()
    {
        appState->contacts = manyAnnas(9);
        appState->participants = {person(QStringLiteral("CA100"), QStringLiteral("in-progress"), QStringLiteral("Mari")),
                                  person(QStringLiteral("CA101"), QStringLiteral("completed"))};
        appState->addParticipantMessage = QStringLiteral("That number could not be reached.");
        appState->bridgePhase = AppState::BridgePhase::live;
        ParticipantsPopover popover(*appState, ops);
        auto* field = find<QLineEdit>(&popover, "participantsPopover.field");
        auto* call = find<QPushButton>(&popover, "participantsPopover.call");
        QCOMPARE(field->placeholderText(), QStringLiteral("Name or number"));
        QVERIFY(!call->isEnabled());
        // Nine matches, six listed.
        field->setText(QStringLiteral("anna"));
        // Result rows are numbered from 0, so a row 5 without a row 6 means that exactly six of
        // the nine matches are listed.
        QVERIFY(find<QWidget>(&popover, "participantsPopover.match.5"));
        QVERIFY(!popover.findChild<QWidget*>("participantsPopover.match.6"));
        // Matches alone do not enable Call here; the field has to hold a number. The pick button
        // of ContactSearch behaves differently and is enabled by a match.
        QVERIFY(!call->isEnabled());
        // Return picks the first match and clears the field.
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(ops.calls, QStringList{"addParticipant(+1000000000)"});
        QVERIFY(field->text().isEmpty());
        // A typed number hides the results and enables Call.
        ops.calls.clear();
        // These seven digits occur in the number of every contact in the list, so results would be
        // possible. A text that looks like a number suppresses them.
        field->setText(QStringLiteral("1000000"));
        QVERIFY(!popover.findChild<QWidget*>("participantsPopover.match.0"));
        QVERIFY(call->isEnabled());
        call->click();
        QCOMPARE(ops.calls, QStringList{"addParticipant(1000000)"});
        // A result row dials its number.
        ops.calls.clear();
        field->setText(QStringLiteral("Anna 3"));
        // The suffix is the position in the results, not the contact's index: "Anna 3" is the
        // single match and therefore sits in row 0.
        find<QAbstractButton>(&popover, "participantsPopover.match.0")->click();
        QCOMPARE(ops.calls, QStringList{"addParticipant(+1000000003)"});
        // Failure, line, participants.
        QCOMPARE(find<QLabel>(&popover, "participantsPopover.failure.text")->text(),
                 QStringLiteral("That number could not be reached."));
        QCOMPARE(find<QLabel>(&popover, "participantsPopover.bridge.text")->text(), QStringLiteral("This computer is on the line"));
        // Two participants are listed, but CA101 has completed and gets no remove button, which
        // leaves one.
        QCOMPARE(popover.findChildren<QAbstractButton*>("participant.remove").size(), 1);
        ops.calls.clear();
        find<QAbstractButton>(&popover, "participant.remove")->click();
        QCOMPARE(ops.calls, QStringList{"removeParticipant(CA100)"});
        QCOMPARE(find<QAbstractButton>(&popover, "participant.remove")->toolTip(), QStringLiteral("Remove from the meeting"));
        // The meeting microphone block.
        QVERIFY(!shown(find<QWidget>(&popover, "participantsPopover.microphone")));
        popover.showMicrophoneLine(MeetingMicrophoneLineView{QStringLiteral("Callers are not reaching the meeting app."), false, true});
        QVERIFY(shown(find<QWidget>(&popover, "participantsPopover.microphone")));
        QCOMPARE(find<SymbolView>(&popover, "participantsPopover.microphoneText.icon")->symbol(), QStringLiteral("mic.slash"));
        ops.calls.clear();
        find<QPushButton>(&popover, "participantsPopover.install")->click();
        QCOMPARE(ops.calls, QStringList{"installMeetingMicrophone"});
        popover.showMicrophoneLine(MeetingMicrophoneLineView{QStringLiteral("Callers hear the meeting."), true, false});
        QVERIFY(!shown(find<QWidget>(&popover, "participantsPopover.install")));
    }

    // Follows the whole loop: the click sets showAddParticipant, the next refresh opens the
    // popover from that flag, closing it writes the flag back, and one more refresh drops the
    // popover. Without the write-back the flag would stay true and a refresh would open the
    // popover again.
    void pillOpensThePopoverAndClosingWritesTheFlag()
    {
        appState->meetingPhase = AppState::MeetingPhase::recording;
        appState->canAddParticipants = true;
        MeetingPill pill(*appState, ops);
        // The popover is checked with isVisible below, so the pill itself is put on screen first.
        pill.show();
        find<QAbstractButton>(&pill, "meetingPill.participants")->click();
        QVERIFY(appState->showAddParticipant.get());
        pill.refresh(false);
        QVERIFY(pill.popover());
        QVERIFY(pill.popover()->isVisible());
        QVERIFY(pill.popover()->windowFlags() & Qt::Popup);
        // Closed from outside (a click elsewhere): the flag goes false.
        pill.popover()->close();
        QVERIFY(!appState->showAddParticipant.get());
        pill.refresh(false);
        QVERIFY(!pill.popover());
    }

    // ---- incoming call and call pill ------------------------------------------------

    void incomingCallCard_data()
    {
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("named") << std::optional<QString>("Mari") << "Mari" << "+3725550100";
        QTest::newRow("no name") << std::optional<QString>() << "+3725550100" << "Calling your Talvenor number";
        QTest::newRow("an empty name still counts") << std::optional<QString>("") << "" << "+3725550100";
    }
    void incomingCallCard()
    {
        QFETCH(std::optional<QString>, name);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        appState->incomingCall = AppState::IncomingCall{QStringLiteral("+3725550100"), name};
        FloaterRoot root(*appState, ops, {});
        QWidget* card = root.floater();
        QCOMPARE(card->objectName(), QStringLiteral("floater.incomingCall"));
        QCOMPARE(find<QLabel>(card, "incomingCall.title")->text(), title);
        QCOMPARE(find<QLabel>(card, "incomingCall.subtitle")->text(), subtitle);
        find<QAbstractButton>(card, "incomingCall.decline")->click();
        find<QAbstractButton>(card, "incomingCall.answer")->click();
        QCOMPARE(ops.calls, (QStringList{"declineIncomingCall", "answerIncomingCall"}));
    }

    // The number is the active participants plus one, and it is left out when nobody is active.
    // One completed and one in progress give 1 + 1 = 2, and three active give 4. The meeting pill
    // counts without the extra one and shows 0. The symbol depends on whether the list is empty,
    // so completed people still change it.
    void callPillAddButton_data()
    {
        QTest::addColumn<CallPhaseView>("phase");
        QTest::addColumn<bool>("canAdd");
        QTest::addColumn<Participants>("participants");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<std::optional<int>>("count");
        const CallPhaseView live{CK::live, QStringLiteral("Mari")};
        const std::optional<int> none;
        QTest::newRow("nobody") << live << true << Participants{} << true << "person.badge.plus" << none;
        QTest::newRow("all completed: no number") << live << true << statuses({"completed", "completed"}) << true << "person.2.fill" << none;
        QTest::newRow("two, one completed: 2") << live << true << statuses({"completed", "in-progress"}) << true << "person.2.fill" << std::optional<int>(2);
        QTest::newRow("three active: 4") << live << true << statuses({"ringing", "in-progress", "queued"}) << true << "person.2.fill" << std::optional<int>(4);
        // As on the meeting pill, hiding the button does not change the symbol or the count behind
        // it.
        QTest::newRow("cannot add: hidden even with people") << live << false << statuses({"in-progress"}) << false << "person.2.fill" << std::optional<int>(2);
        QTest::newRow("dialing: hidden") << CallPhaseView{CK::dialing, QStringLiteral("Mari")} << true << Participants{} << false << "person.badge.plus" << none;
    }
    void callPillAddButton()
    {
        QFETCH(CallPhaseView, phase);
        QFETCH(bool, canAdd);
        QFETCH(Participants, participants);
        QFETCH(bool, shown);
        QFETCH(QString, symbol);
        QFETCH(std::optional<int>, count);
        const CallPillModel m = CallPillModel::present(phase, canAdd, participants);
        QCOMPARE(m.showAdd, shown);
        QCOMPARE(m.addSymbol, symbol);
        QCOMPARE(m.addCount, count);
        QCOMPARE(m.label, QStringLiteral("Mari"));
        QCOMPARE(m.symbol, phase.kind == CK::live ? QStringLiteral("phone.connection.fill") : QStringLiteral("phone.arrow.up.right"));
    }

    // What happens depends on the phase and on whether the phone line has a call. With a call on
    // the line, hanging up is the only step. Without one while dialing, the card is dismissed as
    // well, after the line has been told to hang up. In idle neither step is taken and the flag
    // stays false.
    void hangUpSteps_data()
    {
        QTest::addColumn<CallPhaseView>("phase");
        QTest::addColumn<bool>("onCall");
        QTest::addColumn<bool>("requested");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("idle: nothing") << CallPhaseView{CK::idle} << false << false << QStringList{};
        QTest::newRow("dialing, line not started: drop and dismiss")
            << CallPhaseView{CK::dialing} << false << true << QStringList{"VoiceClient.hangUp", "dismissCall"};
        QTest::newRow("dialing, line connecting: hang up only") << CallPhaseView{CK::dialing} << true << true << QStringList{"VoiceClient.hangUp"};
        QTest::newRow("live: hang up only") << CallPhaseView{CK::live} << true << true << QStringList{"VoiceClient.hangUp"};
    }
    void hangUpSteps()
    {
        QFETCH(CallPhaseView, phase);
        QFETCH(bool, onCall);
        QFETCH(bool, requested);
        QFETCH(QStringList, calls);
        ops.voice.onCall = onCall;
        // Passed by reference and set by run, which is how the pill later marks callEndRequested
        // in the AppState.
        bool endRequested = false;
        CallHangUp::run(phase, endRequested, ops.voice, ops);
        QCOMPARE(endRequested, requested);
        QCOMPARE(ops.calls, calls);
    }

    void callPillWidget()
    {
        appState->callPhase = AppState::CallPhase::dialing(QStringLiteral("Ada"));
        CallPill pill(*appState, ops);
        QVERIFY(shown(find<QLabel>(&pill, "callPill.calling")));
        QCOMPARE(find<QLabel>(&pill, "callPill.calling")->text(), QStringLiteral("Calling"));
        QVERIFY(!shown(find<QWidget>(&pill, "callPill.add")));
        // The fake line is not on a call after init, so this is the dialing case without a started
        // line, and both steps are recorded.
        find<QAbstractButton>(&pill, "callPill.hangUp")->click();
        QVERIFY(appState->callEndRequested);
        QCOMPARE(ops.calls, (QStringList{"VoiceClient.hangUp", "dismissCall"}));

        ops.calls.clear();
        // The recording operations do not change the AppState, so the flag left by the first
        // hang-up is put back by hand before the second phase is tried.
        appState->callEndRequested = false;
        appState->callPhase = AppState::CallPhase::live(QStringLiteral("Ada"));
        appState->canAddParticipants = true;
        appState->callParticipants = statuses({"completed", "in-progress"});
        ops.voice.onCall = true;
        // The elapsed time of a call is counted from the phone line's live moment, not from a
        // field of the AppState as in the meeting pill. 125 seconds are 2 minutes and 5 seconds,
        // hence "2:05".
        ops.voice.since = Clock::shared().date().addSecs(-125);
        pill.refresh(false);
        QVERIFY(!shown(find<QLabel>(&pill, "callPill.calling")));
        QCOMPARE(find<QLabel>(&pill, "callPill.elapsed")->text(), QStringLiteral("2:05"));
        // One of the two participants is completed, so the label shows the one active person plus
        // one.
        QCOMPARE(find<QLabel>(&pill, "callPill.add.count")->text(), QStringLiteral("2"));
        QCOMPARE(find<SymbolView>(&pill, "callPill.icon")->symbol(), QStringLiteral("phone.connection.fill"));
        find<QAbstractButton>(&pill, "callPill.hangUp")->click();
        QCOMPARE(ops.calls, QStringList{"VoiceClient.hangUp"});
        QCOMPARE(pill.floaterSize().height(), 36);

        // The add popover follows the flag, and closing it writes the flag back.
        pill.show();
        find<QAbstractButton>(&pill, "callPill.add")->click();
        QVERIFY(appState->showAddToCall.get());
        pill.refresh(false);
        QVERIFY(pill.popover() && pill.popover()->isVisible());
        QVERIFY(pill.popover()->windowFlags() & Qt::Popup);
        pill.popover()->close();
        QVERIFY(!appState->showAddToCall.get());
    }

    // Adding to a call hands over the name together with the number, whereas the meeting's popover
    // passes the number alone.
    void callParticipantsPopover()
    {
        appState->contacts = sampleContacts();
        appState->addToCallMessage = QStringLiteral("This call cannot take more people.");
        appState->callParticipants = {person(QStringLiteral("CA100"), QStringLiteral("in-progress")),
                                      person(QStringLiteral("CA101"), QStringLiteral("completed"))};
        CallParticipantsPopover popover(*appState, ops);
        QCOMPARE(find<QLabel>(&popover, "callParticipantsPopover.title")->text(), QStringLiteral("Add someone to this call"));
        QCOMPARE(find<QLabel>(&popover, "callParticipantsPopover.failure.text")->text(),
                 QStringLiteral("This call cannot take more people."));
        // Text and submit go through the popover's own search object instead of key events; the
        // key path is covered by the search widget's test.
        popover.search()->setText(QStringLiteral("joanna"));
        popover.search()->submit();
        QCOMPARE(ops.calls, QStringList{"addToCall(+372 5550 100,Joanna Kask)"});
        ops.calls.clear();
        QCOMPARE(popover.findChildren<QAbstractButton*>("participant.remove").size(), 1);
        find<QAbstractButton>(&popover, "participant.remove")->click();
        QCOMPARE(ops.calls, QStringList{"removeFromCall(CA100)"});
    }

    // ---- picker, contact search and call result ---------------------------------------

    void contactSearchWidget()
    {
        QStringList picks;
        ContactSearch search(QStringLiteral("Name or number"), QStringLiteral("Call"),
                             [&](const QString& n, const std::optional<QString>& name) {
                                 picks << n + QLatin1Char('|') + name.value_or(QStringLiteral("-"));
                             });
        search.setLists(manyAnnas(7), {{QStringLiteral("+3725550101"), QStringLiteral("Mari Tamm")},
                                       {QStringLiteral("+3725550102"), std::nullopt}});
        auto* field = find<QLineEdit>(&search, "contactSearch.field");
        auto* pick = find<QAbstractButton>(&search, "contactSearch.pick");
        // Empty: suggestions, no results, pick disabled at 0.45.
        QVERIFY(find<QWidget>(&search, "contactSearch.suggested.1"));
        QVERIFY(!pick->isEnabled());
        QCOMPARE(qobject_cast<QGraphicsOpacityEffect*>(pick->graphicsEffect())->opacity(), 0.45);
        // The second suggestion has no name, so the callback has to receive nullopt and not the
        // number repeated as a name.
        find<QAbstractButton>(&search, "contactSearch.suggested.1")->click();
        QCOMPARE(picks, QStringList{"+3725550102|-"});
        // Seven matches: six listed, Return picks the first.
        picks.clear();
        // The spaces around the word must not prevent matching, and any usable text replaces the
        // suggestions with results.
        field->setText(QStringLiteral(" anna "));
        QVERIFY(!search.findChild<QWidget*>("contactSearch.suggested.0"));
        QVERIFY(find<QWidget>(&search, "contactSearch.match.5"));
        QVERIFY(!search.findChild<QWidget*>("contactSearch.match.6"));
        QVERIFY(pick->isEnabled());
        QCOMPARE(qobject_cast<QGraphicsOpacityEffect*>(pick->graphicsEffect())->opacity(), 1.0);
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(picks, QStringList{"+1000000000|Anna 0"});
        QVERIFY(field->text().isEmpty());
        // An unmatched name: nothing, and the text stays.
        picks.clear();
        field->setText(QStringLiteral("Zebedee"));
        QVERIFY(!pick->isEnabled());
        // Return follows the same rule as the disabled button. The text is kept, so the user can
        // correct it, whereas a successful pick clears the field.
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(picks.isEmpty());
        QCOMPARE(field->text(), QStringLiteral("Zebedee"));
        // A row picks its contact.
        field->setText(QStringLiteral("anna 4"));
        find<QAbstractButton>(&search, "contactSearch.match.0")->click();
        QCOMPARE(picks, QStringList{"+1000000004|Anna 4"});
        QVERIFY(field->text().isEmpty());
    }

    void namelessContactHasOneLine()
    {
        // The variadic lambda takes whatever the callback is given and ignores it, because this
        // test looks at the rows and not at picks.
        ContactSearch search(QStringLiteral("Name or number"), QStringLiteral("Call"), [](auto&&...) {});
        search.setLists(sampleContacts(), {});
        search.setText(QStringLiteral("+44"));
        auto* row = find<QWidget>(&search, "contactSearch.match.0");
        QCOMPARE(find<QLabel>(row, "row.title")->text(), QStringLiteral("+44 20 7946 0958"));
        // The number is already the title of a nameless contact, so the second line is not created
        // at all. findChild is called directly because null is the right answer here.
        QVERIFY(!row->findChild<QLabel*>("row.subtitle"));
        search.setText(QStringLiteral("hans"));
        // Looked up again because a new text produces new results; the row found for "+44" may no
        // longer exist.
        row = find<QWidget>(&search, "contactSearch.match.0");
        QCOMPARE(find<QLabel>(row, "row.subtitle")->text(), QStringLiteral("+49 30 901820"));
    }

    // Starts from the picking phase and lets the root choose the picker. The typed number belongs
    // to no contact, so the call starts without a name, recorded as "-".
    void callPickerStartsAndCloses()
    {
        appState->callPhase = AppState::CallPhase::picking;
        appState->contacts = sampleContacts();
        FloaterRoot root(*appState, ops, {});
        QCOMPARE(root.kind(), FloaterKind::callPicker);
        QWidget* picker = root.floater();
        QCOMPARE(find<QLabel>(picker, "callPicker.title")->text(), QStringLiteral("Call someone"));
        auto* field = find<QLineEdit>(picker, "contactSearch.field");
        field->setText(QStringLiteral("+372 5550 123"));
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(ops.calls, QStringList{"startCall(+372 5550 123,-)"});
        ops.calls.clear();
        find<QAbstractButton>(picker, "callPicker.close")->click();
        QCOMPARE(ops.calls, QStringList{"dismissCall"});
        QCOMPARE(root.measuredSize().width(), 320.0);
    }

    void thePickerTakesTheKeyboardOnShowing_data()
    {
        QTest::addColumn<bool>("picking");
        QTest::newRow("picker") << true;
        QTest::newRow("call pill") << false;
    }
    // Runs the real controller and its window, since whether keys are accepted is a property of
    // the window and not of the card. The picker has a text field and needs the keyboard, while
    // the pill must not take it from the application the user is typing in.
    void thePickerTakesTheKeyboardOnShowing()
    {
        QFETCH(bool, picking);
        appState->callPhase = picking ? AppState::CallPhase::picking : AppState::CallPhase::dialing(QStringLiteral("Ada"));
        {
            // The inner scope ends the controller's life before the last settle, so events it
            // leaves behind are run while the AppState it was built on still exists.
            FloatingWindowController controller(*appState);
            controller.show(std::nullopt);
            settle();
            QCOMPARE(controller.window()->allowsKeyboard(), picking);
            // The window flag has to be the exact opposite of allowsKeyboard; the two are checked
            // together so they cannot drift apart.
            QCOMPARE(controller.window()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus), !picking);
        }
        settle();
    }

    // Seconds always have two digits, and minutes grow without turning into hours: 3725 = 62 * 60
    // + 5 gives "62:05", the same form as in the pills.
    void durations_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0:00";
        QTest::newRow("59") << qint64(59) << "0:59";
        QTest::newRow("60") << qint64(60) << "1:00";
        QTest::newRow("125") << qint64(125) << "2:05";
        QTest::newRow("3725: no hours") << qint64(3725) << "62:05";
    }
    void durations()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(CallResultModel::duration(seconds), text);
        // The same duration text has to open the sentence of the result card, followed directly by
        // a full stop, so a change of format reaches both places.
        const CallResultModel m = CallResultModel::present({CK::ended, QStringLiteral("Mari"), seconds});
        QCOMPARE(m.title, QStringLiteral("Call with Mari ended"));
        QCOMPARE(m.text, text + QStringLiteral(". The transcript, summary and follow-ups land in your account in a few minutes."));
    }

    // A failed call shows a fixed title with the failure's own sentence below it. A live call has
    // no result yet, and the presenter answers with an empty title.
    void callResultByPhase()
    {
        const CallResultModel failed = CallResultModel::present({CK::failed, {}, 0, QStringLiteral("Answered on another device.")});
        QCOMPARE(failed.title, QStringLiteral("Call not made"));
        QCOMPARE(failed.text, QStringLiteral("Answered on another device."));
        QVERIFY(CallResultModel::present({CK::live}).title.isEmpty());

        appState->callPhase = AppState::CallPhase::failed(QStringLiteral("The call could not be set up."));
        FloaterRoot root(*appState, ops, {});
        QCOMPARE(root.kind(), FloaterKind::callResult);
        QCOMPARE(find<QLabel>(root.floater(), "callResult.title")->text(), QStringLiteral("Call not made"));
        find<QAbstractButton>(root.floater(), "callResult.done")->click();
        QCOMPARE(ops.calls, QStringList{"dismissCall"});
    }

    // The widget tests stop at the recorded names; this one checks that two of these operations
    // really change the AppState: declining removes the incoming call, and dismissing leads from
    // picking back to idle.
    void realOperationsReachTheController()
    {
        AppStateFloaterOperations real(*appState);
        appState->incomingCall = AppState::IncomingCall{QStringLiteral("+15550100"), std::nullopt};
        real.declineIncomingCall();
        QVERIFY(!appState->incomingCall.get());
        appState->callPhase = AppState::CallPhase::picking;
        real.dismissCall();
        QCOMPARE(appState->callPhase.get(), AppState::CallPhase::idle);
        // The phone line has no call and no live moment.
        QVERIFY(!real.voiceLine().isOnCall());
        QVERIFY(!real.voiceLine().liveSince());
    }
};

// Supplies main with a QApplication, which the widgets need, and runs the private slots. The class
// is declared in this source file, so the generated moc code has to be included after it.
QTEST_MAIN(MeetingCallFloatersTest)
#include "MeetingCallFloatersTest.moc"
