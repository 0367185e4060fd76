#pragma once

// An in-process desktop for hot keys: tests press and release combinations, and can
// make a combination belong to "another application" so that registering it fails.

#include "platform/HotKeyBackend.h"

#include <map>
#include <optional>
#include <utility>

namespace talvenor {

class SimHotKeyBackend final : public HotKeyBackend {
public:
    struct Combination {
        quint32 keyCode = 0;
        quint32 modifiers = 0;
        auto operator<=>(const Combination&) const = default;
    };

    int registerHotKey(quint32 id, quint32 keyCode, quint32 modifiers) override;
    void unregisterHotKey(quint32 id) override;

    // Another application owns the combination: registering it fails with `status`.
    void refuse(quint32 keyCode, quint32 modifiers, int status = HotKeyStatus::taken);
    void allow(quint32 keyCode, quint32 modifiers);

    // The user presses or releases a combination: delivered when one of our
    // registrations holds it. Returns whether it was delivered.
    bool press(quint32 keyCode, quint32 modifiers);
    bool release(quint32 keyCode, quint32 modifiers);
    // Delivers an event under any id, registered or not (a late or stray event).
    void deliverRaw(quint32 id, EventKind kind) { deliver(id, kind); }

    const std::map<quint32, Combination>& registrations() const { return registered_; }
    std::optional<quint32> idFor(quint32 keyCode, quint32 modifiers) const;
    // How many register and unregister calls reached this desktop.
    int registerCalls() const { return registerCalls_; }
    int unregisterCalls() const { return unregisterCalls_; }

private:
    std::map<quint32, Combination> registered_;
    std::map<Combination, int> refused_;
    int registerCalls_ = 0;
    int unregisterCalls_ = 0;
};

} // namespace talvenor
