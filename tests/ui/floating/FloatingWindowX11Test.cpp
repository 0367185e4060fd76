// Runs on a real X server (tests/with-xvfb.sh) with Qt's X11 platform: the floating
// window must show without taking the keyboard from the window being typed into, and
// the global key watch must see keys pressed in other windows and tell this program's
// own synthesised keys apart. Keys are typed through XTest by a connection of the
// test's own, as a user at the keyboard would. Also renders the panel to PNG files
// (test-output/floating beside the test) for a reviewer to look at.

#include "app/AppState.h"
#include "foundation/Log.h"
#include "platform/Platform.h"
#include "platform/VirtualKeys.h"
#include "platform/linux/LinuxScreens.h"
#include "platform/linux/X11InputMonitor.h"
#include "platform/linux/X11SyntheticKeys.h"
#include "support/TestEnv.h"
#include "ui/floating/FloatingWindowController.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>

using namespace talvenor;

namespace {

// X keysyms name the symbol on a key rather than its position, so they hold for any keyboard map.
// XClient::keycode turns them into the codes of the running server before anything is typed.
constexpr quint32 escapeKeysym = 0xff1b;
constexpr quint32 shiftKeysym = 0xffe1;
constexpr quint32 threeKeysym = 0x33;
constexpr quint32 keypadThreeKeysym = 0xffb3;

// A client of the X server standing for the user's keyboard.
class XClient {
public:
    XClient()
    {
        // A null display name makes XCB read DISPLAY. xcb_connect hands back a connection object
        // even when it fails, so the error has to be asked for separately; qFatal then ends the
        // whole run, since no test can type without this connection.
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_))
            qFatal("cannot connect to DISPLAY=%s", qgetenv("DISPLAY").constData());
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        symbols_ = xcb_key_symbols_alloc(connection_);
    }
    ~XClient()
    {
        // The symbol table was allocated for this connection, so it goes first, while the
        // connection still exists.
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(connection_);
    }
    xcb_connection_t* connection() const { return connection_; }
    xcb_keycode_t keycode(quint32 keysym) const
    {
        // XCB returns a malloc'd list ended by 0, or null when no key carries the symbol. Only the
        // first match is used. The result 0 means "no such key", as real X keycodes start at 8.
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
        const xcb_keycode_t first = codes ? codes[0] : 0;
        std::free(codes);
        return first;
    }
    // Waits until the server has handled everything sent so far on this connection. Requests from
    // one client are processed in order, so the reply to this harmless query proves that the
    // earlier ones are done; the reply itself is dropped.
    void roundTrip() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }
    void key(quint32 keysym, bool down)
    {
        // For key events the time argument is a delay, and XCB_CURRENT_TIME is 0, so the key acts
        // at once. The root window and the coordinates matter only for pointer motion. The server
        // passes the key to whichever window has the focus, so callers set the focus first.
        xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode(keysym), XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        roundTrip();
    }
    void tap(quint32 keysym)
    {
        // Press and release belong together: without the release the server would go on treating
        // the key as held down, and a second tap of it would not be a fresh press.
        key(keysym, true);
        key(keysym, false);
    }
    // This program's own synthesised key, noted as ours.
    void ourTap(quint32 keysym)
    {
        // Goes through the program's own sender instead of key(), since that path is what lets the
        // monitor mark the event as madeByUs. The connection is the same one the user's keys use,
        // so only the way of sending differs.
        X11SyntheticKeys::send(connection_, keycode(keysym), true);
        X11SyntheticKeys::send(connection_, keycode(keysym), false);
        roundTrip();
    }
    xcb_window_t focus()
    {
        auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        // This is the server's own view of the focus, independent of what Qt believes. A failed
        // query gives XCB_WINDOW_NONE, which matches no real window in the comparisons.
        const xcb_window_t window = reply ? reply->focus : xcb_window_t(XCB_WINDOW_NONE);
        std::free(reply);
        return window;
    }
    void setFocus(xcb_window_t window)
    {
        // The server refuses the focus to a window that is not yet viewable, so callers wait for
        // the window to be exposed first. If the window later goes away, the focus falls back to
        // the pointer root.
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        roundTrip();
    }
    // Reads one 32-bit CARDINAL property. A missing property, one of another type or a failed
    // request all give nullopt, so a test can tell "not set" from a value of 0.
    std::optional<quint32> cardinal(xcb_window_t window, const char* name)
    {
        auto* atom = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name),
                                           nullptr);
        const xcb_atom_t a = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(atom);
        auto* reply = xcb_get_property_reply(connection_,
                                             xcb_get_property(connection_, 0, window, a, XCB_ATOM_CARDINAL, 0, 1),
                                             nullptr);
        std::optional<quint32> value;
        // The length is in bytes, whereas the 1 asked for above counts 32-bit units; one full
        // value is therefore 4.
        if (reply && xcb_get_property_value_length(reply) == 4)
            value = *static_cast<quint32*>(xcb_get_property_value(reply));
        std::free(reply);
        return value;
    }
    // WM_HINTS: whether the window asks the window manager for the keyboard.
    std::optional<bool> acceptsInput(xcb_window_t window)
    {
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr);
        std::optional<bool> input;
        // The first field holds flags and the second the input value, so 8 bytes are the least
        // that can be read. With the flag bit clear the second field means nothing and the result
        // stays nullopt, which differs from an explicit false.
        if (reply && xcb_get_property_value_length(reply) >= 8) {
            const auto* fields = static_cast<const quint32*>(xcb_get_property_value(reply));
            if (fields[0] & 1) // InputHint
                input = fields[1] != 0;
        }
        std::free(reply);
        return input;
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_key_symbols_t* symbols_ = nullptr;
};

} // namespace

