#include "meetings/AudioFileWriter.h"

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

} // namespace talvenor
