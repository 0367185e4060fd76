#pragma once

// Secrets in the desktop's Secret Service through QtKeychain. QtKeychain's insecure
// plain-file fallback stays off: without a keyring every operation fails.

#include "platform/SecretBackend.h"

namespace talvenor {

class KeyringSecretBackend final : public SecretBackend {
public:
    // Any thread. The keyring's jobs run on the main thread; a call from another thread
    // waits for it, so the main thread must never wait for that caller.
    SecretStatus read(const QString& service, const QString& account, QByteArray* data) override;
    SecretStatus update(const QString& service, const QString& account, const QByteArray& data) override;
    SecretStatus add(const QString& service, const QString& account, const QByteArray& data) override;
    SecretStatus remove(const QString& service, const QString& account) override;
};

} // namespace talvenor
