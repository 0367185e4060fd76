#include "foundation/TlsTrust.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSslSocket>

namespace talvenor::TlsTrust {

namespace {
struct Extra {
    QMutex lock;
    QList<QSslCertificate> certificates;
};
Extra& extra()
{
    static Extra e;
    return e;
}

// Reading the system store parses every certificate on disk; do it once per process.
const QList<QSslCertificate>& systemAuthorities()
{
    static const QList<QSslCertificate> list = QSslConfiguration::systemCaCertificates();
    return list;
}
} // namespace

QSslConfiguration configuration()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::TlsV1_2OrLater);

    QList<QSslCertificate> added;
    {
        QMutexLocker locker(&extra().lock);
        added = extra().certificates;
    }
    // Setting the list replaces the on-demand system store, so keep the system's
    // authorities explicitly next to the added ones.
    if (!added.isEmpty())
        config.setCaCertificates(systemAuthorities() + added);
    return config;
}

void addCaCertificates(const QList<QSslCertificate>& certificates)
{
    QMutexLocker locker(&extra().lock);
    for (const QSslCertificate& c : certificates) {
        if (!c.isNull() && !extra().certificates.contains(c))
            extra().certificates.append(c);
    }
}

void clearAddedCaCertificates()
{
    QMutexLocker locker(&extra().lock);
    extra().certificates.clear();
}

} // namespace talvenor::TlsTrust
