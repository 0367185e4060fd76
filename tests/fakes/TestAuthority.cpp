/*
 * Builds a throwaway certificate chain by running the openssl command in a temporary folder, then
 * loads the results into Qt objects. The steps depend on their order, since later ones read files
 * that earlier ones wrote: authority key, self-signed certificate, server key, signing request,
 * signed server certificate. A failing step ends the process through qFatal, so callers never have
 * to handle a half-made authority.
 */
#include "fakes/TestAuthority.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>

namespace talvenor::test {

namespace {

void runOpenssl(const QString& dir, const QStringList& arguments)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    // Error output is merged in, so the readAll() in the failure message shows what openssl
    // complained about.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), arguments);
    // waitForFinished is also false when the program could not be started, so a missing openssl
    // ends here too, as does a run of over 30 seconds.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        qFatal("openssl %s failed: %s", qPrintable(arguments.join(' ')), p.readAll().constData());
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return f.readAll();
}

} // namespace

TestAuthority::TestAuthority()
{
    // The folder and the key files in it are deleted when the constructor returns; by then the PEM
    // data has been read into memory.
    QTemporaryDir dir;
    if (!dir.isValid())
        qFatal("no temporary folder for the test authority");
    const QString d = dir.path();

    QFile ext(dir.filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly))
        qFatal("cannot write the certificate extensions");
    // Clients match the host against subjectAltName, so the address and the name both have to be
    // listed.
    ext.write("basicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // Closing flushes the buffered text, which openssl reads from disk in the signing step.
    ext.close();

    // EC keys: made in milliseconds, also under the sanitizers.
    const QStringList ecKey = {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out"};
    // The shared arguments end with "-out", so the file name appended here completes that option.
    runOpenssl(d, ecKey + QStringList{"ca.key"});
    runOpenssl(d, {"req", "-x509", "-new", "-key", "ca.key", "-sha256", "-days", "2",
                   "-subj", "/CN=Talvenor Test Authority",
                   "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", "ca.pem"});
    runOpenssl(d, ecKey + QStringList{"server.key"});
    runOpenssl(d, {"req", "-new", "-key", "server.key", "-subj", "/CN=localhost", "-out", "server.csr"});
    runOpenssl(d, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                   "-CAcreateserial", "-days", "2", "-sha256", "-extfile", "server.ext", "-out", "server.pem"});

    ca_ = QSslCertificate(readFile(dir.filePath("ca.pem")), QSsl::Pem);
    serverCert_ = QSslCertificate(readFile(dir.filePath("server.pem")), QSsl::Pem);
    // The algorithm given here must match the generated key type, or the key loads as null.
    serverKey_ = QSslKey(readFile(dir.filePath("server.key")), QSsl::Ec, QSsl::Pem);
    if (ca_.isNull() || serverCert_.isNull() || serverKey_.isNull())
        qFatal("the test authority's certificates did not load");
}

const TestAuthority& TestAuthority::shared()
{
    // Built on the first call; C++ makes this initialisation thread-safe.
    static const TestAuthority authority;
    return authority;
}

} // namespace talvenor::test
