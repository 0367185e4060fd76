/*
 * Picks the web host's address: the trimmed environment value, or the built-in default when that
 * is unset or blank.
 */
#include "foundation/ServiceHost.h"

namespace talvenor::ServiceHost {

QUrl webHost()
{
    const QByteArray fromEnvironment = qgetenv("TALVENOR_SERVICE_URL").trimmed();
    const QByteArray address = fromEnvironment.isEmpty() ? QByteArray(TALVENOR_DEFAULT_SERVICE_URL) : fromEnvironment;
    return QUrl::fromEncoded(address, QUrl::StrictMode);
}

} // namespace talvenor::ServiceHost
