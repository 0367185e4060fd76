#pragma once

// The model host on a FakeService: the manifest route, and pointing the model manager at the
// fake (TALVENOR_MODELS_URL plus trust in the fake's authority) for a scope.

#include "fakes/FakeService.h"

#include <QJsonArray>
#include <QJsonObject>

namespace talvenor::test {

class ModelHostOverride {
public:
    // `trust`: whether clients trust the fake's authority (false shows a refused certificate).
    explicit ModelHostOverride(const FakeService& service, bool trust = true);
    ~ModelHostOverride();
    ModelHostOverride(const ModelHostOverride&) = delete;
    ModelHostOverride& operator=(const ModelHostOverride&) = delete;

private:
    QByteArray previous_;
    bool hadPrevious_;
};

// Answers GET /models/models.json with `response`.
void serveManifest(FakeService& service, const FakeResponse& response);
// A manifest document {"version": 1, "models": [...]}.
FakeResponse manifestResponse(const QJsonArray& models, int version = 1);

// A valid manifest entry: four files named encoder/decoder/joiner/tokens on `host`.
QJsonObject manifestModel(const QString& id, const QStringList& languages, const QString& host = "https://cdn.example");

// One file of a model the fake serves, and how the fake serves it.
struct HostedFile {
    enum class Serving {
        whole,       // the content, status 200
        oneByteOff,  // the content with its middle byte changed (the published digest stays)
        missing,     // 404
        stalled,     // half the content, then the connection stays open without another byte
        cutOff,      // half the content, then the connection drops
    };
    QString name;
    QByteArray content;
    Serving serving = Serving::whole;
    bool upperCaseDigest = false; // publish the digest in upper case
};

// Serves `files` under /files/<id>/<name> on `service` and answers the model's manifest entry:
// https addresses on the fake, the real SHA-256 of each content and its real size.
QJsonObject hostModel(FakeService& service, const QString& id, const QStringList& languages,
                      const QList<HostedFile>& files);
// Like hostModel, with each content read from a file on disk as the client takes it.
QJsonObject hostModelFromDisk(FakeService& service, const QString& id, const QStringList& languages,
                              const QStringList& paths);

// SHA-256 of `content` as 64 lower-case hexadecimal digits.
QString sha256Hex(const QByteArray& content);

} // namespace talvenor::test
