// Runs a fuzz target once over every file of the corpus folders (or files) it is given,
// without fuzzing: the normal build replays the corpus so a regression fails a test.
//   fuzz_replay <target> <folder or file>…

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <cstdio>
#include <cstring>

// Every target's entry, renamed per target by the build.
#define FUZZ_ENTRY(name) extern "C" int fuzz_entry_##name(const uint8_t* data, size_t size);
#include "FuzzEntries.inc"
#undef FUZZ_ENTRY

namespace {

using Entry = int (*)(const uint8_t*, size_t);

struct Target {
    const char* name;
    Entry entry;
};

#define FUZZ_ENTRY(name) {#name, fuzz_entry_##name},
constexpr Target targets[] = {
#include "FuzzEntries.inc"
};
#undef FUZZ_ENTRY

} // namespace

int main(int argc, char** argv)
{
    Entry LLVMFuzzerTestOneInput = nullptr;
    for (const Target& target : targets) {
        if (argc > 1 && std::strcmp(argv[1], target.name) == 0)
            LLVMFuzzerTestOneInput = target.entry;
    }
    if (!LLVMFuzzerTestOneInput) {
        std::fprintf(stderr, "usage: %s <target> <corpus folder or file>…\n", argv[0]);
        return 2;
    }
    int replayed = 0;
    for (int i = 2; i < argc; ++i) {
        const QString path = QString::fromLocal8Bit(argv[i]);
        QStringList files;
        if (QFileInfo(path).isDir()) {
            QDirIterator it(path, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                files << it.next();
            files.sort();
        } else {
            files << path;
        }
        for (const QString& name : files) {
            QFile file(name);
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(name));
                return 2;
            }
            const QByteArray bytes = file.readAll();
            std::fprintf(stderr, "replaying %s\n", qPrintable(name));
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "no corpus files found\n");
        return 2;
    }
    std::fprintf(stderr, "replayed %d inputs\n", replayed);
    return 0;
}
