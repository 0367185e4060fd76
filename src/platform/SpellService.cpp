/*
 * Holds the process's spell service in an atomic pointer, so a worker can fetch it while another
 * thread installs one.
 */
#include "platform/SpellService.h"

#include <atomic>

namespace talvenor {

namespace {
std::atomic<SpellService*> installed{nullptr};
}

SpellService* SpellService::current()
{
    return installed.load();
}

void SpellService::install(SpellService* service)
{
    installed.store(service);
}

} // namespace talvenor
