// After the text lands: the watch of the user's clicks and keys, the suggestion bar's
// countdown, rewrites through a vendor of the test's own, and the replacement of the
// dictated text in the simulated field (which applies keys, pastes and accessibility
// writes to its own text), all on the virtual clock.

#include "text/BoostedProcesses.h"
#include "app/AppState.h"
#include "fakes/FakeVendor.h"
#include "platform/SpellService.h"
#include "platform/sim/SimSecretBackend.h"
#include "services/CustomWordsStore.h"
#include "services/CleanupSettings.h"
#include "services/SecretStore.h"
#include "spelling/HunspellSpellService.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "platform/sim/SimDesktop.h"
#include "support/TestEnv.h"

#include <QTest>

#include <coroutine>
#include <stdexcept>

using namespace talvenor;

namespace {

// The three kinds of front window between which the tests expect different behaviour: an editor
// whose text can be read and written by accessibility, a terminal where text is deleted by count,
// and a remote client whose contents are not judged. The distinct pids matter because boosting is
// recorded by pid.
const FrontWindow editor{4242, "gedit", "Gedit", "org.gnome.gedit", {}};
const FrontWindow terminal{4343, "gnome-terminal-server", "Gnome-terminal", "", {}};
const FrontWindow vnc{4444, "vncviewer", "Vncviewer", "", {}};

// An unknown name falls through to the editor, so a misspelt window in a data row would quietly
// test the editor.
FrontWindow windowNamed(const QString& name)
{
    if (name == "terminal")
        return terminal;
    if (name == "vnc")
        return vnc;
    return editor; // also the boosted editor
}

// Counts key-down events alone, so a key that is pressed and released counts once.
int count(const std::vector<SyntheticKey>& keys, uint16_t key)
{
    return int(std::count_if(keys.begin(), keys.end(),
                             [&](const SyntheticKey& k) { return k.virtualKey == key && k.type == SyntheticKey::Type::keyDown; }));
}

// Lets a coroutine wait on the virtual clock: it suspends, and the clock resumes it from inside a
// later advance(). No real time passes, and the code after the co_await runs on the stack of the
// test that moved the clock.
struct ClockSleep {
    double seconds;
    // Suspends even for zero seconds, so there is no path on which the wait is skipped.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        // The bare handle does not keep the coroutine alive. Cleanup therefore moves the clock far
        // enough for pending waits to finish before it tears anything down.
        Clock::shared().after(seconds, nullptr, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

// The test's own vendor: answers after `delay` seconds with `reply`, or fails.
struct Vendor {
    // Tests advance by exactly this much to receive the answer, and place events before it to act
    // while a rewrite is running.
    double delay = 0.5;
    QString reply;
    bool fails = false;
    // Each text the vendor was asked to rewrite, in order; it shows both what was sent and that an
    // ignored request never got here.
    QStringList inputs;
};
// vendorTransform is a free function and reaches the current test's vendor through this pointer.
// It is read again after the wait, so it must stay set until pending answers have ended.
Vendor* vendor = nullptr;

// The parameters are taken by value because a coroutine's frame keeps its own copies; references
// could dangle once the caller has returned.
QCoro::Task<QString> vendorTransform(QString text, QString, std::optional<QString>)
{
    // Recorded before the wait, so a request counts as soon as it is made, whether or not its
    // answer is ever used.
    vendor->inputs << text;
    co_await ClockSleep{vendor->delay};
    // Both outcome fields are read after the wait, so the values in force when the answer falls
    // due are the ones that count. The exception's text is what the log line of the failing row in
    // rewriteOutcomes_data ends with.
    if (vendor->fails)
        throw std::runtime_error("the vendor is down");
    co_return vendor->reply;
}

// A spell checker that knows a short English word list.
class WordListSpelling final : public SpellService {
public:
    QStringList languages() const override { return {"en"}; }
    std::optional<QString> dominantLanguage(const QString&) const override { return QStringLiteral("en"); }
    // The lookup is case-sensitive over lower-case words: "bill" is known, while "Bill", "iPhone"
    // and "Kubernetes" are not.
    bool isCorrect(const QString& word, const QString& language) const override
    {
        static const QStringList known{"i",    "use", "phone", "daily", "meet", "bill", "at",    "noon", "see",
                                       "the",  "cat", "dog",   "deploy", "to",  "today", "hello", "there"};
        return language == "en" && known.contains(word);
    }
};

} // namespace

// Each test gets a fresh virtual clock, simulated desktop and AppState, then plays the user by
// changing the simulated field, pressing keys or clicking, and moves time by hand. Tests set and
// read AppState's fields directly. Nothing scheduled on the clock happens until advance() is
// called, so a check placed between two advances sees a definite moment. The exception is the test
// with a vendor on loopback, which waits in real time.
class SuggestionsTest : public QObject {
    Q_OBJECT
private:
    test::TestEnv env;
    // Installed before the desktop and the controller are built and removed after both are gone,
    // so their timers run on it throughout.
    std::unique_ptr<VirtualClock::Installed> time;
    std::unique_ptr<SimDesktop> desktop;
    std::unique_ptr<AppState> app;
    // Reset in place for each test, so the global pointer to it can simply be set again.
    Vendor vendorState;
    SimTextDesktop& d() { return desktop->text; }
    SimInputMonitor& input() { return desktop->inputMonitor; }
    void advance(double seconds) { time->clock.advance(seconds); }
    // Advances in n separate stretches: steps(7, 1.0) takes a fresh countdown from 8 to 1, one
    // tick at a time.
    void steps(int n, double seconds)
    {
        for (int i = 0; i < n; ++i)
            advance(seconds);
    }

