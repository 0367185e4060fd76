#pragma once

#include "recognition/ModelDescriptor.h"

#include <QList>
#include <QUrl>

namespace talvenor {

// The model host: the build's setting, or TALVENOR_MODELS_URL when set (tests).
QUrl modelsHost();
// "<model host>/models/models.json".
QUrl manifestURL();

// The eleven models compiled in, in search order. Their digests are not known to the build:
// each file carries ModelDescriptor::unknownDigest until a manifest supplies the real one.
QList<ModelDescriptor> builtInCatalog();

} // namespace talvenor
