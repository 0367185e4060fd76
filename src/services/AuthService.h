#pragma once

// Whether the one account is signed in: the web sign-in in the user's browser, the session
// that comes back, a stored session checked once at start, and sign-out. Main thread.

#include "foundation/Lifetime.h"
#include "foundation/Published.h"
#include "foundation/TaskGate.h"
#include "platform/WebAuthSession.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace talvenor {

class KeychainService;

class AuthService {
public:
    static inline const QString callbackScheme = QStringLiteral("talvenor");

    // The process-wide one, for the service's web host and the keyring session store.
    static AuthService& shared();
    // Starts the authentication-configuration fetch (on the next turn of the event loop)
    // and adopts a stored session as soon as the keyring has answered.
    AuthService(const QUrl& baseURL, KeychainService& keychain);
    ~AuthService();

    Published<bool> isAuthenticated{false};
    Published<std::optional<QString>> userEmail{std::nullopt};
    Published<bool> isAuthenticating{false};
    Published<bool> isAppleAuthAvailable{false};
    // True when the last attempt to keep a session found no usable keyring; the sign-in
    // prompt tells the user why signing in does not last.
    Published<bool> keyringUnavailable{false};

    QCoro::Task<void> fetchAuthConfig();
    // Waits for the session store's load; a stored session then counts as signed in.
    QCoro::Task<void> checkExistingSession();
    // Until the keyring has answered, a signed-out user cannot be told from one whose stored
    // session is still being read: a dictation started in that moment waits for this.
    bool hasCheckedStoredSession() const { return storedSessionChecked_->finished(); }
    QCoro::Task<void> storedSessionChecked();
    QCoro::Task<void> refreshSession();
    void signInWithGoogle() { signIn(QStringLiteral("google")); }
    void signInWithGitHub() { signIn(QStringLiteral("github")); }
    void signInWithApple() { signIn(QStringLiteral("apple")); }
    void signIn(const QString& provider);
    QCoro::Task<void> handleAuthCallback(QUrl url);
    QCoro::Task<void> fetchSessionAfterCallback();
    void signOut();

    const QString& baseURL() const { return baseURL_; }

private:
    void completed(std::optional<QUrl> callback, std::optional<WebAuthError> error);
    QCoro::Task<void> adopt(QString token, QString userId, QString email);

    QString baseURL_;
    KeychainService& keychain_;
    std::shared_ptr<TaskGate> storedSessionChecked_ = std::make_shared<TaskGate>();
    std::unique_ptr<WebAuthSession> webAuthSession_;
    Lifetime lifetime_;
};

} // namespace talvenor