    // A dictation "hello there" typed after "Note: ", its bar shown.
    void dictated(const QString& text = QStringLiteral("hello there"))
    {
        // The field, the caret and the two remembered texts have to agree, since a replacement
        // looks for the remembered text in the field. They are set before the bar is shown, which
        // starts the countdown.
        d().field.text = QStringLiteral("Note: ") + text;
        d().field.selectionStart = int(d().field.text.size());
        d().field.selectionLength = 0;
        app->lastStreamedText = text;
        app->suggestionText = text;
        app->showSuggestionBar();
    }

private slots:
    // With this flag the run counts as headless, and no watch for hand-made corrections starts.
    // Tests that need the watch replace the flags themselves, and cleanup() puts this set back.
    void initTestCase() { LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"})); }
    void init()
    {
        env.resetDefaults();
        // The order matters: the clock comes first, then the desktop, then the controller that
        // uses both.
        time = std::make_unique<VirtualClock::Installed>();
        desktop = std::make_unique<SimDesktop>();
        app = std::make_unique<AppState>();
        vendorState = Vendor{};
        vendor = &vendorState;
        // Rewrites go to the function above and not to the clean-up service; setting this to null,
        // as the loopback test does, brings the service back.
        app->ownVendorTransform = vendorTransform;
        // No backend: the bar would otherwise ask it for templates.
        app->apiService.reset();
    }
    void cleanup()
    {
        // The set is shared by the whole process and the editor's pid is the same in each test, so
        // a leftover entry would send a later test down the boosted route.
        BoostedProcesses::all().clear();
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"}));
        // Every pending poll and vendor answer ends before the controller goes away.
        advance(5);
        // Torn down in the reverse order of init(). The vendor pointer goes last, after anything
        // that could still ask through it.
        app.reset();
        desktop.reset();
        time.reset();
        vendor = nullptr;
    }

    void userActions_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<int>("keyCode"); // -1: a click; -2: a modifier key pressed alone
        QTest::addColumn<int>("flagsOrButton");
        QTest::addColumn<bool>("madeByUs");
        QTest::addColumn<QString>("logged"); // empty: not counted
        // The flags are cast to int because one column carries either modifier flags or a mouse
        // button.
        const int ctrl = int(EventFlags::control), shift = int(EventFlags::shift);
        QTest::newRow("a letter") << "editor" << 0 << 0 << false << "A key";
        QTest::newRow("Return") << "editor" << 36 << 0 << false << "Enter";
        // The keypad key has its own code and carries the numeric-pad flag, yet is logged under
        // the same name as Return.
        QTest::newRow("keypad Enter") << "editor" << 76 << int(EventFlags::numericPad) << false << "Enter";
        QTest::newRow("a left click") << "editor" << -1 << 1 << false << "A click";
        QTest::newRow("a right click") << "editor" << -1 << 3 << false << "A click";
        // Keys the application posts itself must not count, or its own typing would look like the
        // user's.
        QTest::newRow("our own key") << "editor" << 0 << 0 << true << "";
        // The paste shortcut is exempt, and which keys form it depends on the window: Ctrl+V in an
        // editor, Ctrl+Shift+V in a terminal. The latter pressed in an editor counts as an
        // ordinary key.
        QTest::newRow("Ctrl+V") << "editor" << 9 << ctrl << false << "";
        QTest::newRow("Ctrl+Shift+V in an editor") << "editor" << 9 << (ctrl | shift) << false << "A key";
        QTest::newRow("Ctrl+Shift+V in a terminal") << "terminal" << 9 << (ctrl | shift) << false << "";
        QTest::newRow("a plain V") << "editor" << 9 << 0 << false << "A key";
        // The modifier goes down before the V of a paste, so counting it would defeat the
        // exemption for the shortcut itself.
        QTest::newRow("Ctrl pressed alone before a paste") << "editor" << -2 << ctrl << false << "";
        QTest::newRow("Shift pressed alone") << "editor" << -2 << shift << false << "";
    }
    void userActions()
    {
        QFETCH(QString, window);
        QFETCH(int, keyCode);
        QFETCH(int, flagsOrButton);
        QFETCH(bool, madeByUs);
        QFETCH(QString, logged);
        // The window is set before the watch starts, as it decides what counts as a paste.
        d().window = windowNamed(window);
        Log::Capture log;
        const int id = app->watchUserActions();
        QCOMPARE(id, app->userActionWatchID);
        QVERIFY(app->userActionWatch.has_value());
        QCOMPARE(input().watchers(), 1);
        QCOMPARE(input().buttonWatchers(), 1);
        // The same input twice: the flag stays set, but the log line must appear once, for the
        // first input that counts.
        for (int i = 0; i < 2; ++i) {
            // A lone modifier is sent as key 0 with the fourth field set, which is what separates
            // it from the letter in the first row, also key 0.
            if (keyCode == -2)
                input().press({0, quint32(flagsOrButton), madeByUs, true});
            else if (keyCode < 0)
                input().click({flagsOrButton, madeByUs});
            else
                input().press({quint32(keyCode), quint32(flagsOrButton), madeByUs});
        }
        QCOMPARE(app->userActedAfterDictation, !logged.isEmpty());
        const QString line = "[AppState] " + logged + " after the dictation: nothing more is typed into it by count";
        // Matched without the leading name of the key, so the zero for exempt inputs rules out a
        // line about any kind of input.
        QCOMPARE(log.count("after the dictation: nothing more is typed"), logged.isEmpty() ? 0 : 1);
        if (!logged.isEmpty())
            QVERIFY2(log.contains(line), qPrintable(log.lines().join('\n')));
        // Ending the watch removes both monitors and keeps what was seen.
        app->endUserActionWatch();
        QCOMPARE(input().watchers(), 0);
        QCOMPARE(input().buttonWatchers(), 0);
        QCOMPARE(app->userActedAfterDictation, !logged.isEmpty());
        // A fresh watch forgets it and takes a new id.
        QCOMPARE(app->watchUserActions(), id + 1);
        // The flag survives endUserActionWatch() so it can be read afterwards; starting a new
        // watch is what clears it.
        QVERIFY(!app->userActedAfterDictation);
        QCOMPARE(input().watchers(), 1);
    }

    void noMonitorLeavesTheWatchEmpty()
    {
        // When the platform offers no monitor, the watch stays empty and the flag stays false, so
        // the absence of a watch must not be read as proof that the user did nothing.
        input().available = false;
        app->watchUserActions();
        QVERIFY(!app->userActionWatch.has_value());
        QVERIFY(!app->userActedAfterDictation);
    }

