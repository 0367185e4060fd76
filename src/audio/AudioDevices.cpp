/*
 * Narrows the sound server's answers to plain id, UID and name records, and keeps no state between
 * calls. Lookup by UID searches the filtered input list, while the default input and the id lookup
 * go straight to the server. Changing the default input is a write followed by polling through
 * defaultInput(), with ClockSleep suspending the coroutine between checks.
 */
#include "audio/AudioDevices.h"

#include "foundation/Clock.h"

#include <coroutine>

namespace talvenor::AudioDevices {

namespace {

// Suspends a coroutine for `seconds` of the process clock; it resumes on the main thread.
struct ClockSleep {
    double seconds;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        Clock::shared().after(seconds, nullptr, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

} // namespace

std::vector<AudioInputDevice> inputDevices()
{
    std::vector<AudioInputDevice> list;
    for (const AudioSystemDevice& d : AudioSystem::shared().inputDevices()) {
        if (d.inputChannels <= 0 || d.uid.isEmpty() || d.name.isEmpty())
            continue;
        // The feed can also be listed under its UID with ".monitor" appended, so that form is
        // dropped too.
        if (d.uid == virtualMicrophoneUID || d.uid == virtualFeedUID || d.uid == virtualFeedUID + QStringLiteral(".monitor"))
            continue;
        list.push_back(AudioInputDevice{d.id, d.uid, d.name});
    }
    return list;
}

std::optional<AudioInputDevice> device(const QString& uid)
{
    // The list is a temporary that lives until the loop ends, so the match can be moved out of it.
    for (AudioInputDevice& d : inputDevices())
        if (d.uid == uid)
            return std::move(d);
    return std::nullopt;
}

std::optional<uint32_t> deviceID(const QString& uid)
{
    return AudioSystem::shared().deviceID(uid);
}

std::optional<AudioInputDevice> defaultInput()
{
    // The virtual devices are not filtered here: if one is the system default, it is returned.
    const auto d = AudioSystem::shared().defaultInput();
    if (!d || d->uid.isEmpty() || d->name.isEmpty())
        return std::nullopt;
    return AudioInputDevice{d->id, d->uid, d->name};
}

std::optional<QString> string(uint32_t id, StringProperty property)
{
    return property == StringProperty::uid ? AudioSystem::shared().deviceUID(id)
                                           : AudioSystem::shared().deviceName(id);
}

Transport transport(uint32_t id)
{
    return AudioSystem::shared().transport(id);
}

bool defaultOutputIsBuiltInSpeakers()
{
    const auto output = AudioSystem::shared().defaultOutput();
    if (!output || output->transport != Transport::builtIn)
        return false;
    // A port that cannot be read counts as the speakers.
    return !output->headphones.value_or(false);
}

QCoro::Task<bool> setDefaultInput(uint32_t id)
{
    if (!AudioSystem::shared().writeDefaultInput(id))
        co_return false;
    // The first check runs at once and the tenth after nine waits, about 0.45 s in; a default
    // without a UID or name counts as not yet changed.
    for (int check = 0; check < 10; ++check) {
        if (check > 0)
            co_await ClockSleep{0.05};
        const auto current = defaultInput();
        if (current && current->id == id)
            co_return true;
    }
    // One last pause, so a timeout is reported after about 0.5 s.
    co_await ClockSleep{0.05};
    co_return false;
}

} // namespace talvenor::AudioDevices
