#include "platform/SecretBackend.h"

#include "foundation/Replaceable.h"

namespace talvenor {

namespace {

// What a process without a keyring gets: nothing is kept anywhere.
class NoSecretBackend final : public SecretBackend {
public:
    SecretStatus read(const QString&, const QString&, QByteArray*) override { return SecretStatus::failed; }
    SecretStatus update(const QString&, const QString&, const QByteArray&) override { return SecretStatus::failed; }
    SecretStatus add(const QString&, const QString&, const QByteArray&) override { return SecretStatus::failed; }
    SecretStatus remove(const QString&, const QString&) override { return SecretStatus::failed; }
};

Replaceable<SecretBackend> installed;

} // namespace

SecretBackend& SecretBackend::shared()
{
    return installed.get([]() -> SecretBackend& {
        static NoSecretBackend none;
        return none;
    });
}

void SecretBackend::install(SecretBackend* backend)
{
    installed.install(backend);
}

} // namespace talvenor
