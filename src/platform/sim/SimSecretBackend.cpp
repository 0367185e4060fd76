#include "platform/sim/SimSecretBackend.h"

#include <QMutexLocker>

#include <qcoro/qcorotimer.h>

namespace talvenor {

QCoro::Task<void> SimSecretBackend::answerLater()
{
    std::chrono::milliseconds delay;
    {
        QMutexLocker locker(&lock_);
        delay = delay_;
    }
    if (delay.count() > 0)
        co_await QCoro::sleepFor(delay);
}

void SimSecretBackend::setAnswerDelay(std::chrono::milliseconds delay)
{
    QMutexLocker locker(&lock_);
    delay_ = delay;
}

QCoro::Task<SecretRead> SimSecretBackend::read(QString service, QString account)
{
    // A late answer may outlive the backend (a test's own, gone with its test): it then
    // touches nothing of it.
    const std::shared_ptr<bool> alive = alive_;
    co_await answerLater();
    if (!*alive)
        co_return {};
    co_return readNow(service, account);
}

QCoro::Task<SecretStatus> SimSecretBackend::update(QString service, QString account, QByteArray data)
{
    // A late answer may outlive the backend (a test's own, gone with its test): it then
    // touches nothing of it.
    const std::shared_ptr<bool> alive = alive_;
    co_await answerLater();
    if (!*alive)
        co_return SecretStatus::failed;
    co_return updateNow(service, account, data);
}

QCoro::Task<SecretStatus> SimSecretBackend::add(QString service, QString account, QByteArray data)
{
    // A late answer may outlive the backend (a test's own, gone with its test): it then
    // touches nothing of it.
    const std::shared_ptr<bool> alive = alive_;
    co_await answerLater();
    if (!*alive)
        co_return SecretStatus::failed;
    co_return addNow(service, account, data);
}

QCoro::Task<SecretStatus> SimSecretBackend::remove(QString service, QString account)
{
    // A late answer may outlive the backend (a test's own, gone with its test): it then
    // touches nothing of it.
    const std::shared_ptr<bool> alive = alive_;
    co_await answerLater();
    if (!*alive)
        co_return SecretStatus::failed;
    co_return removeNow(service, account);
}

SecretRead SimSecretBackend::readNow(const QString& service, const QString& account)
{
    QMutexLocker locker(&lock_);
    ++operations_;
    if (unavailable_)
        return {};
    auto it = items_.find({service, account});
    if (it == items_.end())
        return {SecretStatus::itemNotFound, {}};
    return {SecretStatus::success, it->second};
}

SecretStatus SimSecretBackend::updateNow(const QString& service, const QString& account, const QByteArray& data)
{
    QMutexLocker locker(&lock_);
    ++operations_;
    if (unavailable_)
        return SecretStatus::failed;
    auto it = items_.find({service, account});
    if (it == items_.end())
        return SecretStatus::itemNotFound;
    if (failUpdates_)
        return SecretStatus::failed;
    it->second = data;
    return SecretStatus::success;
}

SecretStatus SimSecretBackend::addNow(const QString& service, const QString& account, const QByteArray& data)
{
    QMutexLocker locker(&lock_);
    ++operations_;
    if (unavailable_ || failAdds_)
        return SecretStatus::failed;
    if (items_.count({service, account}))
        return SecretStatus::failed; // a duplicate item
    items_[{service, account}] = data;
    return SecretStatus::success;
}

SecretStatus SimSecretBackend::removeNow(const QString& service, const QString& account)
{
    QMutexLocker locker(&lock_);
    ++operations_;
    if (unavailable_)
        return SecretStatus::failed;
    return items_.erase({service, account}) ? SecretStatus::success : SecretStatus::itemNotFound;
}

void SimSecretBackend::setUnavailable(bool unavailable)
{
    QMutexLocker locker(&lock_);
    unavailable_ = unavailable;
}

void SimSecretBackend::setFailUpdates(bool fail)
{
    QMutexLocker locker(&lock_);
    failUpdates_ = fail;
}

void SimSecretBackend::setFailAdds(bool fail)
{
    QMutexLocker locker(&lock_);
    failAdds_ = fail;
}

std::map<std::pair<QString, QString>, QByteArray> SimSecretBackend::items() const
{
    QMutexLocker locker(&lock_);
    return items_;
}

void SimSecretBackend::put(const QString& service, const QString& account, const QByteArray& data)
{
    QMutexLocker locker(&lock_);
    items_[{service, account}] = data;
}

int SimSecretBackend::operations() const
{
    QMutexLocker locker(&lock_);
    return operations_;
}

} // namespace talvenor
