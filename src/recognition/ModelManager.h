#pragma once

// The one model manager: the catalogue of on-device models, which of them are complete on
// disk, and (with the download part) their downloads. Lives on the main thread.

#include "foundation/Lifetime.h"
#include "foundation/NetworkAccess.h"
#include "foundation/Published.h"
#include "recognition/InstalledModel.h"
#include "recognition/ModelDescriptor.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace talvenor {

class ModelManager {
public:
    static ModelManager& shared();

    // Starts from the built-in catalogue, makes the model root and computes the installed set.
    // (Tests make their own managers; the program uses shared().)
    ModelManager();
    ~ModelManager();
    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    ObjectWillChange objectWillChange;
    Published<QList<ModelDescriptor>> catalog;
    Published<QHash<QString, double>> progress; // downloads under way, by model id
    Published<QSet<QString>> installedIds;
    Published<std::optional<QString>> lastError;

    // TALVENOR_MODELS_ROOT when set and not empty (relative to the working directory),
    // else $XDG_DATA_HOME/Talvenor/models.
    const QString& root() const { return root_; }
    static QString defaultRoot();
    // root/<id>
    QString folder(const QString& id) const;

    // Recomputes installedIds: a catalogue model counts when its marker and every file of its
    // list exist in its folder.
    void refreshInstalled();
    // The engine's view of a model's four files, or none when its list lacks one of them.
    std::optional<InstalledModel> installedModel(const ModelDescriptor& model) const;
    // Cancels its download, forgets its progress, deletes its folder.
    void remove(const ModelDescriptor& model);

    // The first catalogue model that lists the code ("eng" when none is given).
    std::optional<ModelDescriptor> model(const std::optional<QString>& forLanguage = std::nullopt) const;

    // Fetches the manifest; when usable, it replaces the catalogue. Never throws.
    QCoro::Task<void> refreshManifest();

    // A running download, as the download part registers it: cancelling ends it silently.
    void trackDownload(const QString& id, std::function<void()> cancel);
    bool isDownloading(const QString& id) const { return tasks_.contains(id); }

    static constexpr double manifestTimeoutSeconds = 15.0;
    static inline const QString markerName = QStringLiteral("installed.json");

    // ---- downloads (ModelDownload.cpp) ----
    // Starts downloading and verifying a model unless it is installed or already downloading;
    // never waits for it. A model served by its publisher asks the user first, without
    // waiting for the answer. `decided` learns whether the download runs (true, also when it
    // already ran or the model is installed) or the user declined (false); failures end up
    // in lastError. False when the user had already declined by the time it returns.
    bool download(const ModelDescriptor& model, std::function<void(bool)> decided = {});
    // A file's SHA-256 as 64 lower-case hexadecimal digits, read in 1 MiB pieces; `stop` is
    // asked between reads and ends the digest early. Throws ModelDownloadError.
    static QString sha256(const QString& path, const std::function<bool()>& stop = {});
    // Downloads whose work has not ended yet, cancelled ones included (they wind down quickly).
    qsizetype unfinishedDownloads() const { return downloads_.size(); }
    // Inactivity limit of one transfer, and the limit of the whole transfer.
    static constexpr int transferIdleSeconds = 60;
    static constexpr double transferLimitSeconds = 3600.0;

private:
    struct DownloadJob;
    void confirmThirdPartyDownload(const ModelDescriptor& model, std::function<void(bool)> answered);
    void startDownload(const ModelDescriptor& model);
    // The awaited steps take references to their caller's locals: temporaries in a co_await
    // expression are not reliably destroyed once by the compiler in use.
    QCoro::Task<void> runDownload(std::shared_ptr<DownloadJob> job);
    QCoro::Task<void> performDownload(const std::shared_ptr<DownloadJob>& job);
    QCoro::Task<void> fetch(const ModelDescriptor::File& file, const QString& destination,
                            const std::shared_ptr<DownloadJob>& job, const std::function<void(qint64)>& onProgress);
    QCoro::Task<QString> digestOffThread(const QString& path, const std::shared_ptr<DownloadJob>& job);
    void setProgress(const QString& id, std::optional<double> fraction);
    QList<std::shared_ptr<DownloadJob>> downloads_; // unfinished, cancelled ones included
    std::shared_ptr<class SerialQueue> digestQueue_; // made on first use

    QString root_;
    QHash<QString, std::function<void()>> tasks_;
    NetworkAccess network_; // ends with the application, before Qt's globals
    Lifetime lifetime_;
};

} // namespace talvenor
