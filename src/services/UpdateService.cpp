#include "services/UpdateService.h"

#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/ServiceHost.h"
#include "foundation/TlsTrust.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace talvenor {

UpdateService& UpdateService::shared()
{
    static UpdateService service;
    return service;
}

UpdateService::UpdateService(QUrl baseURL) : baseURL_(std::move(baseURL)) {}

int UpdateService::compareVersions(const QString& a, const QString& b)
{
    const QStringList pa = a.split(QLatin1Char('.'));
    const QStringList pb = b.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const qlonglong x = i < pa.size() ? pa[i].toLongLong() : 0;
        const qlonglong y = i < pb.size() ? pb[i].toLongLong() : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

UpdateStatus UpdateService::statusFor(const QByteArray& body, const QString& runningVersion)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    const QJsonObject platform = doc.object().value("macos").toObject();
    const QJsonValue latest = platform.value("latest");
    const QJsonValue minimum = platform.value("minimum");
    const QJsonValue download = platform.value("downloadUrl");
    if (!doc.isObject() || !latest.isString() || !minimum.isString() || !download.isString()) {
        const QString why = error.error != QJsonParseError::NoError ? error.errorString()
                                                                    : QStringLiteral("The version answer is missing a field.");
        Log::write(QStringLiteral("[UpdateService] Check failed: ") + why);
        return {UpdateStatus::Error{why}};
    }
    if (compareVersions(runningVersion, minimum.toString()) < 0)
        return {UpdateStatus::UpdateRequired{latest.toString(), download.toString()}};
    if (compareVersions(runningVersion, latest.toString()) < 0)
        return {UpdateStatus::UpdateAvailable{latest.toString(), download.toString()}};
    return {UpdateStatus::UpToDate{}};
}

void UpdateService::performCheck(std::function<void(UpdateStatus)> done)
{
    QUrl url = baseURL_.value_or(ServiceHost::webHost());
    url.setPath(QStringLiteral("/api/version"));
    if (!url.isValid() || url.host().isEmpty()) {
        done({UpdateStatus::Error{QStringLiteral("Invalid URL")}});
        return;
    }
    QNetworkRequest request(url);
    request.setSslConfiguration(TlsTrust::configuration());
    request.setTransferTimeout(15000);
    QNetworkReply* reply = network_->get(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, done = std::move(done)] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError && status == 0) {
            // The reply's text names no header or token; the address is our own host.
            Log::write(QStringLiteral("[UpdateService] Check failed: ") + reply->errorString());
            done({UpdateStatus::Error{reply->errorString()}});
            return;
        }
        if (status != 200) {
            done({UpdateStatus::Error{QStringLiteral("Server error")}});
            return;
        }
        done(statusFor(reply->readAll(), currentVersion));
    });
}

void UpdateService::cacheStatus(const UpdateStatus& status)
{
    DefaultsStore& store = DefaultsStore::standard();
    if (auto a = std::get_if<UpdateStatus::UpdateAvailable>(&status.value)) {
        store.setString(cachedTypeKey, QStringLiteral("updateAvailable"));
        store.setString(cachedVersionKey, a->version);
        store.setString(cachedUrlKey, a->downloadUrl);
    } else if (auto r = std::get_if<UpdateStatus::UpdateRequired>(&status.value)) {
        store.setString(cachedTypeKey, QStringLiteral("updateRequired"));
        store.setString(cachedVersionKey, r->version);
        store.setString(cachedUrlKey, r->downloadUrl);
    } else if (std::holds_alternative<UpdateStatus::UpToDate>(status.value)) {
        store.setString(cachedTypeKey, QStringLiteral("upToDate"));
        store.remove(cachedVersionKey);
        store.remove(cachedUrlKey);
    }
}

} // namespace talvenor
