#pragma once

// Shared by the controller's text-delivery files: the installed seams and the log.

#include "foundation/Log.h"
#include "platform/Platform.h"
#include "platform/TextDesktop.h"

namespace talvenor::delivery {

inline TextDesktop* seams()
{
    return Platform::current().text;
}

inline void log(const QString& text)
{
    Log::write(QStringLiteral("AppState"), text);
}

// Virtual keys and flags of the delivery logic.
inline constexpr uint16_t keyV = 9;
inline constexpr uint16_t keyReturn = 36;
inline constexpr uint16_t keyTab = 48;
inline constexpr uint16_t keyDelete = 51;
inline constexpr uint16_t keyLeft = 123;
inline constexpr uint16_t keyRight = 124;
inline constexpr uint64_t flagShift = 0x20000;
inline constexpr uint64_t flagCommand = 0x100000;

// Key-down and key-up of one key from a local source.
inline void pressLocal(KeySink& keys, uint16_t key, uint64_t flags = 0)
{
    keys.post({SyntheticKey::Type::keyDown, key, flags, QString(), -1, false});
    keys.post({SyntheticKey::Type::keyUp, key, flags, QString(), -1, false});
}

} // namespace talvenor::delivery
