// The desktop's accessibility switch as the Linux seam reads and writes it, against a
// stand-in of the accessibility bus's status object on a private session bus.

#include "platform/linux/LinuxDesktop.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTest>

using namespace talvenor;

namespace {

// org.a11y.Bus at /org/a11y/bus, interface org.a11y.Status: the switch toolkits listen to.
class AccessibilityStatus : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Status")
    Q_PROPERTY(bool IsEnabled READ isEnabled WRITE setEnabled)
public:
    bool enabled = false;
    bool refuseWrites = false;
    int writes = 0;
    bool isEnabled() const { return enabled; }
    void setEnabled(bool on)
    {
        ++writes;
        if (!refuseWrites)
            enabled = on;
    }
};

} // namespace

class LinuxPermissionsTest : public QObject {
    Q_OBJECT
    AccessibilityStatus status;

private slots:
    void initTestCase()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            QSKIP("needs tests/with-dbus.sh");
        QVERIFY(bus.registerService(QStringLiteral("org.a11y.Bus")));
        QVERIFY(bus.registerObject(QStringLiteral("/org/a11y/bus"), &status,
                                   QDBusConnection::ExportAllProperties));
    }

    void accessibilitySwitch_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("prompt");
        QTest::addColumn<bool>("refuseWrites");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<int>("writes");
        QTest::addColumn<bool>("enabledAfter");
        QTest::newRow("on: trusted, nothing written") << true << true << false << true << 0 << true;
        QTest::newRow("off, only asked: nothing switched") << false << false << false << false << 0 << false;
        QTest::newRow("off, switched on after the user agreed") << false << true << false << true << 1 << true;
        QTest::newRow("off, the desktop keeps it off") << false << true << true << false << 1 << false;
    }
    void accessibilitySwitch()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, prompt);
        QFETCH(bool, refuseWrites);
        QFETCH(bool, trusted);
        QFETCH(int, writes);
        QFETCH(bool, enabledAfter);
        status.enabled = enabled;
        status.refuseWrites = refuseWrites;
        status.writes = 0;
        LinuxPermissions permissions;
        QCOMPARE(permissions.isAccessibilityTrusted(prompt), trusted);
        QCOMPARE(status.writes, writes);
        QCOMPARE(status.enabled, enabledAfter);
    }
};

QTEST_GUILESS_MAIN(LinuxPermissionsTest)
#include "LinuxPermissionsTest.moc"
