/*
 * Keeps a table of hot keys by id and turns simulated presses and releases into events for the id
 * that holds the combination. Scripted refusals live in a separate table that only registration
 * consults, so refusing a combination already registered does not stop its events.
 */
#include "platform/sim/SimHotKeyBackend.h"

#include "platform/VirtualKeys.h"

namespace talvenor {

int SimHotKeyBackend::registerHotKey(quint32 id, quint32 keyCode, quint32 modifiers)
{
    ++registerCalls_;
    const Combination combination{keyCode, modifiers};
    // Scripted refusals come first, so their status wins even for a combination that would be
    // unsupported or taken.
    if (auto it = refused_.find(combination); it != refused_.end())
        return it->second;
    // Same rules as the real desktop: a mask it cannot express, or a combination we
    // already hold under another id, is refused.
    if (!VirtualKeys::stateFromModifiers(modifiers) || !VirtualKeys::keysym(keyCode))
        return HotKeyStatus::unsupported;
    // This also refuses the same id asking again for its own combination.
    if (idFor(keyCode, modifiers))
        return HotKeyStatus::taken;
    // An id registered again with a free combination drops its old one.
    registered_[id] = combination;
    return HotKeyStatus::ok;
}

void SimHotKeyBackend::unregisterHotKey(quint32 id)
{
    ++unregisterCalls_;
    registered_.erase(id);
}

void SimHotKeyBackend::refuse(quint32 keyCode, quint32 modifiers, int status)
{
    refused_[Combination{keyCode, modifiers}] = status;
}

void SimHotKeyBackend::allow(quint32 keyCode, quint32 modifiers)
{
    refused_.erase(Combination{keyCode, modifiers});
}

bool SimHotKeyBackend::press(quint32 keyCode, quint32 modifiers)
{
    const auto id = idFor(keyCode, modifiers);
    if (id)
        deliver(*id, EventKind::pressed);
    return id.has_value();
}

bool SimHotKeyBackend::release(quint32 keyCode, quint32 modifiers)
{
    const auto id = idFor(keyCode, modifiers);
    if (id)
        deliver(*id, EventKind::released);
    return id.has_value();
}

std::optional<quint32> SimHotKeyBackend::idFor(quint32 keyCode, quint32 modifiers) const
{
    for (const auto& [id, combination] : registered_) {
        if (combination == Combination{keyCode, modifiers})
            return id;
    }
    return std::nullopt;
}

} // namespace talvenor
