#include "platform/linux/DBusAccessibilitySwitch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace talvenor {

namespace {
// The call runs on the main thread at the start of a dictation; never wait long.
constexpr int callTimeoutMs = 1000;
} // namespace

int DBusAccessibilitySwitch::setFlag(const char* property)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return int(QDBusError::Disconnected);
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Set"));
    call << QStringLiteral("org.a11y.Status") << QString::fromLatin1(property) << QVariant::fromValue(QDBusVariant(true));
    const QDBusMessage reply = bus.call(call, QDBus::Block, callTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const int type = int(QDBusError(reply).type());
        return type == 0 ? int(QDBusError::Failed) : type;
    }
    return 0;
}

int DBusAccessibilitySwitch::enableAccessibility()
{
    return setFlag("IsEnabled");
}

int DBusAccessibilitySwitch::enableScreenReader()
{
    return setFlag("ScreenReaderEnabled");
}

} // namespace talvenor
