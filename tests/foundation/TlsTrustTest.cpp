// Authorities named the way OpenSSL programs expect (SSL_CERT_FILE, SSL_CERT_DIR) are
// trusted next to the system's: read from files and folders (off the main thread when
// the program asks so), and used by real connections to a loopback service whose
// authority nothing else trusts.

#include "fakes/FakeService.h"
#include "fakes/TestAuthority.h"
#include "foundation/Log.h"
#include "foundation/TlsTrust.h"
#include "services/HttpExchange.h"
#include "support/AwaitTask.h"
#include "support/EventLoopWatch.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <sys/stat.h>

using namespace talvenor;
using namespace talvenor::test;

namespace {

void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(data);
}

// Does an HTTPS GET to `service` complete with the current trust?
bool reaches(const FakeService& service)
{
    try {
        const HttpAnswer answer =
            await(Http::send(Http::request(QUrl(service.baseUrl().toString() + "/ping")), "GET", {}, 10));
        return answer.isHttp && answer.status == 200;
    } catch (const TransportError&) {
        return false;
    }
}

} // namespace

class TlsTrustTest : public QObject {
    Q_OBJECT
    TestEnv env;
    QTemporaryDir dir;
    // Only the environment names this one; FakeService alone never adds it anywhere.
    TestAuthority company;
    TestAuthority other;
    TestAuthority third;

    QString path(const QString& name) const { return dir.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // The process reads the variables once; set them before it does. The file is a
        // pipe that the first test feeds, so the reading waits for it as for a slow disk.
        QCOMPARE(::mkfifo(QFile::encodeName(path("company.fifo")).constData(), 0600), 0);
        qputenv("SSL_CERT_FILE", path("company.fifo").toUtf8());
        QVERIFY(QDir().mkpath(path("hashed")));
        writeFile(path("hashed/third.pem"), third.caCertificate().toPem());
        QVERIFY(QFile::link(path("hashed/third.pem"), path("hashed/5d1a7e2b.0")));
        qputenv("SSL_CERT_DIR", (path("missing-folder") + ":" + path("hashed")).toUtf8());
    }
    void cleanupTestCase()
    {
        qunsetenv("SSL_CERT_FILE");
        qunsetenv("SSL_CERT_DIR");
    }

    // The authorities are read on a worker thread: the program goes on while a slow source
    // is read, and the first connection waits for them rather than going out without.
    void authoritiesAreReadOffTheMainThread()
    {
        Log::Capture log;
        FakeService byCompany(company);
        byCompany.route("GET", "/ping", [](const FakeRequest&) { return FakeResponse::text("pong"); });
        EventLoopWatch loops;
        TlsTrust::loadInBackground(); // returns although nobody has written the pipe yet
        QCoro::Task<HttpAnswer> ping =
            Http::send(Http::request(QUrl(byCompany.baseUrl().toString() + "/ping")), "GET", {}, 60);
        QTest::qWait(300);
        QVERIFY(!ping.isReady());

        QFile pipe(path("company.fifo"));
        QVERIFY(pipe.open(QIODevice::WriteOnly));
        pipe.write(company.caCertificate().toPem());
        pipe.close();
        QTRY_VERIFY_WITH_TIMEOUT(ping.isReady(), 60000);
        QCOMPARE(loops.deepestNesting(), 0);
        const HttpAnswer answer = await(std::move(ping));
        QCOMPARE(answer.status, 200);
        QVERIFY(log.contains("[TlsTrust] Trusting 1 authorities from SSL_CERT_FILE "));
        QVERIFY(log.contains("is not a readable folder"));
    }

    void locations_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("dirs");
        QTest::addColumn<QStringList>("trusted"); // "company", "other", "third"
        QTest::addColumn<QStringList>("logged");

