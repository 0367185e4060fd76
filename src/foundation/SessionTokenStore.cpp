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

bool SessionTokenStore::isUsable(const QString& token)
{
    if (token.isEmpty())
        return false;
    for (const QChar c : token) {
        // C0 controls (CR, LF, NUL, tab…), DEL and the C1 controls.
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

std::optional<QString> InMemorySessionTokenStore::sessionToken() const
{
    QMutexLocker locker(&lock_);
    return token_;
}

bool InMemorySessionTokenStore::saveSession(const QString& token)
{
    if (!isUsable(token))
        return false;
    QMutexLocker locker(&lock_);
    token_ = token;
    return true;
}

void InMemorySessionTokenStore::clearSession()
{
    QMutexLocker locker(&lock_);
    token_.reset();
}

} // namespace talvenor
