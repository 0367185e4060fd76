#pragma once

// Device IO on PipeWire, pinned to one node by its name (the device's UID): it never moves
// to another device, so a capture of the physical microphone can never follow the default
// input onto our own virtual microphone.
//
// On its own an IO is a real-time pw_stream aimed at that node. IOs made `together` are the
// ports of one real-time filter node instead, linked by us to their nodes: each graph cycle
// wakes this process once for all of them rather than once per stream, and nothing is
// converted on our side. A port runs at the graph's rate; while the graph runs at another
// rate than an IO asked for, that IO goes on as a stream of its own, which converts.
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

    using DeviceIOHost::create;
    std::unique_ptr<DeviceIO> create(const QString& uid, Direction direction, double rate, DeviceIOProc proc,
                                     void* client, const QString& together) override;

    struct Loop;

private:
    Loop* loop_ = nullptr; // made on first use
};

// Installs one host for the process (main).
void installPipeWireDeviceIO();

} // namespace talvenor
