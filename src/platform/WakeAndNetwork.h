#pragma once

// When this computer wakes from sleep and when its network path changes: what the voice
// presence re-registers on. Callbacks arrive on the main thread.

#include <QStringList>

#include <functional>
#include <memory>

namespace talvenor {

class WakeAndNetwork {
public:
    virtual ~WakeAndNetwork() = default;
    // `woke` after each resume; `path` with whether the network is usable and the list of
    // interfaces ("type:name"), first once when watching starts and then after each change.
    virtual void watch(std::function<void()> woke, std::function<void(bool satisfied, QStringList interfaces)> path) = 0;
    virtual void stopWatching() = 0;

    // logind's PrepareForSleep on the system bus and Qt's network information.
    static std::unique_ptr<WakeAndNetwork> makeSystem();
};

} // namespace talvenor
