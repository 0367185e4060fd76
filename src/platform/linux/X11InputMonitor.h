#pragma once

// The global key watch on an X11 display (also Xwayland): XInput2 raw key events on
// the root window, over a connection of our own that is open only while someone
// watches. Raw events reach us whichever window has the keyboard and take nothing
// from it. Main thread: the connection is read through a socket notifier.

#include "platform/InputMonitor.h"

#include <memory>

namespace talvenor {

class X11InputMonitor final : public InputMonitor {
public:
    X11InputMonitor();
    ~X11InputMonitor() override;

    Subscription watchKeyDowns(std::function<void(const GlobalKeyEvent&)> handler) override;
    Subscription watchButtonDowns(std::function<void(const GlobalButtonEvent&)> handler) override;

    // True while the connection to the display is open (someone watches).
    bool isConnected() const;
    // Makes a round trip to the display and handles every event it sent before the
    // reply, so events caused by earlier requests (of any client) have been delivered.
    void sync();

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

} // namespace talvenor
