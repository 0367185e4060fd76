#pragma once

#include "platform/InputMonitor.h"

namespace talvenor {

// Key presses typed by the test; `available` false behaves like a desktop without X11.
class SimInputMonitor final : public InputMonitor {
public:
    bool available = true;

    Subscription watchKeyDowns(std::function<void(const GlobalKeyEvent&)> handler) override
    {
        if (!available)
            return {};
        return keys_.subscribe(std::move(handler));
    }
    void press(const GlobalKeyEvent& event) { keys_.send(event); }
    int watchers() const { return keys_.subscriberCount(); }

private:
    Subject<GlobalKeyEvent> keys_;
};

} // namespace talvenor
