#include "foundation/SessionTokenStore.h"

#include "foundation/Replaceable.h"

#include <QMutexLocker>

namespace talvenor {

namespace {
Replaceable<SessionTokenStore> processStore;
}

SessionTokenStore& SessionTokenStore::shared()
{
    return processStore.get([]() -> SessionTokenStore& {
        static InMemorySessionTokenStore fallback;
        return fallback;
    });
}

void SessionTokenStore::install(SessionTokenStore* store)
{
    processStore.install(store);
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
