// Delivery of dictated text into the front application, over the simulated desktop
// (whose text field applies keys, pastes and accessibility writes) and the virtual clock.

#include "app/AppState.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "platform/sim/SimDesktop.h"
#include "support/TestEnv.h"
#include "ui/floating/AccessibilityBoost.h"

#include <QTest>

using namespace talvenor;

namespace {

// Runs a real AppState against a simulated desktop and checks which way dictated text reaches the
// focused field: an accessibility write, a paste, single keystrokes, or the clipboard alone. A
// test sets the front window, the field and its faults through d(), calls AppState, and then
// compares the field's text, the pastes, the posted keys and the log. Delayed steps run only when
// a test advances the virtual clock, so a missing advance() leaves a paste or a typewriter step
// pending. Clock, desktop and app are rebuilt for each test row, so faults set on the desktop do
// not reach the next one.
const FrontWindow editor{4242, "gedit", "Gedit", "org.gnome.gedit", {}};
const FrontWindow terminal{4343, "gnome-terminal-server", "Gnome-terminal", "", {}};
const FrontWindow vnc{4444, "vncviewer", "Vncviewer", "", {}};
const FrontWindow xterm{4545, "xterm", "XTerm", "", {}};
const FrontWindow kitty{4547, "kitty", "kitty", "", {}};

// Lets data rows name a window by string. "editor" matches no branch and comes from the final
// return, so a misspelt name would quietly test the editor too.
FrontWindow windowNamed(const QString& name)
{
    if (name == "terminal")
        return terminal;
    if (name == "xterm")
        return xterm;
    if (name == "kitty")
        return kitty;
    if (name == "vnc")
        return vnc;
    return editor;
}

// Counts key-down events unless told otherwise, so a press and its release count as one. Modifier
// changes have their own type and are left out as well.
int count(const std::vector<SyntheticKey>& keys, uint16_t key, SyntheticKey::Type type = SyntheticKey::Type::keyDown)
{
    return int(std::count_if(keys.begin(), keys.end(), [&](const SyntheticKey& k) { return k.virtualKey == key && k.type == type; }));
}

} // namespace

