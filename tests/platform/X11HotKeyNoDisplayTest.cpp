// Without an X server (a Wayland session without Xwayland, or a display that is gone)
// the X11 hot keys must refuse clearly instead of failing silently or crashing.

#include "app/HotkeyManager.h"
#include "foundation/Log.h"
#include "platform/VirtualKeys.h"
#include "platform/linux/X11HotKeyBackend.h"

#include <QTest>

using namespace talvenor;

// One test body runs once per data row, each row giving the two environment variables and the
// single log line expected for them. The rows differ in the reason for the refusal, not in how the
// calls must fail.
class X11HotKeyNoDisplayTest : public QObject {
    Q_OBJECT
private slots:
    void refusesWithAClearLine_data()
    {
        QTest::addColumn<QByteArray>("display");
        QTest::addColumn<QByteArray>("wayland");
        QTest::addColumn<QString>("line");
        QTest::newRow("wayland without xwayland")
            << QByteArray() << QByteArray("wayland-0")
            << QStringLiteral("[HotKeys] Global shortcuts need X11: this Wayland session has no X11 display");
        QTest::newRow("no display at all") << QByteArray() << QByteArray()
                                           << QStringLiteral("[HotKeys] Global shortcuts need an X11 display");
        // The display number is one on which no server is expected. Here the variable is set, so
        // the refusal must come from the connection attempt, and its line must repeat the display
        // string.
        QTest::newRow("display that does not answer")
            << QByteArray(":65000") << QByteArray() << QStringLiteral("[HotKeys] Cannot connect to the X11 display :65000");
    }
    void refusesWithAClearLine()
    {
        QFETCH(QByteArray, display);
        QFETCH(QByteArray, wayland);
        QFETCH(QString, line);
        const QByteArray oldDisplay = qgetenv("DISPLAY");
        const QByteArray oldWayland = qgetenv("WAYLAND_DISPLAY");
        qputenv("DISPLAY", display);
        // Both variables must be in place before the backend is constructed below, so that it
        // meets the row's environment from its first moment.
        qputenv("WAYLAND_DISPLAY", wayland);

        // The capture starts before the backend exists and outlives it, so lines logged during
        // construction and destruction are counted too.
        Log::Capture log;
        {
            X11HotKeyBackend backend;
            HotkeyManager manager(backend);
            QCOMPARE(manager.registerReturningId(49, ModifierMask::optionKey, [] {}), std::nullopt);
            // A second, different shortcut shows that the refusal is repeated for each
            // registration, while the reason must still appear once.
            QCOMPARE(manager.registerReturningId(49, ModifierMask::optionKey | ModifierMask::shiftKey, [] {}),
                     std::nullopt);
            // Nothing was registered, so this must cope with an empty set and with no display
            // connection.
            manager.unregisterAll();
        }
        qputenv("DISPLAY", oldDisplay);
        qputenv("WAYLAND_DISPLAY", oldWayland);

        // The reason once, then each refusal with its status.
        QCOMPARE(log.count(line), 1);
        QCOMPARE(log.count(QStringLiteral("[HotkeyManager] Failed to register hotkey, status: %1")
                               .arg(HotKeyStatus::noDisplay)),
                 2);
    }
};

QTEST_GUILESS_MAIN(X11HotKeyNoDisplayTest)
#include "X11HotKeyNoDisplayTest.moc"
