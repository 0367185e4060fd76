// Downloading a model: each file is streamed to a temporary file, verified against its
// published SHA-256 and only then moved into the model's folder; the install marker is written
// last. Nothing unverified ever lands under a file's own name.

#include "recognition/ModelManager.h"

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/SerialQueue.h"
#include "foundation/TlsTrust.h"
#include "platform/Alerts.h"
#include "platform/AppControl.h"
#include "platform/Platform.h"
#include "platform/Workspace.h"
#include "recognition/ModelDownloadError.h"
#include "recognition/QueueAwait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>
#include <QUuid>

#include <qcoro/qcoronetworkreply.h>

#include <openssl/evp.h>

#include <atomic>
#include <coroutine>

namespace talvenor {

// The state of one download, shared by its coroutine, the cancel closure and the digest work.
// stopped() is also called on the digest queue while cancel() runs on the main thread, which is
// why the flag is atomic.
struct ModelManager::DownloadJob {
    ModelDescriptor model;
    std::atomic<bool> cancelled{false};
    Lifetime::Token managerAlive;
    QPointer<QNetworkReply> reply; // the transfer under way, main thread only

    // Called by remove(): the transfer stops at once, a digest stops at its next read.
    void cancel()
    {
        // Set before abort(), which finishes the reply: code that runs as a result must already
        // see a cancellation and not a network failure. Between transfers there is no reply and
        // the flag alone does the work.
        cancelled = true;
        if (reply)
            reply->abort();
    }
    bool stopped() const { return cancelled || !managerAlive; }
};

namespace {

void log(const QString& text) { Log::write(QStringLiteral("ModelManager"), text); }

// Resumes the coroutine from the event loop, so a download starts after download() returned.
struct NextTurn {
    // Never ready, so the co_await suspends each time and the zero timer resumes it on the same
    // thread's next turn.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        QTimer::singleShot(0, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

// Deletes a temporary file on every way out of a transfer; a failed deletion is ignored.
struct RemovedOnExit {
    QString path;
    // After a successful transfer the file has been renamed away, so nothing is left at this path
    // to delete.
    ~RemovedOnExit() { QFile::remove(path); }
};

// Both letter cases pass because the expected digest is lowered before it is compared.
// ModelDescriptor::unknownDigest fails on its length alone.
bool isDigest(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (QChar c : text) {
        if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            return false;
    }
    return true;
}

// The declared sizes summed, or none when one is negative or the sum leaves 64 bits.
std::optional<qint64> declaredTotal(const ModelDescriptor& model)
{
    // The builtin reports overflow instead of wrapping unnoticed: sizes of 9223372036854775807 and
    // 1 give none. An empty file list gives 0.
    qint64 total = 0;
    for (const ModelDescriptor::File& f : model.files) {
        if (f.bytes < 0 || __builtin_add_overflow(total, f.bytes, &total))
            return std::nullopt;
    }
    return total;
}

// The one hosting value for which download() asks the user first; with any other, or none, it
// starts at once.
const QString thirdParty = QStringLiteral("third-party");

// Qt's transfer errors quote the address; a query may carry a token, so it never reaches the
// log or the screen.
QString withoutQuery(QString text, const QUrl& url)
{
    // The error text may quote the address encoded or decoded, so both forms are replaced:
    // "…/f?key=1" becomes "…/f?…". An empty query is skipped, since replacing an empty text would
    // put the ellipsis between all characters.
    for (const QString& query : {url.query(QUrl::FullyEncoded), url.query(QUrl::FullyDecoded)}) {
        if (!query.isEmpty())
            text.replace(query, QStringLiteral("…"));
    }
    return text;
}

} // namespace

// A true result, here or through `decided`, does not mean the download succeeded; a failure shows
// up later in lastError. A model already installed or under way counts as agreed. `decided` may be
// empty.
bool ModelManager::download(const ModelDescriptor& model, std::function<void(bool)> decided)
{
    if (installedIds.get().contains(model.id) || isDownloading(model.id)) {
        if (decided)
            decided(true);
        return true;
    }
    if (model.hosting != thirdParty) {
        startDownload(model);
        if (decided)
            decided(true);
        return true;
    }
    // The answer may come before the call below returns, as it does without an alert service, or
    // long after. The shared flag outlives this function for the later case. The function returns
    // false only for a refusal already given; while the question is open it returns true and
    // `decided` brings the answer.
    auto declined = std::make_shared<bool>(false);
    confirmThirdPartyDownload(model, [this, alive = lifetime_.token(), model, declined,
                                      decided = std::move(decided)](bool yes) {
        // The manager may be gone by the time the user answers; then nothing starts and `decided`
        // is not called.
        if (!alive)
            return;
        *declined = !yes;
        // Asked meanwhile by someone else, or installed: nothing to start twice.
        if (yes && !installedIds.get().contains(model.id) && !isDownloading(model.id))
            startDownload(model);
        if (decided)
            decided(yes);
    });
    return !*declined;
}

void ModelManager::startDownload(const ModelDescriptor& model)
{
    lastError = std::nullopt;
    setProgress(model.id, 0.0);
    auto job = std::make_shared<DownloadJob>();
    job->model = model;
    job->managerAlive = lifetime_.token();
    downloads_.append(job);
    trackDownload(model.id, [job] { job->cancel(); });
    // The task is dropped on purpose: a QCoro task starts at once and its coroutine lives on
    // without the handle, keeping its own share of the job. It suspends before doing any work, so
    // the registrations above are complete before anything can fail.
    runDownload(job);
}

void ModelManager::confirmThirdPartyDownload(const ModelDescriptor& model, std::function<void(bool)> answered)
{
    Platform& platform = Platform::current();
    // Without a way to ask there is no consent, so the answer is no.
    if (!platform.alerts) {
        answered(false);
        return;
    }
    QString host = model.files.isEmpty() ? QString() : model.files.first().url.host();
    if (host.isEmpty())
        host = QStringLiteral("the publisher");
    // Only for the size shown: a sum that leaves 64 bits is refused when the download starts.
    qint64 total = 0;
    for (const ModelDescriptor::File& f : model.files) {
        // An overflow leaves a wrapped value in total, which is replaced by the largest one; any
        // further positive size overflows again and keeps it there. Sizes of zero or less are left
        // out.
        if (f.bytes > 0 && __builtin_add_overflow(total, f.bytes, &total))
            total = std::numeric_limits<qint64>::max();
    }
    const QUrl source = model.source ? QUrl(*model.source, QUrl::StrictMode) : QUrl();
    // The source is free text from the descriptor, so the button is offered only for what counts
    // as a web address.
    const bool offersSource = Workspace::isWebAddress(source);

    Alert alert;
    alert.style = Alert::Style::informational;
    alert.message = QStringLiteral("Download ") + model.name + QStringLiteral(" from ") + host + QLatin1Char('?');
    alert.informativeText =
        QStringLiteral("This model is not published by Talvenor. It downloads from the publisher (") +
        QLocale::system().formattedDataSize(total, 1, QLocale::DataSizeSIFormat) +
        QStringLiteral(") and runs on this computer like the others. License: ") + model.license +
        QStringLiteral(". By downloading you accept the publisher's terms.") + QStringLiteral("\n\n") +
        model.attribution;
    // The order matters: the answer is the index of a button, 0 for download, 1 for cancel and 2
    // for the source page.
    alert.buttons = {QStringLiteral("Download"), QStringLiteral("Cancel")};
    if (offersSource)
        alert.buttons << QStringLiteral("Open source page");

    if (platform.app)
        platform.app->activate();
    platform.alerts->ask(alert, [offersSource, source, answered = std::move(answered)](int answer) {
        // Opening the source page also counts as a no, so the user has to ask for the download
        // again afterwards. Only answer 0 is consent.
        if (answer == 2 && offersSource) {
            if (Workspace* workspace = Platform::current().workspace)
                workspace->openUrl(source);
        }
        answered(answer == 0);
    });
}

// A fraction sets the entry, none removes it. The map is changed in a copy and assigned whole;
// removing an id that is not there assigns nothing.
void ModelManager::setProgress(const QString& id, std::optional<double> fraction)
{
    QHash<QString, double> next = progress.get();
    if (fraction)
        next.insert(id, *fraction);
    else if (!next.remove(id))
        return;
    progress = next;
}

// The job is taken by value so that the coroutine's frame owns a share of it; the `model`
// reference below stays valid through every suspension because of that.
QCoro::Task<void> ModelManager::runDownload(std::shared_ptr<DownloadJob> job)
{
    const ModelDescriptor& model = job->model;
    co_await NextTurn{};
    // The manager can be destroyed while the coroutine is suspended, so the token is checked
    // before any member is touched. The same test follows the download itself.
    if (!job->managerAlive)
        co_return;
    std::optional<ModelDownloadError> failure;
    try {
        // Nobody awaits this task, so an exception leaving it would go unreported. Each is turned
        // into `failure` here, except a cancellation, which leaves it empty.
        co_await performDownload(job);
    } catch (const ModelDownloadCancelled&) {
    } catch (const ModelDownloadError& error) {
        failure = error;
    } catch (const std::exception& error) {
        failure = ModelDownloadError::failure(QString::fromUtf8(error.what()));
    }
    if (!job->managerAlive)
        co_return;

    // A cancelled download ends silently, whatever ended it.
    if (!job->cancelled) {
        if (failure) {
            lastError = QStringLiteral("Download failed: ") + failure->description();
            log(model.id + QStringLiteral(" download failed: ") + failure->text());
        } else {
            refreshInstalled();
        }
    }
    // Only a download that was not cancelled still owns its entries: after remove() they may
    // already belong to a new download of the same model.
    if (!job->cancelled) {
        tasks_.remove(model.id);
        setProgress(model.id, std::nullopt);
    }
    // Compared by pointer, so this removes exactly this job, even when a new download of the same
    // model is already in the list.
    downloads_.removeOne(job);
}

// Checks the whole descriptor, creates the folder, brings in the files one after another and
// writes the marker. Returning normally means the marker is in place; everything else is thrown.
// The job reference stays valid because runDownload() holds the job while it waits.
QCoro::Task<void> ModelManager::performDownload(const std::shared_ptr<DownloadJob>& job)
{
    const ModelDescriptor& model = job->model;
    // Ids and file names become paths under the root: a name that could leave the folder is
    // never written.
    if (!model.hasSafeNames())
        throw ModelDownloadError::failure(QStringLiteral("The model's id or one of its file names cannot be used as a file name."));
    const std::optional<qint64> declared = declaredTotal(model);
    if (!declared)
        throw ModelDownloadError::failure(QStringLiteral("The model's declared file sizes are not valid."));
    // Refused before anything is fetched: such a file could never be verified, and only https
    // is fetched (a manifest could otherwise copy local files into the model folder).
    for (const ModelDescriptor::File& f : model.files) {
        if (!isDigest(f.sha256))
            throw ModelDownloadError::failure(f.name + QStringLiteral(" has no published checksum, so it cannot be verified."));
        if (f.url.scheme() != QLatin1String("https") || f.url.host().isEmpty())
            throw ModelDownloadError::failure(f.name + QStringLiteral(" is not offered over https."));
    }

    const QString dir = folder(model.id);
    if (!QDir().mkpath(dir))
        throw ModelDownloadError::failure(QStringLiteral("The folder %1 could not be created.").arg(dir));

    // At least 1, so that a model whose declared sizes are all zero does not divide by zero in
    // report().
    const qint64 total = std::max<qint64>(*declared, 1);
    qint64 done = 0;
    const QString id = model.id;
    auto report = [this, job, id, total](qint64 count) {
        // A late report after a cancellation would bring back a progress entry that is no longer
        // this job's, or touch a destroyed manager.
        if (job->stopped())
            return;
        setProgress(id, double(count) / double(total));
    };

    for (const ModelDescriptor::File& file : model.files) {
        const QString destination = dir + QLatin1Char('/') + file.name;
        // A file left by an earlier attempt is kept if its digest matches, so a retry resumes at
        // the first file that is missing or differs. One that differs is fetched again and
        // replaced.
        if (QFileInfo::exists(destination)) {
            const QString digest = co_await digestOffThread(destination, job);
            if (job->stopped())
                throw ModelDownloadCancelled();
            if (digest == file.sha256.toLower()) {
                done += file.bytes;
                report(done);
                continue;
            }
        }
        if (job->stopped())
            throw ModelDownloadCancelled();
        const qint64 before = done;
        // fetch() counts within one file; `before` adds the files already done. With files of 100
        // and 300 bytes, 150 bytes of the second report 250 of 400, or 0.625.
        const std::function<void(qint64)> onProgress = [report, before](qint64 count) { report(before + count); };
        co_await fetch(file, destination, job, onProgress);
        done += file.bytes;
        report(done);
    }

    // Nothing suspends between this test and the commit, so a cancellation on this thread cannot
    // come in between and leave a marker for a cancelled download.
    if (job->stopped())
        throw ModelDownloadCancelled();
    // QSaveFile writes elsewhere and renames on commit, so a half-written marker never appears
    // under the marker's name.
    QSaveFile marker(dir + QLatin1Char('/') + markerName);
    if (!marker.open(QIODevice::WriteOnly) || marker.write(model.encoded()) < 0 || !marker.commit())
        throw ModelDownloadError::failure(QStringLiteral("The install marker could not be written: ") + marker.errorString());
}

QCoro::Task<void> ModelManager::fetch(const ModelDescriptor::File& file, const QString& destination,
                                      const std::shared_ptr<DownloadJob>& job,
                                      const std::function<void(qint64)>& onProgress)
{
    const QString tempPath = QDir(QDir::tempPath())
                                 .filePath(QStringLiteral("talvenor-model-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    RemovedOnExit removed{tempPath};
    QFile temp(tempPath);
    // NewOnly refuses a path that already exists, so nothing present there is overwritten.
    // Unbuffered hands each write to the system at once, so a full disk shows up in drain() and
    // not at the end.
    if (!temp.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        throw ModelDownloadError::failure(QStringLiteral("A temporary file could not be created: ") + temp.errorString());

    // Local to this transfer. It is the parent of its reply, so the early throws below need not
    // delete the reply themselves.
    QNetworkAccessManager network;
    QNetworkRequest request(file.url);
    auto trust = TlsTrust::loadedConfiguration();
    const QSslConfiguration tls = co_await std::move(trust);
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Ends a transfer in which no data moves for this long, given in milliseconds. The timer
    // further down limits the whole transfer, however steadily data arrives.
    request.setTransferTimeout(transferIdleSeconds * 1000);
    QPointer<QNetworkReply> reply = network.get(request);
    // The body goes to disk as it arrives; at most this much waits in memory.
    reply->setReadBufferSize(1 << 20);
    // From here cancel() can abort the transfer.
    job->reply = reply;

    qint64 written = 0;
    QString writeError;
    // Runs for each readyRead and once more after the end. It captures locals by reference, which
    // works because they live in the coroutine's frame until the reply has finished. After a write
    // error further data is read and dropped.
    auto drain = [&] {
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty() || !writeError.isEmpty())
            return;
        // A short write says nothing of why; writing on until a write fails gets the reason.
        for (qint64 offset = 0; offset < chunk.size();) {
            const qint64 n = temp.write(chunk.constData() + offset, chunk.size() - offset);
            if (n <= 0) {
                // Recorded before abort(), which would otherwise make the failure look like a
                // timeout.
                writeError = temp.errorString();
                reply->abort();
                return;
            }
            offset += n;
        }
        written += chunk.size();
        onProgress(written);
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, drain);
    bool overLimit = false;
    TimerToken limit = Clock::shared().after(transferLimitSeconds, reply.data(), [reply, &overLimit] {
        overLimit = true;
        if (reply)
            reply->abort();
    });

    co_await reply.data();
    // The timer's closure refers to overLimit in this frame, so it must not fire after the
    // transfer.
    limit.cancel();
    job->reply = nullptr;
    // Bytes can still wait in the reply when it finishes; without this last call the end of the
    // file could be missing. An aborted reply is closed and is not read.
    if (reply && reply->isReadable())
        drain();
    if (writeError.isEmpty() && !temp.flush())
        writeError = temp.errorString();
    temp.close();
    // The order of these tests picks the true cause. A cancellation, a write error and the time
    // limit all abort the reply and would otherwise appear as its network error.
    if (job->stopped())
        throw ModelDownloadCancelled();
    if (!writeError.isEmpty())
        throw ModelDownloadError::failure(QStringLiteral("%1 could not be written to disk: %2").arg(file.name, writeError));
    // Tested before the reply's own error so that the message carries the status number. Success
    // codes other than 200, such as 206 for a partial body, are refused too. There is no status
    // when no response arrived.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200)
        throw ModelDownloadError::failure(QStringLiteral("The server answered %1 with status %2.").arg(file.name).arg(status.toInt()));
    if (overLimit)
        throw ModelDownloadError::failure(QStringLiteral("The request timed out."));
    if (reply->error() != QNetworkReply::NoError) {
        // The other causes of an abort have been dealt with above, so a cancelled operation here
        // comes from the idle timeout.
        const QString why = reply->error() == QNetworkReply::OperationCanceledError ||
                                    reply->error() == QNetworkReply::TimeoutError
                                ? QStringLiteral("The request timed out.")
                                : withoutQuery(reply->errorString(), file.url);
        throw ModelDownloadError::failure(why);
    }
    reply->deleteLater();

    // Computed from the file on disk and not from the bytes as they arrive, so damage done while
    // writing is found as well.
    const QString digest = co_await digestOffThread(tempPath, job);
    if (job->stopped())
        throw ModelDownloadCancelled();
    if (digest != file.sha256.toLower())
        throw ModelDownloadError::checksumMismatch(file.name);

    // QFile::rename() does not overwrite, so the old copy has to go first. That happens only once
    // the new file is verified.
    if (QFileInfo::exists(destination) && !QFile::remove(destination))
        throw ModelDownloadError::failure(QStringLiteral("The old copy of %1 could not be replaced.").arg(file.name));
    QFile verified(tempPath);
    // QFile falls back to copying when a plain rename fails, as it does when the temporary folder
    // is on another file system.
    if (!verified.rename(destination))
        throw ModelDownloadError::failure(QStringLiteral("%1 could not be moved into the model folder: %2").arg(file.name, verified.errorString()));
    onProgress(file.bytes);
}

QCoro::Task<QString> ModelManager::digestOffThread(const QString& path, const std::shared_ptr<DownloadJob>& job)
{
    // Created on first use and shared by all downloads of this manager, so their digests run one
    // at a time.
    if (!digestQueue_)
        digestQueue_ = std::make_shared<SerialQueue>(QStringLiteral("io.talvenor.model-digest"));
    QString digest;
    std::optional<ModelDownloadError> failure;
    bool stopped = false;
    // The work writes to locals of this coroutine, whose frame stays in place while it is
    // suspended. Exceptions are caught on the queue and carried back as values, to be thrown again
    // after the await.
    QueueAwait digestion(*digestQueue_, [&] {
        try {
            digest = sha256(path, [job] { return job->stopped(); });
        } catch (const ModelDownloadError& error) {
            failure = error;
        } catch (const ModelDownloadCancelled&) {
            stopped = true;
        }
    });
    co_await digestion;
    if (stopped)
        throw ModelDownloadCancelled();
    if (failure)
        throw *failure;
    co_return digest;
}

// Reads 1 MiB at a time, so memory use does not grow with the file, and asks `stop` before each
// read, so a cancellation waits for one block at most. `stop` may be empty. The context is freed
// on every way out, including the throws.
QString ModelManager::sha256(const QString& path, const std::function<bool()>& stop)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ModelDownloadError::failure(QStringLiteral("%1 could not be opened: %2").arg(path, file.errorString()));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
        throw ModelDownloadError::failure(QStringLiteral("The SHA-256 digest is not available."));
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        if (stop && stop())
            throw ModelDownloadCancelled();
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            throw ModelDownloadError::failure(QStringLiteral("%1 could not be read: %2").arg(path, file.errorString()));
        if (n == 0)
            break;
        EVP_DigestUpdate(hash.get(), buffer.constData(), size_t(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(hash.get(), digest, &length);
    // SHA-256 yields 32 bytes, so this is 64 hex digits. toHex() writes lower case, which is why
    // callers lower only the expected digest.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

} // namespace talvenor
