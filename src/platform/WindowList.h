#pragma once

// The desktop's top-level windows with the process that owns each and its title, as the
// window manager lists them. Callable from any thread.

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace talvenor {

struct DesktopWindow {
    uint32_t id = 0;
    int64_t pid = 0; // 0 when the window does not say
    QString title;   // empty when it has none
};

class WindowList {
public:
    virtual ~WindowList() = default;
    // The top-level windows in the window manager's order; none when no display can be
    // asked (titles of other programs are then out of reach).
    virtual std::optional<std::vector<DesktopWindow>> topLevelWindows() = 0;

    // The desktop's window list unless a test installed another.
    static WindowList& shared();
    // Installs `list` (not owned); nullptr restores the real one.
    static void install(WindowList* list);
};

} // namespace talvenor
