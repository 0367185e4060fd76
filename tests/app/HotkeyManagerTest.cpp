/*
 * Drives a HotkeyManager against a simulated desktop and checks the path from registration to
 * handler. Registering reserves an id, asks the desktop for the key combination and stores the
 * handlers under that id. A press then arrives from the desktop by id, is logged at once and
 * queued, and its handler is looked up only when the main loop runs. The tests therefore press
 * first, check that nothing has run, and call runLoop before counting.
 */
#include "app/HotkeyManager.h"
#include "foundation/Log.h"
#include "platform/VirtualKeys.h"
#include "platform/sim/SimHotKeyBackend.h"

#include <QCoreApplication>
#include <QTest>

#include <memory>

using namespace talvenor;

namespace {

constexpr quint32 option = ModifierMask::optionKey;
constexpr quint32 shift = ModifierMask::shiftKey;

// Runs the queued calls of the main loop (no real time passes).
void runLoop()
{
    // Posted events are delivered first, then other pending events get one pass. A handler count
    // checked before this call still shows the state before the press.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

} // namespace

class HotkeyManagerTest : public QObject {
    Q_OBJECT
private slots:
    // The id counter belongs to the manager and only moves forward. unregisterAll empties the
    // desktop but leaves the counter alone, so after ids 1 and 2 the same two combinations get 3
    // and 4.
    void idsStartAtOneAndAreNeverReused()
    {
        // The desktop is declared before the manager so that it is destroyed after it: the
        // manager's destructor still takes its registrations off the desktop.
        SimHotKeyBackend desktop;
        HotkeyManager manager(desktop);
        Log::Capture log;
        QCOMPARE(manager.registerReturningId(49, option, [] {}), std::optional<quint32>(1));
        QCOMPARE(manager.registerReturningId(49, option | shift, [] {}), std::optional<quint32>(2));
        QVERIFY(log.contains(QStringLiteral("[HotkeyManager] Registered hotkey 1 successfully")));
        QVERIFY(log.contains(QStringLiteral("[HotkeyManager] Registered hotkey 2 successfully")));
        manager.unregisterAll();
        QVERIFY(desktop.registrations().empty());
        QCOMPARE(manager.registerReturningId(49, option, [] {}), std::optional<quint32>(3));
        QCOMPARE(manager.registerReturningId(49, option | shift, [] {}), std::optional<quint32>(4));
        // The desktop must hold the new id too, because its events name a hotkey by id and not by
        // keys.
        QCOMPARE(desktop.idFor(49, option), std::optional<quint32>(3));
    }

    void refusedRegistrationUsesUpItsId()
    {
        SimHotKeyBackend desktop;
        // The refusal has to be in place before the manager asks for this combination.
        desktop.refuse(49, option, HotKeyStatus::taken);
        HotkeyManager manager(desktop);
        Log::Capture log;
        bool firstRan = false;
        QCOMPARE(manager.registerReturningId(49, option, [&] { firstRan = true; }), std::nullopt);
        // The whole list is compared, so a success line or a second failure line would also fail
        // the test.
        QCOMPARE(log.lines(), (QStringList{QStringLiteral("[HotkeyManager] Failed to register hotkey, status: -1")}));
        int secondRan = 0;
        // Id 1 was spent on the refused attempt, so the next success gets 2 although the desktop
        // holds just one registration.
        QCOMPARE(manager.registerReturningId(49, option | shift, [&] { ++secondRan; }), std::optional<quint32>(2));
        QCOMPARE(desktop.registrations().size(), size_t(1));

        // Only id 2 has a handler: a stray event under id 1 runs nothing.
        desktop.deliverRaw(1, HotKeyBackend::EventKind::pressed);
        // press returns whether the desktop has a registration for these keys. Here it delivers id
        // 2.
        QVERIFY(desktop.press(49, option | shift));
        runLoop();
        QVERIFY(!firstRan);
        QCOMPARE(secondRan, 1);
    }

