// The result anchor beside freshly inserted text: where it shows (at the text, at the
// floating window's spot, or not at all), its tint, how it follows the text, which keys
// end the offer, its view and ring, and its corrections menu. Over the simulated desktop
// and the virtual clock.

#include "app/AppState.h"
#include "app/DictationTypes.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "platform/sim/SimDesktop.h"
#include "support/TestEnv.h"
#include "ui/floating/FloatingWindowController.h"
#include "ui/floating/ResultAnchorController.h"
#include "ui/floating/ResultFloater.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMenu>
#include <QTest>

#include <coroutine>

using namespace talvenor;

namespace {

// One rewrite request as slowVendor() received it. The menu tests read these records to see which
// style an item asked for and, for a translation, which language. The target has no value for a
// style that needs none.
struct VendorCall {
    QString style;
    std::optional<QString> target;
};
// slowVendor() is a free function and cannot see the fixture, so it reaches the fixture's list
// through this pointer. init() points it at calls, and cleanup() clears it after AppState is gone.
// slowVendor() dereferences it unchecked, so it may run only between those two points.
QList<VendorCall>* vendorCalls = nullptr;

// Answers "no change" after two seconds, so a rewrite stays running while a test looks.
QCoro::Task<QString> slowVendor(QString text, QString style, std::optional<QString> target)
{
    // Recorded before the first suspension, so a test finds the request right after triggering it
    // and need not wait out the two seconds.
    vendorCalls->append({style, target});
    struct Sleep {
        // Answering false makes the coroutine suspend every time, so the rewrite cannot finish
        // inside the call that started it.
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) const
        {
            // The shared clock is the virtual one during a test, so the coroutine resumes inside
            // advance() once two virtual seconds have passed, and never on real time.
            Clock::shared().after(2.0, nullptr, [handle] { handle.resume(); });
        }
        void await_resume() const noexcept {}
    };
    co_await Sleep{};
    co_return text;
}

// Builds a placement from the rectangle at the text's end and, if wanted, one rectangle per line.
// The arguments come in the opposite order to the fields of TextPlacement, which has the lines
// first.
TextPlacement at(const QRectF& end, QList<QRectF> lines = {})
{
    return TextPlacement{std::move(lines), end};
}

} // namespace

// Data columns travel through Qt's meta-type system, so a type used with addColumn() and QFETCH
// has to be known there. placement_data() uses the list of screens declared next in such a column.
Q_DECLARE_METATYPE(TextPlacement)
Q_DECLARE_METATYPE(QList<ScreenInfo>)

class ResultAnchorTest : public QObject {
    Q_OBJECT
private:
    test::TestEnv env;
    // The clock, desktop and app are built in this order by init() and destroyed in reverse by
    // cleanup(), so AppState lives entirely within the life of the simulated desktop and the
    // virtual clock.
    std::unique_ptr<VirtualClock::Installed> time;
    std::unique_ptr<SimDesktop> desktop;
    std::unique_ptr<AppState> app;
    // Filled by slowVendor() through vendorCalls. It stays empty when a rewrite goes through the
    // account or when no rewrite starts.
    QList<VendorCall> calls;
    // What the scripted locate answers.
    std::optional<TextPlacement> located;
    // Counts every run of the scripted locate. Tests compare two readings to tell whether a
    // tracking tick looked for the text at all, which the visible state alone would not show.
    int locateCalls = 0;

    SimTextDesktop& d() { return desktop->text; }
    SimInputMonitor& input() { return desktop->inputMonitor; }
    void advance(double seconds) { time->clock.advance(seconds); }
    // Expected frames are written in bottom-left coordinates, while geometry() reports the window
    // system's own, so each expectation passes through here before it is compared.
    QRect native(const QRectF& frame) { return desktop->screens.toNative(frame); }

    // "hello there" just typed after "Note: " in the simulated editor.
    void dictated()
    {
        d().field.text = QStringLiteral("Note: hello there");
        // Puts the caret behind the last character with nothing selected: "Note: hello there" has
        // 17 characters, so the selection starts at 17 with length 0.
        d().field.selectionStart = int(d().field.text.size());
        d().field.selectionLength = 0;
        app->suggestionText = QStringLiteral("hello there");
    }