// Qt Test runs the private slots as tests, and a slot named like a test with _data added supplies
// its rows. A failed QCOMPARE or QVERIFY returns from the slot at once, so later checks of that
// row do not run.
class TextDeliveryTest : public QObject {
    Q_OBJECT
private:
    test::TestEnv env;
    // The clock is declared before the desktop and the app. Members are destroyed in reverse
    // order, so it outlives both even without cleanup().
    std::unique_ptr<VirtualClock::Installed> time;
    std::unique_ptr<SimDesktop> desktop;
    std::unique_ptr<AppState> app;
    // Valid only between init() and cleanup(), because it dereferences the desktop that those two
    // create and drop.
    SimTextDesktop& d() { return desktop->text; }
    void advance(double seconds) { time->clock.advance(seconds); }

private slots:
    // Runs once, before the first init(), so the override holds for all tests here.
    void initTestCase() { LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"})); }
    // Runs before every test and every data row. The app is built last, so that defaults, virtual
    // clock and simulated desktop are already in place when its constructor runs.
    void init()
    {
        env.resetDefaults();
        time = std::make_unique<VirtualClock::Installed>();
        desktop = std::make_unique<SimDesktop>();
        app = std::make_unique<AppState>();
    }
    // Tears down in the reverse order of init(), so the app goes while the desktop and the clock
    // still exist. Qt Test calls it after a failed row too.
    void cleanup()
    {
        app.reset();
        desktop.reset();
        time.reset();
    }

    // Each row describes a field and its faults, and the outcome to expect. The values must follow
    // the order of the addColumn calls, since they are matched to columns by position and type.
    void autoPaste_data()
    {
        QTest::addColumn<QString>("before");      // the field's text before
        QTest::addColumn<bool>("settable");
        QTest::addColumn<bool>("takesEffect");
        QTest::addColumn<bool>("focused");
        // How many clipboard writes in a row are taken away. One is survived by the retry; two use
        // up both tries.
        QTest::addColumn<int>("stolenWrites");
        QTest::addColumn<QString>("expectedField");
        QTest::addColumn<int>("pastes");
        QTest::addColumn<QString>("logLine");
        // How many reads after a write still show the old text. With 2 the third read shows the
        // write, in time for the re-reads; with 4 they give up first.
        QTest::addColumn<int>("staleReads");
        // Must stay equal to the literal that autoPaste() inserts, because the expected fields are
        // built from this copy.
        const QString text = "Hello from the dictation, twenty plus";
        QTest::newRow("an accessibility write checked by reading back")
            << "" << true << true << true << 0 << text << 0 << "[AppState] Clipboard mode: inserted via AX (clipboard preserved)" << 0;
        QTest::newRow("a write the field does not show is pasted")
            << "" << true << false << true << 0 << text << 1
            << "[AppState] AX write returned success but text not verified, falling back to paste" << 0;
        // The field already holds 21 characters, which include the first twenty of the dictation,
        // "Hello from the dicta". The write changes nothing, yet the check finds that start and no
        // paste follows.
        QTest::newRow("the first twenty characters already there count as inserted")
            << "Hello from the dictat" << true << false << true << 0 << "Hello from the dictat" << 0
            << "[AppState] Clipboard mode: inserted via AX (clipboard preserved)" << 0;
        QTest::newRow("a field that cannot be written gets a paste")
            << "" << false << true << true << 0 << text << 1 << "[AppState] Paste command sent via AppleScript" << 0;
        QTest::newRow("no focused element gets a paste") << "" << true << true << false << 0 << text << 1
                                                         << "[AppState] Paste command sent via AppleScript" << 0;
        QTest::newRow("a clipboard taken once is written again")
            << "" << false << true << true << 1 << text << 1 << "[AppState] Clipboard mismatch, retrying copy..." << 0;
        // The field stays empty, but autoPaste() still requires the completion callback, so giving
        // up has to report back like a delivery does.
        QTest::newRow("a clipboard taken twice ends without a paste")
            << "" << false << true << true << 2 << "" << 0 << "[AppState] Clipboard verification failed after retry" << 0;
        // A busy field shows the write only on a later read: read again, never paste twice.
        QTest::newRow("a write the field shows on the third read is not pasted")
            << "" << true << true << true << 0 << text << 0
            << "[AppState] Clipboard mode: inserted via AX (clipboard preserved)" << 2;
        // The write did land and only its reads lag, so the paste adds a second copy behind it.
        // That is why the field is expected to hold the text twice with a single paste.
        QTest::newRow("a write the field still hides after the re-reads is pasted")
            << "" << true << true << true << 0 << text + text << 1
            << "[AppState] AX write returned success but text not verified, falling back to paste" << 4;
    }
    void autoPaste()
    {
        QFETCH(QString, before);
        QFETCH(bool, settable);
        QFETCH(bool, takesEffect);
        QFETCH(bool, focused);
        QFETCH(int, stolenWrites);
        QFETCH(QString, expectedField);
        QFETCH(int, pastes);
        QFETCH(QString, logLine);
        QFETCH(int, staleReads);
        // Created before the call under test, so that the lines it logs are captured.
        Log::Capture log;
        d().field.staleReadsAfterWrite = staleReads;
        d().field.text = before;
        // The caret goes behind the existing text, so whatever is delivered is appended.
        d().field.selectionStart = int(before.size());
        d().field.settable = settable;
        d().field.writesTakeEffect = takesEffect;
        d().hasFocusedElement = focused;
        d().stealClipboardWrites = stolenWrites;
        bool done = false;
        app->insertFinalText("Hello from the dictation, twenty plus", false, [&] { done = true; });
        // The re-reads of an unconfirmed write, then the pause before a paste.
        advance(AppState::accessibilityWriteRereads * AppState::accessibilityWriteRereadSeconds + 0.1);
        QVERIFY(done);
        QCOMPARE(d().field.text, expectedField);
        QCOMPARE(d().pastes, pastes);
        QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
        // The row whose clipboard is taken twice also ends with no paste, but it did write the
        // clipboard, so it has to be kept out of this check.
        if (pastes == 0 && stolenWrites == 0)
            QVERIFY(d().clipboardWrites.isEmpty()); // the clipboard keeps what it held
    }

    // Tests both sides of the delay: nothing is pasted at 0.09 s, and the paste comes when the
    // clock reaches 0.1 s. The field refuses accessibility writes so that delivery has to take the
    // paste route. A successful paste also records its time, which the failed one in the next test
    // leaves at zero.
    void pasteWaitsATenthOfASecond()
    {
        d().field.settable = false;
        app->insertFinalText("later", false);
        advance(0.09);
        QCOMPARE(d().pastes, 0);
        advance(0.01);
        QCOMPARE(d().pastes, 1);
        QVERIFY(app->systemEventsPasteAt > 0);
    }

    // The flags show the chord: Ctrl+V is 0x100000, and Shift adds 0x20000, which gives 0x120000
    // for the terminals. The remote client gets different low bits and is marked remote as well.
    void failedPasteCommandFallsBackToKeys_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<qulonglong>("flags");
        QTest::addColumn<bool>("remote");
        QTest::newRow("an editor gets Ctrl+V") << "editor" << qulonglong(0x100000) << false;
        QTest::newRow("a VTE terminal gets Ctrl+Shift+V") << "terminal" << qulonglong(0x120000) << false;
        QTest::newRow("kitty gets Ctrl+Shift+V") << "kitty" << qulonglong(0x120000) << false;
        QTest::newRow("a remote client gets explicit modifiers") << "vnc" << qulonglong(0x100008) << true;
    }
    // Calls pasteToActiveApp() directly with a paste command that fails. The fallback keys are
    // posted within the call, so the clock need not move.
    void failedPasteCommandFallsBackToKeys()
    {
        QFETCH(QString, window);
        QFETCH(qulonglong, flags);
        QFETCH(bool, remote);
        Log::Capture log;
        d().window = windowNamed(window);
        d().pasteError = QStringLiteral("no XTest");
        app->pasteToActiveApp();
        QVERIFY(log.contains("[AppState] AppleScript paste failed: no XTest"));
        QCOMPARE(app->systemEventsPasteAt, 0.0);
        // Key 9 is the V of the chord. The iterator is checked against end() before its flags are
        // read.
        const auto v = std::find_if(d().posted.begin(), d().posted.end(), [](const SyntheticKey& k) { return k.virtualKey == 9; });
        QVERIFY(v != d().posted.end());
        QCOMPARE(qulonglong(v->flags), flags);
        QCOMPARE(v->remote, remote);
        // A list of exactly one entry shows that the paste command was tried once before the keys,
        // and that it was told correctly whether the window is a terminal: true for the VTE
        // terminal and kitty, false for the editor and the remote client.
        QCOMPARE(d().pasteTerminalFlags, QList<bool>{window != "editor" && window != "vnc"});
        QVERIFY(log.contains(remote ? "[AppState] Fallback paste sent as a remote keystroke"
                                    : "[AppState] Fallback paste sent via CGEvent"));
    }

