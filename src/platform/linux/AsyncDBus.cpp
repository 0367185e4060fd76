#include "platform/linux/AsyncDBus.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <qcoro/qcorosignal.h>

#include <memory>

namespace talvenor {

QCoro::Task<QDBusMessage> callAsync(QDBusConnection bus, QDBusMessage call, int timeoutMs)
{
    if (!bus.isConnected())
        co_return QDBusMessage::createError(QDBusError::Disconnected, QStringLiteral("Not connected to D-Bus"));
    const QDBusPendingCall pending = bus.asyncCall(call, timeoutMs);
    if (!pending.isFinished()) {
        auto watcher = std::make_unique<QDBusPendingCallWatcher>(pending);
        auto finished = qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
        co_await std::move(finished);
    }
    co_return pending.reply();
}

QDBusMessage a11yStatusCall(const QString& method, const QString& property)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"), method);
    call << QStringLiteral("org.a11y.Status") << property;
    return call;
}

} // namespace talvenor
