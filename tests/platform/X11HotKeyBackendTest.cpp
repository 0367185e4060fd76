// Runs against a real X server (tests/with-xvfb.sh): keys are typed through XTest by a
// connection of the test's own, as a user at the keyboard would.

#include "app/HotkeyManager.h"
#include "foundation/Log.h"
#include "platform/VirtualKeys.h"
#include "platform/linux/X11HotKeyBackend.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <vector>
#include <memory>

using namespace talvenor;

namespace {

constexpr quint32 option = ModifierMask::optionKey;
constexpr quint32 shift = ModifierMask::shiftKey;
constexpr quint32 spaceKeysym = 0x20;
constexpr quint32 altKeysym = 0xffe9;
constexpr quint32 shiftKeysym = 0xffe1;
constexpr quint32 numLockKeysym = 0xff7f;
constexpr quint32 capsLockKeysym = 0xffe5;

// A client of the X server standing for the user's keyboard (XTest) or another program.
class XClient {
public:
    XClient()
    {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_))
            qFatal("cannot connect to DISPLAY=%s", qgetenv("DISPLAY").constData());
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        symbols_ = xcb_key_symbols_alloc(connection_);
    }
    ~XClient()
    {
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(connection_);
    }

    xcb_keycode_t keycode(quint32 keysym) const
    {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
        const xcb_keycode_t first = codes ? codes[0] : 0;
        std::free(codes);
        return first;
    }

    // Waits until the server has handled everything sent so far.
    void roundTrip()
    {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    void key(quint32 keysym, bool down) { rawKey(keycode(keysym), down); }
    void rawKey(xcb_keycode_t keycode, bool down)
    {
        xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE,
                            0, 0, 0);
        roundTrip();
    }

    // The keysyms of one key, and a way to change them (as loading another layout does).
    std::vector<xcb_keysym_t> keysyms(xcb_keycode_t keycode)
    {
        auto* reply = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, keycode, 1), nullptr);
        std::vector<xcb_keysym_t> result;
        if (reply) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
            result.assign(syms, syms + reply->keysyms_per_keycode);
        }
        std::free(reply);
        return result;
    }
    void setKeysyms(xcb_keycode_t keycode, const std::vector<xcb_keysym_t>& syms)
    {
        xcb_change_keyboard_mapping(connection_, 1, keycode, uint8_t(syms.size()), syms.data());
        roundTrip();
        xcb_key_symbols_free(symbols_);
        symbols_ = xcb_key_symbols_alloc(connection_);
    }
    // While the server is grabbed, it serves this client alone: the others' requests wait.
    void grabServer(bool on)
    {
        if (on)
            xcb_grab_server(connection_);
        else
            xcb_ungrab_server(connection_);
        roundTrip();
    }

    // A key that types nothing in the current layout.
    xcb_keycode_t spareKeycode()
    {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        for (int k = setup->max_keycode; k >= setup->min_keycode; --k) {
            const auto syms = keysyms(xcb_keycode_t(k));
            if (std::all_of(syms.begin(), syms.end(), [](xcb_keysym_t s) { return s == 0; }))
                return xcb_keycode_t(k);
        }
        return 0;
    }
    void tap(quint32 keysym)
    {
        key(keysym, true);
        key(keysym, false);
    }

    void setAutoRepeat(bool on)
    {
        const uint32_t mode = on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF;
        xcb_change_keyboard_control(connection_, XCB_KB_AUTO_REPEAT_MODE, &mode);
        roundTrip();
    }

    // The locks now on, as the pointer's modifier state shows them.
    quint16 state()
    {
        auto* reply = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
        const quint16 mask = reply ? reply->mask : 0;
        std::free(reply);
        return mask;
    }

    // Grabs a key combination as another program would; true when the server allowed it.
    bool grab(quint32 keysym, quint16 modifiers)
    {
        auto cookie = xcb_grab_key_checked(connection_, 0, root_, modifiers, keycode(keysym), XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
        std::free(error);
        return !error;
    }
    void ungrab(quint32 keysym, quint16 modifiers)
    {
        xcb_ungrab_key(connection_, keycode(keysym), root_, modifiers);
        roundTrip();
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_key_symbols_t* symbols_ = nullptr;
};

struct Counts {
    int presses = 0;
    int releases = 0;
};

} // namespace

