#pragma once

// Device IO on PipeWire: each IO is a real-time pw_stream pinned to one node by its name
// (the device's UID), which never moves to another device, so a capture of the physical
// microphone can never follow the default input onto our own virtual microphone.
//
// Threads: create/start/stop/destroy on the caller's worker (they lock the one PipeWire
// thread loop); the procedures run on PipeWire's data thread.

#include "platform/DeviceIO.h"

namespace talvenor {

class PipeWireDeviceIOHost final : public DeviceIOHost {
public:
    PipeWireDeviceIOHost();
    ~PipeWireDeviceIOHost() override;
    PipeWireDeviceIOHost(const PipeWireDeviceIOHost&) = delete;
    PipeWireDeviceIOHost& operator=(const PipeWireDeviceIOHost&) = delete;

    std::unique_ptr<DeviceIO> create(const QString& uid, Direction direction, double rate, DeviceIOProc proc,
                                     void* client) override;

    struct Loop;

private:
    Loop* loop_ = nullptr; // made on first use
};

// Installs one host for the process (main).
void installPipeWireDeviceIO();

} // namespace talvenor
