// The ringer's watch on the desktop's default sound output, through the sound server's own
// change notifications: Qt Multimedia's device list does not tell when only the default moves.

#include "phone/Ringtones.h"
#include "platform/AudioSystem.h"

namespace talvenor {

namespace {

// Main thread.
class ServerOutputWatch final : public OutputWatch {
public:
    ~ServerOutputWatch() override { unlisten(); }

    std::optional<QString> defaultOutputName() const override
    {
        const auto output = AudioSystem::shared().defaultOutput();
        if (!output || output->name.isEmpty())
            return std::nullopt;
        return output->name;
    }

    bool listen(std::function<void()> changed) override
    {
        unlisten();
        listener_ = AudioSystem::shared().addListener(AudioSystemEvent::defaultOutput, 0, std::move(changed));
        return listener_.has_value();
    }

    void unlisten() override
    {
        if (listener_)
            AudioSystem::shared().removeListener(*listener_);
        listener_.reset();
    }

private:
    std::optional<int> listener_;
};

} // namespace

std::unique_ptr<OutputWatch> makeServerOutputWatch()
{
    return std::make_unique<ServerOutputWatch>();
}

} // namespace talvenor
