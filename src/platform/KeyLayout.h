#pragma once

// The current keyboard layout as a table: which character a key produces at a level.
// Levels 1 to 4 stand for no modifier, Shift, AltGr (Option) and Shift+AltGr.

#include <QString>

namespace talvenor {

class KeyLayout {
public:
    virtual ~KeyLayout() = default;
    // The layout's identifier; a change means the user switched layouts.
    virtual QString layoutID() const = 0;
    // False when the layout offers no key table at all.
    virtual bool hasKeyData() const = 0;
    // The key codes to try, inclusive.
    virtual int minKeyCode() const = 0;
    virtual int maxKeyCode() const = 0;
    // What the key types at `level`, as UTF-16 units; empty for nothing, a dead key or
    // a key the layout lacks.
    virtual QString character(int keyCode, int level) const = 0;
};

} // namespace talvenor
