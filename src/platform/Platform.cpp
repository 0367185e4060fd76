/*
 * Keeps one process-wide Platform whose pointers are null until install() fills them.
 */
#include "platform/Platform.h"

namespace talvenor {

namespace {
Platform& installed()
{
    static Platform platform;
    return platform;
}
} // namespace

Platform& Platform::current()
{
    return installed();
}

void Platform::install(const Platform& platform)
{
    // Copied in place, so references already handed out by current() see the new pointers.
    installed() = platform;
}

} // namespace talvenor
