#pragma once

// Global hot keys on an X11 display (also Xwayland): passive key grabs on the root
// window over a connection of our own, read on the thread that registers (the main
// thread) through a socket notifier, so it works whatever Qt platform plugin runs.

#include "platform/HotKeyBackend.h"

#include <memory>

namespace talvenor {

class X11HotKeyBackend final : public HotKeyBackend {
public:
    // How a held key's auto-repeat is told apart from real presses: by asking the
    // server to send repeats as presses alone (XKB's detectable auto-repeat), or, where
    // that is missing, by pairing each release with a press of the same time stamp.
    enum class RepeatFilter { detectable, pairing };

    // Connects to $DISPLAY on the first registration, not before. `pairing` is used
    // anyway when the server cannot do detectable auto-repeat.
    explicit X11HotKeyBackend(RepeatFilter filter = RepeatFilter::detectable);
    ~X11HotKeyBackend() override;

    int registerHotKey(quint32 id, quint32 keyCode, quint32 modifiers) override;
    void unregisterHotKey(quint32 id) override;

    // Makes a round trip to the display and handles every event it sent before the
    // reply, so events caused by earlier requests (of any client) have been delivered.
    void sync();
    // Auto-repeated presses (or release/press pairs) swallowed so far.
    int droppedRepeats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace talvenor