    // The controller of the AppState, shown with the scripted locate.
    ResultAnchorController& shownWith(std::optional<TextPlacement> first, std::optional<QRectF> fallback = std::nullopt)
    {
        // Set by hand because this helper bypasses showSuggestionBar(). Many tests then watch this
        // flag turn false to learn that the offer has ended.
        app->showSuggestions = true;
        app->suggestionText = QStringLiteral("hello there");
        if (!app->resultAnchor)
            app->resultAnchor = new ResultAnchorController(*app);
        // Has to be set before show(), which already asks for the position once to decide where
        // the anchor goes.
        located = std::move(first);
        app->resultAnchor->show(
            [this]() -> std::optional<TextPlacement> {
                // The lambda reads located afresh on each call, so a test changes what the next
                // tick finds simply by assigning located after the anchor is shown.
                ++locateCalls;
                // Leaves the same notes behind as a real lookup would: a reason on failure, a
                // method on success. The controller quotes them in its log lines, as in "(range
                // rect 0x0)" and "by character".
                if (!located)
                    TextGeometry::lastFailure = QStringLiteral("range rect 0x0");
                else
                    TextGeometry::lastMethod = QStringLiteral("character");
                return located;
            },
            fallback);
        return *app->resultAnchor;
    }
    // Delivers queued events. Key presses from the simulated monitor and updates of the view
    // arrive this way, so checks that depend on them come after this call.
    void settle() { QCoreApplication::processEvents(); }

private slots:
    // The flags are fixed once for the whole run, before init() builds the first AppState.
    void initTestCase() { LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"})); }
    void init()
    {
        // The defaults are reset before AppState is constructed, so that the new object starts
        // from them.
        env.resetDefaults();
        time = std::make_unique<VirtualClock::Installed>();
        desktop = std::make_unique<SimDesktop>();
        app = std::make_unique<AppState>();
        // Without an account client, a rewrite sent through the account ends with no change, and
        // templateItemGoesThroughTheAccount() relies on that. The other rewrites go to
        // slowVendor().
        app->apiService.reset();
        calls.clear();
        vendorCalls = &calls;
        app->ownVendorTransform = slowVendor;
        located = std::nullopt;
        locateCalls = 0;
        // These notes are static and outlive a test. Clearing them keeps a reason left by one test
        // out of the log lines that another test checks.
        TextGeometry::lastFailure.clear();
        TextGeometry::lastMethod.clear();
    }
    void cleanup()
    {
        // Three seconds outlast the two that slowVendor() sleeps, so a rewrite still under way
        // finishes while AppState, the desktop and vendorCalls all exist. Destroying the app first
        // would leave a suspended coroutine behind.
        advance(3);
        settle();
        app.reset();
        desktop.reset();
        time.reset();
        vendorCalls = nullptr;
    }

    // ---- showing --------------------------------------------------------------------

    void showResults_data()
    {
        // The first column picks the setup in showResults() and the rest are expectations. In each
        // row exactly one of the anchor and the floating window is shown.
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("anchorShown");
        QTest::addColumn<bool>("atFallback");
        QTest::addColumn<bool>("floatingWindowShown");
        QTest::addColumn<QString>("line");
        QTest::newRow("the text is found") << "found" << true << false << false
                                           << "[Anchor] At the text in org.gnome.gedit, 1 line(s) by character";
        QTest::newRow("no text position, the floating window exists")
            << "fallback" << true << true << false
            << "[Anchor] No text position from org.gnome.gedit (no focused text field); at the bar's spot";
        QTest::newRow("no text position and no floating window yet")
            << "none" << false << false << true
            << "[Anchor] No text position from org.gnome.gedit (no focused text field); showing the bar";
        QTest::newRow("no front application at all")
            << "no front" << false << false << true
            << "[Anchor] No text position from unknown app (no focused text field); showing the bar";
    }
    void showResults()
    {
        QFETCH(QString, situation);
        QFETCH(bool, anchorShown);
        QFETCH(bool, atFallback);
        QFETCH(bool, floatingWindowShown);
        QFETCH(QString, line);
        // This test uses no scripted locate. showSuggestionBar() looks for the text itself in the
        // simulated editor, so the field and its caret must be filled in first.
        dictated();
        // Every situation but the first takes away the focused element. The lookup then fails with
        // "no focused text field", the reason all three of those log lines carry.
        if (situation != "found")
            d().hasFocusedElement = false;
        if (situation == "no front")
            d().hasFront = false;
        if (situation == "fallback") {
            // The floating window exists, shown once and hidden since.
            app->showFloatingWindow();
            // The pauses let showing and hiding run to their end. The check below confirms that
            // the window exists but is hidden, which is what separates this row from the one
            // without any window.
            advance(1);
            app->hideFloatingWindow();
            advance(1);
            QVERIFY(!app->floatingWindow->window()->isVisible());
        }
        // Capturing starts after the setup, so the expected line can only come from
        // showSuggestionBar().
        Log::Capture log;
        app->showSuggestionBar();
        QVERIFY2(log.contains(line), qPrintable(log.lines().join('\n')));
        QVERIFY(app->resultAnchor);
        ResultAnchorController& anchor = *app->resultAnchor;
        QCOMPARE(anchor.anchorPanel()->isVisible(), anchorShown);
        QCOMPARE(anchor.atFallback(), atFallback);
        QCOMPARE(anchor.isTracking(), anchorShown);
        QCOMPARE(anchor.hasKeyMonitor(), anchorShown);
        // Whichever of the two shows the offer watches the keys, and they never both do: the
        // expected count works out to 1 in every row.
        QCOMPARE(input().watchers(), anchorShown ? 1 : (floatingWindowShown ? 1 : 0));
        const bool windowVisible = app->floatingWindow && app->floatingWindow->window()->isVisible();
        QCOMPARE(windowVisible, floatingWindowShown);
        // The countdown runs whichever shows the bar.
        QVERIFY(app->suggestionDismissTimer.isScheduled());

        if (situation == "found") {
            // The anchor's pill starts 4 px right of the text's end, centred on it.
            QVERIFY(anchor.placement().has_value());
            const QRectF end = anchor.placement()->end;
            QCOMPARE(anchor.placement()->lineRects.size(), 1);
            QVERIFY(anchor.tintPanel()->isVisible());
            // The pill starts 4 px right of the text, but it sits 8 px inside the panel, hence + 4
            // - 8. The panel is 52 px high, so its lower edge lies 26 px below the middle of the
            // text's end.
            const QRectF frame(end.right() + 4 - 8, end.center().y() - 26, 150, 52);
            QCOMPARE(anchor.anchorPanel()->geometry(), native(frame));
            // It fades in over 0.15 s.
            QCOMPARE(anchor.anchorPanel()->windowOpacity(), 0.0);
            advance(0.2);
            QCOMPARE(anchor.anchorPanel()->windowOpacity(), 1.0);
        }
        if (situation == "fallback") {
            // A caret-like sliver at the window's left edge, and no tint there.
            const QRectF f = *app->floatingWindow->frame();
            // The sliver is 18 px high, so it starts 9 px below the window's middle. From there
            // the same placement rules apply as beside real text.
            QCOMPARE(anchor.placement()->end, QRectF(f.x(), f.center().y() - 9, 1, 18));
            QVERIFY(!anchor.tintPanel()->isVisible());
        }
        // The controller exists even when the floating window took over, but it must not hold on
        // to a position.
        if (!anchorShown)
            QVERIFY(!anchor.placement().has_value());
    }

    void theAnchorOffSwitchShowsTheFloatingWindow()
    {
        dictated();
        // With the switch off the controller is not even created. That differs from a failed
        // lookup, where it exists and stays hidden.
        app->resultAnchorEnabled = false;
        app->showSuggestionBar();
        QVERIFY(!app->resultAnchor);
        QVERIFY(app->floatingWindow && app->floatingWindow->window()->isVisible());
    }

    void placement_data()
    {
        QTest::addColumn<QList<ScreenInfo>>("screens");
        QTest::addColumn<QRectF>("end");
        QTest::addColumn<QRectF>("frame"); // the anchor panel, bottom-left coordinates
        // Coordinates count from the bottom left, so the second rectangle of each screen, 25 or 30
        // px shorter than the first, leaves out a strip along the top.
        const QList<ScreenInfo> one{{QRectF(0, 0, 1440, 900), QRectF(0, 0, 1440, 875)}};
        const QList<ScreenInfo> two{{QRectF(0, 0, 1440, 900), QRectF(0, 0, 1440, 875)},
                                    {QRectF(1440, 0, 1920, 1080), QRectF(1440, 0, 1920, 1050)}};
        // The end's right edge is 308, so the pill starts at 312 and the panel at 304. The end's
        // middle is 609, and 609 - 26 gives 583.
        QTest::newRow("beside the end, centred on it")
            << one << QRectF(300, 600, 8, 18) << QRectF(304, 583, 150, 52);
        // The end's right edge is 1400, just 40 px from the screen's. The pill is held 154 px from
        // the edge, the panel's 150 plus a margin of 4, so it starts at 1286 and the panel at
        // 1278. The limit of 158 is that 154 plus the usual gap of 4.
        QTest::newRow("less than 158 px from the right edge")
            << one << QRectF(1380, 600, 20, 18) << QRectF(1440 - 154 - 8, 583, 150, 52);
        // The end's middle is 19, and 19 - 26 would put the panel at -7, so it is held 4 px above
        // the bottom. The limit of 30 is half the panel's height plus that margin.
        QTest::newRow("less than 30 px above the bottom")
            << one << QRectF(300, 10, 8, 18) << QRectF(304, 4, 150, 52);
        // The right edge that counts is the second screen's, 3360. The text ends at 3308, 52 px
        // short of it, so the panel moves back to 3198.
        QTest::newRow("on the second screen")
            << two << QRectF(3300, 500, 8, 18) << QRectF(1440 + 1920 - 154 - 8, 483, 150, 52);
        // No screen contains x = 5000, so the first screen's right edge, 1440, is the limit and
        // the panel starts at 1278. The height still follows the text: 509 - 26 = 483.
        QTest::newRow("off every screen: the main screen")
            << two << QRectF(5000, 500, 8, 18) << QRectF(1440 - 154 - 8, 483, 150, 52);
    }
    void placement()
    {
        QFETCH(QList<ScreenInfo>, screens);
        QFETCH(QRectF, end);
        QFETCH(QRectF, frame);
        // The screens must be in place before the anchor is shown, because show() computes the
        // position straight away.
        desktop->screens.list = screens;
        ResultAnchorController& anchor = shownWith(at(end, {end}));
        QCOMPARE(anchor.anchorPanel()->geometry(), native(frame));
        QCOMPARE(anchor.anchorPanel()->size(), QSize(150, 52));
        // The pill sits 8 px from the panel's left edge, centred vertically.
        QWidget* pill = anchor.view()->pill();
        QCOMPARE(pill->x(), 8);
        QCOMPARE(pill->y(), (52 - pill->height()) / 2);
    }

    void tintFlashesOverTheLinesAndFades()
    {
        // Two lines of one text. With y growing upwards, the second line at 664 lies directly
        // below the first at 682.
        const QList<QRectF> lines{QRectF(100, 682, 200, 18), QRectF(100, 664, 120, 18)};
        ResultAnchorController& anchor = shownWith(at(QRectF(212, 664, 8, 18), lines));
        // The lines together cover x 100 to 300 and y 664 to 700. The panel adds 3 px at each side
        // and 2 px above and below, which gives 97, 662 and a size of 206 by 40.
        const QRectF u(97, 662, 206, 40);
        QCOMPARE(anchor.tintPanel()->geometry(), native(u));
        // Each line grows by 3 px sideways and 1 px up and down, then is measured from the panel's
        // corner. The first spans 681 to 701, less 662, so it starts at 19 and is 20 high. The
        // second starts at 663 - 662 = 1 and is 120 + 6 wide.
        QCOMPARE(anchor.tintRects(), (QList<QRectF>{QRectF(0, 19, 206, 20), QRectF(0, 1, 126, 20)}));
        QVERIFY(anchor.tintPanel()->isVisible());
        // The tint lies over the user's text, so it must not take the mouse.
        QVERIFY(anchor.tintPanel()->testAttribute(Qt::WA_TransparentForMouseEvents));
        // The fade starts 0.9 s after showing, so at 0.85 s the tint is still at full strength. It
        // ends at 1.4 s, before the last check at 1.45 s.
        advance(0.85);
        QCOMPARE(anchor.tintPanel()->windowOpacity(), 1.0);
        advance(0.3); // 0.25 s into the 0.5 s fade
        // Halfway through the fade the test accepts a band around 0.5, so it does not fix the
        // exact shape of the curve.
        QVERIFY(anchor.tintPanel()->windowOpacity() > 0.3 && anchor.tintPanel()->windowOpacity() < 0.7);
        QVERIFY(anchor.tintPanel()->isVisible());
        advance(0.3);
        QVERIFY(!anchor.tintPanel()->isVisible());
        // The anchor itself stays.
        QVERIFY(anchor.anchorPanel()->isVisible());
    }

    // ---- tracking -------------------------------------------------------------------

    void tracking_data()
    {
        // Names what the scripted locate answers from the next tick on. The last three columns say
        // what that one tick must have done.
        QTest::addColumn<QString>("change");
        QTest::addColumn<double>("sincePaste"); // seconds since our own paste; <0: none
        QTest::addColumn<bool>("dismissed");
        QTest::addColumn<bool>("moved");
        QTest::addColumn<bool>("tintShown");
        QTest::newRow("nothing changed") << "none" << -1.0 << false << false << true;
        // Only the end rectangle decides whether the text moved. Another line appearing while the
        // end stays put changes nothing.
        QTest::newRow("only the lines changed") << "lines" << -1.0 << false << false << true;
        // The anchor goes along with the end, but the tint was drawn for the old lines and is
        // taken away at once.
        QTest::newRow("the end moved") << "end" << -1.0 << false << true << false;
        QTest::newRow("the text is gone") << "gone" << -1.0 << true << false << false;
        // Our own paste can make the text unreadable for a moment, so within two seconds of it a
        // failed lookup does not end the offer. The next row lies past that limit.
        QTest::newRow("gone 1 s after our own paste") << "gone" << 1.0 << false << false << true;
        QTest::newRow("gone 2.5 s after our own paste") << "gone" << 2.5 << true << false << false;
        QTest::newRow("gone while a rewrite runs") << "gone, rewriting" << -1.0 << false << false << true;
    }
    void tracking()
    {
        QFETCH(QString, change);
        QFETCH(double, sincePaste);
        QFETCH(bool, dismissed);
        QFETCH(bool, moved);
        QFETCH(bool, tintShown);
        const QRectF end(300, 600, 8, 18);
        ResultAnchorController& anchor = shownWith(at(end, {QRectF(100, 600, 208, 18)}));
        const QRect before = anchor.anchorPanel()->geometry();
        // Backdates the paste instead of waiting, so the anchor has only just been shown in every
        // row and its tint is still up.
        if (sincePaste >= 0)
            app->systemEventsPasteAt = Clock::shared().uptime() - sincePaste;
        if (change == "lines")
            located = at(end, {QRectF(100, 600, 208, 18), QRectF(100, 582, 50, 18)});
        else if (change == "end")
            located = at(QRectF(300, 582, 8, 18), {QRectF(100, 582, 208, 18)});
        else if (change.startsWith("gone"))
            located = std::nullopt;
        // The rewrite sleeps for two seconds in slowVendor(), so it is still running when the tick
        // below falls due.
        if (change.endsWith("rewriting"))
            app->applySuggestion(QStringLiteral("shorten"));
        const int callsBefore = locateCalls;
        Log::Capture log;
        // Ticks are 0.25 s apart, so exactly one falls into this span. It is also short enough
        // that the tint has not begun to fade by itself.
        advance(0.26);
        // During a rewrite the tick does not look at all. The text is about to be replaced, so its
        // absence would mean nothing.
        QCOMPARE(locateCalls - callsBefore, change.endsWith("rewriting") ? 0 : 1);
        QCOMPARE(app->showSuggestions.get(), !dismissed);
        QCOMPARE(anchor.anchorPanel()->isVisible(), !dismissed);
        QCOMPARE(log.contains("[Anchor] Text no longer where it was in org.gnome.gedit; dismissed"), dismissed);
        QCOMPARE(anchor.anchorPanel()->geometry() != before, moved);
        QCOMPARE(anchor.tintPanel()->isVisible(), tintShown);
        if (change == "lines")
            QCOMPARE(anchor.placement()->lineRects.size(), 1); // not replaced
        // Ending the offer has to stop the tick and the key watch too, not just hide the panel.
        if (dismissed) {
            QVERIFY(!anchor.isTracking());
            QVERIFY(!anchor.hasKeyMonitor());
        } else {
            QVERIFY(anchor.isTracking());
        }
        if (sincePaste == 1.0) {
            // Once the two seconds are over, the absence counts.
            advance(1.0);
            QVERIFY(!app->showSuggestions.get());
        }
    }

    void fallbackKeepsLookingAndMovesToTheText()
    {
        // Stands in for the floating window's frame. Passing it to show() lets the anchor appear
        // although locate finds nothing.
        const QRectF bar(600, 400, 220, 36);
        Log::Capture log;
        ResultAnchorController& anchor = shownWith(std::nullopt, bar);
        QVERIFY(anchor.atFallback());
        QVERIFY(log.contains("[Anchor] No text position from org.gnome.gedit (range rect 0x0); at the bar's spot"));
        // Not found for long: it stays at the bar's spot, past the two seconds too.
        advance(3);
        // At the fallback a failed lookup is the normal state, so it never counts as the text
        // having gone. Without this rule the first tick would end the offer.
        QVERIFY(app->showSuggestions.get());
        QVERIFY(anchor.atFallback());
        QVERIFY(!anchor.tintPanel()->isVisible());
        // Found at last: moved there, the tint flashes once.
        const QRectF end(300, 600, 8, 18);
        located = at(end, {QRectF(100, 600, 208, 18)});
        // A single tick is enough to find the text and move.
        advance(0.25);
        QVERIFY(!anchor.atFallback());
        QVERIFY(log.contains("[Anchor] Text found in org.gnome.gedit after all, by character; moved to it"));
        QCOMPARE(anchor.placement()->end, end);
        QVERIFY(anchor.tintPanel()->isVisible());
        QCOMPARE(anchor.anchorPanel()->geometry(), native(QRectF(304, 583, 150, 52)));
        // Lost again after being found: the offer ends.
        located = std::nullopt;
        // Having been at the text once, the anchor now follows the strict rule: the first failed
        // lookup ends the offer, since no recent paste of ours excuses it.
        advance(0.25);
        QVERIFY(!app->showSuggestions.get());
    }

    // ---- keys -----------------------------------------------------------------------

    void keys_data()
    {
        // A press is described by its code, its modifier flags and two marks. The code 0 appears
        // with several meanings here, so the marks decide whether it counts as typing.
        QTest::addColumn<int>("keyCode");
        QTest::addColumn<int>("flags");
        QTest::addColumn<bool>("madeByUs");
        QTest::addColumn<bool>("modifierOnly");
        QTest::addColumn<double>("sincePaste"); // <0: no paste of ours
        QTest::addColumn<bool>("rewriting");
        QTest::addColumn<QString>("line"); // empty: nothing logged, the offer stays
        const int ctrl = int(EventFlags::control);
        QTest::newRow("a letter") << 0 << 0 << false << false << -1.0 << false << "Typing went on; dismissed";
        QTest::newRow("Return") << 36 << 0 << false << false << -1.0 << false << "Typing went on; dismissed";
        QTest::newRow("Escape") << 53 << 0 << false << false << -1.0 << false << "Esc; kept as is";
        // Keys we send ourselves come back through the same watch. Treating them as the user's
        // would end the offer during our own work.
        QTest::newRow("a key we synthesised") << 0 << 0 << true << false << -1.0 << false << "";
        QTest::newRow("Ctrl pressed alone") << 0 << ctrl << false << true << -1.0 << false << "";
        // A paste made through System Events is not marked as ours, so it is recognised by Ctrl+V
        // arriving within two seconds of the recorded time. The two rows after this one each miss
        // one of those conditions.
        QTest::newRow("Ctrl+V 1 s after our own paste")
            << 9 << ctrl << false << false << 1.0 << false << "Own paste through System Events; kept";
        QTest::newRow("Ctrl+V 3 s after our own paste")
            << 9 << ctrl << false << false << 3.0 << false << "Typing went on; dismissed";
        QTest::newRow("a plain V right after our paste")
            << 9 << 0 << false << false << 0.5 << false << "Typing went on; dismissed";
        // While a rewrite runs a key is ignored without a log line, so the offer survives until
        // the result is there.
        QTest::newRow("a letter while a rewrite runs") << 0 << 0 << false << false << -1.0 << true << "";
    }
    void keys()
    {
        QFETCH(int, keyCode);
        QFETCH(int, flags);
        QFETCH(bool, madeByUs);
        QFETCH(bool, modifierOnly);
        QFETCH(double, sincePaste);
        QFETCH(bool, rewriting);
        QFETCH(QString, line);
        const QString inserted = QStringLiteral("Note: hello there");
        d().field.text = inserted;
        ResultAnchorController& anchor = shownWith(at(QRectF(300, 600, 8, 18), {QRectF(100, 600, 208, 18)}));
        QVERIFY(anchor.hasKeyMonitor());
        if (sincePaste >= 0)
            app->systemEventsPasteAt = Clock::shared().uptime() - sincePaste;
        if (rewriting)
            app->applySuggestion(QStringLiteral("shorten"));
        // Starts after the anchor is up, because showing it logs an "[Anchor]" line of its own,
        // which would upset the count of zero below.
        Log::Capture log;
        input().press({quint32(keyCode), quint32(flags), madeByUs, modifierOnly});
        // The watch hands keys over through the event queue, so nothing has happened yet when
        // press() returns.
        settle();
        // Derived from the expected line: both ways of ending start with "Typing" or "Esc", while
        // "Own paste" is logged but keeps the offer.
        const bool dismissed = line.startsWith("Typing") || line.startsWith("Esc");
        if (line.isEmpty())
            QVERIFY2(log.count("[Anchor]") == 0, qPrintable(log.lines().join('\n')));
        else
            QVERIFY2(log.contains("[Anchor] " + line), qPrintable(log.lines().join('\n')));
        QCOMPARE(app->showSuggestions.get(), !dismissed);
        QCOMPARE(anchor.anchorPanel()->isVisible(), !dismissed);
        QCOMPARE(anchor.hasKeyMonitor(), !dismissed);
        // Ending the offer never touches the inserted text.
        QCOMPARE(d().field.text, inserted);
    }

    void keyQueuedBeforeHidingIsDropped()
    {
        ResultAnchorController& anchor = shownWith(at(QRectF(300, 600, 8, 18)));
        // The press is queued, not handled, when hide() runs next.
        input().press({0, 0, false, false});
        anchor.hide();
        // With a new offer open, a stale key that was still acted on would close it and be
        // noticed. It belongs to the old offer and must be dropped.
        app->showSuggestions = true; // a new offer before the key arrives
        Log::Capture log;
        settle();
        QCOMPARE(log.count("[Anchor]"), 0);
        QVERIFY(app->showSuggestions.get());
    }

    void noMonitorStillShows()
    {
        // Set before showing, because the controller asks for its key watch in show(). Without a
        // watch the anchor still appears and still follows the text.
        input().available = false;
        ResultAnchorController& anchor = shownWith(at(QRectF(300, 600, 8, 18)));
        QVERIFY(anchor.anchorPanel()->isVisible());
        QVERIFY(!anchor.hasKeyMonitor());
        QVERIFY(anchor.isTracking());
    }

    void hidingStopsEverythingAndKeepsTheLastNames()
    {
        ResultAnchorController& anchor = shownWith(std::nullopt, QRectF(600, 400, 220, 36));
        QCOMPARE(input().watchers(), 1);
        // Ends the offer through AppState, as the rest of the app does, and checks that the
        // controller takes itself down in response.
        app->dismissSuggestions();
        QVERIFY(!anchor.anchorPanel()->isVisible());
        QVERIFY(!anchor.tintPanel()->isVisible());
        QVERIFY(!anchor.isTracking());
        QVERIFY(!anchor.hasKeyMonitor());
        QCOMPARE(input().watchers(), 0);
        // The position is cleared, but the application name and the fallback state stay readable
        // after hiding.
        QVERIFY(!anchor.placement().has_value());
        QCOMPARE(anchor.appName(), QStringLiteral("org.gnome.gedit"));
        QVERIFY(anchor.atFallback());
        // No tick looks for the text any more.
        const int before = locateCalls;
        // Long enough for four ticks, had tracking still been running.
        advance(1);
        QCOMPARE(locateCalls, before);
    }

    // ---- the view and the ring ------------------------------------------------------

    void ring_data()
    {
        // The arc is the seconds over 8, held between 0 and 1, so 1 gives 0.125. The number is
        // held at 0 from below but not from above: 12 seconds fill the ring and still read "12".
        QTest::addColumn<int>("seconds");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<QString>("number");
        QTest::newRow("negative: 0 and an empty arc") << -3 << 0.0 << "0";
        QTest::newRow("none left") << 0 << 0.0 << "0";
        QTest::newRow("one left") << 1 << 0.125 << "1";
        QTest::newRow("half") << 4 << 0.5 << "4";
        QTest::newRow("all eight") << 8 << 1.0 << "8";
        QTest::newRow("above eight: a full ring") << 12 << 1.0 << "12";
    }
    void ring()
    {
        QFETCH(int, seconds);
        QFETCH(double, fraction);
        QFETCH(QString, number);
        QCOMPARE(AnchorRing::fraction(seconds), fraction);
        QCOMPARE(AnchorRing::number(seconds), number);
        // The drawn ring sweeps there over 0.9 s.
        AnchorRingView view;
        // fraction() jumps to the new target at once, while displayedFraction() sweeps towards it
        // and has arrived after the full second below.
        view.setSeconds(seconds);
        QCOMPARE(view.fraction(), fraction);
        advance(1.0);
        QCOMPARE(view.displayedFraction(), fraction);
    }

    void viewFollowsTheCountdownHoverAndRewrite()
    {
        dictated();
        // Goes through showSuggestionBar() rather than shownWith(), because the countdown is what
        // this test follows.
        app->showSuggestionBar();
        ResultAnchorController& anchor = *app->resultAnchor;
        ResultAnchorView* view = anchor.view();
        QCOMPARE(view->content(), ResultAnchorView::Content::ring);
        auto* ringButton = view->findChild<QAbstractButton*>("resultAnchor.corrections");
        QVERIFY(ringButton && ringButton->isVisible());
        QCOMPARE(ringButton->toolTip(), QStringLiteral("Corrections"));
        auto* ring = view->findChild<AnchorRingView*>("resultAnchor.ring");
        QCOMPARE(ring->seconds(), 8);
        // The second passes on the virtual clock, and settle() then lets the view take over the
        // new number.
        advance(1.0);
        settle();
        QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 7);
        QCOMPARE(ring->seconds(), 7);

        // Hovering pauses the countdown and shows Keep as is, the ring and the menu button.
        view->setHovering(true);
        QCOMPARE(view->content(), ResultAnchorView::Content::hovering);
        auto* keep = view->findChild<QAbstractButton*>("resultAnchor.keep");
        auto* more = view->findChild<QAbstractButton*>("resultAnchor.menu");
        QVERIFY(keep->isVisible() && more->isVisible());
        QCOMPARE(keep->toolTip(), QStringLiteral("Keep as is (esc)"));
        QCOMPARE(more->toolTip(), QStringLiteral("Improve, shorten, translate…"));
        QVERIFY(!ringButton->isVisible());
        // Three seconds pass under the pointer without counting. After the pointer leaves, the
        // countdown goes on from 7 and does not catch up.
        advance(3.0);
        QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 7);
        view->setHovering(false);
        advance(1.0);
        QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 6);

        // The chevron opens the menu; the countdown waits while it is open, also when the
        // pointer has left the pill for the menu.
        view->setHovering(true);
        more->click();
        QVERIFY(anchor.openedMenu() && anchor.openedMenu()->isVisible());
        // Hovering ends while the menu is still open, so only the menu holds the countdown here.
        // Closing it lets the next second count, from 6 to 5.
        view->setHovering(false);
        advance(3.0);
        QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 6);
        anchor.openedMenu()->close();
        advance(1.0);
        QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 5);
        // Hovering is switched back on before the rewrite, to show that the busy label wins over
        // it and that the hover buttons return afterwards.
        view->setHovering(true);

        // A running rewrite shows its busy label.
        app->applySuggestion(QStringLiteral("shorten"));
        settle();
        QCOMPARE(view->content(), ResultAnchorView::Content::busy);
        auto* label = view->findChild<QLabel*>("resultAnchor.busyLabel");
        QCOMPARE(label->text(), ResultFloater::busyLabel(QStringLiteral("shorten")));
        QVERIFY(label->isVisible());

        // Keep as is ends the offer and leaves the text.
        app->isApplyingSuggestion = false;
        settle();
        QCOMPARE(view->content(), ResultAnchorView::Content::hovering);
        const QString before = d().field.text;
        keep->click();
        QVERIFY(!app->showSuggestions.get());
        QVERIFY(!anchor.anchorPanel()->isVisible());
        QCOMPARE(d().field.text, before);
    }

    // ---- the menu -------------------------------------------------------------------

    void menu_data()
    {
        // The Template submenu needs both the account and at least one template. The first row
        // lacks the account and the third lacks the templates.
        QTest::addColumn<bool>("rewriting");
        QTest::addColumn<bool>("usesCloud");
        QTest::addColumn<bool>("hasModes");
        QTest::newRow("own vendor") << false << false << true;
        QTest::newRow("the account, with templates") << false << true << true;
        QTest::newRow("the account, no templates") << false << true << false;
        QTest::newRow("opened during a rewrite") << true << true << true;
    }
    void menu()
    {
        QFETCH(bool, rewriting);
        QFETCH(bool, usesCloud);
        QFETCH(bool, hasModes);
        if (hasModes)
            app->availableModes = std::vector<ModeInfo>{{"m-email", "Email", {}, {}, {}}, {"m-notes", "Notes", {}, {}, {}}};
        app->suggestionUsesCloud = usesCloud;
        ResultAnchorController& anchor = shownWith(at(QRectF(300, 600, 8, 18)));
        // Sets the flag alone, without starting a rewrite, since the menu reads it while being
        // built.
        app->isApplyingSuggestion = rewriting;
        // A menu from buildMenu() is never shown here, so the test takes it over and deletes it.
        std::unique_ptr<QMenu> menu(anchor.buildMenu());
        const QList<QAction*> items = menu->actions();
        QStringList titles;
        for (QAction* a : items)
            titles << (a->isSeparator() ? QStringLiteral("-") : a->text());
        // The order is fixed, and the code below relies on it: styles at 0 to 4, Translate at 6
        // and, when present, Template at 7.
        QStringList expected{"Improve", "Shorter", "Formal", "Friendly", "Clean", "-", "Translate"};
        if (usesCloud && hasModes)
            expected << "Template";
        expected << "-" << "Keep as is";
        QCOMPARE(titles, expected);
        // The digits 1 to 5 stand for the five styles. During a rewrite these items are greyed
        // out, while Translate and Keep as is stay enabled.
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(items[i]->shortcut(), QKeySequence(QString::number(i + 1)));
            QCOMPARE(items[i]->isEnabled(), !rewriting);
        }
        QVERIFY(items[6]->isEnabled());
        QVERIFY(items.last()->isEnabled());
        QVERIFY(items.last()->shortcut().isEmpty());
        QMenu* translate = items[6]->menu();
        QCOMPARE(translate->actions().size(), int(transcriptionLanguages.size()));
        QCOMPARE(translate->actions().size(), 18);
        // The submenu follows transcriptionLanguages entry by entry, so a position in the menu is
        // also an index into that table.
        for (int i = 0; i < 18; ++i) {
            QCOMPARE(translate->actions()[i]->text(), transcriptionLanguages[size_t(i)].name);
            QVERIFY(translate->actions()[i]->isEnabled());
        }
        if (usesCloud && hasModes) {
            QMenu* templates = items[7]->menu();
            QCOMPARE(templates->actions().size(), 2);
            QCOMPARE(templates->actions()[0]->text(), QStringLiteral("Email"));
        }
    }

    void menuItemsApplyTheirChoice_data()
    {
        // A plain name is looked up among the top items, "translate:n" takes the n-th language,
        // and "key" types into the open menu. An empty style means that nothing may start.
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("target");
        QTest::newRow("Shorter") << "Shorter" << "shorten" << "";
        QTest::newRow("Clean") << "Clean" << "cleanup" << "";
        // The vendor receives the language's name as its target, not its code.
        QTest::newRow("Translate to the second language")
            << "translate:1" << "translate" << transcriptionLanguages[1].name;
        QTest::newRow("the digit 3 while open") << "key 3" << "formal" << "";
        QTest::newRow("Ctrl+3 is not the shortcut") << "key Ctrl+3" << "" << "";
    }
    void menuItemsApplyTheirChoice()
    {
        QFETCH(QString, item);
        QFETCH(QString, style);
        QFETCH(QString, target);
        ResultAnchorController& anchor = shownWith(at(QRectF(300, 600, 8, 18)));
        // Returns with the menu open instead of blocking until it closes, so the test can work on
        // it from here.
        anchor.openMenu();
        QMenu* menu = anchor.openedMenu();
        QVERIFY(menu && menu->isVisible());
        if (item.startsWith("key ")) {
            const bool ctrl = item.contains("Ctrl");
            QTest::keyClick(menu, Qt::Key_3, ctrl ? Qt::ControlModifier : Qt::NoModifier);
        } else if (item.startsWith("translate:")) {
            // The part after the colon is the index: "translate:1" triggers the second language.
            menu->actions()[6]->menu()->actions()[item.section(':', 1).toInt()]->trigger();
        } else {
            for (QAction* a : menu->actions())
                if (a->text() == item)
                    a->trigger();
        }
        settle();
        if (style.isEmpty()) {
            QVERIFY(calls.isEmpty());
            QVERIFY(!app->isApplyingSuggestion.get());
            return;
        }
        // The request was recorded as soon as the rewrite began. The vendor is still asleep, so
        // applyingStyle must still name the style.
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].style, style);
        QCOMPARE(calls[0].target.value_or(QString()), target);
        QCOMPARE(app->applyingStyle.get().value_or(QString()), style);
    }

    void templateItemGoesThroughTheAccount()
    {
        app->availableModes = std::vector<ModeInfo>{{"m-email", "Email", {}, {}, {}}};
        app->suggestionUsesCloud = true;
        ResultAnchorController& anchor = shownWith(at(QRectF(300, 600, 8, 18)));
        std::unique_ptr<QMenu> menu(anchor.buildMenu());
        Log::Capture log;
        // Item 7 is Template, present because the account is in use and one template exists. Its
        // first entry is Email.
        menu->actions()[7]->menu()->actions()[0]->trigger();
        // No account client in this test: the account's route answers no change.
        QVERIFY2(log.contains("[AppState] Suggestion 'template' returned no change"), qPrintable(log.lines().join('\n')));
        // Our own vendor is installed, yet it must not be asked for a template.
        QVERIFY(calls.isEmpty());
    }

    void keepAsIsItemEndsTheOffer()
    {
        ResultAnchorController& anchor = shownWith(at(QRectF(300, 600, 8, 18)));
        anchor.openMenu();
        anchor.openedMenu()->actions().last()->trigger();
        settle();
        QVERIFY(!app->showSuggestions.get());
        QVERIFY(!anchor.anchorPanel()->isVisible());
    }

    void keysTypedIntoTheOpenMenuAreNotTypingOn()
    {
        ResultAnchorController& anchor = shownWith(at(QRectF(300, 600, 8, 18)));
        anchor.openMenu();
        // A plain key like this would end the offer if the menu were closed. With the menu open it
        // is meant as a choice there, so the controller has to ignore it.
        input().press({20, 0, false, false}); // the 3 key, seen by the global watch as well
        settle();
        QVERIFY(app->showSuggestions.get());
    }
};

// The class is declared in a .cpp file, so its generated meta-object code has to be included
// below. QTEST_MAIN supplies main() with the application object that widgets need.
QTEST_MAIN(ResultAnchorTest)
#include "ResultAnchorTest.moc"