    // Without a working paste command, xterm gets no Shift+Insert: it would paste whatever
    // the primary selection holds, not the dictation.
    void xtermGetsNoFallbackKeys()
    {
        Log::Capture log;
        d().window = xterm;
        d().pasteError = QStringLiteral("no XTest");
        app->pasteToActiveApp();
        QVERIFY(d().posted.empty());
        QVERIFY(log.contains("[AppState] No fallback paste: this terminal pastes only the primary selection"));
    }

    // The limit is inclusive: 1500 characters are still typed key by key, and one more sends the
    // whole text through the clipboard.
    void remoteClientTyping_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("typed");
        QTest::newRow("1500 characters are typed") << 1500 << true;
        QTest::newRow("1501 characters go as the clipboard") << 1501 << false;
    }
    // The typed route finishes inside insertFinalText(), so its results are checked without moving
    // the clock. Only the clipboard route has a wait.
    void remoteClientTyping()
    {
        QFETCH(int, length);
        QFETCH(bool, typed);
        d().window = vnc;
        d().field.settable = false;
        const QString text(length, QLatin1Char('a'));
        app->insertFinalText(text, false);
        if (typed) {
            QCOMPARE(d().pastes, 0);
            QCOMPARE(d().field.text, text);
            QCOMPARE(count(d().posted, 0), length); // "a" sits on key 0
            QCOMPARE(d().pauses.size(), length);    // the gap after every key
        } else {
            // A paste into a remote client waits 1.5 s instead of the usual tenth: none has
            // happened at 1.4 s, and one has after 0.1 s more.
            advance(1.4);
            QCOMPARE(d().pastes, 0);
            advance(0.1);
            QCOMPARE(d().pastes, 1);
            QCOMPARE(d().field.text, text);
        }
    }

    void remoteClientLinesAndUnmappedCharacters()
    {
        Log::Capture log;
        d().window = vnc;
        d().field.settable = false;
        // Nine UTF-16 units go in, but CR LF counts as one line break, so the log speaks of 8
        // characters. The two characters outside the layout are reported, while the simulated
        // field still shows them.
        app->insertFinalText("as\r\nzé\tx€", false);
        QCOMPARE(count(d().posted, 36), 1); // one Return for CR LF
        // Here a tab is a real key press. The local key route in typedTextIsOneEventPerUtf16Unit()
        // turns it into a space.
        QCOMPARE(count(d().posted, 48), 1);
        QVERIFY(log.contains("[AppState] Remote desktop client: typing 8 characters"));
        QVERIFY2(log.contains("[AppState] Not on this keyboard layout, lost on the far side: [\"é\", \"€\"]"),
                 qPrintable(log.lines().join('\n')));
        QCOMPARE(app->remoteKeystrokes.lastUnmapped, (QList<QString>{"é", "€"}));
        QCOMPARE(d().field.text, QStringLiteral("as\nzé\tx€"));
        // A capital goes with explicit Shift events.
        d().posted.clear();
        app->insertFinalText("A", false);
        // A single capital takes four events. The first is a modifier change that carries Shift,
        // and the last has no flags left, so Shift does not stay down for the next key.
        QCOMPARE(d().posted.size(), size_t(4));
        QCOMPARE(d().posted[0].type, SyntheticKey::Type::flagsChanged);
        QCOMPARE(qulonglong(d().posted[0].flags), qulonglong(0x20002));
        QCOMPARE(qulonglong(d().posted[3].flags), qulonglong(0));
    }

    // In streaming mode the words are already on screen when the final text arrives. Inserting it
    // again would leave "typedtyped", so only the clipboard receives it.
    void streamingFinalKeepsTheTypedText()
    {
        Log::Capture log;
        app->inputMode = InputMode::streaming;
        d().field.text = "typed";
        app->insertFinalText("typed", false);
        QCOMPARE(d().clipboard.value_or(QString()), QStringLiteral("typed"));
        QCOMPARE(d().field.text, QStringLiteral("typed"));
        QVERIFY(log.contains("[AppState] Streaming mode - text already in input, copied to clipboard as backup"));
    }

    // The streamed and the final text differ only in the capital M, so that letter alone tells a
    // replaced field from an untouched one.
    void streamingStructuredOutput_data()
    {
        QTest::addColumn<bool>("throughAccessibility"); // the streamed text was written by accessibility
        QTest::addColumn<bool>("userActed");
        QTest::addColumn<QString>("expectedField");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("the tracked range is replaced")
            << true << false << "Dear team, Meeting notes" << "[AppState] Structured output replaced via AX range";
        QTest::newRow("typed text is removed and the template pasted")
            << false << false << "Dear team, Meeting notes" << "[AppState] Replacing streamed text with structured output in streaming mode";
        QTest::newRow("after the user went on it only goes to the clipboard")
            << true << true << "Dear team, meeting notes"
            << "[AppState] The user went on before the template came back; it is on the clipboard instead";
    }
    // Streams text first, then delivers a template by passing true as the second argument of
    // insertFinalText(). The text in front, "Dear team, ", must survive every route.
    void streamingStructuredOutput()
    {
        QFETCH(bool, throughAccessibility);
        QFETCH(bool, userActed);
        QFETCH(QString, expectedField);
        QFETCH(QString, logLine);
        Log::Capture log;
        app->inputMode = InputMode::streaming;
        d().field.text = "Dear team, ";
        d().field.selectionStart = 11;
        // Both switches are turned off so that streaming has to use keys, and the check on
        // axDirectSupported below confirms that it did.
        if (!throughAccessibility) {
            d().field.acceptsWrites = false;
            d().field.settable = false;
        }
        app->streamTextDelta("meeting notes");
        QCOMPARE(d().field.text, QStringLiteral("Dear team, meeting notes"));
        QCOMPARE(app->axDirectSupported, std::optional<bool>(throughAccessibility));
        // The field takes writes again before the template arrives, so the paste expected in the
        // typed row follows from how the text was streamed, not from a field that still refuses.
        d().field.acceptsWrites = true;
        d().field.settable = true;
        // Set between streaming and the template, which is when the user would have moved on. The
        // replacement must then leave the field alone.
        app->userActedAfterDictation = userActed;
        bool done = false;
        app->insertFinalText("Meeting notes", true, [&] { done = true; });
        advance(0.1);
        QVERIFY(done);
        QCOMPARE(d().field.text, expectedField);
        QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
        if (userActed)
            QCOMPARE(d().clipboard.value_or(QString()), QStringLiteral("Meeting notes"));
    }

    // The field would accept accessibility writes, so the typed keys come from the boost alone.
    // The last check changes both process and program, and the boost must not follow.
    void aBoostedProgramGetsKeysNotAccessibilityWrites()
    {
        // A Chromium browser asked for its accessibility tree.
        d().window = {9311, "google-chrome", "Google-chrome", "", {}};
        QVERIFY(!app->isFrontBoosted());
        AccessibilityBoost::enable(d().window);
        QVERIFY(app->isFrontBoosted());
        QVERIFY(app->correctionGoesInByCount());
        app->streamTextDelta("one two");
        // Passes for a route never tried as well as for one that was refused; the typed text below
        // shows that keys were used.
        QVERIFY(!app->axDirectSupported.value_or(false));
        QCOMPARE(d().field.text, QStringLiteral("one two"));
        QCOMPARE(d().typedText(), QStringLiteral("one two"));
        // Another process of another program is not boosted.
        d().window = {9312, "gedit", "Gedit", "", {}};
        QVERIFY(!app->isFrontBoosted());
    }

    // When the element vanishes between two texts, keys must add only " three". Typing the whole
    // second text would repeat "one two".
    void anElementThatGoesAwayFallsBackToKeys()
    {
        app->streamTextDelta("one two");
        QCOMPARE(app->axDirectSupported, std::optional<bool>(true));
        d().hasFocusedElement = false; // the field went away (or stopped answering)
        app->streamTextDelta("one two three");
        QCOMPARE(app->axDirectSupported, std::optional<bool>(false));
        QCOMPARE(d().field.text, QStringLiteral("one two three"));
        QVERIFY(!app->caretScreenRect());
    }

    // The element itself is still returned, but it has no value and no selected text, so callers
    // have to cope with an element they cannot read. Final text then takes the paste route.
    void aPasswordFieldIsNeverReadOrWritten()
    {
        Log::Capture log;
        d().field.secure = true;
        d().field.text = "secret";
        d().field.selectionStart = 6;
        auto element = app->focusedAXElement();
        QVERIFY(element);
        QVERIFY(!element->value());
        QVERIFY(!app->focusedSelectedText());
        app->insertFinalText("some words", false);
        advance(0.1);
        QVERIFY(!log.contains("inserted via AX"));
        QCOMPARE(d().pastes, 1); // the paste is the desktop's, as typing would be
        QVERIFY(!app->tryAXDirectReplace("x"));
    }

    // Key 124 is Right. Over a plain caret a press would move it, so none is sent; over the
    // selection from 1 to 3 one press puts the caret at its end, 3.
    void collapseSelectionPressesRightOnlyOverASelection()
    {
        d().field.text = "abc";
        d().field.selectionStart = 3;
        app->collapseSelection();
        QCOMPARE(count(d().posted, 124), 0);
        d().field.selectionStart = 1;
        d().field.selectionLength = 2;
        app->collapseSelection();
        QCOMPARE(count(d().posted, 124), 1);
        QCOMPARE(d().field.selectionStart, 3);
    }

    void streamingByAccessibility()
    {
        app->isRecording = true;
        app->typeOut("hello");
        // The untried route writes at once and is verified.
        QCOMPARE(d().field.text, QStringLiteral("hello"));
        QCOMPARE(app->axDirectSupported, std::optional<bool>(true));
        // The field was empty, so the tracked insertion starts at 0. Later revisions are placed
        // relative to this start.
        QCOMPARE(app->insertionTracker.insertionStartUTF16, std::optional<int>(0));
        // Later texts go through the typewriter; an extension writes only the added text.
        app->typeOut("hello world");
        // Still the old text, because the typewriter works only as the clock moves. The first
        // write needed no advance().
        QCOMPARE(d().field.text, QStringLiteral("hello"));
        advance(0.3);
        QCOMPARE(d().field.text, QStringLiteral("hello world"));
        // A revision replaces the tail range.
        app->typeOut("hello there");
        advance(0.3);
        QCOMPARE(d().field.text, QStringLiteral("hello there"));
        // What was streamed last must match the screen, since the next change is worked out from
        // it.
        QCOMPARE(app->lastStreamedText, QStringLiteral("hello there"));
        QVERIFY(d().posted.empty()); // no key was needed
    }

    // A later accessibility write whose answer timed out, though the field carried it out,
    // was written: the route stays, and nothing is typed twice. One refused outright hands
    // over to keys, which type the difference from what the field shows.
    void refusedLaterWrite_data()
    {
        QTest::addColumn<bool>("carriedOut");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("last");
        QTest::newRow("an extension carried out late") << true << "hello world" << "hello world?";
        QTest::newRow("a revision carried out late") << true << "hello there" << "hello there!";
        QTest::newRow("an extension refused") << false << "hello world" << "hello world?";
        QTest::newRow("a revision refused") << false << "hello there" << "hello there!";
    }
    void refusedLaterWrite()
    {
        QFETCH(bool, carriedOut);
        QFETCH(QString, next);
        QFETCH(QString, last);
        d().field.text = "Notes: ";
        d().field.selectionStart = 7;
        app->isRecording = true;
        app->typeOut("hello world");
        app->streamTextDelta("hello");
        QCOMPARE(app->axDirectSupported, std::optional<bool>(true));
        // The two failures look alike to a caller but need opposite answers: one timed-out write
        // that still lands, or a field that refuses writes from now on.
        if (carriedOut)
            d().field.timedOutWrites = 1;
        else
            d().field.settable = false;
        app->streamTextDelta(next);
        QCOMPARE(app->axDirectSupported, std::optional<bool>(carriedOut));
        // The text in front of the dictation must stay as it was, so positions have to count from
        // the tracked start at 7, not from the start of the field.
        QCOMPARE(d().field.text, "Notes: " + next);
        QCOMPARE(app->lastStreamedText, next);
        // One more character shows that the bookkeeping is still right after the failure. Had the
        // streamed text been recorded wrongly, this step would repeat or lose words.
        app->streamTextDelta(last);
        QCOMPARE(d().field.text, "Notes: " + last);
        QCOMPARE(d().field.selectionStart, int(d().field.text.size()));
        // Keys may appear only in the refused rows. A key after a write that was carried out would
        // mean the text was being typed again.
        QCOMPARE(d().posted.empty(), carriedOut);
    }

    // A field that shows neither the refused text, nor the text before it, is not believed
    // (the focus moved, the user typed): keys add the difference and delete nothing of it.
    void refusedLaterWriteDoesNotTrustAStrangeField()
    {
        d().field.text = "Notes: ";
        d().field.selectionStart = 7;
        app->isRecording = true;
        app->typeOut("hello");
        QCOMPARE(app->axDirectSupported, std::optional<bool>(true));
        d().field.text = "other text";
        d().field.selectionStart = 10;
        d().field.settable = false;
        // The difference from "hello" is " world", typed at the caret behind the ten characters of
        // "other text". Making the strange field match the dictation would have deleted text that
        // is not part of it.
        app->streamTextDelta("hello world");
        QCOMPARE(d().field.text, QStringLiteral("other text world"));
        QCOMPARE(app->lastStreamedText, QStringLiteral("hello world"));
    }

    // Each row gives the text on screen, the new text, and the key presses that should turn one
    // into the other. Selecting with Shift+Left and typing over it is the usual way; windows or
    // scripts where that does not fit use counted Deletes.
    void streamingKeystrokeRoutes_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("old");
        QTest::addColumn<QString>("now");
        QTest::addColumn<int>("deletes");   // Delete presses
        QTest::addColumn<int>("lefts");     // Left presses (selection)
        QTest::addColumn<qulonglong>("leftFlags");
        // The texts first differ at the "d" of "word", but the change goes back to the start of
        // the word: four Lefts select "word", and "world" is typed over it.
        QTest::newRow("a changed word is selected and retyped") << "editor" << "hello word" << "hello world" << 0 << 4
                                                               << qulonglong(0x20000);
        QTest::newRow("a terminal deletes") << "terminal" << "hello word" << "hello world" << 4 << 0 << qulonglong(0);
        // The tail is a letter and its combining mark, two scalars, so two Deletes remove both and
        // the letter is typed again.
        QTest::newRow("a right-to-left tail is deleted by its scalars")
            << "editor" << QString::fromUtf8("shalom \u05e9\u05c1") << QString::fromUtf8("shalom \u05e9") << 2 << 0 << qulonglong(0);
        QTest::newRow("a remote client selects with explicit Shift") << "vnc" << "hello word" << "hello world" << 0 << 4
                                                                    << qulonglong(0x20002);
        // Nothing is typed over the selection here, so it needs a Delete of its own: six Lefts
        // cover " world" with its space, and one press removes them.
        QTest::newRow("removed words are selected then deleted once") << "editor" << "hello big world" << "hello big" << 1
                                                                       << 6 << qulonglong(0x20000);
        // Each toolkit steps its own way over a Devanagari syllable; Delete takes one scalar
        // a press in every one: "दुनिया" is 6 scalars (द ु न ि य ा).
        QTest::newRow("a Devanagari word is deleted by its scalars")
            << "editor" << "नमस्ते दुनिया" << "नमस्ते दोस्तों" << 6 << 0 << qulonglong(0);
    }
    void streamingKeystrokeRoutes()
    {
        QFETCH(QString, window);
        QFETCH(QString, old);
        QFETCH(QString, now);
        QFETCH(int, deletes);
        QFETCH(int, lefts);
        QFETCH(qulonglong, leftFlags);
        d().window = windowNamed(window);
        d().field.acceptsWrites = false; // accessibility refused: keystrokes
        d().field.settable = false;
        d().field.text = old;
        d().field.selectionStart = int(old.size());
        // Sets the state directly instead of streaming the old text first. It has to equal the
        // field's text, because the presses are counted from it.
        app->lastStreamedText = old;
        app->axDirectSupported = false;
        app->streamTextDelta(now);
        QCOMPARE(d().field.text, now);
        QCOMPARE(count(d().posted, 51), deletes);
        QCOMPARE(count(d().posted, 123), lefts);
        // Without a Left press the search would return end(), which must not be dereferenced;
        // leftFlags means nothing in those rows.
        if (lefts > 0) {
            const auto left = std::find_if(d().posted.begin(), d().posted.end(), [](const SyntheticKey& k) { return k.virtualKey == 123; });
            QCOMPARE(qulonglong(left->flags), leftFlags);
        }
        QCOMPARE(app->lastStreamedText, now);
    }

    // Four units give four key-downs, all on key 0 whatever the character, with one pause after
    // each. The tab arrives as a space.
    void typedTextIsOneEventPerUtf16Unit()
    {
        Log::Capture log;
        d().field.acceptsWrites = false;
        d().field.settable = false;
        app->axDirectSupported = false;
        app->streamTextDelta(QString::fromUtf8("né\t\u05e9"));
        QCOMPARE(d().field.text, QString::fromUtf8("né \u05e9"));
        QCOMPARE(count(d().posted, 0), 4);
        QCOMPARE(d().pauses, (QList<int>{1, 1, 1, 1}));
        QVERIFY(log.contains("[AppState] Typing via CGEvent: "));
    }

    // Keys cannot type an emoji, so the key route skips such a text; an accessibility
    // write takes it as it is (skipping it there lost the rest of the dictation).
    void emojiTextByRoute_data()
    {
        QTest::addColumn<bool>("keys");
        QTest::newRow("accessibility writes it") << false;
        QTest::newRow("keys skip it") << true;
    }
    void emojiTextByRoute()
    {
        QFETCH(bool, keys);
        Log::Capture log;
        if (keys)
            app->axDirectSupported = false;
        // On the key route the whole text is dropped, "ok" included, and lastStreamedText stays
        // empty. The next text is therefore typed from its beginning.
        app->streamTextDelta("ok 👍");
        QCOMPARE(d().field.text, keys ? QString() : QStringLiteral("ok 👍"));
        QCOMPARE(app->lastStreamedText, keys ? QString() : QStringLiteral("ok 👍"));
        QCOMPARE(log.contains("[AppState] Skipping text with invalid characters: \"ok 👍\""), keys);
        if (!keys) {
            QCOMPARE(app->axDirectSupported, std::optional<bool>(true));
            QCOMPARE(count(d().posted, 0), 0);
            return;
        }
        // Thai vowel and tone marks are combining characters, yet keys can type them, so the check
        // for invalid characters must let them through.
        app->streamTextDelta("ไม่ ก่อน");
        QCOMPARE(d().field.text, QStringLiteral("ไม่ ก่อน"));
    }

    // A write that reports success but never shows counts as refused. The tracked start is
    // cleared, so no later range write relies on it, and the field ends with "hello" once.
    void accessibilityRefusedOnFirstWriteFallsBackForTheDictation()
    {
        d().field.writesTakeEffect = false; // accepted, but the value never shows it
        app->streamTextDelta("hello");
        QCOMPARE(app->axDirectSupported, std::optional<bool>(false));
        QVERIFY(!app->insertionTracker.insertionStartUTF16);
        QCOMPARE(d().field.text, QStringLiteral("hello")); // typed instead
    }

    void terminalNeverTriesAccessibility()
    {
        d().window = terminal;
        app->typeOut("ls");
        // The route must be unset, not false: in a terminal it is not even tried. The first text
        // therefore goes through the typewriter as well, and needs the clock to move.
        QVERIFY(!app->axDirectSupported);
        advance(0.3);
        QCOMPARE(d().field.text, QStringLiteral("ls"));
    }

    // The engine's text is trimmed before it is compared with the screen, which leaves 11
    // characters of "  final words ". Field and live transcription both get the trimmed form.
    void reconcileBringsTheEngineText()
    {
        Log::Capture log;
        app->inputMode = InputMode::streaming;
        app->latestEngineText = "  final words ";
        app->reconcileStreamedText();
        QCOMPARE(d().field.text, QStringLiteral("final words"));
        QCOMPARE(app->liveTranscription.get(), QStringLiteral("final words"));
        QVERIFY(log.contains("[AppState] Reconciling the screen with the engine's latest text: 0 -> 11 characters"));
    }

    // The y axis is flipped on a screen 1000 points high: 1000 - 200 - 18 = 782. Heights of 0 and
    // 200 lie outside the accepted range, so no rectangle is returned for them.
    void caretScreenRect_data()
    {
        QTest::addColumn<QRectF>("bounds");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QRectF>("expected");
        QTest::newRow("a caret converted to bottom-left coordinates") << QRectF(100, 200, 2, 18) << true << QRectF(100, 782, 2, 18);
        QTest::newRow("a thin caret is one point wide") << QRectF(100, 200, 0.5, 18) << true << QRectF(100, 782, 1, 18);
        QTest::newRow("zero height is rejected") << QRectF(100, 200, 2, 0) << false << QRectF();
        QTest::newRow("200 points high is rejected") << QRectF(100, 200, 2, 200) << false << QRectF();
    }
    void caretScreenRect()
    {
        QFETCH(QRectF, bounds);
        QFETCH(bool, found);
        QFETCH(QRectF, expected);
        d().field.caretBounds = bounds;
        const auto rect = app->caretScreenRect();
        QCOMPARE(rect.has_value(), found);
        if (found)
            QCOMPARE(*rect, expected);
    }

    // Ranges are a start and a length. The caret stands at 15, so "there", five units long, begins
    // at 10, and {4, 5} covers "Hello".
    void verifiedReplaceAndCaretRange()
    {
        d().field.text = "say Hello there";
        d().field.selectionStart = 15;
        auto element = app->focusedAXElement();
        QVERIFY(element);
        QCOMPARE(app->caretRelativeRange(*element, "there"), std::optional<Utf16Range>(Utf16Range{10, 5}));
        // A text differing in case only is not replaced; the caret goes to the range's end.
        QVERIFY(!app->axVerifiedReplace(*element, {4, 5}, "hello", "Hi"));
        QCOMPARE(d().field.text, QStringLiteral("say Hello there"));
        // The refused replacement still moves the caret, to the end of the range at 4 + 5 = 9.
        // After the successful one it stands behind the new text, at 4 + 2 = 6.
        QCOMPARE(d().field.selectionStart, 9);
        QVERIFY(app->axVerifiedReplace(*element, {4, 5}, "Hello", "Hi"));
        QCOMPARE(d().field.text, QStringLiteral("say Hi there"));
        QCOMPARE(d().field.selectionStart, 6);
        // A password field is never written.
        d().field.secure = true;
        // Range and expected text are both right for the field as it now stands, so only the
        // secure flag can make this fail.
        QVERIFY(!app->axVerifiedReplace(*element, {4, 2}, "Hi", "Yo"));
    }

    // Walks one app through several front windows, so each step builds on the field state left by
    // the one before.
    void applicationClasses()
    {
        QVERIFY(!app->isTerminalApp());
        d().window = terminal;
        QVERIFY(app->isTerminalApp());
        QVERIFY(app->correctionGoesInByCount());
        d().window = {1, "code", "Code", "", {}};
        // An integrated terminal is recognised by a focused element that does not look like a text
        // field: a group role, not editable, no range and no insertion point.
        d().field.role = "AXGroup";
        d().field.editable = false;
        d().field.hasRange = false;
        d().field.hasInsertionPoint = false;
        QVERIFY(app->isIntegratedTerminalInCodeEditor());
        // Only the role changes and the other three stay false, so the text area role is enough to
        // stop the editor counting as a terminal.
        d().field.role = "AXTextArea";
        QVERIFY(!app->isTerminalApp());
        d().window = vnc;
        QVERIFY(app->isRemoteDesktopClient());
        QVERIFY(app->correctionGoesInByCount());
        // With no front application there is nothing to classify or to focus, and both queries
        // have to come back empty-handed.
        d().hasFront = false;
        QVERIFY(!app->isTerminalApp());
        QVERIFY(!app->focusedAXElement());
    }

    // Covers three outcomes one after the other. Each works on what the previous one left in
    // lastStreamedText, so the steps cannot be reordered.
    void replaceInsertedText()
    {
        // Through the tracked accessibility range.
        app->typeOut("teh text");
        QCOMPARE(d().field.text, QStringLiteral("teh text"));
        bool replaced = false;
        app->replaceInsertedText("the text", [&](bool r) { replaced = r; });
        QVERIFY(replaced);
        QCOMPARE(d().field.text, QStringLiteral("the text"));
        QCOMPARE(app->lastStreamedText, QStringLiteral("the text"));
        // In a terminal by counted Delete presses and a paste.
        d().window = terminal;
        replaced = false;
        app->replaceInsertedText("THE TEXT", [&](bool r) { replaced = r; });
        advance(0.1);
        QVERIFY(replaced);
        // "the text" has eight characters, so eight Deletes clear it before the paste, which is
        // why the clock had to advance first.
        QCOMPARE(count(d().posted, 51), 8);
        QCOMPARE(d().field.text, QStringLiteral("THE TEXT"));
        // Not once the user went on.
        app->userActedAfterDictation = true;
        // Starts as true so that the check below proves the callback ran and reported false.
        replaced = true;
        app->replaceInsertedText("x", [&](bool r) { replaced = r; });
        QVERIFY(!replaced);
    }
};

// The class with Q_OBJECT is declared in this source file, so its generated moc code has to be
// included here, after the class.
QTEST_MAIN(TextDeliveryTest)
#include "TextDeliveryTest.moc"
