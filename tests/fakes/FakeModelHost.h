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

} // namespace talvenor::test
