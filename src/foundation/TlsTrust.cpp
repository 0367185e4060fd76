#include "foundation/TlsTrust.h"

#include "foundation/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QMutex>
#include <QMutexLocker>
#include <QPromise>
#include <QSslSocket>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>

#include <memory>
#include <optional>

namespace talvenor::TlsTrust {

namespace {
const QString kComponent = QStringLiteral("TlsTrust");

// A bundle of every public authority is about 200 KiB; anything far larger is not one.
constexpr qint64 largestAuthorityFile = 16 * 1024 * 1024;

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

// The user's own authorities, named once for the process's life, as OpenSSL reads them.
const QList<QSslCertificate>& environmentAuthorities()
{
    static const QList<QSslCertificate> list =
        authoritiesFromOpenSslLocations(qEnvironmentVariable("SSL_CERT_FILE"), qEnvironmentVariable("SSL_CERT_DIR"));
    return list;
}

// `what` names the source in log lines ("SSL_CERT_FILE /path"). `quietWhenEmpty` keeps
// folder entries that are not certificates (a README, say) from filling the log.
QList<QSslCertificate> readPemFile(const QString& path, const QString& what, bool quietWhenEmpty)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Log::write(kComponent, what + QStringLiteral(" could not be read: ") + file.errorString()
                                   + QStringLiteral("; no authority taken from it"));
        return {};
    }
    if (file.size() > largestAuthorityFile) {
        Log::write(kComponent, what + QStringLiteral(" is too large to be a list of authorities; no authority taken from it"));
        return {};
    }
    const QByteArray data = file.readAll();
    QList<QSslCertificate> certificates;
    for (const QSslCertificate& c : QSslCertificate::fromData(data, QSsl::Pem))
        if (!c.isNull())
            certificates.append(c);
    if (certificates.isEmpty() && !quietWhenEmpty)
        Log::write(kComponent, what + QStringLiteral(" holds no readable PEM certificate; no authority taken from it"));
    return certificates;
}

void appendNew(QList<QSslCertificate>& into, const QList<QSslCertificate>& from)
{
    for (const QSslCertificate& c : from)
        if (!into.contains(c))
            into.append(c);
}

// What the first configuration() needs: the TLS library with its defaults, the user's
// authorities and, when there are any, the system's to keep beside them.
void readEverything()
{
    (void)QSslConfiguration::defaultConfiguration();
    if (!environmentAuthorities().isEmpty())
        (void)systemAuthorities();
}

struct Background {
    QMutex lock;
    std::optional<QFuture<void>> reading;
};
Background& background()
{
    static Background b;
    return b;
}
} // namespace

QList<QSslCertificate> authoritiesFromOpenSslLocations(const QString& certFile, const QString& certDirs)
{
    QList<QSslCertificate> all;
    if (!certFile.isEmpty()) {
        const QString what = QStringLiteral("SSL_CERT_FILE ") + certFile;
        const QList<QSslCertificate> found = readPemFile(certFile, what, false);
        if (!found.isEmpty())
            Log::write(kComponent, QStringLiteral("Trusting %1 authorities from %2").arg(found.size()).arg(what));
        appendNew(all, found);
    }
    for (const QString& dir : certDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString what = QStringLiteral("SSL_CERT_DIR ") + dir;
        const QFileInfo info(dir);
        if (!info.isDir()) {
            Log::write(kComponent, what + QStringLiteral(" is not a readable folder; no authority taken from it"));
            continue;
        }
        QList<QSslCertificate> found;
        int unreadable = 0;
        // Hashed names are usually links to the real files; Files follows them.
        const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
        for (const QFileInfo& entry : entries) {
            const QList<QSslCertificate> inFile = readPemFile(entry.filePath(), what + QLatin1Char('/') + entry.fileName(), true);
            if (inFile.isEmpty())
                ++unreadable;
            appendNew(found, inFile);
        }
        if (found.isEmpty())
            Log::write(kComponent, what + QStringLiteral(" holds no readable PEM certificate; no authority taken from it"));
        else
            Log::write(kComponent, QStringLiteral("Trusting %1 authorities from %2%3")
                                       .arg(found.size())
                                       .arg(what, unreadable ? QStringLiteral(" (%1 other files skipped)").arg(unreadable)
                                                             : QString()));
        appendNew(all, found);
    }
    return all;
}

QSslConfiguration configuration()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::TlsV1_2OrLater);

    QList<QSslCertificate> added = environmentAuthorities();
    {
        QMutexLocker locker(&extra().lock);
        appendNew(added, extra().certificates);
    }
    // Setting the list replaces the on-demand system store, so keep the system's
    // authorities explicitly next to the added ones.
    if (!added.isEmpty())
        config.setCaCertificates(systemAuthorities() + added);
    return config;
}

void loadInBackground()
{
    Background& b = background();
    QMutexLocker locker(&b.lock);
    if (b.reading)
        return;
    auto done = std::make_shared<QPromise<void>>();
    b.reading = done->future();
    done->start();
    // The function-local statics make a configuration() asked for meanwhile wait for
    // this reading rather than read everything a second time.
    QThreadPool::globalInstance()->start([done] {
        readEverything();
        done->finish();
    });
}

QCoro::Task<QSslConfiguration> loadedConfiguration()
{
    std::optional<QFuture<void>> reading;
    {
        Background& b = background();
        QMutexLocker locker(&b.lock);
        reading = b.reading;
    }
    if (reading && !reading->isFinished()) {
        auto finished = qCoro(*reading).waitForFinished();
        co_await std::move(finished);
    }
    co_return configuration();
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
