// Downloading and verifying models from the loopback model host over TLS: a whole download,
// verification failures, resuming, cancelling, the question before a publisher's model, and
// the refusals that keep unverifiable or unsafe files out of the model folder.

#include "fakes/FakeModelHost.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "platform/sim/SimDesktop.h"
#include "recognition/ModelManager.h"
#include "support/AwaitTask.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace talvenor;
using namespace talvenor::test;

using Serving = HostedFile::Serving;
// Types used in addColumn and QFETCH must be known to Qt's meta-type system. These two are not
// built in, so they are declared here.
Q_DECLARE_METATYPE(Serving)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// An upper bound, not a delay: the QTRY macros go on as soon as their condition holds, so only a
// failing test waits this long.
constexpr int waitMs = 30000;

// The same size and seed give the same bytes, so a failure can be repeated. Each generated model
// file uses its own seed, so one file cannot pass for another.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char(generator.bounded(256));
    return out;
}

// A test entry that does not decode is a mistake in the test itself, so the program stops. QVERIFY
// could not be used here: it returns without a value, and this function has to return a model.
ModelDescriptor decoded(const QJsonObject& entry)
{
    QString error;
    const auto model = ModelDescriptor::fromJson(entry, &error);
    if (!model)
        qFatal("test model does not decode: %s", qPrintable(error));
    return *model;
}

// A file that cannot be opened reads as empty, so tests that care about absence ask
// QFileInfo::exists instead.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the parent folders too, so a test can put a file in a model folder before the manager
// has made it. Truncating matters when a path is written twice, as in the digest test, where
// nothing of the longer first content may remain.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(content), content.size());
}

// The four files of a small transducer, in download order.
QList<HostedFile> fourFiles(Serving third = Serving::whole)
{
    // The serving mode applies to the third file, so a failure there has two finished files before
    // it and one unfetched file after it. The encoder, at 300 KiB, is also the only file larger
    // than the 100 KiB limit in the failed-write test.
    return {{"encoder.onnx", randomBytes(300 * 1024, 1)},
            {"decoder.onnx", randomBytes(40 * 1024, 2)},
            {"joiner.onnx", randomBytes(20 * 1024, 3), third},
            {"tokens.txt", QByteArray("<blk> 0\n<sos/eos> 1\na 2\n")}};
}

} // namespace

// Each test gets a fresh manager, simulated desktop and TLS host from init(). The usual path is to
// host some files, list the model with describe(), call download(), let the event loop run until
// ended() holds, and then check the error, the installed set, the model folder and the requests
// the host received. download() only starts the work, so results cannot be checked straight after
// it.
class ModelDownloadTest : public QObject {
    Q_OBJECT
private:
    // These are pointers so that init() and cleanup() can fix the order in which they are made and
    // destroyed.
    std::unique_ptr<TestEnv> env_;
    std::unique_ptr<SimDesktop> desktop_;
    std::unique_ptr<FakeService> host_;
    std::unique_ptr<ModelHostOverride> trust_;
    std::unique_ptr<ModelManager> manager_;
    QList<double> progressSeen_;
    // The subscription's callback captures this object and writes to progressSeen_. It is dropped
    // first in cleanup(), while the manager it watches still exists.
    std::optional<Subscription> progressWatch_;

