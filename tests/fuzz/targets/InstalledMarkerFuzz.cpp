// The install marker a model folder holds: one model's description as JSON.

#include "FuzzCheck.h"
#include "recognition/ModelDescriptor.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>

using namespace talvenor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QString error;
    const auto model = ModelDescriptor::decode(bytes, &error);
    FUZZ_CHECK(bool(model) == error.isEmpty());
    if (!model)
        return 0;
    const QByteArray written = model->encoded();
    FUZZ_CHECK(!written.contains('\n'));
    QString again;
    const auto back = ModelDescriptor::decode(written, &again);
    FUZZ_CHECK(back.has_value());
    // Compared as written: see the manifest target on addresses with a '#' in the fragment.
    FUZZ_CHECK(back->encoded() == written);
    FUZZ_CHECK(back->files.size() == model->files.size());
    for (qsizetype i = 0; i < model->files.size(); ++i)
        FUZZ_CHECK(back->files[i].bytes == model->files[i].bytes);
    if (model->hasSafeNames()) {
        FUZZ_CHECK(ModelDescriptor::isSafePathComponent(model->id));
        FUZZ_CHECK(!model->id.contains(QLatin1Char('/')));
    }
    return 0;
}
