#pragma once

// The desktop's store of secrets (on Linux the Secret Service: GNOME Keyring, KWallet,
// KeePassXC…). Items are found by a service name and an account name and hold bytes.
// There is never a plain-file fallback: without a keyring every operation fails.
//
// Main thread. Every operation is a task the caller awaits: the keyring may take its time
// (a locked collection, a slow daemon), and nothing here blocks or runs an event loop of
// its own while it answers.

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

namespace talvenor {

enum class SecretStatus {
    success,
    itemNotFound,
    failed, // no keyring, a locked one the user would not open, or any other refusal
};

struct SecretRead {
    SecretStatus status = SecretStatus::failed;
    QByteArray data; // only with success
};

class SecretBackend {
public:
    virtual ~SecretBackend() = default;

    virtual QCoro::Task<SecretRead> read(QString service, QString account) = 0;
    // Changes the data of an existing item only; itemNotFound when there is none.
    virtual QCoro::Task<SecretStatus> update(QString service, QString account, QByteArray data) = 0;
    // Creates an item.
    virtual QCoro::Task<SecretStatus> add(QString service, QString account, QByteArray data) = 0;
    // itemNotFound when there was nothing to remove.
    virtual QCoro::Task<SecretStatus> remove(QString service, QString account) = 0;

    // The installed backend; without one, a backend that refuses everything.
    static SecretBackend& shared();
    // Not owned; nullptr restores the refusing default.
    static void install(SecretBackend* backend);
};

} // namespace talvenor