    void statusesAreLoggedAsSignedNumbers_data()
    {
        QTest::addColumn<quint32>("keyCode");
        QTest::addColumn<quint32>("modifiers");
        QTest::addColumn<int>("status");
        // A mask with an extra bit is refused as a whole; it is not registered as plain
        // option+space.
        QTest::newRow("mask bits without a desktop modifier") << 49u << (option | 0x400u) << HotKeyStatus::unsupported;
        QTest::newRow("code without a key") << 57u << option << HotKeyStatus::unsupported;
    }
    void statusesAreLoggedAsSignedNumbers()
    {
        QFETCH(quint32, keyCode);
        QFETCH(quint32, modifiers);
        QFETCH(int, status);
        SimHotKeyBackend desktop;
        HotkeyManager manager(desktop);
        Log::Capture log;
        QCOMPARE(manager.registerReturningId(keyCode, modifiers, [] {}), std::nullopt);
        // The status is filled in as a signed int, so a negative code shows its minus sign and not
        // a large unsigned number.
        QVERIFY(log.contains(QStringLiteral("[HotkeyManager] Failed to register hotkey, status: %1").arg(status)));
    }

    // The same key with the same modifiers is refused the second time. A different modifier set on
    // key 49 counts as another combination, as the first test shows.
    void oneCombinationCannotHoldTwoIds()
    {
        SimHotKeyBackend desktop;
        HotkeyManager manager(desktop);
        QVERIFY(manager.registerReturningId(49, option, [] {}));
        QCOMPARE(manager.registerReturningId(49, option, [] {}), std::nullopt);
    }

    void pressAndReleaseRunOnALaterTurnInOrder()
    {
        SimHotKeyBackend desktop;
        HotkeyManager manager(desktop);
        QStringList events;
        manager.registerReturningId(
            49, option, [&] { events << QStringLiteral("press"); }, [&] { events << QStringLiteral("release"); });
        // The capture starts after the registration, so the "Registered hotkey" line is not among
        // the lines compared below.
        Log::Capture log;
        QVERIFY(desktop.press(49, option));
        QVERIFY(desktop.release(49, option));
        // Nothing runs inside the desktop's callback.
        QVERIFY(events.isEmpty());
        // The press is logged inside the callback, before its handler has run. The release adds no
        // line.
        QCOMPARE(log.lines(), (QStringList{QStringLiteral("[HotkeyManager] Hotkey 1 triggered")}));
        runLoop();
        QCOMPARE(events, (QStringList{QStringLiteral("press"), QStringLiteral("release")}));
    }

    void withoutAReleaseHandlerAReleaseDoesNothing()
    {
        SimHotKeyBackend desktop;
        HotkeyManager manager(desktop);
        int presses = 0;
        manager.registerReturningId(49, option, [&] { ++presses; });
        Log::Capture log;
        // The desktop reports the release as delivered, but with no release handler it leaves no
        // log line and must not run the press handler instead.
        QVERIFY(desktop.release(49, option));
        runLoop();
        QVERIFY(log.lines().isEmpty());
        QCOMPARE(presses, 0);
        QVERIFY(desktop.press(49, option));
        runLoop();
        QCOMPARE(presses, 1);
        QCOMPARE(log.count(QStringLiteral("[HotkeyManager] Hotkey 1 triggered")), 1);
    }

    // A queued call carries the id and not the handler. Once unregisterAll has removed the id, the
    // pending press and release find nothing and end quietly, although the trigger line was
    // already logged.
    void handlersAreLookedUpWhenTheQueuedCallRuns()
    {
        SimHotKeyBackend desktop;
        HotkeyManager manager(desktop);
        int presses = 0;
        int releases = 0;
        manager.registerReturningId(49, option, [&] { ++presses; }, [&] { ++releases; });
        Log::Capture log;
        QVERIFY(desktop.press(49, option));
        QVERIFY(desktop.release(49, option));
        manager.unregisterAll();
        runLoop();
        QVERIFY(log.contains(QStringLiteral("[HotkeyManager] Hotkey 1 triggered")));
        QCOMPARE(presses, 0);
        QCOMPARE(releases, 0);

        // A press queued for an old id does not reach the new registration of the same keys.
        QVERIFY(!desktop.press(49, option));
        // deliverRaw sends an event under id 1 even though the desktop no longer holds it. The new
        // registration gets id 2, so the queued call for id 1 misses it. If ids were reused, this
        // old press would run the new handler.
        desktop.deliverRaw(1, HotKeyBackend::EventKind::pressed);
        QCOMPARE(manager.registerReturningId(49, option, [&] { ++presses; }), std::optional<quint32>(2));
        runLoop();
        QCOMPARE(presses, 0);
    }

