#pragma once

// A watch on the keys pressed anywhere on the desktop, whichever window has the
// keyboard. It reports which key went down and the modifiers held, never the text it
// would type, and tells apart the key events this program synthesised itself.
// Main thread: handlers run on the main thread.

#include "foundation/Published.h"

#include <QtGlobal>

#include <functional>

namespace talvenor {

// Modifier flags of a key event, in the portable event-flag layout the key rules use.
namespace EventFlags {
inline constexpr quint32 capsLock = 1u << 16;
inline constexpr quint32 shift = 1u << 17;
inline constexpr quint32 control = 1u << 18;
inline constexpr quint32 option = 1u << 19;
inline constexpr quint32 command = 1u << 20;
inline constexpr quint32 numericPad = 1u << 21;
inline constexpr quint32 help = 1u << 22;
inline constexpr quint32 function = 1u << 23;
} // namespace EventFlags

struct GlobalKeyEvent {
    quint32 keyCode = 0;       // the portable virtual key code (53 is Escape); 0 for a key without one
    quint32 modifierFlags = 0; // EventFlags
    bool madeByUs = false;     // synthesised by this program
    // A press of a modifier key alone (Shift, Ctrl, Alt, Super, Caps Lock). Other desktops
    // report those as changes of the held modifiers, not as key presses, so the watches
    // that mean "the user typed" skip them.
    bool modifierOnly = false;
};

// A mouse button going down anywhere on the desktop: only which button, never where.
struct GlobalButtonEvent {
    int button = 1;        // 1 left, 2 middle, 3 right
    bool madeByUs = false; // synthesised by this program (it synthesises no clicks today)
};

class InputMonitor {
public:
    virtual ~InputMonitor() = default;

    // Watches key presses until the subscription ends. An inactive subscription means the
    // watch could not be installed (no X11 display, no XInput2); the reason is logged once.
    virtual Subscription watchKeyDowns(std::function<void(const GlobalKeyEvent&)> handler) = 0;
    // Watches presses of the left, middle and right buttons (not the wheel) likewise.
    virtual Subscription watchButtonDowns(std::function<void(const GlobalButtonEvent&)> handler) = 0;
};

} // namespace talvenor