    // A hosted model, listed in the catalogue (only catalogue models count as installed).
    ModelDescriptor describe(const QJsonObject& entry)
    {
        const ModelDescriptor model = decoded(entry);
        // Replaces the whole catalogue with this one model. The returned descriptor is a copy, so
        // a test may change it afterwards without changing the catalogue.
        manager_->catalog = QList<ModelDescriptor>{model};
        return model;
    }
    QString tempFolder() const { return env_->path("tmp"); }
    QStringList tempFiles() const
    {
        // QDir::System makes the listing include special files such as pipes as well as regular
        // ones, so leftovers of either kind are noticed.
        return QDir(tempFolder()).entryList({"talvenor-model-*"}, QDir::Files | QDir::System);
    }
    QString pathOf(const ModelDescriptor& model, const QString& name) const
    {
        return manager_->folder(model.id) + '/' + name;
    }
    void watchProgress(const QString& id)
    {
        // Values are recorded only while the model has an entry. Removing the entry at the end
        // adds nothing, so the last recorded value is the last real fraction.
        progressSeen_.clear();
        progressWatch_ = manager_->progress.subscribe([this, id](const QHash<QString, double>& p) {
            if (p.contains(id))
                progressSeen_ << p.value(id);
        });
    }
    // The download has ended once its entry is gone and no temporary file remains.
    bool ended(const ModelDescriptor& model) const
    {
        // Progress alone is not enough: remove() drops the entry at once, while the cancelled work
        // may still be winding down and its temporary file may still exist.
        return manager_->unfinishedDownloads() == 0 && !manager_->progress().contains(model.id) &&
               !manager_->isDownloading(model.id) && tempFiles().isEmpty();
    }

private slots:
    void init()
    {
        env_ = std::make_unique<TestEnv>();
        QDir().mkpath(tempFolder());
        // Temporary files must land in the test's own folder, since tempFiles() looks only there
        // and ended() relies on it. The variable is therefore set before the manager is built.
        qputenv("TMPDIR", tempFolder().toUtf8());
        desktop_ = std::make_unique<SimDesktop>();
        host_ = std::make_unique<FakeService>();
        trust_ = std::make_unique<ModelHostOverride>(*host_);
        manager_ = std::make_unique<ModelManager>();
    }
    void cleanup()
    {
        // Takes things down in the reverse order of init(), so the manager goes before the host it
        // talks to, and TMPDIR is cleared before the environment that owns its folder.
        progressWatch_.reset();
        manager_.reset();
        trust_.reset();
        host_.reset();
        desktop_.reset();
        qunsetenv("TMPDIR");
        env_.reset();
    }

