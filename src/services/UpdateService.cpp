/*
 * Fetches the version document from the service's "/api/version" address and turns it into one
 * UpdateStatus. A check runs from checkForUpdates() into performCheck(), which sends the request,
 * validates the JSON and compares versions; the result then passes through cacheStatus() on its
 * way back to the caller. A transport failure, a bad status or unusable JSON becomes an
 * UpdateStatus::Error value, so callers read the outcome from the variant. The time of the last
 * check and the last definite answer are kept in the standard DefaultsStore.
 */
#include "services/UpdateService.h"

#include "foundation/Clock.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/ServiceHost.h"
#include "services/HttpExchange.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace talvenor {

namespace {

constexpr double requestTimeout = 60;

// Turns a version into its numeric places. A piece that is no plain integer, or does not fit in
// qint64, is left out and the later ones move up: "1.4-rc.2" gives [1, 2]. The pattern is needed
// because toLongLong() alone would also accept surrounding spaces.
QList<qint64> versionPlaces(const QString& version)
{
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    QList<qint64> places;
    for (const QString& piece : version.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        if (!wholeNumber.match(piece).hasMatch())
            continue;
        bool ok = false;
        const qint64 n = piece.toLongLong(&ok);
        if (ok)
            places << n;
    }
    return places;
}

} // namespace

UpdateService& UpdateService::shared()
{
    static UpdateService service;
    return service;
}

UpdateService::UpdateService(QUrl baseURL) : baseURL_(std::move(baseURL)) {}

int UpdateService::compareVersions(const QString& a, const QString& b)
{
    const QList<qint64> pa = versionPlaces(a);
    const QList<qint64> pb = versionPlaces(b);
    // Runs to the longer list so that trailing zeros make no difference: "1.2" against "1.2.0"
    // compares 1, 2 and 0 with 1, 2 and 0 and gives 0, while "1.10" beats "1.9" because 10 > 9 as
    // numbers.
    for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const qint64 x = i < pa.size() ? pa[i] : 0;
        const qint64 y = i < pb.size() ? pb[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

QCoro::Task<UpdateStatus> UpdateService::performCheck()
{
    // The trailing slash is stripped because the path appended next begins with one.
    const QString base = baseURL_.value_or(ServiceHost::webHost()).toString(QUrl::StripTrailingSlash);
    const QUrl url(base + QStringLiteral("/api/version"), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        co_return UpdateStatus{UpdateStatus::Error{QStringLiteral("Invalid URL")}};
    HttpAnswer answer;
    try {
        answer = co_await Http::send(Http::request(url), "GET", {}, requestTimeout);
    } catch (const TransportError& e) {
        Log::write(QStringLiteral("[UpdateService] Check failed: ") + e.description);
        co_return UpdateStatus{UpdateStatus::Error{e.description}};
    }
    if (!answer.isHttp || answer.status != 200)
        co_return UpdateStatus{UpdateStatus::Error{QStringLiteral("Server error")}};

    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(answer.body, &parse);
    // Reading before the error checks does no harm: a failed parse yields an empty object, and a
    // missing key an undefined value that isObject() rejects below.
    const QJsonValue info = document.object().value(QLatin1String("macos"));
    QString why;
    if (parse.error != QJsonParseError::NoError)
        why = QStringLiteral("The version answer is not valid JSON: ") + parse.errorString();
    else if (!document.isObject() || !info.isObject())
        why = QStringLiteral("The version answer is missing \"macos\".");
    else {
        // All three fields must be strings before any is used; toString() would otherwise turn a
        // missing one into an empty text, which compares as version 0.
        for (const char* key : {"latest", "minimum", "downloadUrl"}) {
            if (!info.toObject().value(QLatin1String(key)).isString()) {
                why = QStringLiteral("The version answer is missing \"%1\".").arg(QLatin1String(key));
                break;
            }
        }
    }
    if (!why.isEmpty()) {
        Log::write(QStringLiteral("[UpdateService] Check failed: ") + why);
        co_return UpdateStatus{UpdateStatus::Error{why}};
    }
    const QJsonObject o = info.toObject();
    const QString latest = o.value(QLatin1String("latest")).toString();
    const QString minimum = o.value(QLatin1String("minimum")).toString();
    const QString download = o.value(QLatin1String("downloadUrl")).toString();
    const QString running = currentVersion.isEmpty() ? QStringLiteral("0.0.0") : currentVersion;
    // The minimum is tested before the latest, since a version below both must be reported as
    // required. Running 1.0 with minimum 1.2 and latest 1.5 gives UpdateRequired; running 1.3
    // passes here and gives UpdateAvailable.
    if (compareVersions(running, minimum) < 0)
        co_return UpdateStatus{UpdateStatus::UpdateRequired{latest, download}};
    if (compareVersions(running, latest) < 0)
        co_return UpdateStatus{UpdateStatus::UpdateAvailable{latest, download}};
    co_return UpdateStatus{UpdateStatus::UpToDate{}};
}

QCoro::Task<UpdateStatus> UpdateService::checkForUpdates()
{
    ++pendingChecks_;
    const UpdateStatus status = co_await performCheck();
    --pendingChecks_;
    // The time is written for an Error as well, while cacheStatus() then leaves the earlier answer
    // in place.
    DefaultsStore::standard().setDouble(lastCheckKey, Clock::shared().now());
    cacheStatus(status);
    co_return status;
}

void UpdateService::checkForUpdates(std::function<void(UpdateStatus)> done)
{
    // The service and the callback are parameters, not captures: parameters are kept in the
    // coroutine's frame, while captures would die with the lambda at the end of this statement.
    // The service itself is held by plain pointer and must outlive the check.
    [](UpdateService* self, std::function<void(UpdateStatus)> done) -> QCoro::Task<void> {
        done(co_await self->checkForUpdates());
    }(this, std::move(done));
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
        // An up-to-date answer has no version or address, so those left by an earlier update
        // answer are removed.
        store.setString(cachedTypeKey, QStringLiteral("upToDate"));
        store.remove(cachedVersionKey);
        store.remove(cachedUrlKey);
    }
}

} // namespace talvenor
