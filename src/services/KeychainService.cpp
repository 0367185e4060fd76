#include "services/KeychainService.h"

#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "services/HttpExchange.h"
#include "services/SecretStore.h"

#include <QMutexLocker>

namespace talvenor {

KeychainService& KeychainService::shared()
{
    static KeychainService service;
    return service;
}

void KeychainService::migrateOnce() const
{
    std::call_once(migrated_, [] {
        DefaultsStore& defaults = DefaultsStore::standard();
        for (const QString& key : {sessionTokenKey, userIdKey, userEmailKey}) {
            const auto stored = defaults.object(key);
            if (!stored || !std::holds_alternative<QString>(*stored))
                continue;
            // Only once the keyring holds it does the copy in the settings file go.
            if (SecretStore::write(std::get<QString>(*stored), key))
                defaults.remove(key);
        }
    });
}

bool KeychainService::saveSession(const QString& token, const QString& userId, const QString& email)
{
    migrateOnce();
    if (!Http::isUsableToken(token.trimmed())) {
        Log::write(QStringLiteral("[Storage] Session refused: the token is empty or holds control characters"));
        return false;
    }
    const bool saved = SecretStore::write(token, sessionTokenKey) && SecretStore::write(userId, userIdKey)
        && SecretStore::write(email, userEmailKey);
    if (!saved) {
        // Half a session is no session: leave nothing behind.
        SecretStore::remove(sessionTokenKey);
        SecretStore::remove(userIdKey);
        SecretStore::remove(userEmailKey);
        QMutexLocker locker(&lock_);
        cachedToken_.reset();
        Log::write(QStringLiteral("[Storage] Session not saved: the desktop keyring refused it"));
        return false;
    }
    {
        // Readers on other threads then never need the keyring for the token.
        QMutexLocker locker(&lock_);
        cachedToken_ = std::optional<QString>(token.trimmed());
    }
    sessionChanged();
    Log::write(QStringLiteral("[Storage] Session saved"));
    return true;
}

std::optional<QString> KeychainService::getSessionToken() const
{
    migrateOnce();
    {
        QMutexLocker locker(&lock_);
        if (cachedToken_)
            return *cachedToken_;
    }
    // No lock while the keyring answers: its jobs run on the main thread, which may want
    // the lock meanwhile.
    std::optional<QString> token = SecretStore::read(sessionTokenKey);
    if (token && !Http::isUsableToken(*token))
        token.reset(); // never hand out a token that could break a header
    // A keyring that did not answer is asked again next time.
    if (token || SecretStore::keyringUsable()) {
        QMutexLocker locker(&lock_);
        cachedToken_ = token;
    }
    return token;
}

std::optional<QString> KeychainService::getUserEmail() const
{
    migrateOnce();
    return SecretStore::read(userEmailKey);
}

void KeychainService::clearSession()
{
    migrateOnce();
    const bool removed = SecretStore::remove(sessionTokenKey);
    SecretStore::remove(userIdKey);
    SecretStore::remove(userEmailKey);
    {
        // Signed out for the rest of this run even when the keyring kept the item: a token
        // the server refused must never go out again.
        QMutexLocker locker(&lock_);
        cachedToken_ = std::optional<QString>();
    }
    sessionChanged();
    Log::write(QStringLiteral("[Storage] Session cleared"));
    if (!removed)
        Log::write(QStringLiteral("[Storage] The desktop keyring kept its copy of the session; it is not used again in this run"));
}

} // namespace talvenor
