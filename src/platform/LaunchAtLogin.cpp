/*
 * Hands out the installed login-start implementation, or an XDG autostart one built on first need.
 */
#include "platform/LaunchAtLogin.h"

#include "platform/linux/XdgAutostart.h"

namespace talvenor {

namespace {
LaunchAtLogin*& installed()
{
    static LaunchAtLogin* implementation = nullptr;
    return implementation;
}
} // namespace

LaunchAtLogin& LaunchAtLogin::current()
{
    if (LaunchAtLogin* i = installed())
        return *i;
    static XdgAutostart autostart;
    return autostart;
}

void LaunchAtLogin::install(LaunchAtLogin* implementation)
{
    // Only the pointer is kept, so the object must outlive its use.
    installed() = implementation;
}

} // namespace talvenor
