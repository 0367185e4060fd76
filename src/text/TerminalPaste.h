#pragma once

// How a terminal takes a paste with its stock key bindings: most bind Ctrl+Shift+V to the
// clipboard; the xterm family binds nothing to it (the key would reach the shell as a ^V
// byte) and pastes the primary selection with Shift+Insert.

#include "text/ApplicationClasses.h"

namespace talvenor {

enum class TerminalPaste { clipboardChord, primarySelection };

// Decided by the window's WM_CLASS strings.
TerminalPaste terminalPaste(const LinuxAppIdentity& identity);

} // namespace talvenor
