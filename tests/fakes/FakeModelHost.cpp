/*
 * Builds model manifests, serves the files they list from a FakeService, and points the client at
 * that service through an environment variable. manifestModel makes an entry with placeholder file
 * data and registers no routes, while hostModel and hostModelFromDisk register routes for the
 * files and publish digests computed from the content. A caller gathers the entries in an array,
 * wraps it with manifestResponse and passes the result to serveManifest.
 */
#include "fakes/FakeModelHost.h"

#include "foundation/TlsTrust.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace talvenor::test {

// Both members are read before the body overwrites the variable. An unset variable and one set to
// an empty value both read as an empty array, so hadPrevious_ keeps the difference for the
// destructor.
ModelHostOverride::ModelHostOverride(const FakeService& service, bool trust)
    : previous_(qgetenv("TALVENOR_MODELS_URL")), hadPrevious_(qEnvironmentVariableIsSet("TALVENOR_MODELS_URL"))
{
    qputenv("TALVENOR_MODELS_URL", service.baseUrl().toEncoded());
    if (trust)
        TlsTrust::addCaCertificates(service.caCertificates());
}

ModelHostOverride::~ModelHostOverride()
{
    if (hadPrevious_)
        qputenv("TALVENOR_MODELS_URL", previous_);
    else
        qunsetenv("TALVENOR_MODELS_URL");
    TlsTrust::clearAddedCaCertificates();
}

void serveManifest(FakeService& service, const FakeResponse& response)
{
    // The handler holds its own copy of the response. A second call replaces the first manifest,
    // because route() swaps the handler when method and path are the same.
    service.route("GET", QStringLiteral("/models/models.json"), [response](const FakeRequest&) { return response; });
}

FakeResponse manifestResponse(const QJsonArray& models, int version)
{
    return FakeResponse::json(QJsonDocument(QJsonObject{{"version", version}, {"models", models}}));
}

QJsonObject manifestModel(const QString& id, const QStringList& languages, const QString& host)
{
    QJsonArray files;
    for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}) {
        // Sixty-four letters "a" have the length and alphabet of a SHA-256 digest, so the entry is
        // well formed although no content was hashed for it.
        files.append(QJsonObject{{"name", name},
                                 {"url", host + "/models/" + id + "/" + name},
                                 {"sha256", QString(64, QLatin1Char('a'))},
                                 {"bytes", 1000}});
    }
    return QJsonObject{{"id", id},
                       {"name", "Model " + id},
                       {"languages", QJsonArray::fromStringList(languages)},
                       {"engine", "sherpa-online-transducer"},
                       {"license", "MIT"},
                       {"attribution", "Made for a test."},
                       {"files", files}};
}

QString sha256Hex(const QByteArray& content)
{
    return QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
}

namespace {

QJsonObject modelEntry(const QString& id, const QStringList& languages, const QJsonArray& files)
{
    return QJsonObject{{"id", id},
                       {"name", "Model " + id},
                       {"languages", QJsonArray::fromStringList(languages)},
                       {"engine", "sherpa-online-transducer"},
                       {"license", "MIT"},
                       {"attribution", "Made for a test."},
                       {"files", files}};
}

QString filePath(const QString& id, const QString& name)
{
    return QStringLiteral("/files/") + id + QLatin1Char('/') + name;
}

} // namespace

QJsonObject hostModel(FakeService& service, const QString& id, const QStringList& languages,
                      const QList<HostedFile>& files)
{
    QJsonArray entries;
    for (const HostedFile& file : files) {
        const QString path = filePath(id, file.name);
        // Taken from the content before any damage done below, so a body with a changed byte no
        // longer matches the published digest.
        const QString digest = sha256Hex(file.content);
        entries.append(QJsonObject{{"name", file.name},
                                   {"url", service.baseUrl().toString() + path},
                                   {"sha256", file.upperCaseDigest ? digest.toUpper() : digest},
                                   {"bytes", double(file.content.size())}});
        // The entry is already listed by now, so the manifest names a file for which no route is
        // registered here.
        if (file.serving == HostedFile::Serving::missing)
            continue;
        FakeResponse response = FakeResponse::text(file.content, 200, "application/octet-stream");
        switch (file.serving) {
        case HostedFile::Serving::oneByteOff:
            // Flipping the lowest bit keeps the length: of 5 bytes, the one at index 2 changes and
            // 5 are still announced. An empty body has no byte to change and goes out as it is.
            if (!response.body.isEmpty())
                response.body[response.body.size() / 2] = char(response.body[response.body.size() / 2] ^ 0x01);
            break;
        case HostedFile::Serving::stalled:
            // For 10 bytes of content the head announces 10 and 5 are sent. Empty content gives 0
            // of 0, which is a complete answer and does not stall.
            response.stallAfter = file.content.size() / 2;
            break;
        case HostedFile::Serving::cutOff:
            response.stallAfter = file.content.size() / 2;
            response.closeAfterWriting = true;
            break;
        default:
            break;
        }
        service.route("GET", path, [response](const FakeRequest&) { return response; });
    }
    return modelEntry(id, languages, entries);
}

QJsonObject hostModelFromDisk(FakeService& service, const QString& id, const QStringList& languages,
                              const QStringList& paths)
{
    QJsonArray entries;
    for (const QString& onDisk : paths) {
        const QString name = QFileInfo(onDisk).fileName();
        const QString path = filePath(id, name);
        QFile file(onDisk);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // Hashing from the device avoids holding the whole file in memory. If the file cannot be
        // opened, the digest is that of empty input.
        if (file.open(QIODevice::ReadOnly))
            hash.addData(&file);
        entries.append(QJsonObject{{"name", name},
                                   {"url", service.baseUrl().toString() + path},
                                   {"sha256", QString::fromLatin1(hash.result().toHex())},
                                   {"bytes", double(QFileInfo(onDisk).size())}});
        FakeResponse response = FakeResponse::text({}, 200, "application/octet-stream");
        response.bodyFile = onDisk;
        service.route("GET", path, [response](const FakeRequest&) { return response; });
    }
    return modelEntry(id, languages, entries);
}

} // namespace talvenor::test