    // Where the field can be read and written in place, a click leaves the bar open. In the other
    // three cases it closes the bar, and the pending answer is then thrown away.
    void actionDuringARewrite_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<bool>("boosted");
        QTest::addColumn<bool>("dismissed");
        QTest::newRow("an ordinary editor keeps the bar") << "editor" << false << false;
        QTest::newRow("a terminal dismisses") << "terminal" << false << true;
        QTest::newRow("a remote client dismisses") << "vnc" << false << true;
        QTest::newRow("a boosted application dismisses") << "editor" << true << true;
    }
    void actionDuringARewrite()
    {
        QFETCH(QString, window);
        QFETCH(bool, boosted);
        QFETCH(bool, dismissed);
        dictated();
        d().window = windowNamed(window);
        // Boosting goes by pid, so the window has to be chosen before this line.
        if (boosted)
            BoostedProcesses::all().insert(d().window.pid);
        vendorState.reply = "Hello there.";
        // Starts the vendor call and a watch of its own; dictated() has not started one.
        app->applySuggestion("cleanup");
        QVERIFY(app->isApplyingSuggestion.get());
        QVERIFY(app->userActionWatch.has_value());
        // The first click sets the flag; a second one, already counted, still dismisses.
        input().click({1, false});
        input().click({1, false});
        QCOMPARE(!app->showSuggestions.get(), dismissed);
        // Capturing starts after the clicks, so the line looked for below comes from the arriving
        // answer.
        Log::Capture log;
        // Exactly the vendor's delay, so the answer arrives within this call.
        advance(0.5);
        if (dismissed) {
            QVERIFY(log.contains("[AppState] Suggestion result discarded — context changed while transforming"));
            QCOMPARE(d().field.text, QStringLiteral("Note: hello there"));
        }
        // The rewrite's own watch ends with it.
        QVERIFY(!app->userActionWatch.has_value());
    }

    // Text counts as gone only when the field could be read and no longer contains it. A field
    // that cannot be judged, because of its window, a missing focus or a password, gives false.
    void dictatedTextGone_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<bool>("focused");
        QTest::addColumn<bool>("secure");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("gone");
        // Surrounding white space does not matter on either side; the test also passes the
        // dictated text with spaces around it.
        QTest::newRow("the same text") << "editor" << true << false << "  hello there\n" << false;
        // Containing the dictation is enough, so typing on after it is not a loss.
        QTest::newRow("a longer text") << "editor" << true << false << "hello there, and more" << false;
        QTest::newRow("sent: the field is empty") << "editor" << true << false << "" << true;
        // A remaining part is not enough: "hello" does not contain "hello there".
        QTest::newRow("partly deleted") << "editor" << true << false << "hello" << true;
        QTest::newRow("a terminal never") << "terminal" << true << false << "" << false;
        QTest::newRow("a remote client never") << "vnc" << true << false << "" << false;
        QTest::newRow("no focused element") << "editor" << false << false << "" << false;
        QTest::newRow("a password field is not read") << "editor" << true << true << "" << false;
    }
    void dictatedTextGone()
    {
        QFETCH(QString, window);
        QFETCH(bool, focused);
        QFETCH(bool, secure);
        QFETCH(QString, value);
        QFETCH(bool, gone);
        d().window = windowNamed(window);
        d().hasFocusedElement = focused;
        d().field.secure = secure;
        d().field.text = value;
        // The padding is deliberate: " hello there " is not literally inside "hello there, and
        // more", so that row passes only if the argument is trimmed first.
        QCOMPARE(app->dictatedTextGone(" hello there "), gone);
    }

