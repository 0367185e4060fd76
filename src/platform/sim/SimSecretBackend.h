#pragma once

// An in-process keyring for tests and headless runs: items in memory, with switches for
// a locked or absent keyring, for refusing single kinds of operation, and for answering
// late, as a busy keyring daemon does.

#include "platform/SecretBackend.h"

#include <QMutex>

#include <chrono>
#include <map>
#include <memory>
#include <utility>

namespace talvenor {

class SimSecretBackend final : public SecretBackend {
public:
    ~SimSecretBackend() override { *alive_ = false; }

    // Main thread. Without a delay every task has its answer when it is made.
    QCoro::Task<SecretRead> read(QString service, QString account) override;
    QCoro::Task<SecretStatus> update(QString service, QString account, QByteArray data) override;
    QCoro::Task<SecretStatus> add(QString service, QString account, QByteArray data) override;
    QCoro::Task<SecretStatus> remove(QString service, QString account) override;

    // Every answer comes this long after the call (the event loop turns meanwhile); the
    // items change when the answer comes.
    void setAnswerDelay(std::chrono::milliseconds delay);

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
    std::chrono::milliseconds delay_{0};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QCoro::Task<void> answerLater();
    SecretRead readNow(const QString& service, const QString& account);
    SecretStatus updateNow(const QString& service, const QString& account, const QByteArray& data);
    SecretStatus addNow(const QString& service, const QString& account, const QByteArray& data);
    SecretStatus removeNow(const QString& service, const QString& account);
};

} // namespace talvenor