    void aWholeDownloadInstallsTheModelWithTheMarkerLast()
    {
        QList<HostedFile> files = fourFiles();
        files[1].upperCaseDigest = true; // digests compare case-insensitively
        const ModelDescriptor model = describe(hostModel(*host_, "m", {"eng"}, files));
        // An old error is planted to show that starting a new download clears it.
        manager_->lastError = QStringLiteral("Download failed: an earlier failure");
        watchProgress(model.id);

        QVERIFY(manager_->download(model));
        // Nothing runs before download() has returned.
        QCOMPARE(manager_->progress().value(model.id, -1), 0.0);
        QCOMPARE(manager_->lastError(), std::nullopt);
        QVERIFY(host_->requests().isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT(ended(model), waitMs);
        QCOMPARE(manager_->lastError(), std::nullopt);
        QVERIFY(manager_->installedIds().contains(model.id));
        for (const HostedFile& f : files)
            QCOMPARE(readAll(pathOf(model, f.name)), f.content);
        // The marker holds the descriptor itself, byte for byte as encoded() writes it, so it
        // records which version of the model was installed.
        QCOMPARE(readAll(pathOf(model, ModelManager::markerName)), model.encoded());
        const QDateTime markerTime = QFileInfo(pathOf(model, ModelManager::markerName)).lastModified();
        // Equal times are allowed, because files written quickly one after another can get the
        // same timestamp.
        for (const HostedFile& f : files)
            QVERIFY(QFileInfo(pathOf(model, f.name)).lastModified() <= markerTime);

        // At least five values: the 0.0 at the start and one or more for each of the four files.
        QVERIFY(progressSeen_.size() >= 5);
        QCOMPARE(progressSeen_.first(), 0.0);
        QCOMPARE(progressSeen_.last(), 1.0);
        for (qsizetype i = 1; i < progressSeen_.size(); ++i)
            QVERIFY2(progressSeen_[i] >= progressSeen_[i - 1], "progress never goes back");
        // Each file was fetched once, over TLS.
        for (const HostedFile& f : files)
            QCOMPARE(host_->requests("/files/m/" + f.name).size(), 1);
        // Equal counts mean that no connection was made without encryption.
        QCOMPARE(host_->connectionCount(), host_->encryptedConnectionCount());
    }

    void aModelFromThePublishedManifestDownloadsWithItsDigests()
    {
        const QList<HostedFile> files = fourFiles();
        // Here the descriptor is not handed over by the test: its addresses, sizes and digests
        // travel through the served JSON, so the download works only if they survive that trip.
        serveManifest(*host_, manifestResponse({hostModel(*host_, "published", {"eng"}, files)}));
        await(manager_->refreshManifest());
        QCOMPARE(manager_->catalog().size(), 1);
        const ModelDescriptor model = manager_->catalog().first();
        QCOMPARE(model.id, QString("published"));

        QVERIFY(manager_->download(model));
        QTRY_VERIFY_WITH_TIMEOUT(ended(model), waitMs);
        QCOMPARE(manager_->lastError(), std::nullopt);
        QVERIFY(manager_->installedIds().contains(model.id));
        const auto installed = manager_->installedModel(model);
        QVERIFY(installed.has_value());
        // installedModel() gives the files by role, and the encoder's path must lead to the bytes
        // that were hosted as encoder.onnx.
        QCOMPARE(readAll(installed->files.encoder), files[0].content);
    }

    void aFailedFileEndsTheDownloadKeepingTheFilesBefore_data()
    {
        QTest::addColumn<Serving>("serving");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("logged");
        // The user sees a sentence while the log gets the kind of failure and the file name, so
        // the two texts differ for a checksum mismatch.
        QTest::newRow("one byte changed") << Serving::oneByteOff
                                          << "Download failed: joiner.onnx did not match its checksum."
                                          << "[ModelManager] m download failed: checksumMismatch(\"joiner.onnx\")";
        QTest::newRow("not found") << Serving::missing << "Download failed: The server answered joiner.onnx with status 404."
                                   << "[ModelManager] m download failed: The server answered joiner.onnx with status 404.";
        // The wording for a broken connection comes from the network layer, so no exact text is
        // given and the test checks only the beginning.
        QTest::newRow("cut off half-way") << Serving::cutOff << QString() << "[ModelManager] m download failed: ";
    }
    void aFailedFileEndsTheDownloadKeepingTheFilesBefore()
    {
        QFETCH(Serving, serving);
        QFETCH(QString, error);
        QFETCH(QString, logged);
        Log::Capture log;
        const QList<HostedFile> files = fourFiles(serving);
        const ModelDescriptor model = describe(hostModel(*host_, "m", {"eng"}, files));

        QVERIFY(manager_->download(model));
        QTRY_VERIFY_WITH_TIMEOUT(ended(model), waitMs);

        QVERIFY(manager_->lastError().has_value());
        if (!error.isEmpty())
            QCOMPARE(*manager_->lastError(), error);
        else
            QVERIFY(manager_->lastError()->startsWith("Download failed: "));
        // One failure makes one log line.
        QCOMPARE(log.count("download failed"), 1);
        QVERIFY2(log.contains(logged), qPrintable(log.lines().join('\n')));
        QVERIFY(!manager_->installedIds().contains(model.id));
        QVERIFY(!QFileInfo::exists(pathOf(model, ModelManager::markerName)));
        // The two files before the failure were verified and stay in the folder, so a later
        // attempt need not fetch them again.
        QCOMPARE(readAll(pathOf(model, "encoder.onnx")), files[0].content);
        QCOMPARE(readAll(pathOf(model, "decoder.onnx")), files[1].content);
        QVERIFY(!QFileInfo::exists(pathOf(model, "joiner.onnx")));
        // Nothing after the failed file was fetched.
        QVERIFY(host_->requests("/files/m/tokens.txt").isEmpty());
    }

    void aRestartKeepsMatchingFilesAndReplacesOthersOnlyOnceVerified()
    {
        const QList<HostedFile> files = fourFiles();
        const ModelDescriptor model = describe(hostModel(*host_, "m", {"eng"}, files));
        // A correct encoder and a wrong decoder lie in the folder without a marker, as after an
        // unfinished download. The digest decides what is kept, so the mere presence of a file is
        // not enough.
        writeFile(pathOf(model, "encoder.onnx"), files[0].content);
        writeFile(pathOf(model, "decoder.onnx"), "an older, wrong copy");
        watchProgress(model.id);

        QVERIFY(manager_->download(model));
        QTRY_VERIFY_WITH_TIMEOUT(ended(model), waitMs);

        QCOMPARE(manager_->lastError(), std::nullopt);
        QVERIFY(manager_->installedIds().contains(model.id));
        QVERIFY(host_->requests("/files/m/encoder.onnx").isEmpty());
        QCOMPARE(host_->requests("/files/m/decoder.onnx").size(), 1);
        QCOMPARE(readAll(pathOf(model, "decoder.onnx")), files[1].content);
        // Progress jumps by the kept file's declared size.
        qint64 total = 0;
        for (const HostedFile& f : files)
            total += f.content.size();
        QVERIFY(progressSeen_.size() >= 2);
        QCOMPARE(progressSeen_[0], 0.0);
        // With these files the total is 307200 + 40960 + 20480 + 24 = 368664 bytes, and the kept
        // encoder is 307200 of them, so the second value is about 0.83 although nothing has been
        // transferred yet.
        QCOMPARE(progressSeen_[1], double(files[0].content.size()) / double(total));
    }

    void aWrongCopyStaysWhenTheNewOneFailsToVerify()
    {
        const QList<HostedFile> files = fourFiles(Serving::oneByteOff);
        const ModelDescriptor model = describe(hostModel(*host_, "m", {"eng"}, files));
        writeFile(pathOf(model, "joiner.onnx"), "an older, wrong copy");

        QVERIFY(manager_->download(model));
        QTRY_VERIFY_WITH_TIMEOUT(ended(model), waitMs);

        QCOMPARE(manager_->lastError(), QString("Download failed: joiner.onnx did not match its checksum."));
        // The new copy is checked before it takes the place of the old one, so a failed check
        // leaves the old bytes as they were.
        QCOMPARE(readAll(pathOf(model, "joiner.onnx")), QByteArray("an older, wrong copy"));
        QVERIFY(!manager_->installedIds().contains(model.id));
    }

    void anEmptyFileListInstallsAtOnce()
    {
        // With no files there is nothing to fetch or verify, yet the marker is still written and
        // the model counts as installed.
        const ModelDescriptor model = describe(hostModel(*host_, "empty", {"eng"}, {}));
        QVERIFY(manager_->download(model));
        QTRY_VERIFY_WITH_TIMEOUT(ended(model), waitMs);
        QVERIFY(manager_->installedIds().contains(model.id));
        QCOMPARE(readAll(pathOf(model, ModelManager::markerName)), model.encoded());
        QVERIFY(host_->requests().isEmpty());
    }

    void twoCallsStartOneDownloadAndAnInstalledModelIsNotFetchedAgain()
    {
        const QList<HostedFile> files = fourFiles();
        const ModelDescriptor model = describe(hostModel(*host_, "m", {"eng"}, files));
        QVERIFY(manager_->download(model));
        // The second call answers true because a download is under way, but it starts nothing; the
        // request counts below would show two for a file otherwise.
        QVERIFY(manager_->download(model));
        QTRY_VERIFY_WITH_TIMEOUT(ended(model), waitMs);
        QVERIFY(manager_->installedIds().contains(model.id));
        for (const HostedFile& f : files)
            QCOMPARE(host_->requests("/files/m/" + f.name).size(), 1);

        // For an installed model the answer is also true, this time without a progress entry or a
        // request.
        QVERIFY(manager_->download(model));
        QVERIFY(!manager_->progress().contains(model.id));
        QCoreApplication::processEvents();
        QCOMPARE(host_->requests().size(), files.size());
    }

    void removeDuringATransferStopsItSilently()
    {
        QList<HostedFile> files = fourFiles();
        files[0].serving = Serving::stalled;
        const ModelDescriptor model = describe(hostModel(*host_, "m", {"eng"}, files));
        QVERIFY(manager_->download(model));
        // Half the encoder has arrived; the rest never comes.
        QTRY_VERIFY_WITH_TIMEOUT(manager_->progress().value(model.id) > 0.0, waitMs);
        // Files are fetched one after another, so a single temporary file exists while the encoder
        // is under way.
        QCOMPARE(tempFiles().size(), 1);

        manager_->remove(model);
        // The entry and the folder are gone as soon as remove() returns. The transfer itself may
        // need a few more turns of the event loop, which is why ended() is awaited afterwards.
        QVERIFY(!manager_->progress().contains(model.id));
        QVERIFY(!QFileInfo::exists(manager_->folder(model.id)));
        QTRY_VERIFY_WITH_TIMEOUT(ended(model), waitMs);
        // Gives a late completion the chance to run, since it must neither report an error nor
        // bring the folder back.
        QCoreApplication::processEvents();
        QCOMPARE(manager_->lastError(), std::nullopt);
        QVERIFY(!manager_->progress().contains(model.id));
        QVERIFY(!QFileInfo::exists(manager_->folder(model.id)));
        // Only the encoder was ever asked for: the cancel also stops the files that would have
        // followed.
        QCOMPARE(host_->requests().size(), 1);

        // A new download after the cancel starts afresh.
        files[0].serving = Serving::whole;
        // The files are hosted again so that the fake takes over the new serving mode. The
        // contents are the same, so the earlier descriptor still fits.
        hostModel(*host_, "m", {"eng"}, files);
        QVERIFY(manager_->download(model));
        QTRY_VERIFY_WITH_TIMEOUT(ended(model), waitMs);
        QVERIFY(manager_->installedIds().contains(model.id));
    }

    void aTransferOverItsTimeLimitFails()
    {
        // Installed before the download starts, so that the transfer limit runs on the virtual
        // clock.
        VirtualClock::Installed clock;
        QList<HostedFile> files = fourFiles();
        files[0].serving = Serving::stalled;
        const ModelDescriptor model = describe(hostModel(*host_, "m", {"eng"}, files));
        QVERIFY(manager_->download(model));
        QTRY_VERIFY_WITH_TIMEOUT(manager_->progress().value(model.id) > 0.0, waitMs);

        // One second short of the limit the download must still be running; the next second
        // reaches the limit exactly and ends it.
        clock.clock.advance(ModelManager::transferLimitSeconds - 1);
        QCoreApplication::processEvents();
        QVERIFY(manager_->isDownloading(model.id));
        clock.clock.advance(1);
        QTRY_VERIFY_WITH_TIMEOUT(ended(model), waitMs);
        QCOMPARE(manager_->lastError(), QString("Download failed: The request timed out."));
        QVERIFY(!QFileInfo::exists(pathOf(model, "encoder.onnx")));
    }

    void removeDuringADigestStartsNoTransfer()
    {
        const QList<HostedFile> files = fourFiles();
        const ModelDescriptor model = describe(hostModel(*host_, "m", {"eng"}, files));
        // A pipe stands in for a file being read: the digest waits on it until the test writes.
        const QString pipe = pathOf(model, "encoder.onnx");
        // The folder has to exist before the pipe can be made in it.
        QDir().mkpath(manager_->folder(model.id));
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);

        QVERIFY(manager_->download(model));
        int fd = -1;
        // The writing end is closed on every way out, or the digest would wait for ever.
        struct Closer {
            // A reference, so the closer sees the descriptor opened later and the -1 that is set
            // once the test has closed it.
            int& fd;
            ~Closer()
            {
                if (fd >= 0)
                    ::close(fd);
            }
        } closer{fd};
        // Opened once: the macro evaluates its condition more than once, and a second writing
        // end left open would keep the digest from ever reading to the end.
        const auto opened = [&] {
            if (fd < 0)
                fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(opened(), waitMs);
        // One page: a pipe holds at least that much even when the system is short of pipe space.
        const QByteArray piece(4096, 'x');
        QCOMPARE(::write(fd, piece.constData(), size_t(piece.size())), ssize_t(piece.size()));

        // The cancel comes while the digest is in the middle of reading: it has been given one
        // page and has not reached the end.
        manager_->remove(model);
        QVERIFY(!manager_->progress().contains(model.id));
        // The digest may already have stopped and closed its end: no signal for that.
        const auto previousHandler = std::signal(SIGPIPE, SIG_IGN);
        // The result is ignored because both outcomes are fine: the digest may still be reading,
        // or it may already have closed its end.
        [[maybe_unused]] const ssize_t more = ::write(fd, piece.constData(), size_t(piece.size()));
        ::close(fd);
        // Marks the descriptor as closed, so that Closer does not close it a second time.
        fd = -1;
        std::signal(SIGPIPE, previousHandler);

        QTRY_VERIFY_WITH_TIMEOUT(ended(model), waitMs);
        QCoreApplication::processEvents();
        // The bytes in the pipe would not match the encoder's digest, which would normally lead to
        // a fetch. No request shows that the cancel was noticed after the digest ended.
        QVERIFY(host_->requests().isEmpty());
        QCOMPARE(manager_->lastError(), std::nullopt);
        QVERIFY(!QFileInfo::exists(manager_->folder(model.id)));
    }

    void aFailedWriteEndsTheDownloadAndKeepsVerifiedFiles()
    {
        const QList<HostedFile> files = fourFiles();
        const ModelDescriptor model = describe(hostModel(*host_, "m", {"eng"}, files));
        // A file-size limit makes the disk refuse the encoder half-way, like a full disk.
        writeFile(pathOf(model, "decoder.onnx"), files[1].content);
        // The old limit is kept because it applies to the whole process and has to be put back for
        // the tests that follow.
        rlimit before{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
        // By default this signal ends the process when a write passes the limit. Ignored, it turns
        // into an ordinary write error, "File too large", which the download can report.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = before;
        // Only the soft limit is lowered, so it can be raised again without special rights. At
        // 102400 bytes the 307200-byte encoder runs into it, while the 40960-byte decoder would
        // fit.
        limited.rlim_cur = 100 * 1024;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);

        QVERIFY(manager_->download(model));
        QTRY_VERIFY_WITH_TIMEOUT(ended(model), waitMs);
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previousHandler);

        QVERIFY(manager_->lastError().has_value());
        QVERIFY2(manager_->lastError()->startsWith("Download failed: encoder.onnx could not be written to disk: File too large"),
                 qPrintable(*manager_->lastError()));
        QVERIFY(!QFileInfo::exists(pathOf(model, "encoder.onnx")));
        // The decoder was in place beforehand and comes after the failing file, so the failure
        // must leave it untouched.
        QCOMPARE(readAll(pathOf(model, "decoder.onnx")), files[1].content);
        QVERIFY(!manager_->installedIds().contains(model.id));
    }

