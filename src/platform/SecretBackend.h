#pragma once

// The desktop's store of secrets (on Linux the Secret Service: GNOME Keyring, KWallet,
// KeePassXC…). Items are found by a service name and an account name and hold bytes.
// There is never a plain-file fallback: without a keyring every operation fails.

#include <QByteArray>
#include <QString>

namespace talvenor {

enum class SecretStatus {
    success,
    itemNotFound,
    failed, // no keyring, a locked one the user would not open, or any other refusal
};

class SecretBackend {
public:
    virtual ~SecretBackend() = default;

    // Any thread; calls may block while the keyring answers.
    virtual SecretStatus read(const QString& service, const QString& account, QByteArray* data) = 0;
    // Changes the data of an existing item only; itemNotFound when there is none.
    virtual SecretStatus update(const QString& service, const QString& account, const QByteArray& data) = 0;
    // Creates an item.
    virtual SecretStatus add(const QString& service, const QString& account, const QByteArray& data) = 0;
    // itemNotFound when there was nothing to remove.
    virtual SecretStatus remove(const QString& service, const QString& account) = 0;

    // The installed backend; without one, a backend that refuses everything.
    static SecretBackend& shared();
    // Not owned; nullptr restores the refusing default.
    static void install(SecretBackend* backend);
};

} // namespace talvenor
