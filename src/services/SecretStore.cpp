#include "services/SecretStore.h"

#include "foundation/Log.h"
#include "platform/SecretBackend.h"

#include <QStringDecoder>

#include <atomic>

namespace talvenor::SecretStore {

namespace {

std::atomic<bool> usable{true};
std::atomic<bool> reported{false};

SecretStatus noted(SecretStatus status)
{
    if (status == SecretStatus::failed) {
        usable = false;
        if (!reported.exchange(true))
            Log::write(QStringLiteral("[Storage] The desktop keyring is not available or stays locked: "
                                      "the session and API keys cannot be kept"));
    } else {
        usable = true;
    }
    return status;
}

} // namespace

std::optional<QString> read(const QString& account)
{
    QByteArray data;
    if (noted(SecretBackend::shared().read(service, account, &data)) != SecretStatus::success)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool write(const QString& secret, const QString& account)
{
    const QString trimmed = secret.trimmed();
    if (trimmed.isEmpty())
        return remove(account);
    const QByteArray data = trimmed.toUtf8();
    SecretBackend& backend = SecretBackend::shared();
    const SecretStatus updated = noted(backend.update(service, account, data));
    if (updated != SecretStatus::itemNotFound)
        return updated == SecretStatus::success; // a failed update is never followed by an add
    return noted(backend.add(service, account, data)) == SecretStatus::success;
}

bool remove(const QString& account)
{
    return noted(SecretBackend::shared().remove(service, account)) != SecretStatus::failed;
}

bool keyringUsable()
{
    return usable;
}

} // namespace talvenor::SecretStore
