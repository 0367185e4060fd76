/*
 * Gives callers the installed secret store, or a fallback whose operations finish without
 * suspending and report failure.
 */
#include "platform/SecretBackend.h"

#include "foundation/Replaceable.h"

namespace talvenor {

namespace {

// What a process without a keyring gets: nothing is kept anywhere.
class NoSecretBackend final : public SecretBackend {
public:
    // A default SecretRead already holds failed and no data, so a missing keyring is not mistaken
    // for a missing item.
    QCoro::Task<SecretRead> read(QString, QString) override { co_return SecretRead{}; }
    // Answers failed rather than itemNotFound, which would tell the caller that the store works
    // and merely lacks the item.
    QCoro::Task<SecretStatus> update(QString, QString, QByteArray) override { co_return SecretStatus::failed; }
    QCoro::Task<SecretStatus> add(QString, QString, QByteArray) override { co_return SecretStatus::failed; }
    QCoro::Task<SecretStatus> remove(QString, QString) override { co_return SecretStatus::failed; }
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
