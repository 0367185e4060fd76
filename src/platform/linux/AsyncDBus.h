#pragma once

// A D-Bus method call whose answer is awaited, not waited for: the calling thread keeps
// serving its events until the peer answers or the time-out passes.

#include <QDBusConnection>
#include <QDBusMessage>

#include <qcoro/qcorotask.h>

namespace talvenor {

// The peer's reply, or an error message (time-out, no such peer, a refusal).
QCoro::Task<QDBusMessage> callAsync(QDBusConnection bus, QDBusMessage call, int timeoutMs = -1);

// Reads or sets one property of org.a11y.Status on the accessibility bus's object.
QDBusMessage a11yStatusCall(const QString& method, const QString& property);

} // namespace talvenor
