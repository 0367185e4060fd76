/*
 * Keeps the process-wide hot-key backend and falls back to one that refuses every registration
 * with noDisplay.
 */
#include "platform/HotKeyBackend.h"

#include "foundation/Log.h"
#include "foundation/Replaceable.h"

namespace talvenor {

namespace {

// Stands in until the program installs the desktop's backend.
class NoHotKeyBackend final : public HotKeyBackend {
public:
    int registerHotKey(quint32, quint32, quint32) override
    {
        Log::write(QStringLiteral("[HotKeys] No hot-key backend installed; global shortcuts are unavailable"));
        return HotKeyStatus::noDisplay;
    }
    void unregisterHotKey(quint32) override {}
};

Replaceable<HotKeyBackend> processBackend;

} // namespace

HotKeyBackend& HotKeyBackend::shared()
{
    return processBackend.get([]() -> HotKeyBackend& {
        // An event handler set on this fallback stays with it: handlers are stored per backend, so
        // one installed later has its own.
        static NoHotKeyBackend none;
        return none;
    });
}

void HotKeyBackend::setShared(HotKeyBackend* backend)
{
    processBackend.install(backend);
}

} // namespace talvenor
