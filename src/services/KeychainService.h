#pragma once

// The account session in the desktop keyring: the session token, the user id and the
// e-mail, written together at sign-in and removed together at sign-out. A stored token
// means signed in.
//
// The keyring is read once, by load(), whose answer comes when the keyring gives it; until
// then the store holds no session. Afterwards the session lives in memory, so readers on
// any thread take the token without touching the keyring. Writes run on the main thread
// and are awaited.

#include "foundation/SessionTokenStore.h"
#include "foundation/TaskGate.h"

#include <QMutex>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace talvenor {

class KeychainService final : public SessionTokenStore {
public:
    static inline const QString sessionTokenKey = QStringLiteral("sessionToken");
    static inline const QString userIdKey = QStringLiteral("userId");
    static inline const QString userEmailKey = QStringLiteral("userEmail");

    // The process-wide store; main() starts its load before any window exists.
    static KeychainService& shared();
    KeychainService() = default;

    // Main thread. Reads the stored session (after moving one an earlier version kept in
    // the settings file into the keyring); runs once, later calls wait for the first.
    QCoro::Task<void> load();
    bool isLoaded() const { return loaded_->finished(); }

    bool isAuthenticated() const { return getSessionToken().has_value(); }
    // Main thread. Stores the three values. False, with nothing stored, when the token is
    // unusable (empty or holding a control character) or the keyring refused a write.
    QCoro::Task<bool> saveSession(QString token, QString userId, QString email);
    // Any thread; never touches the keyring or the network. None until load() has answered.
    std::optional<QString> getSessionToken() const;
    std::optional<QString> getUserEmail() const;
    // Main thread. Forgets the session at once; the keyring items go when it answers.
    void clearSession();
    // The same, for a caller that waits for the keyring.
    QCoro::Task<bool> clearSessionAndWait();

    std::optional<QString> sessionToken() const override { return getSessionToken(); }

private:
    QCoro::Task<void> migrateAndRead();

    std::shared_ptr<TaskGate> loaded_ = std::make_shared<TaskGate>();
    bool loadStarted_ = false;
    // Bumped by every save and clear: a load that started before one leaves it alone.
    int generation_ = 0;
    mutable QMutex lock_;
    std::optional<QString> token_;
    std::optional<QString> email_;
};

} // namespace talvenor
