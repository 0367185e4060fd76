#include "foundation/SessionTokenStore.h"

#include <QMutexLocker>

#include <atomic>

namespace talvenor {

namespace {
std::atomic<SessionTokenStore*> installedStore{nullptr};
}

SessionTokenStore& SessionTokenStore::shared()
{
    static InMemorySessionTokenStore fallback;
    SessionTokenStore* s = installedStore.load(std::memory_order_acquire);
    return s ? *s : fallback;
}

void SessionTokenStore::install(SessionTokenStore* store)
{
    installedStore.store(store, std::memory_order_release);
}

std::optional<QString> InMemorySessionTokenStore::sessionToken() const
{
    QMutexLocker locker(&lock_);
    return token_;
}

void InMemorySessionTokenStore::saveSession(const QString& token)
{
    QMutexLocker locker(&lock_);
    token_ = token;
}

void InMemorySessionTokenStore::clearSession()
{
    QMutexLocker locker(&lock_);
    token_.reset();
}

} // namespace talvenor
