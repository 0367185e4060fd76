#pragma once

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <variant>

namespace talvenor {

struct UpdateStatus {
    struct UpdateAvailable { QString version; QString downloadUrl; bool operator==(const UpdateAvailable&) const = default; };
    struct UpdateRequired { QString version; QString downloadUrl; bool operator==(const UpdateRequired&) const = default; };
    struct Error { QString message; bool operator==(const Error&) const = default; };
    struct UpToDate { bool operator==(const UpToDate&) const = default; };
    std::variant<UpdateAvailable, UpdateRequired, Error, UpToDate> value;
    bool operator==(const UpdateStatus&) const = default;
};

// Asks the service which version is current and which is the least still allowed, and
// records when it asked and its last definite answer. Main thread.
class UpdateService {
public:
    static UpdateService& shared();
    // Without an address, each check asks for the service's host afresh.
    UpdateService() = default;
    explicit UpdateService(QUrl baseURL);

    static inline const QString lastCheckKey = QStringLiteral("lastUpdateCheck");
    static inline const QString cachedVersionKey = QStringLiteral("cachedUpdateVersion");
    static inline const QString cachedUrlKey = QStringLiteral("cachedUpdateUrl");
    static inline const QString cachedTypeKey = QStringLiteral("cachedUpdateType");

    // One request per call; never fails. Stores the time of the check under "lastUpdateCheck"
    // and caches a definite answer, then answers.
    QCoro::Task<UpdateStatus> checkForUpdates();
    // The same, handing the answer to `done` on the main thread.
    void checkForUpdates(std::function<void(UpdateStatus)> done);

    // Writes the cache entries for a definite answer; an error writes nothing.
    void cacheStatus(const UpdateStatus& status);
    // Checks sent and not answered yet.
    int pendingChecks() const { return pendingChecks_; }

    // The running version; empty reads as "0.0.0". Tests may pretend another.
    QString currentVersion = QStringLiteral(TALVENOR_VERSION);

    // Dotted whole numbers compared place by place (-1 older, 0 same, 1 newer); pieces that
    // are not whole numbers are dropped, missing places count as 0.
    static int compareVersions(const QString& a, const QString& b);

private:
    QCoro::Task<UpdateStatus> performCheck();
    std::optional<QUrl> baseURL_;
    int pendingChecks_ = 0;
};

} // namespace talvenor
