#pragma once

// An in-process keyring for tests and headless runs: items in memory, with switches for
// a locked or absent keyring and for refusing single kinds of operation.

#include "platform/SecretBackend.h"

#include <QMutex>

#include <map>
#include <utility>

namespace talvenor {

class SimSecretBackend final : public SecretBackend {
public:
    // Thread-safe.
    SecretStatus read(const QString& service, const QString& account, QByteArray* data) override;
    SecretStatus update(const QString& service, const QString& account, const QByteArray& data) override;
    SecretStatus add(const QString& service, const QString& account, const QByteArray& data) override;
    SecretStatus remove(const QString& service, const QString& account) override;

    // Every operation fails, as with no Secret Service or a locked collection.
    void setUnavailable(bool unavailable);
    void setFailUpdates(bool fail);
    void setFailAdds(bool fail);

    // Direct look at the items (bypassing the switches).
    std::map<std::pair<QString, QString>, QByteArray> items() const;
    void put(const QString& service, const QString& account, const QByteArray& data);
    int operations() const;

private:
    mutable QMutex lock_;
    std::map<std::pair<QString, QString>, QByteArray> items_;
    bool unavailable_ = false;
    bool failUpdates_ = false;
    bool failAdds_ = false;
    int operations_ = 0;
};

} // namespace talvenor
