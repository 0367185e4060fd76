/*
 * Keeps one process-wide factory for encoders and passes each request for a writer to it.
 * installModule() installs a factory that resolves the module's entry when a writer is asked for,
 * not at installation. On the failure paths here the descriptor is closed, since the caller has
 * already given it up.
 */
#include "meetings/AudioFileWriter.h"

#include "foundation/Log.h"
#include "foundation/ProgramModule.h"

#include <mutex>

#include <unistd.h>

namespace talvenor {

namespace {
std::mutex factoryLock;
AudioFileWriter::Factory& installed()
{
    static AudioFileWriter::Factory factory;
    return factory;
}
} // namespace

void AudioFileWriter::installFactory(Factory factory)
{
    std::lock_guard lock(factoryLock);
    installed() = std::move(factory);
}

std::unique_ptr<AudioFileWriter> AudioFileWriter::makeWriter(int fd, const AudioFileSettings& settings,
                                                             QString* error)
{
    // Works on a copy, so the lock is not held while a factory loads a module or opens an encoder,
    // and a factory installed meanwhile cannot destroy the one in use.
    Factory factory;
    {
        std::lock_guard lock(factoryLock);
        factory = installed();
    }
    if (!factory) {
        if (fd >= 0)
            ::close(fd);
        if (error)
            *error = QStringLiteral("This build has no audio file encoder");
        return nullptr;
    }
    return factory(fd, settings, error);
}

void AudioFileWriter::installModule(const QString& path)
{
    struct Module {
        explicit Module(const QString& path) : library(path) {}
        ProgramModule library;
        std::once_flag logged;
    };
    // Shared because std::function copies its callable and a once_flag cannot be copied; every
    // copy of the factory thus uses the same library and the same log-once flag.
    auto module = std::make_shared<Module>(path);
    installFactory([module](int fd, const AudioFileSettings& settings, QString* error) -> std::unique_ptr<AudioFileWriter> {
        QString failure;
        const auto make = reinterpret_cast<MakeAudioFileWriterEntry>(module->library.resolve(makeAudioFileWriterSymbol, &failure));
        if (!make) {
            std::call_once(module->logged, [&] {
                Log::write(QStringLiteral("MeetingRecorder"),
                           QStringLiteral("The audio file encoder could not be loaded: ") + failure);
            });
            if (fd >= 0)
                ::close(fd);
            if (error)
                *error = QStringLiteral("The audio file encoder could not be loaded: ") + failure;
            return nullptr;
        }
        return std::unique_ptr<AudioFileWriter>(make(fd, &settings, error));
    });
}

} // namespace talvenor
