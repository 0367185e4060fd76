/*
 * Keeps the catalogue of on-device models, works out from the disk which are complete, removes
 * them, and replaces the built-in catalogue with a fetched manifest. installedIds is derived from
 * catalogue and disk, so the constructor, remove() and a successful refreshManifest() end by
 * calling refreshInstalled(). Catalogue names become paths, so they are tested before they touch
 * the disk. refreshManifest() is a coroutine that can outlive the manager, so it checks its
 * lifetime token after each wait.
 */
#include "recognition/ModelManager.h"

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "recognition/BuiltInCatalog.h"
#include "foundation/TlsTrust.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <qcoro/qcoronetworkreply.h>

namespace talvenor {

namespace {
void log(const QString& text) { Log::write(QStringLiteral("ModelManager"), text); }
} // namespace

ModelManager& ModelManager::shared()
{
    // Lives until the process ends: no teardown after the application object is gone.
    static ModelManager* manager = new ModelManager;
    return *manager;
}

ModelManager::ModelManager()
    : catalog(builtInCatalog(), &objectWillChange),
      progress({}, &objectWillChange),
      installedIds({}, &objectWillChange),
      lastError(std::nullopt, &objectWillChange),
      root_(defaultRoot())
{
    // A failure shows later, when a download creates what it needs and reports its own failure.
    QDir().mkpath(root_);
    refreshInstalled();
}

ModelManager::~ModelManager()
{
    // Ended before the members go: a refreshManifest() still waiting sees it through its token and
    // returns without touching the catalogue.
    lifetime_.end();
}

QString ModelManager::defaultRoot()
{
    // Unset and empty read the same here. From /srv/app, a value of ../m becomes /srv/app/../m and
    // then /srv/m; an absolute value ignores the working directory.
    const QString overridden = qEnvironmentVariable("TALVENOR_MODELS_ROOT");
    if (!overridden.isEmpty())
        return QDir::cleanPath(QDir::current().absoluteFilePath(overridden));
    return Paths::dataDir() + QStringLiteral("/models");
}

QString ModelManager::folder(const QString& id) const
{
    // Joins without testing the id; a caller that goes to disk with it must test it first, as
    // remove() does.
    return root_ + QLatin1Char('/') + id;
}

void ModelManager::refreshInstalled()
{
    QSet<QString> installed;
    for (const ModelDescriptor& m : catalog.get()) {
        // A name that could leave the model folder never counts, whatever lies on disk.
        if (!m.hasSafeNames())
            continue;
        const QString dir = folder(m.id);
        // Only existence is tested, not size or content, and the loop stops at the first missing
        // file. With an empty file list the marker alone decides.
        bool complete = QFileInfo::exists(dir + QLatin1Char('/') + markerName);
        for (qsizetype i = 0; complete && i < m.files.size(); ++i)
            complete = QFileInfo::exists(dir + QLatin1Char('/') + m.files[i].name);
        if (complete)
            installed.insert(m.id);
    }
    installedIds = installed;
}

std::optional<InstalledModel> ModelManager::installedModel(const ModelDescriptor& model) const
{
    // Never looks at the disk: the paths come from the descriptor's list alone, so whether the
    // files exist is for installedIds to say.
    if (!model.hasSafeNames())
        return std::nullopt;
    auto first = [&](auto matches) -> std::optional<QString> {
        for (const ModelDescriptor::File& f : model.files) {
            if (matches(f.name))
                return folder(model.id) + QLatin1Char('/') + f.name;
        }
        return std::nullopt;
    };
    auto prefixed = [&](const char* prefix) {
        return first([prefix](const QString& name) { return name.startsWith(QLatin1String(prefix)); });
    };
    const auto encoder = prefixed("encoder");
    const auto decoder = prefixed("decoder");
    const auto joiner = prefixed("joiner");
    const auto tokens = first([](const QString& name) { return name == QLatin1String("tokens.txt"); });
    if (!encoder || !decoder || !joiner || !tokens)
        return std::nullopt;
    return InstalledModel{model.id, {*encoder, *decoder, *joiner, *tokens}};
}

void ModelManager::remove(const ModelDescriptor& model)
{
    // take() removes the entry before cancel runs, so isDownloading() is already false by then; an
    // unknown id gives an empty function, which is skipped.
    if (auto cancel = tasks_.take(model.id))
        cancel();
    if (progress.get().contains(model.id)) {
        QHash<QString, double> next = progress.get();
        next.remove(model.id);
        progress = next;
    }
    // Only ever a folder directly below the root.
    if (ModelDescriptor::isSafePathComponent(model.id))
        QDir(folder(model.id)).removeRecursively();
    refreshInstalled();
}

std::optional<ModelDescriptor> ModelManager::model(const std::optional<QString>& forLanguage) const
{
    const QString code = forLanguage.value_or(QStringLiteral("eng"));
    for (const ModelDescriptor& m : catalog.get()) {
        if (m.languages.contains(code))
            return m;
    }
    return std::nullopt;
}

void ModelManager::trackDownload(const QString& id, std::function<void()> cancel)
{
    tasks_.insert(id, std::move(cancel));
}

QCoro::Task<void> ModelManager::refreshManifest()
{
    const Lifetime::Token alive = lifetime_.token();
    QNetworkRequest request(manifestURL());
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    auto trust = TlsTrust::loadedConfiguration();
    const QSslConfiguration tls = co_await std::move(trust);
    request.setSslConfiguration(tls);
    if (!alive)
        co_return;
    QPointer<QNetworkReply> reply = network_->get(request);
    bool timedOut = false;
    // abort() finishes the reply with an error, which ends the wait below; timedOut then tells
    // this case from other broken transfers.
    TimerToken timeout = Clock::shared().after(manifestTimeoutSeconds, reply.data(), [reply, &timedOut] {
        timedOut = true;
        if (reply)
            reply->abort();
    });

    co_await reply.data();
    // The timer's function writes to timedOut in this coroutine's frame, so it must be cancelled
    // before the coroutine returns.
    timeout.cancel();
    if (!alive || !reply)
        co_return;
    // Deleted only once control is back in the event loop, so the reads below still work; no wait
    // may be put between them.
    reply->deleteLater();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A status line does not make a transfer: a body cut off by a dropped connection or the
    // time-out is a failed fetch, never a document to decode. Qt's errors for an HTTP status
    // itself (4xx, 5xx) are not transfer failures: such answers end silently below.
    const QNetworkReply::NetworkError failure = reply->error();
    // A 404 has status 404 and error 203, above ContentAccessDenied (201), so it is no transfer
    // failure. A connection closed midway through a 200 has error 2 and is one, as is any error
    // without a status.
    const bool transferFailed = failure != QNetworkReply::NoError &&
                                (!status.isValid() || status.toInt() == 200 ||
                                 failure < QNetworkReply::ContentAccessDenied);
    if (transferFailed) {
        const QString why = timedOut ? QStringLiteral("The request timed out.") : reply->errorString();
        log(QStringLiteral("Manifest fetch failed, keeping the built-in catalog: ") + why);
        co_return;
    }
    if (status.toInt() != 200)
        co_return;

    QString error;
    const std::optional<ModelManifest> manifest = ModelManifest::decode(reply->readAll(), &error);
    if (!manifest) {
        log(QStringLiteral("Manifest fetch failed, keeping the built-in catalog: ") + error);
        co_return;
    }
    QList<ModelDescriptor> usable;
    for (const ModelDescriptor& m : manifest->models) {
        if (m.hasSafeNames())
            usable << m;
    }
    if (usable.isEmpty())
        co_return;
    // Set first, because refreshInstalled() walks the new list: a model it no longer names leaves
    // installedIds, though its folder stays.
    catalog = usable;
    refreshInstalled();
}

} // namespace talvenor
