#pragma once

// Our shortcuts keep the portable key identity of the stored settings: a virtual key
// code naming the key's position on a US keyboard (49 is the space bar) and a modifier
// mask (Command 0x100, Shift 0x200, Option 0x800, Control 0x1000). The desktop speaks
// X11 keysyms and modifier state bits instead. This is the one place that translates
// between the two, in both directions, so the stored values stay portable.

#include <QtGlobal>

class QKeyEvent;

#include <optional>
#include <vector>

namespace talvenor {

// A key-down event as the X11 desktop (or Xwayland) reports it: the keysym of the
// pressed key (its unshifted keysym is best, shifted US symbols are understood too)
// and the core modifier state bits.
struct KeyEvent {
    quint32 keysym = 0;
    quint32 state = 0;
};

namespace ModifierMask {
inline constexpr quint32 cmdKey = 0x100;
inline constexpr quint32 shiftKey = 0x200;
inline constexpr quint32 optionKey = 0x800;
inline constexpr quint32 controlKey = 0x1000;
inline constexpr quint32 all = cmdKey | shiftKey | optionKey | controlKey;
} // namespace ModifierMask

// X11 core modifier state bits.
namespace X11State {
inline constexpr quint32 shift = 1u << 0;
inline constexpr quint32 lock = 1u << 1;
inline constexpr quint32 control = 1u << 2;
inline constexpr quint32 mod1 = 1u << 3; // Alt
inline constexpr quint32 mod2 = 1u << 4; // usually NumLock
inline constexpr quint32 mod3 = 1u << 5;
inline constexpr quint32 mod4 = 1u << 6; // Super
inline constexpr quint32 mod5 = 1u << 7;
} // namespace X11State

namespace VirtualKeys {

// The virtual key code of a keysym, or none for a key that has no portable code.
std::optional<quint32> keyCode(quint32 keysym);
// The keysym to grab for a virtual key code, or none when the code has no key here.
std::optional<quint32> keysym(quint32 keyCode);

// Alt counts as Option and Super as Command; Lock, NumLock and the other state bits
// are dropped.
quint32 modifiersFromState(quint32 state);
// The X11 state bits for a modifier mask, or none when the mask holds bits that have
// no X11 equivalent.
std::optional<quint32> stateFromModifiers(quint32 modifiers);

// The desktop's key event behind a Qt key press: the native keysym and state where
// Qt's X11 platform reports them, else rebuilt from Qt's key and modifiers (other
// platform plugins). Alt counts as Mod1, Meta (Super) as Mod4.
KeyEvent keyEventFromQt(const QKeyEvent& event);

} // namespace VirtualKeys
} // namespace talvenor
