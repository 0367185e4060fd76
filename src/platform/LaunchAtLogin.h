#pragma once

// Whether the program starts when the user logs in to the desktop. The desktop's
// record is the only one: nothing of it is kept in our settings. Main thread.

#include <QString>

#include <optional>

namespace talvenor {

class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;

    // The desktop's current answer.
    virtual bool isEnabled() const = 0;
    // Registers (true) or unregisters (false) the program; none on success, else the
    // reason as the user should read it. Nothing is retried.
    virtual std::optional<QString> set(bool enabled) = 0;

    // The installed implementation; the XDG autostart entry when none was installed.
    static LaunchAtLogin& current();
    // Tests and headless runs install the simulated one; null restores the default.
    static void install(LaunchAtLogin* implementation);
};

} // namespace talvenor
