#pragma once

// The account session in the desktop keyring: the session token, the user id and the
// e-mail, written together at sign-in and removed together at sign-out. A stored token
// means signed in. Any thread.

#include "foundation/SessionTokenStore.h"

#include <QMutex>
#include <QString>

#include <mutex>
#include <optional>

namespace talvenor {

class KeychainService final : public SessionTokenStore {
public:
    static inline const QString sessionTokenKey = QStringLiteral("sessionToken");
    static inline const QString userIdKey = QStringLiteral("userId");
    static inline const QString userEmailKey = QStringLiteral("userEmail");

    // The process-wide store (main() installs it as the session token store and reads it once
    // on the main thread, so the move of a legacy session runs there first).
    static KeychainService& shared();
    KeychainService() = default;

    bool isAuthenticated() const { return getSessionToken().has_value(); }
    // Stores the three values. False, with nothing stored, when the token is unusable
    // (empty or holding a control character) or the keyring refused a write.
    bool saveSession(const QString& token, const QString& userId, const QString& email);
    // Never touches the network; kept in memory after the first read.
    std::optional<QString> getSessionToken() const;
    std::optional<QString> getUserEmail() const;
    void clearSession();

    std::optional<QString> sessionToken() const override { return getSessionToken(); }

private:
    // Moves a session an earlier version kept in the settings file into the keyring,
    // once per process, before any other operation.
    void migrateOnce() const;

    mutable std::once_flag migrated_;
    mutable QMutex lock_;
    mutable std::optional<std::optional<QString>> cachedToken_;
};

} // namespace talvenor
