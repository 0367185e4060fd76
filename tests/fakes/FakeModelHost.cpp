#include "fakes/FakeModelHost.h"

#include "foundation/TlsTrust.h"

namespace talvenor::test {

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

} // namespace talvenor::test
