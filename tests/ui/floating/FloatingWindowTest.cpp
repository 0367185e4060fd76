// The floating window over the simulated desktop: placement in bottom-left coordinates,
// checked both as the controller's frame and as the panel's real geometry after the
// flip; the virtual clock drives fades and moves.

#include "app/AppState.h"
#include "foundation/Log.h"
#include "platform/linux/LinuxScreens.h"
#include "platform/linux/X11InputMonitor.h"
#include "platform/sim/SimDesktop.h"
#include "support/TestEnv.h"
#include "ui/floating/FloaterRoot.h"
#include "ui/floating/FloaterView.h"
#include "ui/floating/FloatingPlacement.h"
#include "ui/floating/FloatingWindowController.h"

#include <QApplication>
#include <QMouseEvent>
#include <QLineEdit>
#include <QTest>

#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

using namespace talvenor;

// These declarations must sit outside any namespace and before the test class, because the data
// tables store these types in QVariant through addColumn and QFETCH.
Q_DECLARE_METATYPE(std::optional<QRectF>)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// The second rectangle of each pair is the visible part. In bottom-left coordinates a shorter
// height with the same origin means the strip is taken off the top: 25 on the first screen and 30
// on the second. The screens touch at x = 1440 and differ in height, so both the choice of screen
// and the flip are put to the test.
const QList<ScreenInfo> twoScreens{
    {QRectF(0, 0, 1440, 900), QRectF(0, 0, 1440, 875)},
    {QRectF(1440, 0, 1920, 1080), QRectF(1440, 0, 1920, 1050)},
};

// The trailing underscore is there because template is a keyword.
enum class State { none, recording, loginPrompt, suggestions, notice, incomingCall, call, meeting, connecting, template_ };

// Only sets fields and clears none, so applying two states in turn leaves both active; the tests
// on precedence between floaters rely on that.
void apply(AppState& s, State state)
{
    switch (state) {
    case State::none: break;
    case State::recording: s.isRecording = true; break;
    case State::loginPrompt: s.showLoginPrompt = true; break;
    case State::suggestions: s.showSuggestions = true; break;
    case State::notice: s.dictationNotice = QStringLiteral("Microphone busy"); break;
    case State::incomingCall: s.incomingCall = AppState::IncomingCall{QStringLiteral("+3725550100"), std::nullopt}; break;
    case State::call: s.callPhase = AppState::CallPhase::live(QStringLiteral("Ada")); break;
    case State::meeting: s.meetingPhase = AppState::MeetingPhase::recording; break;
    case State::connecting: s.isConnecting = true; break;
    case State::template_: s.isProcessingTemplate = true; break;
    }
}

} // namespace

// Registers the enum so that State can be a data column; it has to follow the definition of the
// enum and stand outside the unnamed namespace.
Q_DECLARE_METATYPE(State)

class FloatingWindowTest : public QObject {
    Q_OBJECT

    test::TestEnv env;
    // One simulated desktop serves the whole run, so what a test changes on it persists until
    // init() sets it back.
    SimDesktop desktop;
    std::unique_ptr<VirtualClock::Installed> clock;
    std::unique_ptr<AppState> appState;
    // Built on a reference to appState, so it is normally destroyed first; one test below
    // deliberately reverses that.
    std::unique_ptr<FloatingWindowController> controller;

    // Two passes, so that work queued by the first pass is also given a turn before a test looks
    // at the result.
    void settle()
    {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    // Time moves in one jump rather than in small steps, and the event loop then runs so that
    // whatever fell due takes effect.
    void advance(double seconds)
    {
        clock->clock.advance(seconds);
        settle();
    }
    // The panel's geometry read back through the flip, in bottom-left coordinates.
    QRectF panelFrame() const { return desktop.screens.fromNative(QRectF(controller->window()->geometry())); }

private slots:
    // GIO settles on its settings backend once per process, so the variable is set here, before
    // any test opens a GSettings object.
    void initTestCase()
    {
        // The desktop settings this process reads live in memory, not in the user's.
        qputenv("GSETTINGS_BACKEND", "memory");
        LaunchFlags flags;
        flags.isHeadless = true;
        LaunchFlags::overrideForTesting(flags);
    }

    // Puts the shared desktop back to one 1440 x 900 screen with the pointer in its middle, full
    // motion, a working key watch and no focused window. The virtual clock is installed before the
    // state and the controller are built, so they start out under virtual time.
    void init()
    {
        env.resetDefaults();
        desktop.screens.list = {{QRectF(0, 0, 1440, 900), QRectF(0, 0, 1440, 875)}};
        desktop.screens.mouse = QPointF(720, 450);
        desktop.screens.reducedMotion = false;
        desktop.inputMonitor.available = true;
        desktop.windowFocus.focused.reset();
        desktop.windowFocus.existing.clear();
        clock = std::make_unique<VirtualClock::Installed>();
        appState = std::make_unique<AppState>();
        controller = std::make_unique<FloatingWindowController>(*appState);
    }

    // Tears down in the reverse order of init(). The events left over are delivered while the
    // virtual clock is still installed, and only then is the clock removed.
    void cleanup()
    {
        controller.reset();
        appState.reset();
        settle();
        clock.reset();
    }

    // The two expected values stand for the two layouts the controller places differently: true
    // for the dictation strip, false for a card.
    void layoutFollowsTheState_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<bool>("dictation");
        QTest::newRow("nothing to show is a card") << State::none << false;
        QTest::newRow("recording is the dictation strip") << State::recording << true;
        QTest::newRow("connecting is the dictation strip") << State::connecting << true;
        QTest::newRow("a template being applied is the dictation strip") << State::template_ << true;
        QTest::newRow("the suggestion bar is the dictation strip") << State::suggestions << true;
        QTest::newRow("a notice is the dictation strip") << State::notice << true;
        QTest::newRow("the sign-in prompt is a card") << State::loginPrompt << false;
        QTest::newRow("an incoming call is a card") << State::incomingCall << false;
        QTest::newRow("a call is a card") << State::call << false;
        QTest::newRow("a meeting is a card") << State::meeting << false;
    }
    // Asked right after the state is set, without running the event loop, so the answer must come
    // from the current state and not from a queued refresh.
    void layoutFollowsTheState()
    {
        QFETCH(State, state);
        QFETCH(bool, dictation);
        apply(*appState, state);
        QCOMPARE(controller->isDictationLayout(), dictation);
    }

