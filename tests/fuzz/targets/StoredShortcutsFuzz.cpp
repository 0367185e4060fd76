// The stored shortcuts: the settings value that maps actions to key combinations.

#include "FuzzCheck.h"
#include "app/ShortcutStore.h"

#include <cstdint>

using namespace talvenor;

// Feeds arbitrary bytes to the decoder and, when they yield a mapping, requires that encoding it
// and decoding the result gives an equal mapping. Bytes the decoder rejects end the run without a
// failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto mapping = ShortcutStore::decode(bytes);
    if (!mapping)
        return 0;
    FUZZ_CHECK(mapping->size() <= 2);
    const QByteArray written = ShortcutStore::encode(*mapping);
    const auto back = ShortcutStore::decode(written);
    FUZZ_CHECK(back.has_value());
    // Compares mappings, not bytes, because the input may be another spelling.
    FUZZ_CHECK(*back == *mapping);
    for (const auto& [action, shortcut] : *mapping) {
        FUZZ_CHECK(!shortcut.display().isEmpty());
        (void)shortcut.isFunctionKey();
    }
    return 0;
}