        QTest::newRow("nothing named") << QString() << QStringList{} << QStringList{} << QStringList{};
        QTest::newRow("a file with two") << "two.pem" << QStringList{} << QStringList{"company", "other"}
                                         << QStringList{"Trusting 2 authorities from SSL_CERT_FILE "};
        QTest::newRow("a folder with hashed and plain names")
            << QString() << QStringList{"mixed"} << QStringList{"company", "other"}
            << QStringList{"Trusting 2 authorities from SSL_CERT_DIR ", "(1 other files skipped)"};
        QTest::newRow("two folders, one file, duplicates once")
            << "company.pem" << QStringList{"mixed", "thirdonly"} << QStringList{"company", "other", "third"}
            << QStringList{"Trusting 1 authorities from SSL_CERT_DIR "};
        QTest::newRow("a missing file")
            << "absent.pem" << QStringList{} << QStringList{}
            << QStringList{"could not be read: ", "; no authority taken from it"};
        QTest::newRow("a corrupt file") << "corrupt.pem" << QStringList{} << QStringList{}
                                        << QStringList{"holds no readable PEM certificate; no authority taken from it"};
        QTest::newRow("a cut-off certificate") << "cut.pem" << QStringList{} << QStringList{}
                                               << QStringList{"holds no readable PEM certificate"};
        QTest::newRow("a folder without certificates")
            << QString() << QStringList{"empty"} << QStringList{}
            << QStringList{"holds no readable PEM certificate; no authority taken from it"};
        QTest::newRow("a missing folder") << QString() << QStringList{"absent"} << QStringList{}
                                          << QStringList{"is not a readable folder; no authority taken from it"};
        QTest::newRow("a corrupt file beside a good folder")
            << "corrupt.pem" << QStringList{"thirdonly"} << QStringList{"third"}
            << QStringList{"holds no readable PEM certificate", "Trusting 1 authorities from SSL_CERT_DIR "};
    }
    void locations()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, dirs);
        QFETCH(QStringList, trusted);
        QFETCH(QStringList, logged);

        QTemporaryDir files;
        const auto at = [&](const QString& name) { return files.filePath(name); };
        writeFile(at("two.pem"), company.caCertificate().toPem() + "\n" + other.caCertificate().toPem());
        writeFile(at("company.pem"), company.caCertificate().toPem());
        writeFile(at("corrupt.pem"), "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
        writeFile(at("cut.pem"), company.caCertificate().toPem().left(300));
        for (const char* sub : {"mixed", "thirdonly", "empty"})
            QVERIFY(QDir().mkpath(at(sub)));
        // OpenSSL's c_rehash layout: hashed names linking to the files, and plain files.
        writeFile(at("mixed/company.crt"), company.caCertificate().toPem());
        QVERIFY(QFile::link(at("mixed/company.crt"), at("mixed/3f2a91c0.0")));
        writeFile(at("mixed/b7c1e0aa.0"), other.caCertificate().toPem());
        writeFile(at("mixed/README"), "not a certificate");
        writeFile(at("thirdonly/third.pem"), third.caCertificate().toPem());
        writeFile(at("empty/notes.txt"), "nothing here");

        QStringList dirPaths;
        for (const QString& d : dirs)
            dirPaths << at(d);
        Log::Capture log;
        const QList<QSslCertificate> found =
            TlsTrust::authoritiesFromOpenSslLocations(file.isEmpty() ? QString() : at(file), dirPaths.join(':'));

        QStringList names;
        for (const QSslCertificate& c : found)
            names << (c == company.caCertificate() ? "company" : c == other.caCertificate() ? "other"
                      : c == third.caCertificate() ? "third" : "unknown");
        names.sort();
        QCOMPARE(names, trusted);
        for (const QString& line : logged)
            QVERIFY2(log.contains("[TlsTrust] ") && log.contains(line), qPrintable(log.lines().join('\n')));
        if (logged.isEmpty())
            QVERIFY2(log.lines().isEmpty(), qPrintable(log.lines().join('\n')));
    }

    // The variables of the process, read once, serve real connections next to the
    // system's authorities, and survive the test hooks' clearing of added authorities.
    void environmentAuthoritiesServeConnections()
    {
        Log::Capture log;
        FakeService byCompany(company);
        FakeService byThird(third);
        FakeService byOther(other);
        for (FakeService* service : {&byCompany, &byThird, &byOther})
            service->route("GET", "/ping", [](const FakeRequest&) { return FakeResponse::text("pong"); });

        QVERIFY(reaches(byCompany));
        QVERIFY(reaches(byThird));
        QVERIFY2(!reaches(byOther), "an authority nobody named must not be trusted");

        TlsTrust::clearAddedCaCertificates();
        QVERIFY(reaches(byCompany));
        QVERIFY(!TlsTrust::configuration().caCertificates().isEmpty());
        QCOMPARE(TlsTrust::configuration().peerVerifyMode(), QSslSocket::VerifyPeer);
    }

    // The transcription socket takes its configuration from the same place.
    void webSocketTrustsTheEnvironment()
    {
        FakeService service(company);
        service.webSocket("/socket", [](const FakeRequest&, QWebSocket*) {});
        QWebSocket socket;
        socket.setSslConfiguration(TlsTrust::configuration());
        QSignalSpy connected(&socket, &QWebSocket::connected);
        QUrl url = service.baseUrl();
        url.setScheme("wss");
        url.setPath("/socket");
        socket.open(url);
        QVERIFY(connected.wait(10000));
        socket.close();
        QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    }
};

QTEST_MAIN(TlsTrustTest)
#include "TlsTrustTest.moc"
