/*
 * Turns reading, adding and removing a secret into one QtKeychain job each, awaited on the main
 * thread; a call from another thread is turned away before a job is made. update is built from
 * read and add. Arguments are taken by value so that they stay alive in the coroutine while it is
 * suspended.
 */
#include "platform/linux/KeyringSecretBackend.h"

#include <QCoreApplication>
#include <QThread>

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include <memory>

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

// The coroutine can resume from inside the job's finished signal, where deleting the job at once
// would destroy it in the middle of its own emission.
struct LaterDelete {
    void operator()(QObject* object) const { object->deleteLater(); }
};

template <typename Job>
std::unique_ptr<Job, LaterDelete> makeJob(const QString& service, const QString& account)
{
    std::unique_ptr<Job, LaterDelete> job(new Job(service));
    // With auto-delete on, the job would delete itself after finishing, while the caller still
    // reads its error and data and the unique_ptr still owns it.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(account);
    return job;
}

bool onMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Starts the job and resumes the caller when it has finished; the event loop keeps
// turning meanwhile.
QCoro::Task<void> finish(QKeychain::Job* job)
{
    // The wait is set up before start, so a job that finishes quickly is not missed.
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
}

} // namespace

QCoro::Task<SecretRead> KeyringSecretBackend::read(QString service, QString account)
{
    Q_ASSERT(onMainThread());
    if (!onMainThread())
        co_return SecretRead{};
    auto job = makeJob<QKeychain::ReadPasswordJob>(service, account);
    co_await finish(job.get());
    SecretRead result{statusOf(job->error()), {}};
    // The data stays empty for any other status.
    if (result.status == SecretStatus::success)
        result.data = job->binaryData();
    co_return result;
}

QCoro::Task<SecretStatus> KeyringSecretBackend::update(QString service, QString account, QByteArray data)
{
    // The Secret Service replaces an item in one step; "update" is that step for an item
    // that exists, so a failed write leaves the old data in place.
    const SecretRead exists = co_await read(service, account);
    // A missing item is reported as itemNotFound and not created.
    if (exists.status != SecretStatus::success)
        co_return exists.status;
    co_return co_await add(service, account, data);
}

QCoro::Task<SecretStatus> KeyringSecretBackend::add(QString service, QString account, QByteArray data)
{
    Q_ASSERT(onMainThread());
    if (!onMainThread())
        co_return SecretStatus::failed;
    auto job = makeJob<QKeychain::WritePasswordJob>(service, account);
    job->setBinaryData(data);
    co_await finish(job.get());
    co_return statusOf(job->error());
}

QCoro::Task<SecretStatus> KeyringSecretBackend::remove(QString service, QString account)
{
    Q_ASSERT(onMainThread());
    if (!onMainThread())
        co_return SecretStatus::failed;
    auto job = makeJob<QKeychain::DeletePasswordJob>(service, account);
    co_await finish(job.get());
    co_return statusOf(job->error());
}

} // namespace talvenor
