/*
 * Passes key presses and button clicks from the test straight to the subscribed handlers, through
 * one subject for each kind of event.
 */
#pragma once

#include "platform/InputMonitor.h"

namespace talvenor {

// Key presses typed by the test; `available` false behaves like a desktop without X11.
class SimInputMonitor final : public InputMonitor {
public:
    bool available = true;

    Subscription watchKeyDowns(std::function<void(const GlobalKeyEvent&)> handler) override
    {
        // Asked only when subscribing: turning `available` off later leaves earlier subscriptions
        // in place, and a refused caller gets an empty Subscription.
        if (!available)
            return {};
        return keys_.subscribe(std::move(handler));
    }
    Subscription watchButtonDowns(std::function<void(const GlobalButtonEvent&)> handler) override
    {
        if (!available)
            return {};
        return buttons_.subscribe(std::move(handler));
    }
    void press(const GlobalKeyEvent& event) { keys_.send(event); }
    void click(const GlobalButtonEvent& event) { buttons_.send(event); }
    int watchers() const { return keys_.subscriberCount(); }
    int buttonWatchers() const { return buttons_.subscriberCount(); }

private:
    Subject<GlobalKeyEvent> keys_;
    Subject<GlobalButtonEvent> buttons_;
};

} // namespace talvenor