    void cardsOverStripsWhateverElseRuns_data()
    {
        QTest::addColumn<State>("card");
        QTest::newRow("sign-in prompt") << State::loginPrompt;
        QTest::newRow("incoming call") << State::incomingCall;
        QTest::newRow("call") << State::call;
        QTest::newRow("meeting") << State::meeting;
    }
    // Recording alone would give the strip. The card's state is added on top without ending the
    // recording, so false shows that the card takes precedence.
    void cardsOverStripsWhateverElseRuns()
    {
        QFETCH(State, card);
        apply(*appState, State::recording);
        apply(*appState, card);
        QCOMPARE(controller->isDictationLayout(), false);
    }

    void defaultSpotOnTheScreenUnderThePointer_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<QSizeF>("sizeBefore");   // known before showing (0 x 0: none yet)
        QTest::addColumn<QSizeF>("sizeAfter");    // reported after showing
        QTest::addColumn<QPointF>("mouse");
        QTest::addColumn<QPointF>("topLeft");
        QTest::addColumn<QRectF>("frame");
        // The spot is fixed before the size is known: 720 - 100 = 620 and 96 + 36 = 132. The later
        // size report keeps that corner, so the frame's bottom is 132 - 30 = 102. Centring by the
        // real width would have given 645 instead.
        QTest::newRow("a first 150 x 30 card: 100 left of the middle, top 96 + 36 above the bottom")
            << State::none << QSizeF() << QSizeF(150, 30) << QPointF(720, 450) << QPointF(620, 132)
            << QRectF(620, 102, 150, 30);
        // With the size known beforehand the card starts at 720 - 150 = 570, and its top is 96 +
        // 80 = 176, which leaves the bottom at 96.
        QTest::newRow("a card known to be 300 x 80 is centred by its own size")
            << State::none << QSizeF(300, 80) << QSizeF() << QPointF(720, 450) << QPointF(570, 176)
            << QRectF(570, 96, 300, 80);
        // 720 - 170 = 550 for the left edge, and 96 + 44 = 140 for the strip's top edge.
        QTest::newRow("the strip: 170 left of the middle, its lower edge 96 above the bottom")
            << State::recording << QSizeF() << QSizeF(340, 44) << QPointF(720, 450) << QPointF(550, 140)
            << QRectF(550, 96, 340, 44);
        // The middle of the second screen is 1440 + 960 = 2400, so the strip starts at 2400 - 170
        // = 2230.
        QTest::newRow("on the second screen when the pointer is there")
            << State::recording << QSizeF() << QSizeF(340, 44) << QPointF(2000, 500) << QPointF(2230, 140)
            << QRectF(2230, 96, 340, 44);
        QTest::newRow("on the first screen when the pointer is on none")
            << State::none << QSizeF() << QSizeF(150, 30) << QPointF(-50, -50) << QPointF(620, 132)
            << QRectF(620, 102, 150, 30);
    }
    void defaultSpotOnTheScreenUnderThePointer()
    {
        QFETCH(State, state);
        QFETCH(QSizeF, sizeBefore);
        QFETCH(QSizeF, sizeAfter);
        QFETCH(QPointF, mouse);
        QFETCH(QPointF, topLeft);
        QFETCH(QRectF, frame);
        desktop.screens.list = twoScreens;
        desktop.screens.mouse = mouse;
        // With reduced motion the size report is applied at once, so the panel's real geometry can
        // be compared without moving the clock.
        desktop.screens.reducedMotion = true;
        apply(*appState, state);
        // A default QSizeF has no positive side, so isEmpty() marks the rows that make no report
        // at this point.
        if (!sizeBefore.isEmpty())
            controller->contentSizeChanged(sizeBefore);
        controller->show(std::nullopt);
        settle();
        if (!sizeAfter.isEmpty())
            controller->contentSizeChanged(sizeAfter);
        // Three readings of one placement: the anchor point, the frame the controller aims for,
        // and the window's actual geometry turned back into bottom-left coordinates. An error in
        // the flip shows up only in the third.
        QCOMPARE(controller->topLeft(), std::optional<QPointF>(topLeft));
        QCOMPARE(controller->frame(), std::optional<QRectF>(frame));
        QCOMPARE(panelFrame(), frame);
    }

    void placedAtTheCaret_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<QRectF>("caret");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QRectF>("frame");
        // The anchor is (400 - 6, 500 - 12) = (394, 488), and a card 40 high hanging from it has
        // its bottom at 448.
        QTest::newRow("a card hangs 12 below the caret's lower edge, 6 to its left")
            << State::none << QRectF(400, 500, 2, 18) << QSizeF(200, 40) << QRectF(394, 448, 200, 40);
        // Only the 44-high strip hangs from the anchor: 488 - 44 = 444 is the frame's bottom. The
        // other 76 of the 120 lie above the strip, so the frame's top is 564, higher than the
        // anchor.
        QTest::newRow("the strip's top edge sits there, its extra content grows upwards")
            << State::recording << QRectF(400, 500, 2, 18) << QSizeF(340, 120) << QRectF(394, 444, 340, 120);
    }
    void placedAtTheCaret()
    {
        QFETCH(State, state);
        QFETCH(QRectF, caret);
        QFETCH(QSizeF, size);
        QFETCH(QRectF, frame);
        desktop.screens.reducedMotion = true;
        apply(*appState, state);
        controller->contentSizeChanged(size);
        controller->show(caret);
        // topLeft() is the anchor in both layouts; for a strip with content above it, that is not
        // the corner of the frame.
        QCOMPARE(controller->topLeft(), std::optional<QPointF>(QPointF(caret.x() - 6, caret.y() - 12)));
        QCOMPARE(controller->frame(), std::optional<QRectF>(frame));
        QCOMPARE(panelFrame(), frame);
    }

    // The expected frames keep 8 free on the side that limits them, measured from the visible part
    // of the chosen screen and not from its full area.
    void keptInsideTheVisibleFrame_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<QRectF>("caret");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QPointF>("mouse");
        QTest::addColumn<QRectF>("frame");
        // Caret rectangles are chosen so the placement point is round: (x + 6, y + 12).
        QTest::newRow("past the right edge of the second screen")
            << State::none << QRectF(3306, 512, 2, 18) << QSizeF(200, 40) << QPointF(720, 450)
            << QRectF(3152, 460, 200, 40);
        // The anchor is (100, 20), so a card 40 high would have its bottom at -20; it is lifted to
        // 8 while x stays as it was.
        QTest::newRow("below the bottom of the first screen")
            << State::none << QRectF(106, 32, 2, 18) << QSizeF(200, 40) << QPointF(720, 450)
            << QRectF(100, 8, 200, 40);
        // The anchor (-500, 500) lies on neither screen, so the pointer at x = 2000 selects the
        // second one and the left bound becomes 1440 + 8 = 1448.
        QTest::newRow("top-left corner on no screen: the screen under the pointer")
            << State::none << QRectF(-494, 512, 2, 18) << QSizeF(200, 40) << QPointF(2000, 500)
            << QRectF(1448, 460, 200, 40);
        // A 2000 x 1000 panel cannot respect all four bounds, so left and bottom win and it runs
        // over on the right and at the top.
        QTest::newRow("larger than the screen: aligned to its left and bottom bounds")
            << State::none << QRectF(306, 712, 2, 18) << QSizeF(2000, 1000) << QPointF(720, 450)
            << QRectF(8, 8, 2000, 1000);
        // The anchor is (100, 890), which puts the strip's bottom at 846 and the top of the
        // 200-high frame at 1046. The top bound is 875 - 8 = 867, so the bottom comes down to 667.
        QTest::newRow("a tall strip near the top comes down below the top bound")
            << State::recording << QRectF(106, 902, 2, 18) << QSizeF(340, 200) << QPointF(720, 450)
            << QRectF(100, 667, 340, 200);
        // The anchor at x = 1400 is on the first screen although the pointer is on the second, so
        // the right edge is held at 1440 - 8 = 1432 and the left edge becomes 1232. The pointer
        // counts only when the anchor is on no screen.
        QTest::newRow("a panel straddling two screens stays on the one holding its top-left corner")
            << State::none << QRectF(1406, 512, 2, 18) << QSizeF(200, 40) << QPointF(2000, 500)
            << QRectF(1232, 460, 200, 40);
    }
    void keptInsideTheVisibleFrame()
    {
        QFETCH(State, state);
        QFETCH(QRectF, caret);
        QFETCH(QSizeF, size);
        QFETCH(QPointF, mouse);
        QFETCH(QRectF, frame);
        desktop.screens.list = twoScreens;
        desktop.screens.mouse = mouse;
        desktop.screens.reducedMotion = true;
        apply(*appState, state);
        controller->contentSizeChanged(size);
        controller->show(caret);
        QCOMPARE(controller->frame(), std::optional<QRectF>(frame));
        QCOMPARE(panelFrame(), frame);
    }

    // Cards up to 40 high take half their height, giving 15 for 30 and 20 for 40; from 41 on the
    // radius drops to 16. The strip keeps 22, half of its own 44, however much content is stacked
    // above it.
    void cornerRadius_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<double>("radius");
        QTest::newRow("the strip is always 22") << State::recording << QSizeF(340, 44) << 22.0;
        QTest::newRow("the strip with a panel above is still 22") << State::recording << QSizeF(340, 220) << 22.0;
        QTest::newRow("a 30-high card is a capsule") << State::none << QSizeF(150, 30) << 15.0;
        QTest::newRow("a 40-high card is a capsule") << State::none << QSizeF(150, 40) << 20.0;
        QTest::newRow("a 41-high card has 16") << State::none << QSizeF(150, 41) << 16.0;
        QTest::newRow("a tall card has 16") << State::loginPrompt << QSizeF(300, 120) << 16.0;
    }
    // The panel is never shown here, so the radius has to follow the state and the size report
    // alone.
    void cornerRadius()
    {
        QFETCH(State, state);
        QFETCH(QSizeF, size);
        QFETCH(double, radius);
        apply(*appState, state);
        controller->contentSizeChanged(size);
        QCOMPARE(controller->window()->cornerRadius(), radius);
    }

    // A side of 1 or less on either axis is enough to reject a report, which the 1 x 50 and 50 x 1
    // rows check separately.
    void sizeReportsOfNothingAreIgnored_data()
    {
        QTest::addColumn<QSizeF>("size");
        QTest::newRow("1 x 1: nothing to show") << QSizeF(1, 1);
        QTest::newRow("zero") << QSizeF(0, 0);
        QTest::newRow("width 1") << QSizeF(1, 50);
        QTest::newRow("height 1") << QSizeF(50, 1);
        QTest::newRow("height just over zero") << QSizeF(120, 0.5);
    }
    // A valid size is reported first so that there is something to lose: both the remembered
    // content size and the window's geometry must survive the second report.
    void sizeReportsOfNothingAreIgnored()
    {
        QFETCH(QSizeF, size);
        desktop.screens.reducedMotion = true;
        controller->contentSizeChanged(QSizeF(150, 30));
        controller->show(QRectF(400, 500, 2, 18));
        const QRect before = controller->window()->geometry();
        controller->contentSizeChanged(size);
        QCOMPARE(controller->contentSize(), QSizeF(150, 30));
        QCOMPARE(controller->window()->geometry(), before);
    }

    // Guards the early exit for an unchanged size: reporting 150 x 30 twice must have no effect on
    // the window, wherever it stands by then.
    void aRepeatedSizeChangesNoFrame()
    {
        desktop.screens.reducedMotion = true;
        controller->contentSizeChanged(QSizeF(150, 30));
        controller->show(QRectF(400, 500, 2, 18));
        // Moved by someone else: a second frame application would move it back.
        controller->window()->move(controller->window()->pos() + QPoint(13, 17));
        const QRect moved = controller->window()->geometry();
        controller->contentSizeChanged(QSizeF(150, 30));
        QCOMPARE(controller->window()->geometry(), moved);
    }

    void sizeChangesAnimateUnlessMotionIsReduced_data()
    {
        QTest::addColumn<bool>("reduced");
        QTest::newRow("animated over 0.22 s") << false;
        QTest::newRow("at once with reduced motion") << true;
    }
    void sizeChangesAnimateUnlessMotionIsReduced()
    {
        QFETCH(bool, reduced);
        controller->contentSizeChanged(QSizeF(150, 30));
        controller->show(QRectF(400, 500, 2, 18));
        // Runs past the fade-in before motion is switched, so that from here on only the size
        // change is under test.
        advance(0.3);
        desktop.screens.reducedMotion = reduced;
        controller->contentSizeChanged(QSizeF(300, 120));
        // The anchor stays at (394, 488) while the card grows, so its bottom drops to 488 - 120 =
        // 368.
        const QRectF target(394, 368, 300, 120);
        QCOMPARE(controller->frame(), std::optional<QRectF>(target));
        // Compared with the flag instead of asserted true or false, so one line serves both rows:
        // with reduced motion the window is already at the target, otherwise it is still on its
        // way. frame() gives the target in both.
        QCOMPARE(panelFrame() == target, reduced);
        QCOMPARE(controller->isSettingFrame(), !reduced);
        advance(0.1);
        QCOMPARE(panelFrame() == target, reduced);
        // 0.1 + 0.15 = 0.25 s is past the 0.22 s animation, so the window has arrived and
        // isSettingFrame() is off again.
        advance(0.15);
        QCOMPARE(panelFrame(), target);
        QCOMPARE(controller->isSettingFrame(), false);
    }

    // Vertically 6 still stays and 7 moves; sideways 39 stays and 41 moves. The tolerance is
    // tighter vertically, where a move beyond it means the caret has probably changed line.
    void followsTheCaretBeyondThresholds_data()
    {
        QTest::addColumn<QPointF>("caretMove");
        QTest::addColumn<bool>("moves");
        QTest::newRow("5 down stays") << QPointF(0, -5) << false;
        QTest::newRow("7 down moves") << QPointF(0, -7) << true;
        QTest::newRow("6 up stays") << QPointF(0, 6) << false;
        QTest::newRow("39 sideways stays") << QPointF(39, 0) << false;
        QTest::newRow("41 sideways moves") << QPointF(41, 0) << true;
        QTest::newRow("41 to the left moves") << QPointF(-41, 0) << true;
    }
    void followsTheCaretBeyondThresholds()
    {
        QFETCH(QPointF, caretMove);
        QFETCH(bool, moves);
        // Moves after the caret animate even when motion is reduced.
        desktop.screens.reducedMotion = true;
        apply(*appState, State::recording);
        controller->contentSizeChanged(QSizeF(340, 44));
        const QRectF caret(400, 500, 2, 18);
        controller->show(caret);
        const QRectF before = panelFrame();
        controller->follow(caret.translated(caretMove));
        // Past a threshold the anchor takes the whole caret move and not just the excess: 7 down
        // turns (394, 488) into (394, 481).
        const QPointF expectedTopLeft = QPointF(394, 488) + (moves ? caretMove : QPointF());
        QCOMPARE(controller->topLeft(), std::optional<QPointF>(expectedTopLeft));
        // The anchor changes at once but the window does not, because the clock has not moved
        // since follow().
        QCOMPARE(panelFrame(), before);
        advance(0.3);
        QCOMPARE(panelFrame(), before.translated(moves ? caretMove : QPointF()));
    }

    void followDoesNothingWhen_data()
    {
        QTest::addColumn<QString>("why");
        QTest::newRow("the panel was never shown") << "unshown";
        QTest::newRow("the corrections panel is expanded") << "expanded";
    }
    // The caret jumps 500 sideways and 400 down from where the expanded panel was shown, far
    // beyond both thresholds, so only the condition named in the row can hold the panel back.
    void followDoesNothingWhen()
    {
        QFETCH(QString, why);
        if (why == QLatin1String("expanded")) {
            controller->show(QRectF(400, 500, 2, 18));
            appState->floaterExpanded = true;
        }
        const auto before = controller->topLeft();
        controller->follow(QRectF(900, 100, 2, 18));
        QCOMPARE(controller->topLeft(), before);
    }

    void aDraggedPanelKeepsItsPlace_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QPointF>("pinned"); // for a drag of 100 right and 50 up
        // The drag starts from the anchor (394, 488), and 100 right and 50 up give (494, 538).
        QTest::newRow("a card pins its top-left corner") << State::none << QSizeF(200, 40) << QPointF(494, 538);
        // The frame is 120 high and runs from 444 to 564, but the pin records the strip's top
        // edge, 444 + 44 = 488, plus the 50 of the drag. Pinning the frame's top instead would
        // give 614 and shift the strip the next time it is placed.
        QTest::newRow("the strip pins its strip's top edge")
            << State::recording << QSizeF(340, 120) << QPointF(494, 538);
    }
    void aDraggedPanelKeepsItsPlace()
    {
        QFETCH(State, state);
        QFETCH(QSizeF, size);
        QFETCH(QPointF, pinned);
        desktop.screens.reducedMotion = true;
        apply(*appState, state);
        controller->contentSizeChanged(size);
        controller->show(QRectF(400, 500, 2, 18));
        settle();
        FloatingPanel* panel = controller->window();
        // Global event positions count y downwards, unlike the controller's coordinates, so the
        // drag's -50 below is a move up by 50.
        const QPoint grab = panel->geometry().topLeft() + QPoint(10, 10);
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(grab), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(panel, &press);
        const QPoint to = grab + QPoint(100, -50); // right and up on the screen
        // A move changes no button, so the button is NoButton while the held buttons still include
        // the left one; a drag is recognised by the latter.
        QMouseEvent move(QEvent::MouseMove, QPointF(110, -40), QPointF(to), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(panel, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(110, -40), QPointF(to), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(panel, &release);

        QCOMPARE(controller->pinnedTopLeft(), std::optional<QPointF>(pinned));
        const QRectF dragged = panelFrame();
        controller->hide();
        advance(0.2);
        // The new caret is far from the pinned place, so an unchanged frame shows that the pin
        // outlives a hide and takes precedence over the caret.
        controller->show(QRectF(100, 100, 2, 18));
        QCOMPARE(controller->topLeft(), std::optional<QPointF>(pinned));
        QCOMPARE(panelFrame(), dragged);
        controller->follow(QRectF(900, 100, 2, 18));
        advance(0.3);
        QCOMPARE(panelFrame(), dragged);
    }

    // Resizing, showing and following all move the window from within the controller. Were such
    // moves taken for drags, the first of them would pin the panel and stop it from following the
    // caret.
    void ownFrameChangesDoNotPin()
    {
        controller->contentSizeChanged(QSizeF(150, 30));
        controller->show(QRectF(400, 500, 2, 18));
        controller->follow(QRectF(900, 500, 2, 18));
        advance(0.3);
        QCOMPARE(controller->pinnedTopLeft(), std::nullopt);
    }

    void fadesAndTheGenerationRule()
    {
        FloatingPanel* panel = controller->window();
        // Only the difference counts at the end: two shows and two hides raise the generation by
        // 4.
        const int start = controller->visibilityGeneration();
        controller->show(std::nullopt);
        QVERIFY(panel->isVisible());
        // The panel is on screen but fully transparent, because the fade-in has had no virtual
        // time yet.
        QCOMPARE(panel->windowOpacity(), 0.0);
        advance(FloatingWindowController::fadeInSeconds + 0.02);
        QCOMPARE(panel->windowOpacity(), 1.0);

        controller->hide();
        // Short enough to stop partway through the fade-out, so the next show() interrupts a fade
        // that is still running.
        advance(0.05);
        QVERIFY(panel->isVisible());
        QVERIFY(panel->windowOpacity() < 1.0);
        // A show during the fade-out keeps the panel on screen.
        controller->show(std::nullopt);
        // Long enough for the abandoned fade-out to have ended too. Its completion belongs to an
        // older generation and must not hide the panel that has been shown again.
        advance(0.5);
        QVERIFY(panel->isVisible());
        QCOMPARE(panel->windowOpacity(), 1.0);

        controller->hide();
        advance(FloatingWindowController::fadeOutSeconds + 0.02);
        QVERIFY(!panel->isVisible());
        QCOMPARE(controller->visibilityGeneration(), start + 4);
    }

    // Checks the flags and attributes that keep the panel above other windows without activating
    // it, and that its window id was passed on for showing on all desktops.
    void theWindowNeverTakesFocusWhenShown()
    {
        controller->show(std::nullopt);
        FloatingPanel* panel = controller->window();
        QVERIFY(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(panel->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(panel->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(panel->testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(panel->testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(panel->allowsKeyboard(), false);
        QVERIFY(desktop.screens.onAllDesktops.contains(quint64(panel->winId())));
    }

    void theCallPickerTakesTheKeyboardWhenShown()
    {
        // 4242 stands for another application's window; it is both focused and listed as existing,
        // so there is somewhere for the keyboard to return to.
        desktop.windowFocus.focused = 4242;
        desktop.windowFocus.existing = {4242};
        appState->callPhase = AppState::CallPhase::picking;
        controller->show(std::nullopt);
        settle();
        FloatingPanel* panel = controller->window();
        QVERIFY(panel->allowsKeyboard());
        // Activation comes from the real window system and not the virtual clock, so this waits in
        // real time, as does the retrying focus check below.
        QVERIFY(QTest::qWaitForWindowActive(panel));
        auto* field = panel->findChild<QLineEdit*>(QStringLiteral("contactSearch.field"));
        QVERIFY(field);
        QTRY_COMPARE(QApplication::focusWidget(), field);
        QTest::keyClicks(QApplication::focusWidget(), "555");
        QCOMPARE(field->text(), QStringLiteral("555"));

        // Closed, the keyboard goes back to the window that had it.
        desktop.windowFocus.focused = quint64(panel->winId());
        appState->callPhase = AppState::CallPhase::idle;
        controller->hide();
        // Checked without running the event loop after hide(), so the keyboard has to be handed
        // back within the calls themselves.
        QCOMPARE(desktop.windowFocus.focused, std::optional<quint64>(4242));
        QVERIFY(!panel->allowsKeyboard());
    }

    // In the expect column a name means still set and a name with "!" means cleared. A state in
    // neither form is not checked. One press handles one item, so in the rows with two the second
    // must be left alone.
    void escapePriorities_data()
    {
        QTest::addColumn<QStringList>("setup");
        QTest::addColumn<QString>("logLine"); // "" for none
        QTest::addColumn<QStringList>("expect");
        QTest::addColumn<bool>("panelHidden");
        QTest::newRow("the sign-in prompt closes first")
            << QStringList{"loginPrompt", "recording"} << "[FloatingWindow] ESC pressed - closing prompt"
            << QStringList{"!loginPrompt", "recording"} << true;
        QTest::newRow("recording cancels even with a word question pending")
            << QStringList{"recording", "wordFix"} << "[FloatingWindow] ESC pressed - cancelling recording"
            << QStringList{"!recording", "wordFix"} << false;
        QTest::newRow("the suggestion bar is dismissed")
            << QStringList{"suggestions"} << "[FloatingWindow] ESC pressed - dismissing suggestions"
            << QStringList{"!suggestions"} << true;
        QTest::newRow("the word question closes")
            << QStringList{"wordFix"} << "[FloatingWindow] ESC pressed - closing the word question"
            << QStringList{"!wordFix"} << true;
        QTest::newRow("the start-of-meeting question closes and the panel hides")
            << QStringList{"meetingStart"} << "[FloatingWindow] ESC pressed - closing the meeting question"
            << QStringList{"!meetingAsk"} << true;
        // This row also sets the meeting phase to recording, so there is still a pill to show once
        // the question is gone.
        QTest::newRow("the end-of-meeting question closes, the meeting pill stays")
            << QStringList{"meetingEnd"} << "[FloatingWindow] ESC pressed - closing the meeting question"
            << QStringList{"!meetingAsk"} << false;
        QTest::newRow("the start question closes, a notice keeps the panel")
            << QStringList{"meetingStart", "notice"} << "[FloatingWindow] ESC pressed - closing the meeting question"
            << QStringList{"!meetingAsk"} << false;
        QTest::newRow("nothing to close") << QStringList{} << "" << QStringList{} << false;
        QTest::newRow("our own synthesised Escape is not the user's")
            << QStringList{"recording", "ours"} << "" << QStringList{"recording"} << false;
        QTest::newRow("another key is not Escape")
            << QStringList{"recording", "otherKey"} << "" << QStringList{"recording"} << false;
    }
    void escapePriorities()
    {
        QFETCH(QStringList, setup);
        QFETCH(QString, logLine);
        QFETCH(QStringList, expect);
        QFETCH(bool, panelHidden);
        AppState& s = *appState;
        controller->show(std::nullopt);
        // Lets the fade-in finish before the state is set up, so a later disappearance comes from
        // the key press.
        advance(0.3);
        if (setup.contains("loginPrompt"))
            s.showLoginPrompt = true;
        if (setup.contains("recording"))
            s.isRecording = true;
        if (setup.contains("suggestions"))
            s.showSuggestions = true;
        if (setup.contains("wordFix"))
            s.wordFixAsk = WordFix{QStringLiteral("Talvenor"), QStringLiteral("tall Venor")};
        if (setup.contains("meetingStart"))
            s.meetingAsk = AppState::MeetingAsk::start(MeetingWatch::Meeting{QStringLiteral("Zoom"), QStringLiteral("us.zoom.xos")});
        if (setup.contains("meetingEnd")) {
            s.meetingAsk = AppState::MeetingAsk::end(MeetingWatch::Meeting{QStringLiteral("Zoom"), QStringLiteral("us.zoom.xos")});
            s.meetingPhase = AppState::MeetingPhase::recording;
        }
        if (setup.contains("notice"))
            s.dictationNotice = QStringLiteral("Microphone busy");
        settle();

        // Capturing starts only after the setup, so just the lines caused by the key press are
        // collected.
        Log::Capture log;
        // 53 is the code these tests press for Escape. The last field marks the event as one the
        // program sent itself, which the watch must ignore.
        GlobalKeyEvent key{53, 0, setup.contains("ours")};
        if (setup.contains("otherKey"))
            key.keyCode = 12;
        desktop.inputMonitor.press(key);
        settle();
        // Gives the fade-out time to finish, since the window counts as visible until then.
        advance(0.3);

        const QStringList escapeLines = log.lines().filter(QStringLiteral("ESC pressed"));
        // The whole list is compared, so a press that closed two things and logged twice would
        // fail as well.
        QCOMPARE(escapeLines, logLine.isEmpty() ? QStringList{} : QStringList{logLine});
        // A name listed in neither form gets its own current value as the wanted one and passes.
        // The macro's return leaves only the lambda, so the remaining checks still run after a
        // failure.
        auto check = [&](const QString& name, bool value) {
            const bool want = expect.contains(name) ? true : expect.contains(QLatin1Char('!') + name) ? false : value;
            QVERIFY2(value == want, qPrintable(name));
        };
        check("loginPrompt", s.showLoginPrompt.get());
        check("recording", s.isRecording.get());
        check("suggestions", s.showSuggestions.get());
        check("wordFix", s.wordFixAsk.get().has_value());
        check("meetingAsk", s.meetingAsk.get().has_value());
        QCOMPARE(!controller->window()->isVisible(), panelHidden);
    }

    // Ties the watch to the panel's visibility. One left over from a second show() would have a
    // single press handled twice, and one left after hide() would let Escape cancel a recording
    // with no panel on screen.
    void escapeIsWatchedOnlyWhileShown()
    {
        QCOMPARE(desktop.inputMonitor.watchers(), 0);
        controller->show(std::nullopt);
        QVERIFY(controller->hasEscapeMonitor());
        QCOMPARE(desktop.inputMonitor.watchers(), 1);
        controller->show(std::nullopt); // a second show replaces the watch
        QCOMPARE(desktop.inputMonitor.watchers(), 1);
        controller->hide();
        QVERIFY(!controller->hasEscapeMonitor());
        QCOMPARE(desktop.inputMonitor.watchers(), 0);
        // Recording is something Escape would cancel if the panel were shown, so its survival
        // shows that the press reached no handler.
        appState->isRecording = true;
        desktop.inputMonitor.press(GlobalKeyEvent{53, 0, false});
        settle();
        QCOMPARE(appState->isRecording.get(), true);
    }

    // A missing key watch costs only the Escape key: the panel is still shown and placed, with its
    // bottom at 488 - 30 = 458.
    void withoutAKeyWatchTheWindowStillWorks()
    {
        desktop.inputMonitor.available = false;
        controller->contentSizeChanged(QSizeF(150, 30));
        controller->show(QRectF(400, 500, 2, 18));
        QVERIFY(!controller->hasEscapeMonitor());
        QVERIFY(controller->window()->isVisible());
        QCOMPARE(controller->frame(), std::optional<QRectF>(QRectF(394, 458, 150, 30)));
    }

    void reducedMotionFollowsTheDesktopsAnimationSetting_data()
    {
        QTest::addColumn<bool>("animations");
        QTest::newRow("animations on: full motion") << true;
        QTest::newRow("animations off: reduced motion") << false;
    }
    void reducedMotionFollowsTheDesktopsAnimationSetting()
    {
        QFETCH(bool, animations);
        // g_settings_new() aborts the process when the schema is not installed, so it is looked up
        // first and the test skips if it is absent.
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        GSettingsSchema* schema =
            source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
        if (!schema)
            QSKIP("the desktop's interface settings schema is not installed");
        // The lookup returned a reference of its own, which was needed only for the check;
        // g_settings_new() finds the schema again by name.
        g_settings_schema_unref(schema);
        GSettings* settings = g_settings_new("org.gnome.desktop.interface");
        g_settings_set_boolean(settings, "enable-animations", animations);
        LinuxScreens screens;
        // Read while the setting is in place, but compared only after the cleanup: a failing
        // QCOMPARE returns at once and would skip the reset and the unref.
        const bool reduced = screens.reduceMotion();
        g_settings_reset(settings, "enable-animations");
        g_object_unref(settings);
        QCOMPARE(reduced, !animations);
    }

    // Uses the real X11 monitor. It tries twice to show that each attempt gives an inactive watch
    // while the message is logged only once.
    void theKeyWatchFailsClearlyWithoutX11()
    {
        const QByteArray display = qgetenv("DISPLAY");
        qunsetenv("DISPLAY");
        Log::Capture log;
        X11InputMonitor monitor;
        const bool first = monitor.watchKeyDowns([](const GlobalKeyEvent&) {}).isActive();
        const bool second = monitor.watchKeyDowns([](const GlobalKeyEvent&) {}).isActive();
        // Restored before the first check, because a failing QVERIFY leaves the function and later
        // tests would run without the variable.
        if (!display.isEmpty())
            qputenv("DISPLAY", display);
        QVERIFY(!first);
        QVERIFY(!second);
        QCOMPARE(log.count(QStringLiteral("[InputMonitor] Watching keys needs an X11 display")), 1);
    }

    // With no screen and no pointer there is nothing to place against, so no frame is recorded.
    // The window must still appear and take the reported size.
    void withoutScreensPlacementIsSkipped()
    {
        desktop.screens.list.clear();
        desktop.screens.mouse.reset();
        controller->show(std::nullopt);
        controller->contentSizeChanged(QSizeF(150, 30));
        controller->follow(QRectF(900, 100, 2, 18));
        advance(0.3);
        QCOMPARE(controller->frame(), std::nullopt);
        QVERIFY(controller->window()->isVisible());
        QCOMPARE(controller->window()->size(), QSize(150, 30));
    }

    void digitKeysOfTheCorrectionsPanel_data()
    {
        QTest::addColumn<QString>("characters");
        QTest::addColumn<quint32>("flags");
        QTest::addColumn<std::optional<QString>>("style");
        QTest::newRow("1 improves") << "1" << 0u << std::optional<QString>("improve");
        QTest::newRow("2 shortens") << "2" << 0u << std::optional<QString>("shorten");
        QTest::newRow("3 is formal") << "3" << 0u << std::optional<QString>("formal");
        QTest::newRow("4 is friendly") << "4" << 0u << std::optional<QString>("friendly");
        QTest::newRow("5 cleans up") << "5" << 0u << std::optional<QString>("cleanup");
        QTest::newRow("6 reaches no style") << "6" << 0u << std::optional<QString>();
        QTest::newRow("0 reaches no style") << "0" << 0u << std::optional<QString>();
        QTest::newRow("a letter reaches no style") << "f" << 0u << std::optional<QString>();
        // From here to the help row, one modifier at a time is added to a digit that would
        // otherwise select "formal"; each must stop it. The keypad and function flags further down
        // must not.
        QTest::newRow("shift+3 reaches no style") << "3" << EventFlags::shift << std::optional<QString>();
        QTest::newRow("control+3 reaches no style") << "3" << EventFlags::control << std::optional<QString>();
        QTest::newRow("alt+3 reaches no style") << "3" << EventFlags::option << std::optional<QString>();
        QTest::newRow("super+3 reaches no style") << "3" << EventFlags::command << std::optional<QString>();
        QTest::newRow("caps lock disqualifies") << "3" << EventFlags::capsLock << std::optional<QString>();
        QTest::newRow("help disqualifies") << "3" << EventFlags::help << std::optional<QString>();
        QTest::newRow("a keypad 3 counts") << "3" << EventFlags::numericPad << std::optional<QString>("formal");
        QTest::newRow("the function flag does not disqualify")
            << "2" << EventFlags::function << std::optional<QString>("shorten");
    }
    void digitKeysOfTheCorrectionsPanel()
    {
        QFETCH(QString, characters);
        QFETCH(quint32, flags);
        QFETCH(std::optional<QString>, style);
        appState->showSuggestions = true;
        // The key code is 0 in all rows, so the outcome rests on the characters and the flags.
        const bool swallowed = controller->handlePanelKey(PanelKey{0, flags, characters});
        // The return value tells whether the key was consumed: only a digit that picks a style is,
        // and others are left for normal handling.
        QCOMPARE(swallowed, style.has_value());
        QCOMPARE(appState->applyingStyle.get(), style);
    }

    // With no suggestion bar up neither a digit nor Escape is consumed, so keys meant for
    // something else in the panel get through.
    void panelKeysNeedTheSuggestionBar()
    {
        QVERIFY(!controller->handlePanelKey(PanelKey{0, 0, QStringLiteral("3")}));
        QVERIFY(!controller->handlePanelKey(PanelKey{53, 0, QString()}));
        QCOMPARE(appState->applyingStyle.get(), std::nullopt);
    }

    // Escape steps back one level only: the expanded panel closes while the suggestion bar stays
    // up.
    void escapeInTheCorrectionsPanelCollapsesIt()
    {
        appState->showSuggestions = true;
        appState->floaterExpanded = true;
        appState->suggestionDismissRemainingSeconds = 3;
        QVERIFY(controller->handlePanelKey(PanelKey{53, 0, QString()}));
        QCOMPARE(appState->floaterExpanded.get(), false);
        QCOMPARE(appState->showSuggestions.get(), true);
        // The collapse resumes the result's dismissal countdown from the seconds left.
        QVERIFY(appState->suggestionDismissTimer.isScheduled());
        // Still 3 because the virtual clock has not moved since the countdown was resumed.
        QCOMPARE(appState->suggestionDismissRemainingSeconds.get(), 3);
    }

    void theCorrectionsPanelTakesAndHandsBackTheKeyboard()
    {
        desktop.windowFocus.focused = 4242;
        desktop.windowFocus.existing = {4242};
        apply(*appState, State::suggestions);
        controller->contentSizeChanged(QSizeF(340, 200));
        controller->show(std::nullopt);
        settle();
        // The collapsed bar leaves the keyboard where it is; only the expansion below asks for it.
        QVERIFY(!controller->hasKeyMonitor());

        Log::Capture log;
        appState->floaterExpanded = true;
        // The keyboard change follows the state through the event loop, so events are run before
        // it is checked.
        settle();
        desktop.windowFocus.focused = 7; // the panel has it now
        QVERIFY(controller->hasKeyMonitor());
        QVERIFY(controller->window()->allowsKeyboard());
        QVERIFY(!controller->window()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(log.contains(QStringLiteral("[FloatingWindow] Corrections panel has the keyboard")));

        // A real key press on the panel reaches the digit rule.
        QTest::keyClick(controller->window(), Qt::Key_3);
        // Goes through a real Qt key event, unlike the table test that calls handlePanelKey()
        // directly, so this also covers the way from the window to the rule.
        QCOMPARE(appState->applyingStyle.get(), std::optional<QString>("formal"));
        settle();
        // While a rewrite runs the panel gives the keyboard back to where it was.
        QVERIFY(!controller->hasKeyMonitor());
        QVERIFY(!controller->window()->allowsKeyboard());
        QVERIFY(controller->window()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QCOMPARE(desktop.windowFocus.focused, std::optional<quint64>(4242));
        QVERIFY(log.contains(QStringLiteral("[FloatingWindow] Keyboard handed back")));
    }

    // The flags are overridden for the whole process and initTestCase() runs just once. The result
    // is therefore stored and the flags put back before the check, which would leave the function
    // on failure and carry preview mode into later tests.
    void thePreviewModeNeverTakesTheKeyboard()
    {
        LaunchFlags flags;
        flags.isHeadless = true;
        flags.isFloaterPreview = true;
        LaunchFlags::overrideForTesting(flags);
        apply(*appState, State::suggestions);
        controller->show(std::nullopt);
        appState->floaterExpanded = true;
        settle();
        const bool taken = controller->hasKeyMonitor();
        flags.isFloaterPreview = false;
        LaunchFlags::overrideForTesting(flags);
        QVERIFY(!taken);
    }

    void theRootShowsTheRoutedFloaterAndReportsItsSize_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QSizeF>("size");
        QTest::newRow("nothing: 1 x 1") << State::none << "empty" << QSizeF(1, 1);
        QTest::newRow("recording: the strip") << State::recording << "listening" << QSizeF(340, 44);
        QTest::newRow("a notice: the strip") << State::notice << "notice" << QSizeF(340, 44);
        // The empty size means the width is not fixed for this row; only the height of 36 is
        // checked.
        QTest::newRow("a call: a pill") << State::call << "callPill" << QSizeF();
    }
    void theRootShowsTheRoutedFloaterAndReportsItsSize()
    {
        QFETCH(State, state);
        QFETCH(QString, kind);
        QFETCH(QSizeF, size);
        apply(*appState, state);
        controller->show(std::nullopt);
        settle();
        FloaterRoot* root = controller->root();
        QCOMPARE(root->property("kind").toString(), kind);
        if (!size.isEmpty())
            QCOMPARE(root->measuredSize(), size);
        else
            QCOMPARE(root->measuredSize().height(), 36.0);
        // The 1 x 1 of the empty floater is left out because the controller ignores such reports,
        // so its content size does not follow the root there.
        if (size != QSizeF(1, 1))
            QCOMPARE(controller->contentSize(), root->measuredSize());
    }

    // Destroys the state before the controller, the reverse of cleanup(), with a refresh still
    // queued. The refresh, the key press and the direct calls must all cope with the state being
    // gone, and hide() must still finish its fade.
    void everyOperationIsSafeOnceAppStateHasGone()
    {
        controller->show(std::nullopt);
        appState->isRecording = true; // a refresh is queued
        appState.reset();
        settle();
        desktop.inputMonitor.press(GlobalKeyEvent{53, 0, false});
        settle();
        controller->follow(QRectF(900, 100, 2, 18));
        QVERIFY(!controller->isDictationLayout());
        QVERIFY(!controller->handlePanelKey(PanelKey{0, 0, QStringLiteral("3")}));
        controller->hide();
        advance(0.3);
        QVERIFY(!controller->window()->isVisible());
    }

    void theSignInPromptShowsInThePanel()
    {
        appState->showLoginPrompt = true;
        controller->show(std::nullopt);
        settle();
        QWidget* prompt = controller->root()->findChild<QWidget*>(QStringLiteral("floater.loginPrompt"));
        QVERIFY(prompt);
        QVERIFY(prompt->isVisible());
        QCOMPARE(controller->contentSize().height(), 52.0);
        // At 52 the prompt is over the 40 limit for capsules, so its radius is 16 and not 26.
        QCOMPARE(controller->window()->cornerRadius(), 16.0);
    }
};

// Builds a QApplication, not a plain core application, since the tests create widgets. The moc
// file is included below because the class with Q_OBJECT is defined in this source file and not in
// a header.
QTEST_MAIN(FloatingWindowTest)
#include "FloatingWindowTest.moc"
