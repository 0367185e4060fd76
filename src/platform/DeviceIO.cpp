#include "platform/DeviceIO.h"

#include "foundation/Replaceable.h"

namespace talvenor {

namespace {

// Without a real-time back end no device IO can run; callers report their own failure.
class NoDeviceIO final : public DeviceIOHost {
public:
    using DeviceIOHost::create;
    std::unique_ptr<DeviceIO> create(const QString&, Direction, double, DeviceIOProc, void*, const QString&) override
    {
        return nullptr;
    }
};

Replaceable<DeviceIOHost> processHost;

} // namespace

DeviceIOHost& DeviceIOHost::shared()
{
    return processHost.get([]() -> DeviceIOHost& {
        static NoDeviceIO none;
        return none;
    });
}

void DeviceIOHost::install(DeviceIOHost* host)
{
    processHost.install(host);
}

} // namespace talvenor