    void unverifiableOrUnsafeModelsAreRefusedBeforeAnyTransfer_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("error");
        // The value is not 64 hexadecimal digits, so it counts as no digest at all.
        QTest::newRow("no published digest") << "sha256" << QJsonValue("0000")
                                             << "Download failed: decoder.onnx has no published checksum, so it cannot be verified.";
        QTest::newRow("plain http") << "url" << QJsonValue("http://127.0.0.1:1/decoder.onnx")
                                    << "Download failed: decoder.onnx is not offered over https.";
        QTest::newRow("a local file") << "url" << QJsonValue("file:///etc/passwd")
                                      << "Download failed: decoder.onnx is not offered over https.";
        QTest::newRow("negative size") << "bytes" << QJsonValue(-5)
                                       << "Download failed: The model's declared file sizes are not valid.";
        // 9.0e18 alone fits into 64 bits, where the largest value is about 9.22e18. The test gives
        // it to two files, and their sum of 1.8e19 no longer fits.
        QTest::newRow("sizes beyond 64 bits") << "bytes" << QJsonValue(9.0e18)
                                              << "Download failed: The model's declared file sizes are not valid.";
    }
    void unverifiableOrUnsafeModelsAreRefusedBeforeAnyTransfer()
    {
        QFETCH(QString, field);
        QFETCH(QJsonValue, value);
        QFETCH(QString, error);
        ModelDescriptor model = describe(hostModel(*host_, "m", {"eng"}, fourFiles()));
        // The second file is spoiled while the first stays good. As no request may be made, the
        // whole model has to be checked before the first transfer starts.
        ModelDescriptor::File& second = model.files[1];
        if (field == "sha256")
            second.sha256 = value.toString();
        else if (field == "url")
            second.url = QUrl(value.toString());
        else {
            second.bytes = qint64(value.toDouble());
            // A negative size is wrong by itself and needs no partner; a large one becomes invalid
            // only in the sum.
            if (second.bytes > 0)
                model.files[2].bytes = second.bytes; // the two together leave the 64-bit range
        }

        // The call still answers true: the refusal arrives through lastError, like any other
        // failed download.
        QVERIFY(manager_->download(model));
        QTRY_VERIFY_WITH_TIMEOUT(ended(model), waitMs);
        QCOMPARE(manager_->lastError(), error);
        QVERIFY(host_->requests().isEmpty());
        QVERIFY(!manager_->installedIds().contains(model.id));
    }

    void aPublishersModelAsksFirst_data()
    {
        QTest::addColumn<std::optional<QString>>("source");
        // The answer is the index of the chosen button, with -1 for an alert closed without a
        // choice.
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("started");
        QTest::addColumn<int>("buttons");
        QTest::addColumn<bool>("opened");
        const std::optional<QString> page = QStringLiteral("https://example.org/model");
        QTest::newRow("download") << page << 0 << true << 3 << false;
        QTest::newRow("cancel") << page << 1 << false << 3 << false;
        QTest::newRow("dismissed") << page << -1 << false << 3 << false;
        // Opening the source page is not consent, so the download does not start and the user has
        // to ask for it again.
        QTest::newRow("open source page") << page << 2 << false << 3 << true;
        // Without a usable web address there is no page to offer, so the third button is left out.
        // A local file address is treated the same way.
        QTest::newRow("source not an address") << std::optional<QString>("not an address") << 1 << false << 2 << false;
        QTest::newRow("source a local file") << std::optional<QString>("file:///etc/passwd") << 1 << false << 2 << false;
        QTest::newRow("no source") << std::optional<QString>() << 0 << true << 2 << false;
    }
    void aPublishersModelAsksFirst()
    {
        QFETCH(std::optional<QString>, source);
        QFETCH(int, answer);
        QFETCH(bool, started);
        QFETCH(int, buttons);
        QFETCH(bool, opened);
        ModelDescriptor model = describe(hostModel(*host_, "hub", {"rus"}, fourFiles()));
        model.hosting = QStringLiteral("third-party");
        model.source = source;
        model.license = QStringLiteral("Apache 2.0");
        model.attribution = QStringLiteral("Published by someone.");
        manager_->lastError = QStringLiteral("Download failed: before");
        desktop_->alerts.answer = answer;

        // The question is answered before download() returns, so the result tells whether the user
        // agreed.
        QCOMPARE(manager_->download(model), started);
        QCOMPARE(desktop_->alerts.shown.size(), 1);
        const Alert& alert = desktop_->alerts.shown.first();
        QCOMPARE(alert.style, Alert::Style::informational);
        // The host in the question is the one the files come from, not the one in the source
        // address.
        QCOMPARE(alert.message, QString("Download Model hub from 127.0.0.1?"));
        qint64 total = 0;
        for (const auto& f : model.files)
            total += f.bytes;
        // The size goes through the system locale's own formatter, so the comparison holds
        // whatever decimal sign the machine uses.
        QCOMPARE(alert.informativeText,
                 "This model is not published by Talvenor. It downloads from the publisher (" +
                     QLocale::system().formattedDataSize(total, 1, QLocale::DataSizeSIFormat) +
                     ") and runs on this computer like the others. License: Apache 2.0. By downloading you accept "
                     "the publisher's terms.\n\nPublished by someone.");
        QStringList expected{"Download", "Cancel", "Open source page"};
        // Two buttons means the first two of this list, so "Download" and "Cancel" keep indexes 0
        // and 1 whether or not the page button is there.
        QCOMPARE(alert.buttons, expected.mid(0, buttons));
        QCOMPARE(desktop_->app.activations, 1);
        // The source is read only when a page was opened, because it has no value in the last row.
        QCOMPARE(desktop_->workspace.opened, opened ? QList<QUrl>{QUrl(*source)} : QList<QUrl>{});

        if (!started) {
            QVERIFY(!manager_->progress().contains(model.id));
            // Declining is not a failure and starts nothing, so the earlier error stays as it was.
            QCOMPARE(manager_->lastError(), QString("Download failed: before"));
            QCoreApplication::processEvents();
            QVERIFY(host_->requests().isEmpty());
            return;
        }
        // Already downloading, then installed: no further question.
        QVERIFY(manager_->download(model));
        QTRY_VERIFY_WITH_TIMEOUT(ended(model), waitMs);
        QVERIFY(manager_->installedIds().contains(model.id));
        QVERIFY(manager_->download(model));
        QCOMPARE(desktop_->alerts.shown.size(), 1);
    }

    void theQuestionNamesThePublisherWhenNoHostIsKnown()
    {
        // With no files there is no address to take a host name from, so the question falls back
        // to "the publisher".
        ModelDescriptor model = describe(hostModel(*host_, "hub", {"rus"}, {}));
        model.hosting = QStringLiteral("third-party");
        desktop_->alerts.answer = 1;
        QVERIFY(!manager_->download(model));
        QCOMPARE(desktop_->alerts.shown.first().message, QString("Download Model hub from the publisher?"));
    }

    void theDigestReadsAFileWhole()
    {
        // 3 MiB and 17 bytes is 3145745, an odd length, so a digest that reads in even-sized
        // blocks has to handle a short last one.
        const QByteArray content = randomBytes(3 * 1024 * 1024 + 17, 9);
        const QString path = env_->path("piece.bin");
        writeFile(path, content);
        QCOMPARE(ModelManager::sha256(path), sha256Hex(content));
        writeFile(path, {});
        // An empty file has a digest of its own and is not an error.
        QCOMPARE(ModelManager::sha256(path), sha256Hex({}));
        // A file that is not there throws, so it cannot be mistaken for an empty one.
        QVERIFY_THROWS_EXCEPTION(std::exception, ModelManager::sha256(env_->path("absent.bin")));
    }
};

// Only an event loop is needed: the alerts and opened pages go to SimDesktop, so the tests run
// without a display.
QTEST_GUILESS_MAIN(ModelDownloadTest)
#include "ModelDownloadTest.moc"
