#pragma once

// Secrets in the desktop's Secret Service through QtKeychain. QtKeychain's insecure
// plain-file fallback stays off: without a keyring every operation fails.

#include "platform/SecretBackend.h"

namespace talvenor {

class KeyringSecretBackend final : public SecretBackend {
public:
    // Main thread, where QtKeychain runs its jobs one after another: each task resumes
    // when its job's answer arrives.
    QCoro::Task<SecretRead> read(QString service, QString account) override;
    QCoro::Task<SecretStatus> update(QString service, QString account, QByteArray data) override;
    QCoro::Task<SecretStatus> add(QString service, QString account, QByteArray data) override;
    QCoro::Task<SecretStatus> remove(QString service, QString account) override;
};

} // namespace talvenor
