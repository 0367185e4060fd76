#pragma once

#include "foundation/NetworkAccess.h"

#include <QString>
#include <QUrl>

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

// Asks the service which version is current and which is the least still allowed.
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

    // Never fails: problems answer an Error status. `done` runs on the main thread.
    void performCheck(std::function<void(UpdateStatus)> done);
    void cacheStatus(const UpdateStatus& status);
    // Checks sent and not answered yet.
    int pendingChecks() const { return network_.pendingReplies(); }

    // The running version; tests may pretend another.
    QString currentVersion = QStringLiteral(TALVENOR_VERSION);

    // Numeric dotted comparison ("1.10" is above "1.9"); missing parts count as 0.
    static int compareVersions(const QString& a, const QString& b);
    // The answer to a version document (HTTP 200 body) for the running version.
    static UpdateStatus statusFor(const QByteArray& body, const QString& runningVersion);

private:
    std::optional<QUrl> baseURL_;
    NetworkAccess network_;
};

} // namespace talvenor
