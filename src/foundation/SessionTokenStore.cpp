/*
 * Holds the process-wide store, the session counter and the in-memory store. A save or clear
 * changes the token under the lock first and raises the counter afterwards, so whoever sees the
 * new number no longer reads the old token.
 */
#include "foundation/SessionTokenStore.h"

#include "foundation/Replaceable.h"

#include <QMutexLocker>

#include <atomic>

namespace talvenor {

namespace {
Replaceable<SessionTokenStore> processStore;
std::atomic<quint64> sessionNumber{0};
}

quint64 SessionTokenStore::session()
{
    return sessionNumber.load(std::memory_order_acquire);
}

void SessionTokenStore::sessionChanged()
{
    sessionNumber.fetch_add(1, std::memory_order_acq_rel);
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
    // Going unit by unit is enough: control characters all lie below U+00A0, and surrogate halves
    // have a category of their own.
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
    // A refused token returns before the counter moves, so work under way for the current session
    // stays valid.
    if (!isUsable(token))
        return false;
    {
        QMutexLocker locker(&lock_);
        token_ = token;
    }
    sessionChanged();
    return true;
}

void InMemorySessionTokenStore::clearSession()
{
    {
        QMutexLocker locker(&lock_);
        token_.reset();
    }
    sessionChanged();
}

} // namespace talvenor
