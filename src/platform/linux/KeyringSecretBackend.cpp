#include "platform/linux/KeyringSecretBackend.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <qt6keychain/keychain.h>

namespace talvenor {

namespace {

SecretStatus statusOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError: return SecretStatus::success;
    case QKeychain::EntryNotFound: return SecretStatus::itemNotFound;
    default: return SecretStatus::failed;
    }
}

// Runs one job to its end on the main thread, where QtKeychain's executor lives.
template <typename Job, typename Prepare, typename Finish>
SecretStatus runJob(const QString& service, Prepare prepare, Finish finish)
{
    SecretStatus status = SecretStatus::failed;
    auto run = [&] {
        Job job(service);
        job.setAutoDelete(false);
        job.setInsecureFallback(false);
        prepare(job);
        QEventLoop loop;
        QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        job.start();
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        status = statusOf(job.error());
        finish(job);
    };
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return SecretStatus::failed;
    if (QThread::currentThread() == app->thread())
        run();
    else
        QMetaObject::invokeMethod(app, run, Qt::BlockingQueuedConnection);
    return status;
}

} // namespace

SecretStatus KeyringSecretBackend::read(const QString& service, const QString& account, QByteArray* data)
{
    return runJob<QKeychain::ReadPasswordJob>(
        service, [&](QKeychain::ReadPasswordJob& job) { job.setKey(account); },
        [&](QKeychain::ReadPasswordJob& job) {
            if (data && job.error() == QKeychain::NoError)
                *data = job.binaryData();
        });
}

SecretStatus KeyringSecretBackend::update(const QString& service, const QString& account, const QByteArray& data)
{
    // The Secret Service replaces an item in one step; "update" is that step for an item
    // that exists, so a failed write leaves the old data in place.
    const SecretStatus exists = read(service, account, nullptr);
    if (exists != SecretStatus::success)
        return exists;
    return add(service, account, data);
}

SecretStatus KeyringSecretBackend::add(const QString& service, const QString& account, const QByteArray& data)
{
    return runJob<QKeychain::WritePasswordJob>(
        service,
        [&](QKeychain::WritePasswordJob& job) {
            job.setKey(account);
            job.setBinaryData(data);
        },
        [](QKeychain::WritePasswordJob&) {});
}

SecretStatus KeyringSecretBackend::remove(const QString& service, const QString& account)
{
    return runJob<QKeychain::DeletePasswordJob>(
        service, [&](QKeychain::DeletePasswordJob& job) { job.setKey(account); },
        [](QKeychain::DeletePasswordJob&) {});
}

} // namespace talvenor
