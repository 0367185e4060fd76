/*
 * Sets the two accessibility flags to true through one shared coroutine, which returns 0 on
 * success and otherwise the D-Bus error type as a number.
 */
#include "platform/linux/DBusAccessibilitySwitch.h"

#include "platform/linux/AsyncDBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace talvenor {

namespace {
// Asked at the start of a dictation; an answer later than this is no answer.
constexpr int callTimeoutMs = 1000;
} // namespace

QCoro::Task<int> DBusAccessibilitySwitch::setFlag(QString property)
{
    QDBusMessage call = a11yStatusCall(QStringLiteral("Set"), property);
    // Set takes its value as a variant; a bare bool would have the wrong signature.
    call << QVariant::fromValue(QDBusVariant(true));
    QCoro::Task<QDBusMessage> asking = callAsync(QDBusConnection::sessionBus(), call, callTimeoutMs);
    const QDBusMessage reply = co_await std::move(asking);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const int type = int(QDBusError(reply).type());
        // An error must not come out as 0, which stands for success.
        co_return type == 0 ? int(QDBusError::Failed) : type;
    }
    co_return 0;
}

QCoro::Task<int> DBusAccessibilitySwitch::enableAccessibility()
{
    return setFlag(QStringLiteral("IsEnabled"));
}

QCoro::Task<int> DBusAccessibilitySwitch::enableScreenReader()
{
    return setFlag(QStringLiteral("ScreenReaderEnabled"));
}

} // namespace talvenor
