// The model host's manifest document.

#include "FuzzCheck.h"
#include "recognition/ModelDescriptor.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdio>

using namespace talvenor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QString error;
    const auto manifest = ModelManifest::decode(bytes, &error);
    // A refusal always says why; an accepted document never carries an error.
    FUZZ_CHECK(bool(manifest) == error.isEmpty());
    if (!manifest)
        return 0;
    for (const ModelDescriptor& model : manifest->models) {
        // What the install marker keeps of a model reads back, and records the same model.
        // (Addresses are compared as written: Qt keeps a '#' inside a fragment as it came
        // but reads the "%23" it writes for it back encoded, the same address either way.)
        const QByteArray written = model.encoded();
        QString again;
        const auto back = ModelDescriptor::decode(written, &again);
        FUZZ_CHECK(back.has_value());
        if (back->encoded() != written)
            std::fprintf(stderr, "written: %s\nagain:   %s\n", written.constData(), back->encoded().constData());
        FUZZ_CHECK(back->encoded() == written);
        FUZZ_CHECK(back->id == model.id && back->files.size() == model.files.size());
        for (qsizetype i = 0; i < model.files.size(); ++i)
            FUZZ_CHECK(back->files[i].bytes == model.files[i].bytes && back->files[i].name == model.files[i].name);
        (void)model.hasSafeNames();
    }
    return 0;
}