class X11HotKeyBackendTest : public QObject {
    Q_OBJECT

    // Alt held around one press and release of a raw key code.
    void altTap(X11HotKeyBackend& backend, xcb_keycode_t key)
    {
        keyboard_->key(altKeysym, true);
        keyboard_->rawKey(key, true);
        keyboard_->rawKey(key, false);
        keyboard_->key(altKeysym, false);
        backend.sync();
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qgetenv("DISPLAY").isEmpty(), "run through tests/with-xvfb.sh");
        keyboard_ = std::make_unique<XClient>();
        QVERIFY(keyboard_->keycode(spaceKeysym));
        QVERIFY(keyboard_->keycode(altKeysym));
    }
    void cleanupTestCase() { keyboard_.reset(); }

    void heldKeyGivesOnePressAndOneRelease_data()
    {
        QTest::addColumn<X11HotKeyBackend::RepeatFilter>("filter");
        QTest::newRow("detectable auto-repeat") << X11HotKeyBackend::RepeatFilter::detectable;
        QTest::newRow("release and press paired") << X11HotKeyBackend::RepeatFilter::pairing;
    }
    void heldKeyGivesOnePressAndOneRelease()
    {
        QFETCH(X11HotKeyBackend::RepeatFilter, filter);
        X11HotKeyBackend backend(filter);
        HotkeyManager manager(backend);
        Log::Capture log;
        Counts counts;
        const auto id = manager.registerReturningId(
            49, option, [&] { ++counts.presses; }, [&] { ++counts.releases; });
        QCOMPARE(id, std::optional<quint32>(1));
        QVERIFY(log.contains(QStringLiteral("[HotkeyManager] Registered hotkey 1 successfully")));

        keyboard_->setAutoRepeat(true);
        keyboard_->key(altKeysym, true);
        keyboard_->key(spaceKeysym, true);
        // The one real wait: the key is held long enough for the server to repeat it.
        QTest::qWait(1500);
        keyboard_->key(spaceKeysym, false);
        keyboard_->key(altKeysym, false);
        backend.sync();
        QCoreApplication::processEvents();

        QCOMPARE(counts.presses, 1);
        QCOMPARE(counts.releases, 1);
        QCOMPARE(log.count(QStringLiteral("[HotkeyManager] Hotkey 1 triggered")), 1);
        // The hold really did auto-repeat, and the repeats were swallowed.
        QVERIFY2(backend.droppedRepeats() > 0, "the server did not auto-repeat the held key");
    }

    void locksDoNotMatter_data()
    {
        QTest::addColumn<bool>("numLock");
        QTest::addColumn<bool>("capsLock");
        QTest::newRow("none") << false << false;
        QTest::newRow("NumLock on") << true << false;
        QTest::newRow("Caps Lock on") << false << true;
        QTest::newRow("both on") << true << true;
    }
    void locksDoNotMatter()
    {
        QFETCH(bool, numLock);
        QFETCH(bool, capsLock);
        X11HotKeyBackend backend;
        HotkeyManager manager(backend);
        Counts paste;
        Counts stream;
        QVERIFY(manager.registerReturningId(49, option, [&] { ++paste.presses; }, [&] { ++paste.releases; }));
        QVERIFY(manager.registerReturningId(
            49, option | shift, [&] { ++stream.presses; }, [&] { ++stream.releases; }));

        const quint16 before = keyboard_->state();
        if (numLock)
            keyboard_->tap(numLockKeysym);
        if (capsLock)
            keyboard_->tap(capsLockKeysym);
        const quint16 locks = keyboard_->state();
        QCOMPARE(bool(locks & X11State::mod2), numLock);
        QCOMPARE(bool(locks & X11State::lock), capsLock);

        keyboard_->key(altKeysym, true);
        keyboard_->tap(spaceKeysym);
        keyboard_->key(shiftKeysym, true);
        keyboard_->tap(spaceKeysym);
        keyboard_->key(shiftKeysym, false);
        keyboard_->key(altKeysym, false);
        // Space without Alt is nobody's hot key.
        keyboard_->tap(spaceKeysym);
        backend.sync();
        QCoreApplication::processEvents();

        if (numLock)
            keyboard_->tap(numLockKeysym);
        if (capsLock)
            keyboard_->tap(capsLockKeysym);
        QCOMPARE(keyboard_->state(), before);

        QCOMPARE(paste.presses, 1);
        QCOMPARE(paste.releases, 1);
        QCOMPARE(stream.presses, 1);
        QCOMPARE(stream.releases, 1);
    }

    void followsTheKeyWhenTheKeyboardMapChanges()
    {
        X11HotKeyBackend backend;
        HotkeyManager manager(backend);
        Counts counts;
        QVERIFY(manager.registerReturningId(49, option, [&] { ++counts.presses; }, [&] { ++counts.releases; }));

        // Space moves to another key, as when another layout is loaded.
        const xcb_keycode_t oldKey = keyboard_->keycode(spaceKeysym);
        const xcb_keycode_t newKey = keyboard_->spareKeycode();
        QVERIFY(newKey);
        const auto oldSyms = keyboard_->keysyms(oldKey);
        const auto spareSyms = keyboard_->keysyms(newKey);
        std::vector<xcb_keysym_t> moved(oldSyms.size(), 0);
        keyboard_->setKeysyms(newKey, oldSyms);
        keyboard_->setKeysyms(oldKey, moved);
        backend.sync();

        altTap(backend, newKey);
        const Counts onNewKey = counts;
        // The key that no longer types a space is no longer the shortcut.
        altTap(backend, oldKey);
        const Counts onOldKey = counts;

        keyboard_->setKeysyms(oldKey, oldSyms);
        keyboard_->setKeysyms(newKey, spareSyms);
        backend.sync();
        QCOMPARE(onNewKey.presses, 1);
        QCOMPARE(onNewKey.releases, 1);
        QCOMPARE(onOldKey.presses, 1);
        QCOMPARE(onOldKey.releases, 1);
    }

    void followsTheLetterWhenAnotherLayoutIsLoaded()
    {
        X11HotKeyBackend backend;
        HotkeyManager manager(backend);
        int presses = 0;
        // Option+Q: the key that types q.
        QVERIFY(manager.registerReturningId(12, option, [&] { ++presses; }));
        const xcb_keycode_t usQ = keyboard_->keycode('q');

        QCOMPARE(QProcess::execute(QStringLiteral("setxkbmap"), {QStringLiteral("fr")}), 0);
        keyboard_ = std::make_unique<XClient>(); // a fresh view of the new layout
        const xcb_keycode_t frQ = keyboard_->keycode('q');
        QVERIFY(frQ && frQ != usQ);
        backend.sync();

        altTap(backend, frQ);
        const int onNewKey = presses;
        altTap(backend, usQ);
        const int onOldKey = presses;

        QCOMPARE(QProcess::execute(QStringLiteral("setxkbmap"), {QStringLiteral("us")}), 0);
        keyboard_ = std::make_unique<XClient>();
        QCOMPARE(onNewKey, 1);
        QCOMPARE(onOldKey, 1);
    }

    // A keyboard change (another layout, a switch between keyboards, a key rebound for
    // typing) makes the backend grab again. The combination must stay grabbed throughout:
    // a press in a gap goes to the focused window, and another program could take it.
    void theShortcutStaysGrabbedWhileTheKeyboardChanges()
    {
        X11HotKeyBackend backend;
        HotkeyManager manager(backend);
        Counts counts;
        QVERIFY(manager.registerReturningId(49, option, [&] { ++counts.presses; }, [&] { ++counts.releases; }));

        std::atomic<bool> done{false};
        std::atomic<int> taken{0};
        std::thread other([&] {
            XClient program;
            while (!done) {
                if (program.grab(spaceKeysym, X11State::mod1)) {
                    ++taken;
                    program.ungrab(spaceKeysym, X11State::mod1);
                }
            }
        });
        const xcb_keycode_t spare = keyboard_->spareKeycode();
        QVERIFY(spare);
        const auto spareSyms = keyboard_->keysyms(spare);
        std::vector<xcb_keysym_t> bound(spareSyms.size(), 0);
        for (int i = 0; i < 150; ++i) {
            bound[0] = (i % 2) ? 0x10000e9 : 0x1000416; // é, Ж
            keyboard_->setKeysyms(spare, bound);
            backend.sync();
        }
        done = true;
        other.join();
        keyboard_->setKeysyms(spare, spareSyms);
        backend.sync();

        QCOMPARE(taken.load(), 0);
        altTap(backend, keyboard_->keycode(spaceKeysym));
        QCOMPARE(counts.presses, 1);
        QCOMPARE(counts.releases, 1);
    }

    // The new grabs after a keyboard change wait for the server's answers, and a press can
    // arrive with them: it must be handled then, not when the next event wakes the program.
    void aPressArrivingWhileGrabbingAgainIsHandled()
    {
        X11HotKeyBackend backend;
        HotkeyManager manager(backend);
        Counts counts;
        QVERIFY(manager.registerReturningId(49, option, [&] { ++counts.presses; }, [&] { ++counts.releases; }));
        const xcb_keycode_t spare = keyboard_->spareKeycode();
        QVERIFY(spare);
        const auto spareSyms = keyboard_->keysyms(spare);
        const xcb_keycode_t space = keyboard_->keycode(spaceKeysym);
        const xcb_keycode_t alt = keyboard_->keycode(altKeysym);

        std::vector<xcb_keysym_t> bound(spareSyms.size(), 0);
        bound[0] = 0x1000416;
        keyboard_->setKeysyms(spare, bound);
        // The program reads the change and grabs again, but the server answers only once
        // the keys below are typed.
        keyboard_->grabServer(true);
        std::thread user([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            keyboard_->rawKey(alt, true);
            keyboard_->rawKey(space, true);
            keyboard_->rawKey(space, false);
            keyboard_->rawKey(alt, false);
            keyboard_->grabServer(false);
        });
        QTRY_VERIFY_WITH_TIMEOUT(counts.presses == 1, 2000);
        user.join();
        QTRY_COMPARE(counts.releases, 1);

        keyboard_->setKeysyms(spare, spareSyms);
        backend.sync();
    }

    void unregisteredKeysAreFreeAgain()
    {
        X11HotKeyBackend backend;
        HotkeyManager manager(backend);
        int presses = 0;
        QVERIFY(manager.registerReturningId(49, option, [&] { ++presses; }));
        manager.unregisterAll();
        // Every lock variant is released, so another program can take any of them.
        XClient other;
        QVERIFY(other.grab(spaceKeysym, X11State::mod1));
        QVERIFY(other.grab(spaceKeysym, X11State::mod1 | X11State::lock | X11State::mod2));
        other.ungrab(spaceKeysym, X11State::mod1);
        other.ungrab(spaceKeysym, X11State::mod1 | X11State::lock | X11State::mod2);

        keyboard_->key(altKeysym, true);
        keyboard_->tap(spaceKeysym);
        keyboard_->key(altKeysym, false);
        backend.sync();
        QCoreApplication::processEvents();
        QCOMPARE(presses, 0);
    }

    void combinationOwnedByAnotherClientIsRefused()
    {
        XClient other;
        QVERIFY(other.grab(spaceKeysym, X11State::mod1));

        X11HotKeyBackend backend;
        HotkeyManager manager(backend);
        Log::Capture log;
        QCOMPARE(manager.registerReturningId(49, option, [] {}), std::nullopt);
        QVERIFY(log.contains(
            QStringLiteral("[HotkeyManager] Failed to register hotkey, status: %1").arg(HotKeyStatus::taken)));
        // The other shortcut is not affected.
        QCOMPARE(manager.registerReturningId(49, option | shift, [] {}), std::optional<quint32>(2));

        // Nothing of the refused combination stays grabbed: with the owner gone, the lock
        // variants are free for anybody.
        other.ungrab(spaceKeysym, X11State::mod1);
        XClient third;
        QVERIFY(third.grab(spaceKeysym, X11State::mod1 | X11State::lock));
        QVERIFY(third.grab(spaceKeysym, X11State::mod1 | X11State::mod2));
        third.ungrab(spaceKeysym, X11State::mod1 | X11State::lock);
        third.ungrab(spaceKeysym, X11State::mod1 | X11State::mod2);
    }

private:
    std::unique_ptr<XClient> keyboard_;
};

QTEST_GUILESS_MAIN(X11HotKeyBackendTest)
#include "X11HotKeyBackendTest.moc"
