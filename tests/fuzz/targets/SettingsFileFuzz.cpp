// The settings file, as the store reads it at start-up.

#include "FuzzCheck.h"
#include "foundation/DefaultsStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>

using namespace talvenor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QStringList unreadable;
    const auto values = DefaultsStore::decodeFile(bytes, &unreadable);
    if (values) {
        // What the store writes reads back as the same values.
        const QByteArray written = DefaultsStore::encodeFile(*values);
        QStringList none;
        const auto back = DefaultsStore::decodeFile(written, &none);
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(none.isEmpty());
        FUZZ_CHECK(*back == *values);
        FUZZ_CHECK(DefaultsStore::encodeFile(*back) == written);
    }

    // The store over the same file, and every typed reading of every key.
    static QTemporaryDir folder;
    FUZZ_CHECK(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("defaults.json"));
    // Each unreadable file is kept aside under a name of its own ("defaults.json.corrupt-…").
    const auto keptAside = [] {
        return QDir(folder.path()).entryList({QStringLiteral("defaults.json.corrupt*")}, QDir::Files);
    };
    for (const QString& name : keptAside())
        QFile::remove(folder.filePath(name));
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(bytes) == bytes.size());
    }
    DefaultsStore store(path);
    // An unreadable file is kept aside, never lost.
    FUZZ_CHECK(bool(values) == keptAside().isEmpty());
    if (values) {
        for (const auto& [key, value] : *values) {
            FUZZ_CHECK(store.object(key) == std::optional<DefaultsStore::Value>(value));
            (void)store.boolValue(key);
            (void)store.storedBool(key);
            (void)store.integer(key);
            (void)store.doubleValue(key);
            (void)store.string(key);
            (void)store.storedString(key);
            (void)store.data(key);
        }
    }
    return 0;
}
