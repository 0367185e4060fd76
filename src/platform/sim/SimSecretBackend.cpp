#include "platform/sim/SimSecretBackend.h"

#include <QMutexLocker>

namespace talvenor {

SecretStatus SimSecretBackend::read(const QString& service, const QString& account, QByteArray* data)
{
    QMutexLocker locker(&lock_);
    ++operations_;
    if (unavailable_)
        return SecretStatus::failed;
    auto it = items_.find({service, account});
    if (it == items_.end())
        return SecretStatus::itemNotFound;
    if (data)
        *data = it->second;
    return SecretStatus::success;
}

SecretStatus SimSecretBackend::update(const QString& service, const QString& account, const QByteArray& data)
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

SecretStatus SimSecretBackend::add(const QString& service, const QString& account, const QByteArray& data)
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

SecretStatus SimSecretBackend::remove(const QString& service, const QString& account)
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