    void barClosesOnTheEighthTick()
    {
        dictated();
        QVERIFY(app->showSuggestions.get());
        QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 8);
        // The caret's rectangle becomes the panel's anchor when the bar is shown.
        QCOMPARE(app->floaterAnchor, std::optional<QRectF>(app->caretScreenRect()));
        // Seven ticks take 8 down to 1 with the bar still up; the eighth reaches 0 and closes it.
        steps(7, 1.0);
        QVERIFY(app->showSuggestions.get());
        QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 1);
        // Taken just before the closing tick, so the later comparison shows that closing itself
        // advanced the generation.
        const int generation = app->suggestionGeneration;
        advance(1.0);
        QVERIFY(!app->showSuggestions.get());
        QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 0);
        // Hiding the panel resets the bar once more; any advance drops late results.
        QVERIFY(app->suggestionGeneration > generation);
        // Shown, so the streamed insertion is forgotten too.
        QVERIFY(app->lastStreamedText.isEmpty());
        QVERIFY(!app->suggestionDismissTimer.isScheduled());
    }

    void hoverPausesAndKeepsTheSeconds()
    {
        dictated();
        steps(5, 1.0);
        // Five of the eight seconds are used up; the ten seconds of hovering then cost nothing.
        // Leaving the bar continues from 3 and does not start again at 8, so two more ticks leave
        // 1.
        QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 3);
        app->suggestionBarHoverChanged(true);
        steps(10, 1.0);
        QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 3);
        QVERIFY(app->showSuggestions.get());
        app->suggestionBarHoverChanged(false);
        steps(2, 1.0);
        QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 1);
        advance(1.0);
        QVERIFY(!app->showSuggestions.get());
    }

    void expandedFloaterPausesTheCountdown()
    {
        // Set before the bar appears, so the countdown is paused from the start and the full 8
        // seconds remain after 20 have passed.
        app->floaterExpanded = true;
        dictated();
        steps(20, 1.0);
        QVERIFY(app->showSuggestions.get());
        QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 8);
        app->floaterExpanded = false; // its observer resumes the count
        steps(8, 1.0);
        QVERIFY(!app->showSuggestions.get());
    }

    void dismissWithoutABarKeepsTheInsertion()
    {
        app->lastStreamedText = "kept";
        // Given a value by hand so that a dismissal that wrongly cleared the tracker would show.
        app->insertionTracker.insertionStartUTF16 = 3;
        const int generation = app->suggestionGeneration;
        // With no bar showing, a dismissal still advances the generation but leaves the record of
        // the insertion alone. Closing a visible bar does forget the text, as
        // barClosesOnTheEighthTick checks.
        app->dismissSuggestions();
        QCOMPARE(app->suggestionGeneration, generation + 1);
        QCOMPARE(app->lastStreamedText, QStringLiteral("kept"));
        QCOMPARE(app->insertionTracker.insertionStartUTF16, std::optional<int>(3));
    }

    void rewriteOutcomes_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("resetMeanwhile");
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("barShown");
        QTest::addColumn<QString>("logLine");
        // What the field must still hold whenever the rewrite is not applied.
        const QString original = "Note: hello there";
        QTest::newRow("replaced") << "Hello there." << false << false << "Note: Hello there." << true
                                  << "[AppState] Applied 'shorten' suggestion";
        // The vendor's answer is tidied before it is typed: the spaced double dash becomes a
        // comma, so "Hello -- there." arrives as "Hello, there."
        QTest::newRow("the result passes the dash rules") << "Hello -- there." << false << false
                                                      << "Note: Hello, there." << true
                                                      << "[AppState] Applied 'shorten' suggestion";
        QTest::newRow("the vendor fails") << "" << true << false << original << true
                                          << "[AppState] Suggestion transform failed: the vendor is down";
        QTest::newRow("no change") << "hello there" << false << false << original << true
                                   << "[AppState] Suggestion 'shorten' returned no change";
        // An empty answer is treated like an unchanged one, so it cannot wipe out the dictation.
        QTest::newRow("an empty answer") << "" << false << false << original << true
                                         << "[AppState] Suggestion 'shorten' returned no change";
        // The reset happens 0.3 s into the vendor's 0.5 s. The answer then belongs to an older
        // generation and must not touch the field.
        QTest::newRow("a newer generation discards it")
            << "Hello there." << false << true << original << false
            << "[AppState] Suggestion result discarded — context changed while transforming";
    }
    void rewriteOutcomes()
    {
        QFETCH(QString, reply);
        QFETCH(bool, fails);
        QFETCH(bool, resetMeanwhile);
        QFETCH(QString, field);
        QFETCH(bool, barShown);
        QFETCH(QString, logLine);
        dictated();
        // Uses up four seconds first, so that the 8 expected after the rewrite can be told from a
        // countdown that merely went on.
        steps(4, 1.0);
        QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 4);
        vendorState.reply = reply;
        vendorState.fails = fails;
        Log::Capture log;
        app->applySuggestion("shorten");
        QCOMPARE(app->applyingStyle.get(), std::optional<QString>("shorten"));
        // 0.3 s here and 0.2 s below add up to the vendor's delay, leaving a moment in between for
        // the reset.
        steps(3, 0.1);
        QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 4); // paused while it runs
        if (resetMeanwhile)
            app->resetSuggestionState();
        advance(0.2);
        QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
        QCOMPARE(d().field.text, field);
        QCOMPARE(app->showSuggestions.get(), barShown);
        // Both signs of a running rewrite must be cleared on each outcome, including failure and
        // discarding.
        QVERIFY(!app->isApplyingSuggestion.get());
        QVERIFY(!app->applyingStyle.get());
        if (barShown) {
            // The countdown starts again at 8 whatever the outcome.
            QCOMPARE(app->suggestionDismissRemainingSeconds.get(), 8);
            steps(7, 1.0);
            QVERIFY(app->showSuggestions.get());
            advance(1.0);
            QVERIFY(!app->showSuggestions.get());
        }
    }

    void rewritesChainAndASecondChoiceWaits()
    {
        dictated();
        vendorState.reply = "Hello there.";
        app->applySuggestion("cleanup");
        app->applySuggestion("formal"); // ignored while the first runs
        advance(0.5);
        // One entry shows that the second choice never reached the vendor; it is neither queued
        // nor run later.
        QCOMPARE(vendorState.inputs, QStringList{"hello there"});
        QCOMPARE(app->suggestionText, QStringLiteral("Hello there."));
        vendorState.reply = "Greetings.";
        app->applySuggestion("formal");
        advance(0.5);
        // The second rewrite starts from the first one's result, not from the original dictation.
        QCOMPARE(vendorState.inputs, (QStringList{"hello there", "Hello there."}));
        QCOMPARE(d().field.text, QStringLiteral("Note: Greetings."));
        // The remembered text follows each replacement; otherwise the next one would look for
        // words no longer in the field.
        QCOMPARE(app->lastStreamedText, QStringLiteral("Greetings."));
    }

    void aRefusedReplacementClosesTheBar()
    {
        dictated();
        vendorState.reply = "Hello there.";
        app->applySuggestion("cleanup");
        d().field.text = ""; // the user sent the message meanwhile
        Log::Capture log;
        advance(0.5);
        // The answer itself is good, but the text it should replace is gone, so it is dropped and
        // not typed into the empty field.
        QVERIFY(log.contains(
            "[AppState] The text went on without the correction (sent, edited or left); correction dropped"));
        QVERIFY(!app->showSuggestions.get());
        QCOMPARE(d().field.text, QString());
    }

    void replacementRoutes_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<bool>("boosted");
        QTest::addColumn<QString>("oldText");
        QTest::addColumn<int>("deletes");
        QTest::addColumn<int>("pastes");
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<bool>("accessible");
        // Four Arabic letters, each with one combining mark.
        const QString arabic = QString::fromUtf8("\u0643\u064E\u062A\u064E\u0628\u064E\u062A\u064E");
        // Three clusters of six scalars: the last one a conjunct with a vowel sign.
        const QString devanagari = QString::fromUtf8("\u0928\u092E\u0938\u094D\u0924\u0947");
        // Written straight into the field: no delete keys and no paste.
        QTest::newRow("an editor writes by accessibility")
            << "editor" << false << "hello there" << 0 << 0 << "[AppState] Suggestion replaced via AX caret range" << true;
        // The 11 deletes are the 11 characters of "hello there", followed by a single paste.
        QTest::newRow("a terminal deletes by count") << "terminal" << false << "hello there" << 11 << 1
                                                     << "[AppState] Paste command sent via AppleScript" << true;
        // The text is selected by keys and checked, then the paste overwrites the selection, so
        // nothing is deleted first.
        QTest::newRow("a boosted editor pastes over a checked selection")
            << "editor" << true << "hello there" << 0 << 1
            << "[AppState] Suggestion pasted over the checked selection (11 characters)" << true;
        // Right-to-left text does not take the selection route. Four letters with a mark each make
        // eight scalars, hence eight deletes and not four.
        QTest::newRow("a boosted editor deletes right-to-left text by scalar")
            << "editor" << true << arabic << 8 << 1 << "[AppState] Paste command sent via AppleScript" << true;
        // Without a focused element there is nothing to read or write, so an ordinary editor also
        // falls back to deleting by count: six scalars, although a reader sees three clusters.
        QTest::newRow("an editor without accessibility deletes a Devanagari syllable by scalar")
            << "editor" << false << devanagari << 6 << 1 << "[AppState] Paste command sent via AppleScript" << false;
    }
    void replacementRoutes()
    {
        QFETCH(QString, window);
        QFETCH(bool, boosted);
        QFETCH(QString, oldText);
        QFETCH(int, deletes);
        QFETCH(int, pastes);
        QFETCH(QString, logLine);
        QFETCH(bool, accessible);
        d().window = windowNamed(window);
        // Turning the focused element off is how the simulated desktop plays an application
        // without accessibility.
        d().hasFocusedElement = accessible;
        if (boosted)
            BoostedProcesses::all().insert(d().window.pid);
        d().field.text = "Note: " + oldText;
        d().field.selectionStart = int(d().field.text.size());
        app->lastStreamedText = oldText;
        Log::Capture log;
        // An optional, so that a callback that never came differs from one that reported false.
        std::optional<bool> replaced;
        app->replaceInsertedText("New words", [&](bool r) { replaced = r; });
        // One second in total, long enough for the delayed steps of each route.
        steps(10, 0.1);
        QCOMPARE(replaced, std::optional<bool>(true));
        QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
        // The data column counts presses of key code 51, the one that deletes backwards.
        QCOMPARE(count(d().posted, 51), deletes);
        QCOMPARE(d().pastes, pastes);
        QCOMPARE(d().field.text, QStringLiteral("Note: New words"));
        QCOMPARE(app->lastStreamedText, QStringLiteral("New words"));
        QCOMPARE(app->insertionTracker.lastStreamedText, QStringLiteral("New words"));
        // After pasting over a checked selection, the clipboard keeps the new text.
        if (boosted && deletes == 0)
            QCOMPARE(d().clipboard, std::optional<QString>("New words"));
    }

    void aRemoteClientTriesAccessibilityFirst()
    {
        d().window = vnc;
        d().field.text = "hello there";
        d().field.selectionStart = 11;
        app->lastStreamedText = "hello there";
        Log::Capture log;
        bool replaced = false;
        app->replaceInsertedText("Hi", [&](bool r) { replaced = r; });
        // Checked without moving the clock: the accessibility write finishes within the call, so a
        // fallback that waits would fail here.
        QVERIFY(replaced);
        QVERIFY(log.contains("[AppState] Suggestion replaced via AX caret range"));
        QCOMPARE(d().field.text, QStringLiteral("Hi"));
    }

    void checkedSelection_data()
    {
        // What the application reports as selected, from which poll on (1 = the first,
        // 0 = never), and what happens meanwhile.
        QTest::addColumn<int>("reportFrom");
        QTest::addColumn<QString>("reported");
        QTest::addColumn<QString>("meanwhile"); // "", "click", "recording", "reset"
        QTest::addColumn<bool>("pasted");
        QTest::addColumn<QString>("logLine");
        const QString confirmed = "[AppState] Suggestion pasted over the checked selection (11 characters)";
        QTest::newRow("confirmed at once") << 1 << "hello there" << "" << true << confirmed;
        // The match ignores a trailing newline and a zero-width space. Reporting starts at the
        // third poll, which also shows that early mismatches do not end the wait.
        QTest::newRow("a trailing newline and a zero-width space still match")
            << 3 << QString::fromUtf8("hello\u200B there\n") << "" << true << confirmed;
        // The log gives lengths, so it reads 11 of 11 although the texts differ; the comparison
        // minds letter case.
        QTest::newRow("a different letter case does not")
            << 1 << "Hello there" << "" << false
            << "[AppState] The app did not report the dictation as selected (11 of 11 characters); correction dropped, "
               "the text stays as dictated";
        QTest::newRow("never reported")
            << 0 << "" << "" << false
            << "[AppState] The app did not report the dictation as selected (0 of 11 characters); correction dropped, "
               "the text stays as dictated";
        // A match must hold for 40 ms, which is two further polls. First seen at poll 31 (0.62 s),
        // it has held for just 20 ms at poll 32, the last one.
        QTest::newRow("matched on the last two polls only")
            << 31 << "hello there" << "" << false
            << "[AppState] The app did not report the dictation as selected (11 of 11 characters); correction dropped, "
               "the text stays as dictated";
        // One poll earlier is enough: seen at 0.60 s, it has held for 40 ms at 0.64 s.
        QTest::newRow("matched just long enough before the deadline") << 30 << "hello there" << "" << true << confirmed;
        // The three interruptions share one message, distinct from the one for a selection that
        // was never reported.
        QTest::newRow("the user clicks meanwhile")
            << 0 << "" << "click" << false
            << "[AppState] The text went on while the dictation was selected; correction dropped";
        QTest::newRow("a recording starts meanwhile")
            << 0 << "" << "recording" << false
            << "[AppState] The text went on while the dictation was selected; correction dropped";
        QTest::newRow("the bar is reset meanwhile")
            << 0 << "" << "reset" << false
            << "[AppState] The text went on while the dictation was selected; correction dropped";
    }
    void checkedSelection()
    {
        QFETCH(int, reportFrom);
        QFETCH(QString, reported);
        QFETCH(QString, meanwhile);
        QFETCH(bool, pasted);
        QFETCH(QString, logLine);
        // Boosting the editor is what selects this route; otherwise the text would be written by
        // accessibility.
        BoostedProcesses::all().insert(editor.pid);
        // The click in the "click" row is noticed through this watch, so it has to be running
        // before the replacement starts.
        app->watchUserActions();
        d().field.text = "Note: hello there";
        // The end of the field: 6 characters of "Note: " and 11 of the dictation.
        d().field.selectionStart = 17;
        app->lastStreamedText = "hello there";
        Log::Capture log;
        std::optional<bool> replaced;
        app->replaceInsertedText("Hi there", [&](bool r) { replaced = r; });
        // The selection keys went out; the field decides what it reports from which poll on.
        QCOMPARE(count(d().posted, 123), 11);
        // Read before report() replaces the field's contents, to show that the eleven key presses
        // covered exactly the dictation.
        const QString selectedByKeys = d().field.text.mid(d().field.selectionStart, d().field.selectionLength);
        QCOMPARE(selectedByKeys, QStringLiteral("hello there"));
        auto report = [&](const QString& text) {
            // The simulated field reports its selection as the text it covers.
            d().field.text = "Note: " + text;
            d().field.selectionStart = 6;
            d().field.selectionLength = int(text.size());
        };
        // Undoes the selection the keys really made. From here on the application sees what the
        // row dictates, and at first that is nothing.
        report(QString());
        // Each round sets the field and then moves one polling interval, so poll k happens at k ×
        // 0.02 s. Forty rounds reach 0.8 s, beyond the last poll, and the loop ends early once the
        // callback has answered.
        for (int poll = 1; poll <= 40 && !replaced; ++poll) {
            if (reportFrom > 0 && poll >= reportFrom)
                report(reported);
            // The interruptions come just before the poll at 0.1 s, while nothing has been
            // reported as selected yet.
            if (poll == 5 && meanwhile == "click")
                input().click({1, false});
            if (poll == 5 && meanwhile == "recording")
                app->isRecording = true;
            if (poll == 5 && meanwhile == "reset")
                app->resetSuggestionState();
            advance(0.02);
        }
        steps(5, 0.02); // the wait up to 0.1 s after the selection keys
        // A dropped correction still answers, with false; the callback must not be left waiting.
        QCOMPARE(replaced, std::optional<bool>(pasted));
        QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
        QCOMPARE(d().pastes, pasted ? 1 : 0);
        // Holds in the dropped rows too: the new text is left on the clipboard even when it was
        // never pasted.
        QCOMPARE(d().clipboard, std::optional<QString>("Hi there")); // not restored
        if (pasted)
            QCOMPARE(d().field.text, QStringLiteral("Note: Hi there"));
        else
            QCOMPARE(d().field.selectionLength, 0); // collapsed
    }

    // The user's own vendor for real: the clean-up service asks a vendor served on loopback
    // TLS, and its answer replaces the dictation in the field.
    void rewriteThroughTheCleanupVendor()
    {
        SimSecretBackend secrets;
        SecretBackend::install(&secrets);
        {
            using test::FakeVendor;
            // The override takes a host for each of the four providers, although just the one
            // selected below is asked.
            FakeVendor anthropic(FakeVendor::Shape::anthropic), openai(FakeVendor::Shape::chat),
                xai(FakeVendor::Shape::chat), gemini(FakeVendor::Shape::gemini);
            test::VendorHostsOverride hosts(anthropic, openai, xai, gemini);
            CleanupSettings::shared().setProvider(CleanupProvider::anthropic);
            CleanupSettings::shared().setAPIKey("sk-test-key");
            anthropic.replyText = "Meet at noon.";
            // Without the test's own function, the rewrite goes through the clean-up service and
            // its real network code.
            app->ownVendorTransform = nullptr;
            dictated("so um lets meet at noon I think");
            Log::Capture log;
            app->applySuggestion("shorten");
            // The answer comes over a real connection, so this runs the event loop in real time,
            // up to 20 seconds; advancing the virtual clock would not bring it.
            QTRY_VERIFY_WITH_TIMEOUT(!app->isApplyingSuggestion.get(), 20000);
            QVERIFY2(log.contains("[AppState] Applied 'shorten' suggestion"), qPrintable(log.lines().join('\n')));
            QCOMPARE(d().field.text, QStringLiteral("Note: Meet at noon."));
            QCOMPARE(app->suggestionText, QStringLiteral("Meet at noon."));
            // One request: the service did not repeat it.
            QCOMPARE(anthropic.requests().size(), 1);
            QVERIFY(FakeVendor::userContent(anthropic.requests().first(), FakeVendor::Shape::anthropic)
                        .contains("so um lets meet at noon I think"));
            // Still inside the block, so the bar and its rewrite state are reset while the servers
            // exist.
            app->resetSuggestionState();
        }
        // The installed backend is a local of this function, so it must be uninstalled before it
        // goes out of scope.
        SecretBackend::install(nullptr);
    }

    // ---- learning a word fixed by hand ----

    // One poll of the watcher: a second passes and the read it started is handed back.
    void poll(int n = 1)
    {
        // The clock has to move first, because the tick starts the read; finishReads() then
        // delivers its result. Three calls therefore give the watcher three separate looks at the
        // field.
        for (int i = 0; i < n; ++i) {
            advance(1.0);
            app->wordFixWatcher.finishReads();
        }
    }
    // The same pair of steps for any delay, used for the first search for the dictated text, which
    // comes 0.8 s after the start.
    void locateAfter(double seconds)
    {
        advance(seconds);
        app->wordFixWatcher.finishReads();
    }
    void inField(const QString& text)
    {
        // A headless run starts no watch: these runs are not headless.
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({}));
        // Replaces the whole field and puts the caret at its end, so the same helper serves for
        // the dictation and for the user's later edit of it.
        d().field.text = "Note: " + text;
        d().field.selectionStart = int(d().field.text.size());
        d().field.selectionLength = 0;
    }

    void correctionsThroughTheWatcher_data()
    {
        QTest::addColumn<QString>("spelling"); // none, word list, hunspell (the installed English dictionary)
        QTest::addColumn<QString>("inserted");
        QTest::addColumn<QString>("edited");
        QTest::addColumn<QString>("word"); // empty: nothing reported
        QTest::addColumn<QString>("heardAs");
        // Each case runs with no speller, the short list and the real dictionary, 21 rows in all.
        // The expected result is the same for the three, so a correction must not depend on which
        // one is installed.
        for (const QString spelling : {"none", "word list", "hunspell"}) {
            const QString with = " (" + spelling + ")";
            // Two words joined into one are a single fix, with both words as what was heard.
            QTest::newRow(qPrintable("iPhone" + with))
                << spelling << "I use i phone daily" << "I use iPhone daily" << "iPhone" << "i phone";
            // A capital first letter alone is not reported, but the all-capitals BILL in the next
            // row is, with nothing given as heard.
            QTest::newRow(qPrintable("Bill" + with)) << spelling << "meet bill at noon" << "meet Bill at noon" << ""
                                                     << "";
            QTest::newRow(qPrintable("BILL" + with))
                << spelling << "meet bill at noon" << "meet BILL at noon" << "BILL" << "";
            // One ordinary word changed for another is a change of mind, not a fix.
            QTest::newRow(qPrintable("dog" + with)) << spelling << "see the cat" << "see the dog" << "" << "";
            // An unknown word is not reported either when it bears no likeness to the one it
            // replaced, unlike Kubernetes for "cubernetis" below.
            QTest::newRow(qPrintable("Xqzt" + with)) << spelling << "see the cat" << "see the Xqzt" << "" << "";
            QTest::newRow(qPrintable("Kubernetes" + with)) << spelling << "deploy to cubernetis today"
                                                           << "deploy to Kubernetes today" << "Kubernetes"
                                                           << "cubernetis";
            QTest::newRow(qPrintable("a deleted word" + with)) << spelling << "see the cat" << "see cat" << "" << "";
        }
    }
    void correctionsThroughTheWatcher()
    {
        QFETCH(QString, spelling);
        QFETCH(QString, inserted);
        QFETCH(QString, edited);
        QFETCH(QString, word);
        QFETCH(QString, heardAs);
        WordListSpelling wordList;
        HunspellSpellService hunspell;
        // A missing dictionary fails the row with a hint; it is not skipped.
        if (spelling == "hunspell")
            QVERIFY2(!hunspell.dictionaryFor("en").isEmpty(), "scripts/setup installs the English dictionary");
        // The casts give the branches of the conditional one common pointer type. A null pointer
        // stands for having no speller.
        SpellService::install(spelling == "word list" ? static_cast<SpellService*>(&wordList)
                              : spelling == "hunspell" ? static_cast<SpellService*>(&hunspell)
                                                       : nullptr);
        inField(inserted);
        Log::Capture log;
        app->startWordFixWatch(inserted);
        locateAfter(0.8);
        QVERIFY(app->wordFixWatcher.isWatching());
        inField(edited);
        // The first poll sees the edit, the next two find it unchanged; after two stable seconds
        // it is judged.
        poll(3);
        // Uninstalled before the checks, because a failing one returns at once and the spellers
        // are locals of this function.
        SpellService::install(nullptr);
        if (word.isEmpty()) {
            QVERIFY(!app->wordFixAsk.get());
            QVERIFY(app->wordFixWatcher.isWatching()); // goes on for a later edit
        } else {
            // Once a fix is reported the watch is over, so one dictation leads to one question at
            // most.
            QCOMPARE(app->wordFixAsk.get(), std::optional<WordFix>(WordFix{word, heardAs}));
            QVERIFY(log.contains("[WordFix] Fixed by hand: \"" + heardAs + "\" -> \"" + word + "\""));
            QVERIFY(!app->wordFixWatcher.isWatching());
        }
        app->wordFixWatcher.stop();
    }

    void watcherTimings()
    {
        inField("I use i phone daily");
        app->startWordFixWatch("I use i phone daily");
        // 0.79 s and then 0.01 s put the first search at 0.8 s, no sooner.
        locateAfter(0.79);
        QVERIFY(!app->wordFixWatcher.isWatching());
        locateAfter(0.01);
        QVERIFY(app->wordFixWatcher.isWatching());
        poll(2); // an untouched field is never judged
        inField("I use iPhone daily");
        poll(1); // first seen
        poll(1); // stable for 1 s only
        QVERIFY(!app->wordFixAsk.get());
        poll(1); // stable for 2 s: judged
        QVERIFY(app->wordFixAsk.get());
    }

    void watcherEndsAfterTwoMinutes()
    {
        inField("I use i phone daily");
        app->startWordFixWatch("I use i phone daily");
        locateAfter(0.8);
        // 120 polls of one second each: the watch is still on at two minutes and ends with the
        // next poll.
        poll(120);
        QVERIFY(app->wordFixWatcher.isWatching());
        poll(1);
        QVERIFY(!app->wordFixWatcher.isWatching());
        // The same edit that yields a fix in watcherTimings goes unnoticed once the watch has
        // ended.
        inField("I use iPhone daily");
        poll(5);
        QVERIFY(!app->wordFixAsk.get());
    }

    void watcherLocates_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("caret"); // -1: at the end
        QTest::addColumn<bool>("secure");
        QTest::addColumn<bool>("found");
        QTest::addColumn<int>("location");
        QTest::newRow("ends at the caret") << "say hello there" << -1 << false << true << 4;
        QTest::newRow("one space typed after it") << "say hello there " << -1 << false << true << 4;
        // The caret is not behind the text here, so the last occurrence is taken: "hello there, "
        // is 13 characters long, and the copy at 0 is passed over.
        QTest::newRow("its last occurrence elsewhere") << "hello there, hello there; and more" << 3 << false << true
                                                       << 13;
        QTest::newRow("not in the field") << "something else" << -1 << false << false << 0;
        // The dictated text is there, but the result is the same as if it were not, as the field
        // is not read.
        QTest::newRow("a password field is never read") << "say hello there" << -1 << true << false << 0;
    }
    void watcherLocates()
    {
        QFETCH(QString, field);
        QFETCH(int, caret);
        QFETCH(bool, secure);
        QFETCH(bool, found);
        QFETCH(int, location);
        d().field.text = field;
        d().field.selectionStart = caret < 0 ? int(field.size()) : caret;
        d().field.secure = secure;
        // Needed because this test fills the field itself, without the "Note: " that inField()
        // would add and that would shift the locations.
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({}));
        Log::Capture log;
        app->startWordFixWatch("hello there");
        locateAfter(0.8);
        QCOMPARE(app->wordFixWatcher.isWatching(), found);
        // A failed search is repeated before the watcher gives up: nothing is logged at 1.4 s, and
        // the single line has appeared by 2.0 s.
        if (!found) {
            locateAfter(0.6);
            QVERIFY(!log.contains("not found"));
            locateAfter(0.6);
            QVERIFY(log.contains("[WordFix] The dictated text was not found in the field; not watching"));
            QCOMPARE(log.count("not found"), 1);
            return;
        }
        // The located stretch is the one judged: editing it there yields the fix.
        d().field.text.replace(location, 11, "hello Thérèse");
        poll(3);
        // "hello" is unchanged, so the fix holds just the differing word. In the row with two
        // copies, the edit at 13 is noticed only if the watcher follows that copy and not the one
        // at 0.
        QCOMPARE(app->wordFixAsk.get(), std::optional<WordFix>(WordFix{"Thérèse", "there"}));
    }

    // Each row puts the controller into one busy state in which the question must not appear; the
    // last row leaves it free, to show that the question does appear otherwise.
    void wordFixGuards_data()
    {
        QTest::addColumn<QString>("busy");
        QTest::newRow("recording") << "recording";
        QTest::newRow("connecting") << "connecting";
        QTest::newRow("template") << "template";
        QTest::newRow("incoming call") << "incoming";
        QTest::newRow("in a call") << "call";
        QTest::newRow("in a meeting") << "meeting";
        QTest::newRow("a meeting question") << "ask";
        QTest::newRow("free") << "";
    }
    void wordFixGuards()
    {
        QFETCH(QString, busy);
        if (busy == "recording")
            app->isRecording = true;
        if (busy == "connecting")
            app->isConnecting = true;
        if (busy == "template")
            app->isProcessingTemplate = true;
        if (busy == "incoming")
            app->incomingCall = AppState::IncomingCall{"+1555", std::nullopt};
        if (busy == "call")
            app->callPhase = AppState::CallPhase::live(QStringLiteral("Ada"));
        if (busy == "meeting")
            app->meetingPhase = AppState::MeetingPhase::recording;
        if (busy == "ask")
            app->meetingAsk = AppState::MeetingAsk::start(MeetingWatch::Meeting{QStringLiteral("Zoom"), QStringLiteral("us.zoom.xos")});
        dictated();
        // A busy panel may already have refused the bar; a refused question leaves it as it was.
        const bool barBefore = app->showSuggestions.get();
        // A notice left from before, so the free row can show that the question clears it.
        app->dictationNotice = QStringLiteral("old notice");
        app->offerWordFix({"iPhone", "i phone"});
        // Refused outright while busy.
        QCOMPARE(app->wordFixAsk.get().has_value(), busy.isEmpty());
        // The question takes the bar's place.
        QCOMPARE(app->showSuggestions.get(), busy.isEmpty() ? false : barBefore);
        if (busy.isEmpty())
            QVERIFY(!app->dictationNotice.get());
    }

    // Each refusal leaves the watcher idle, so the cases can follow one another in a single test.
    // The last start, with nothing in its way, shows that the earlier ones failed because of their
    // guards and not the setup.
    void wordFixStartGuards()
    {
        app->learnWordsFromFixes = false;
        inField("hello there");
        app->startWordFixWatch("hello there");
        locateAfter(0.8);
        QVERIFY(!app->wordFixWatcher.isWatching());
        app->learnWordsFromFixes = true;
        d().window = terminal;
        app->startWordFixWatch("hello there");
        locateAfter(0.8);
        QVERIFY(!app->wordFixWatcher.isWatching());
        d().window = editor;
        // The window is an editor again, so the missing focus is the one reason left to refuse.
        d().hasFocusedElement = false;
        app->startWordFixWatch("hello there");
        locateAfter(0.8);
        QVERIFY(!app->wordFixWatcher.isWatching());
        d().hasFocusedElement = true;
        app->startWordFixWatch("hello there");
        locateAfter(0.8);
        QVERIFY(app->wordFixWatcher.isWatching());
        // Switching learning off stops the watch.
        app->learnWordsFromFixes = false;
        QVERIFY(!app->wordFixWatcher.isWatching());
    }

    void wordFixCountdown()
    {
        app->offerWordFix({"iPhone", "i phone"});
        QCOMPARE(app->wordFixAskRemainingSeconds.get(), 20);
        // 20 less 13 leaves 7, and the 30 seconds of hovering do not change that.
        steps(13, 1.0);
        QCOMPARE(app->wordFixAskRemainingSeconds.get(), 7);
        app->isWordFixAskHovered = true;
        // The hover flag is set directly here, so the timer has to be restarted by hand for it to
        // take effect.
        app->restartWordFixAskTimer();
        steps(30, 1.0);
        QCOMPARE(app->wordFixAskRemainingSeconds.get(), 7);
        app->isWordFixAskHovered = false;
        app->restartWordFixAskTimer();
        // A newer fix replaces the question and counts from 20 again.
        app->offerWordFix({"Kubernetes", "cubernetis"});
        QCOMPARE(app->wordFixAskRemainingSeconds.get(), 20);
        // One second short of the full 20, to show that the new question is the one on screen and
        // did not inherit the 7 seconds.
        steps(19, 1.0);
        QCOMPARE(app->wordFixAsk.get()->word, QStringLiteral("Kubernetes"));
        advance(1.0);
        QVERIFY(!app->wordFixAsk.get());
        QVERIFY(!app->wordFixAskTimer.isScheduled());
    }

    void addingAWordFix()
    {
        app->offerWordFix({"Kubernetes", "cubernetis"});
        Log::Capture log;
        app->addWordFix();
        QVERIFY(!app->wordFixAsk.get());
        QVERIFY(log.contains("[WordFix] Added \"Kubernetes\" (heard as \"cubernetis\")"));
        QCOMPARE(app->dictationNotice.get(), std::optional<QString>("Kubernetes is in your words"));
        const auto words = CustomWordsStore::shared().words.get();
        // Looked up by name, so other words in the shared store do not matter. The list is a copy,
        // so both iterators belong to the same container.
        const auto entry = std::find_if(words.begin(), words.end(), [](const CustomWord& w) { return w.word == "Kubernetes"; });
        QVERIFY(entry != words.end());
        QVERIFY(entry->heardAs.contains("cubernetis"));
        // Nothing shown: nothing to add or dismiss.
        app->addWordFix();
        app->dismissWordFixAsk();
        QVERIFY(!app->wordFixAsk.get());
    }

    void pasteWaitsATenthOfASecondAfterTheSelection()
    {
        BoostedProcesses::all().insert(editor.pid);
        d().field.text = "hello there";
        d().field.selectionStart = 11;
        app->lastStreamedText = "hello there";
        // The callback may be left out; the result is read from the field.
        app->replaceInsertedText("Hi");
        // Four steps reach 0.08 s, past the confirmation at 0.06 s, and still nothing is pasted.
        // The next advances stop at 0.099 s and 0.101 s, either side of the tenth of a second
        // counted from the selection keys.
        steps(4, 0.02); // matched at 0.02, held 40 ms at 0.06
        QCOMPARE(d().pastes, 0);
        advance(0.019);
        QCOMPARE(d().pastes, 0);
        advance(0.002);
        QCOMPARE(d().pastes, 1);
        QCOMPARE(d().field.text, QStringLiteral("Hi"));
    }
};

// Creates the application object that the controller's tests run under, with the event loop that
// the loopback test relies on.
QTEST_MAIN(SuggestionsTest)
#include "SuggestionsTest.moc"
