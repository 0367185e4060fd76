// Downloading and verifying one large model file from the loopback model host over TLS,
// against fetching the same file to disk with curl and hashing it with sha256sum, in the same
// run. Also reports how far the process's peak resident memory grows during the download:
// files must stream to disk, never sit in memory.
//
//   build/dev/bench/model_download [megabytes]     (default 200)

#include "fakes/FakeModelHost.h"
#include "foundation/SerialQueue.h"
#include "foundation/TlsTrust.h"
#include "recognition/ModelManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

using namespace talvenor;
using namespace talvenor::test;

namespace {

// A /proc/self/status figure in KiB.
qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts counting the peak resident size afresh from the current size.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    process.start(program, arguments);
    loop.exec(); // the fake host answers from this loop while the child runs
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAllStandardError().constData());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 200;
    QTemporaryDir work;
    qputenv("TMPDIR", work.filePath("tmp").toUtf8());
    QDir().mkpath(work.filePath("tmp"));
    qputenv("TALVENOR_MODELS_ROOT", work.filePath("models").toUtf8());

    // The served file, written in pieces.
    const QString served = work.filePath("encoder.onnx");
    {
        QFile out(served);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        QByteArray piece(1 << 20, Qt::Uninitialized);
        QRandomGenerator generator(42);
        for (qint64 i = 0; i < megabytes; ++i) {
            generator.fillRange(reinterpret_cast<quint32*>(piece.data()), piece.size() / 4);
            out.write(piece);
        }
    }
    const qint64 bytes = megabytes << 20;

    // The host runs on its own thread, as a real one runs apart from the client: curl and the
    // model manager then meet the same server.
    SerialQueue hostThread(QStringLiteral("bench-model-host"));
    std::unique_ptr<FakeService> host;
    // The host goes on its own thread, on every way out.
    struct HostEnd {
        SerialQueue& thread;
        std::unique_ptr<FakeService>& host;
        ~HostEnd() { thread.sync([this] { host.reset(); }); }
    } hostEnd{hostThread, host};
    QJsonObject entry;
    QList<QSslCertificate> authority;
    hostThread.sync([&] {
        host = std::make_unique<FakeService>();
        entry = hostModelFromDisk(*host, QStringLiteral("bench"), {QStringLiteral("eng")}, {served});
        authority = host->caCertificates();
    });
    TlsTrust::addCaCertificates(authority);
    QString error;
    const ModelDescriptor model = *ModelDescriptor::fromJson(entry, &error);
    const QString url = model.files.first().url.toString();
    const QString ca = work.filePath("ca.pem");
    {
        QFile pem(ca);
        pem.open(QIODevice::WriteOnly);
        for (const QSslCertificate& c : authority)
            pem.write(c.toPem());
    }

    // The yardstick: curl to disk, then sha256sum.
    QElapsedTimer timer;
    timer.start();
    if (!run(QStringLiteral("curl"), {"-sS", "--fail", "--cacert", ca, "-o", work.filePath("curl.bin"), url}))
        return 1;
    if (!run(QStringLiteral("sha256sum"), {work.filePath("curl.bin")}))
        return 1;
    const double yardstick = double(timer.nsecsElapsed()) / 1e9;
    QFile::remove(work.filePath("curl.bin"));

    // The model manager: transfer, verification, move into place, marker.
    ModelManager manager;
    manager.catalog = QList<ModelDescriptor>{model};
    const qint64 rssBefore = statusKiB("VmRSS:");
    resetPeak();
    timer.restart();
    manager.download(model);
    while (manager.unfinishedDownloads() > 0 || manager.progress().contains(model.id))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double ours = double(timer.nsecsElapsed()) / 1e9;
    const qint64 peak = statusKiB("VmHWM:");

    if (!manager.installedIds().contains(model.id)) {
        std::fprintf(stderr, "download failed: %s\n", qPrintable(manager.lastError().value_or("?")));
        return 1;
    }
    const double mb = double(bytes) / 1e6;
    std::printf("file: %lld MiB\n", static_cast<long long>(megabytes));
    std::printf("curl + sha256sum: %.2f s (%.1f MB/s)\n", yardstick, mb / yardstick);
    std::printf("download + verify: %.2f s (%.1f MB/s)\n", ours, mb / ours);
    timer.restart();
    ModelManager::sha256(served);
    const double digestOnly = double(timer.nsecsElapsed()) / 1e9;
    timer.restart();
    run(QStringLiteral("sha256sum"), {served});
    const double sha256sumOnly = double(timer.nsecsElapsed()) / 1e9;
    std::printf("  of which digests alone: ours %.2f s, sha256sum %.2f s\n", digestOnly, sha256sumOnly);
    std::printf("ratio: %.2fx (target under 1.5x)\n", ours / yardstick);
    std::printf("peak RSS growth: %.1f MiB (target under 32 MiB)\n", double(peak - rssBefore) / 1024.0);
    return 0;
}
