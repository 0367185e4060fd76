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

QCoro::Task<void> KeychainService::load()
{
    if (!loadStarted_) {
        loadStarted_ = true;
        co_await migrateAndRead();
        loaded_->finish();
        co_return;
    }
    // A named awaiter: the compiler in use may destroy a temporary one twice.
    TaskGate::Wait firstLoad{loaded_};
    co_await firstLoad;
}

QCoro::Task<void> KeychainService::migrateAndRead()
{
    DefaultsStore& defaults = DefaultsStore::standard();
    for (const QString& key : {sessionTokenKey, userIdKey, userEmailKey}) {
        const auto stored = defaults.object(key);
        if (!stored || !std::holds_alternative<QString>(*stored))
            continue;
        // Only once the keyring holds it does the copy in the settings file go.
        if (co_await SecretStore::write(std::get<QString>(*stored), key))
            defaults.remove(key);
    }
    const int generation = generation_;
    std::optional<QString> token = co_await SecretStore::read(sessionTokenKey);
    if (token && !Http::isUsableToken(*token))
        token.reset(); // never hand out a token that could break a header
    std::optional<QString> email;
    if (token)
        email = co_await SecretStore::read(userEmailKey);
    if (generation != generation_)
        co_return; // a sign-in or sign-out came first: what it did stands
    QMutexLocker locker(&lock_);
    token_ = token;
    email_ = email;
}

QCoro::Task<bool> KeychainService::saveSession(QString token, QString userId, QString email)
{
    // A load still reading must not put back the session this replaces.
    co_await load();
    ++generation_;
    if (!Http::isUsableToken(token.trimmed())) {
        Log::write(QStringLiteral("[Storage] Session refused: the token is empty or holds control characters"));
        co_return false;
    }
    bool saved = co_await SecretStore::write(token, sessionTokenKey);
    if (saved)
        saved = co_await SecretStore::write(userId, userIdKey);
    if (saved)
        saved = co_await SecretStore::write(email, userEmailKey);
    if (!saved) {
        // Half a session is no session: leave nothing behind. Where the keyring would not
        // even remove, the session it still holds is the one in force.
        const bool removed = co_await SecretStore::remove(sessionTokenKey);
        co_await SecretStore::remove(userIdKey);
        co_await SecretStore::remove(userEmailKey);
        if (removed) {
            QMutexLocker locker(&lock_);
            token_.reset();
            email_.reset();
        }
        Log::write(QStringLiteral("[Storage] Session not saved: the desktop keyring refused it"));
        co_return false;
    }
    {
        QMutexLocker locker(&lock_);
        token_ = token.trimmed();
        email_ = email.trimmed();
    }
    sessionChanged();
    Log::write(QStringLiteral("[Storage] Session saved"));
    co_return true;
}

std::optional<QString> KeychainService::getSessionToken() const
{
    QMutexLocker locker(&lock_);
    return token_;
}

std::optional<QString> KeychainService::getUserEmail() const
{
    QMutexLocker locker(&lock_);
    return email_;
}

void KeychainService::clearSession()
{
    clearSessionAndWait();
}

QCoro::Task<bool> KeychainService::clearSessionAndWait()
{
    ++generation_;
    {
        // Signed out for the rest of this run even when the keyring kept the item: a token
        // the server refused must never go out again.
        QMutexLocker locker(&lock_);
        token_.reset();
        email_.reset();
    }
    sessionChanged();
    const bool removed = co_await SecretStore::remove(sessionTokenKey);
    co_await SecretStore::remove(userIdKey);
    co_await SecretStore::remove(userEmailKey);
    Log::write(QStringLiteral("[Storage] Session cleared"));
    if (!removed)
        Log::write(QStringLiteral("[Storage] The desktop keyring kept its copy of the session; it is not used again in this run"));
    co_return removed;
}

} // namespace talvenor