    void aHandlerMayReRegisterEverything()
    {
        // The controller re-registers from its handlers' consequences; the running
        // handler must survive its own unregistration.
        SimHotKeyBackend desktop;
        HotkeyManager manager(desktop);
        int runs = 0;
        manager.registerReturningId(49, option, [&] {
            // The running lambda uses its captured reference to manager again after unregisterAll
            // has dropped the stored handler, so the manager must keep the callable alive until
            // the call returns.
            auto keepAlive = std::make_shared<int>(++runs);
            manager.unregisterAll();
            manager.registerReturningId(49, option, [keepAlive] {});
        });
        QVERIFY(desktop.press(49, option));
        runLoop();
        QCOMPARE(runs, 1);
        // Id 2 shows that the registration made inside the handler took effect.
        QCOMPARE(desktop.idFor(49, option), std::optional<quint32>(2));
    }

    void unregisterAllWithNothingRegisteredCallsNothing()
    {
        SimHotKeyBackend desktop;
        HotkeyManager manager(desktop);
        manager.unregisterAll();
        // With no registrations the desktop is not called at all. The empty call uses up no id
        // either, as the next registration still gets 1.
        QCOMPARE(desktop.unregisterCalls(), 0);
        QCOMPARE(manager.registerReturningId(49, option, [] {}), std::optional<quint32>(1));
        manager.unregisterAll();
        manager.unregisterAll();
        // The first of the two calls removed the registration; the second found none and added no
        // desktop call.
        QCOMPARE(desktop.unregisterCalls(), 1);
    }

    void queuedCallsOfADestroyedManagerDoNothing()
    {
        SimHotKeyBackend desktop;
        int presses = 0;
        {
            // The inner scope destroys the manager while its press is still queued. The queued
            // call must notice this and not touch the dead object, so the count stays 0.
            HotkeyManager manager(desktop);
            manager.registerReturningId(49, option, [&] { ++presses; });
            QVERIFY(desktop.press(49, option));
        }
        runLoop();
        QCOMPARE(presses, 0);
        // Its registrations went with it.
        QVERIFY(desktop.registrations().empty());
    }

    void sharedUsesTheInstalledBackend()
    {
        // The shared manager lives to the end of the process, so its desktop must too.
        static SimHotKeyBackend desktop;
        // The backend is installed before the shared manager is first asked for. Expecting id 1
        // below also means that no earlier test may register through the shared manager.
        HotKeyBackend::setShared(&desktop);
        HotkeyManager& manager = HotkeyManager::shared();
        QCOMPARE(&manager, &HotkeyManager::shared());
        int presses = 0;
        QCOMPARE(manager.registerReturningId(49, option, [&] { ++presses; }), std::optional<quint32>(1));
        QVERIFY(desktop.press(49, option));
        runLoop();
        QCOMPARE(presses, 1);
        manager.unregisterAll();
        // The registrations are removed while the backend is still installed, and only then is it
        // taken away.
        HotKeyBackend::setShared(nullptr);
    }

    void withoutABackendRegistrationFailsClearly()
    {
        HotKeyBackend::setShared(nullptr);
        Log::Capture log;
        // With no backend installed, shared() still returns an object that can be called. It
        // answers noDisplay and logs the reason, so callers need no null check.
        QCOMPARE(HotKeyBackend::shared().registerHotKey(1, 49, option), HotKeyStatus::noDisplay);
        QVERIFY(log.contains(QStringLiteral("[HotKeys] No hot-key backend installed")));
    }
};

// This main creates the QCoreApplication whose event queue runLoop works on. The moc include is
// needed because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(HotkeyManagerTest)
#include "HotkeyManagerTest.moc"
