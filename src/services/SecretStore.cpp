/*
 * Reads, writes and removes single secrets through the platform's keyring backend and reduces its
 * answers to a text or a yes or no. The statuses of all three operations pass through one
 * function, which keeps the process-wide flag behind keyringUsable(). A write tries an update
 * first and adds only when there was no item to update.
 */
#include "services/SecretStore.h"

#include "foundation/Log.h"
#include "platform/SecretBackend.h"

#include <QStringDecoder>

#include <atomic>

namespace talvenor::SecretStore {

namespace {

std::atomic<bool> usable{true};
std::atomic<bool> reported{false};

// Returns the status unchanged, so it can wrap a call. Only `failed` marks the keyring unusable;
// itemNotFound is an answer from a working keyring and sets the flag back. exchange() hands back
// the old value, so just the first failure gets past the test.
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

QCoro::Task<std::optional<QString>> read(QString account)
{
    const SecretRead answer = co_await SecretBackend::shared().read(service, account);
    if (noted(answer.status) != SecretStatus::success)
        co_return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(answer.data);
    // Bytes that are not valid UTF-8 give none instead of a secret with replacement characters in
    // it.
    if (decoder.hasError())
        co_return std::nullopt;
    co_return text;
}

QCoro::Task<bool> write(QString secret, QString account)
{
    const QString trimmed = secret.trimmed();
    if (trimmed.isEmpty())
        co_return co_await remove(account);
    const QByteArray data = trimmed.toUtf8();
    const SecretStatus updated = noted(co_await SecretBackend::shared().update(service, account, data));
    if (updated != SecretStatus::itemNotFound)
        co_return updated == SecretStatus::success; // a failed update is never followed by an add
    co_return noted(co_await SecretBackend::shared().add(service, account, data)) == SecretStatus::success;
}

QCoro::Task<bool> remove(QString account)
{
    co_return noted(co_await SecretBackend::shared().remove(service, account)) != SecretStatus::failed;
}

bool keyringUsable()
{
    return usable;
}

} // namespace talvenor::SecretStore
