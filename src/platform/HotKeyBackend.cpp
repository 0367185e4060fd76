#include "platform/HotKeyBackend.h"

#include "foundation/Log.h"

#include <atomic>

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

std::atomic<HotKeyBackend*> installed{nullptr};

} // namespace

HotKeyBackend& HotKeyBackend::shared()
{
    static NoHotKeyBackend none;
    HotKeyBackend* backend = installed.load();
    return backend ? *backend : none;
}

void HotKeyBackend::setShared(HotKeyBackend* backend)
{
    installed.store(backend);
}

} // namespace talvenor