// One keyboard connection and one set of platform objects serve all the tests. Tests that show the
// panel build their own AppState and controller, so no recording, picker or suggestion state
// carries over from one to the next.
class FloatingWindowX11Test : public QObject {
    Q_OBJECT

    test::TestEnv env;
    // Created in initTestCase, after the check of DISPLAY, because its constructor aborts the run
    // when it cannot connect.
    std::unique_ptr<XClient> keyboard;
    LinuxScreens screens;
    // The installed Platform holds plain pointers to this object and its two neighbours, so they
    // must live until cleanupTestCase has put the previous Platform back.
    X11InputMonitor monitor;
    X11WindowFocus focus;
    Platform previous;

    void deliver()
    {
        // The monitor is synced before Qt's events are run. The second pass handles what the
        // handlers of the first one queued. Checks that something did not happen depend on this,
        // as they cannot poll for a result.
        monitor.sync();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qgetenv("DISPLAY").isEmpty(), "run through tests/with-xvfb.sh");
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        LaunchFlags flags;
        flags.isHeadless = true;
        LaunchFlags::overrideForTesting(flags);
        keyboard = std::make_unique<XClient>();
        previous = Platform::current();
        // Starts from a copy, so every seam other than the three replaced here keeps its earlier
        // value.
        Platform seams = previous;
        seams.screens = &screens;
        seams.inputMonitor = &monitor;
        seams.windowFocus = &focus;
        Platform::install(seams);
    }
    void cleanupTestCase()
    {
        Platform::install(previous);
        keyboard.reset();
    }

    void keyWatchTellsTheUsersKeysFromOurs_data()
    {
        // The keysym is what gets typed and keyCode is what the monitor must report, in a
        // different numbering: keysym 0x33 must arrive as 20, and 0xffb3 as 85. The two 3 keys
        // thus differ in code as well as in flags.
        QTest::addColumn<quint32>("keysym");
        QTest::addColumn<bool>("ours");
        QTest::addColumn<bool>("withShift");
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("flags");
        QTest::newRow("the user's Escape") << escapeKeysym << false << false << 53u << 0u;
        QTest::newRow("our own synthesised Escape") << escapeKeysym << true << false << 53u << 0u;
        QTest::newRow("the user's Shift+Escape carries the shift flag")
            << escapeKeysym << false << true << 53u << EventFlags::shift;
        QTest::newRow("the user's 3") << threeKeysym << false << false << 20u << 0u;
        QTest::newRow("a keypad 3 carries the numeric-pad flag")
            << keypadThreeKeysym << false << false << 85u << EventFlags::numericPad;
    }
    void keyWatchTellsTheUsersKeysFromOurs()
    {
        QFETCH(quint32, keysym);
        QFETCH(bool, ours);
        QFETCH(bool, withShift);
        QFETCH(quint32, keyCode);
        QFETCH(quint32, flags);
        if (!keyboard->keycode(keysym))
            QSKIP("this keyboard map has no such key");
        // The key goes to another window, which has the keyboard.
        QLineEdit other;
        other.setWindowTitle(QStringLiteral("another window"));
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        keyboard->setFocus(xcb_window_t(other.winId()));

        QList<GlobalKeyEvent> seen;
        Subscription watch = monitor.watchKeyDowns([&](const GlobalKeyEvent& key) { seen << key; });
        QVERIFY(watch.isActive());
        QVERIFY(monitor.isConnected());
        // Shift goes down before the key and comes up after it, so it is held at the moment the
        // key is pressed.
        if (withShift)
            keyboard->key(shiftKeysym, true);
        if (ours)
            keyboard->ourTap(keysym);
        else
            keyboard->tap(keysym);
        if (withShift)
            keyboard->key(shiftKeysym, false);
        deliver();

        // Shift is a key press too and may be seen by the watch, so only events with the expected
        // code are counted. Exactly one match shows that the release is not reported as a second
        // press.
        QList<GlobalKeyEvent> matching;
        for (const GlobalKeyEvent& key : seen)
            if (key.keyCode == keyCode)
                matching << key;
        QCOMPARE(matching.size(), 1);
        QCOMPARE(matching.first().madeByUs, ours);
        // Caps Lock is masked out because the test does not control its state: shift with capsLock
        // still compares equal to shift.
        QCOMPARE(matching.first().modifierFlags & ~EventFlags::capsLock, flags);
        // Nobody watching: the connection closes, so the display no longer sends us keys.
        watch.cancel();
        QVERIFY(!monitor.isConnected());
    }

    void theWindowShowsWithoutTakingTheKeyboard()
    {
        AppState appState;
        FloatingWindowController controller(appState);
        QLineEdit editor;
        editor.setWindowTitle(QStringLiteral("editor"));
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        const auto editorWindow = xcb_window_t(editor.winId());
        keyboard->setFocus(editorWindow);
        // Qt learns of the focus change through an event from the server, so this has to be
        // polled.
        QTRY_VERIFY(editor.hasFocus());

        appState.isRecording = true;
        controller.show(QRectF(200, 400, 2, 18));
        FloatingPanel* panel = controller.window();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        QCoreApplication::processEvents();
        const auto panelWindow = xcb_window_t(panel->winId());

        QCOMPARE(keyboard->focus(), editorWindow);
        // Compared with an explicit false: a panel that set no input hint at all would give
        // nullopt and fail here.
        QCOMPARE(keyboard->acceptsInput(panelWindow), std::optional<bool>(false));
        // In _NET_WM_DESKTOP this value means that the window appears on all desktops.
        QCOMPARE(keyboard->cardinal(panelWindow, "_NET_WM_DESKTOP"), std::optional<quint32>(0xFFFFFFFF));
        // Typing still reaches the editor.
        keyboard->tap(0x61); // a
        keyboard->tap(0x62); // b
        QTRY_COMPARE(editor.text(), QStringLiteral("ab"));
        QCOMPARE(keyboard->focus(), editorWindow);
        QVERIFY(!panel->isActiveWindow());
        // Placed in bottom-left coordinates and flipped onto the real screen.
        const QRectF strip(194, 388 - 44, 340, 44);
        QCOMPARE(controller.frame(), std::optional<QRectF>(strip));
        QTRY_COMPARE(screens.fromNative(QRectF(panel->geometry())), strip);
        controller.hide();
    }

    void escapeInAnotherWindowCancelsTheRecording()
    {
        AppState appState;
        FloatingWindowController controller(appState);
        QLineEdit editor;
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        keyboard->setFocus(xcb_window_t(editor.winId()));
        appState.isRecording = true;
        controller.show(QRectF(200, 400, 2, 18));
        // Without an active monitor the check that our own Escape is ignored would pass for the
        // wrong reason.
        QVERIFY(controller.hasEscapeMonitor());
        // Capturing spans both taps, so the count of 1 below also shows that our own Escape logged
        // no cancellation.
        Log::Capture log;

        // Our own Escape (a key the delivery typed) is not the user's.
        keyboard->ourTap(escapeKeysym);
        // Gives the key time to arrive; otherwise isRecording would still be true merely because
        // nothing had been processed yet.
        deliver();
        QCOMPARE(appState.isRecording.get(), true);

        keyboard->tap(escapeKeysym);
        deliver();
        QCOMPARE(appState.isRecording.get(), false);
        QCOMPARE(log.count(QStringLiteral("[FloatingWindow] ESC pressed - cancelling recording")), 1);
        controller.hide();
    }

    void theCorrectionsPanelBorrowsTheKeyboardAndGivesItBack()
    {
        AppState appState;
        FloatingWindowController controller(appState);
        QLineEdit editor;
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        const auto editorWindow = xcb_window_t(editor.winId());
        keyboard->setFocus(editorWindow);
        QTRY_VERIFY(editor.hasFocus());

        // Suggestions alone leave the focus with the editor. Only floaterExpanded, set further
        // down, makes the panel take the keyboard.
        appState.showSuggestions = true;
        controller.show(QRectF(200, 400, 2, 18));
        FloatingPanel* panel = controller.window();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        QCOMPARE(keyboard->focus(), editorWindow);

        appState.floaterExpanded = true;
        QTRY_VERIFY(controller.hasKeyMonitor());
        const auto panelWindow = xcb_window_t(panel->winId());
        QTRY_COMPARE(keyboard->focus(), panelWindow);
        QCOMPARE(keyboard->acceptsInput(panelWindow), std::optional<bool>(true));

        // The user's 3 reaches the panel, not the editor, and applies the third style.
        keyboard->tap(threeKeysym);
        // A set applyingStyle means the rewrite has begun, and that is the state in which the
        // panel must let go of the keyboard.
        QTRY_COMPARE(appState.applyingStyle.get(), std::optional<QString>(QStringLiteral("formal")));
        QCOMPARE(editor.text(), QString());
        // While the rewrite runs the keyboard goes back to the editor.
        QTRY_VERIFY(!controller.hasKeyMonitor());
        QTRY_COMPARE(keyboard->focus(), editorWindow);
        QCOMPARE(keyboard->acceptsInput(panelWindow), std::optional<bool>(false));
        keyboard->tap(0x61); // a
        QTRY_COMPARE(editor.text(), QStringLiteral("a"));
        controller.hide();
    }

    void theCallPickerTakesTheKeyboardAndGivesItBack()
    {
        AppState appState;
        FloatingWindowController controller(appState);
        QLineEdit editor;
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        const auto editorWindow = xcb_window_t(editor.winId());
        keyboard->setFocus(editorWindow);
        QTRY_VERIFY(editor.hasFocus());

        // Set before show, so the panel takes the keyboard as it opens, with no further step as in
        // the corrections test.
        appState.callPhase = AppState::CallPhase::picking;
        controller.show(std::nullopt);
        FloatingPanel* panel = controller.window();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        const auto panelWindow = xcb_window_t(panel->winId());
        QTRY_COMPARE(keyboard->focus(), panelWindow);
        QTRY_VERIFY(panel->findChild<QLineEdit*>(QStringLiteral("contactSearch.field")));
        // The lookup above is repeated until the field exists, as it may be built after the panel
        // appears; this second lookup can then rely on finding it.
        auto* field = panel->findChild<QLineEdit*>(QStringLiteral("contactSearch.field"));
        QTRY_VERIFY(field->hasFocus());

        // Typed digits land in the search field at once, without a click.
        keyboard->tap(0x35); // 5
        keyboard->tap(0x35);
        QTRY_COMPARE(field->text(), QStringLiteral("55"));
        QCOMPARE(editor.text(), QString());

        // Closed, the picker gives the keyboard back to the editor.
        appState.callPhase = AppState::CallPhase::idle;
        controller.hide();
        QTRY_COMPARE(keyboard->focus(), editorWindow);
        keyboard->tap(0x61); // a
        QTRY_COMPARE(editor.text(), QStringLiteral("a"));
    }

    void screenshotsOfBothLayouts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("dictation strip") << "dictation-strip";
        QTest::newRow("sign-in card") << "sign-in-card";
        QTest::newRow("call card") << "call-card";
    }
    void screenshotsOfBothLayouts()
    {
        QFETCH(QString, name);
        AppState appState;
        FloatingWindowController controller(appState);
        // Each row sets the one state that selects its layout, and its name is also the file name.
        // Any other name falls through to the call card, so a new row needs a branch of its own.
        if (name == QLatin1String("dictation-strip")) {
            appState.isRecording = true;
            appState.liveTranscription = QStringLiteral("Hello from the floating window");
        } else if (name == QLatin1String("sign-in-card")) {
            appState.showLoginPrompt = true;
        } else {
            appState.incomingCall = AppState::IncomingCall{QStringLiteral("+372 5550 100"), QStringLiteral("Mari")};
        }
        controller.show(std::nullopt);
        QVERIFY(QTest::qWaitForWindowExposed(controller.window()));
        // Waits for a real content size first; otherwise the comparison below could match before
        // the content has been laid out.
        QTRY_VERIFY(controller.contentSize().width() > 1);
        // The size change animates; the picture is taken once it has ended.
        QTRY_COMPARE(controller.window()->size(), controller.contentSize().toSize());
        QTRY_COMPARE(controller.window()->windowOpacity(), 1.0);
        const QDir out(QCoreApplication::applicationDirPath() + QStringLiteral("/test-output/floating"));
        // Creates the directory along with any missing parents, and succeeds if it is already
        // there.
        QVERIFY(out.mkpath(QStringLiteral(".")));
        const QString file = out.filePath(name + QStringLiteral(".png"));
        const QImage image = controller.window()->grab().toImage();
        // The image is measured in device pixels and the window in logical ones, so this holds
        // only at a scale factor of 1.
        QCOMPARE(image.size(), controller.window()->size());
        QVERIFY(image.save(file));
        qInfo("screenshot: %s", qPrintable(file));
        controller.hide();
    }
};

// Supplies a main with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in a .cpp file, not a header.
QTEST_MAIN(FloatingWindowX11Test)
#include "FloatingWindowX11Test.moc"
