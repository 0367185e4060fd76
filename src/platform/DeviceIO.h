#pragma once

// Real-time IO on one sound device: a procedure called on the device's IO thread with
// each cycle's frames, pinned to that device (it never follows the default elsewhere).
//
// Threads: create, start, stop and the destructor are called on one worker (they may
// block briefly); the procedure runs on the server's real-time thread and must not lock,
// allocate or log.

#include <QString>

#include <cstdint>
#include <memory>

namespace talvenor {

// One IO cycle as the procedure sees it: interleaved 32-bit float frames.
struct DeviceIOCycle {
    const float* input = nullptr; // capture: the frames recorded
    float* output = nullptr;      // playback: the frames to fill
    uint32_t frames = 0;
    uint32_t channels = 0;
    double sampleRate = 0;
    // CLOCK_MONOTONIC nanoseconds of the first frame, when known.
    bool hostTimeValid = false;
    uint64_t hostTime = 0;
};

using DeviceIOProc = void (*)(const DeviceIOCycle& cycle, void* client) noexcept;

class DeviceIO {
public:
    virtual ~DeviceIO() = default; // stops first
    // Connects to the device and runs the procedure; false when the device refused.
    virtual bool start() = 0;
    virtual void stop() = 0;
};

class DeviceIOHost {
public:
    enum class Direction { capture, playback };

    virtual ~DeviceIOHost() = default;
    // IO on the device with this UID at `rate` (mono); null when it cannot be made.
    // IOs made with the same non-empty `together` run in one node of the sound graph where
    // the server allows it: one wake-up per cycle for all of them, captures before
    // playbacks, so a playback computed from a capture has that cycle's frames.
    virtual std::unique_ptr<DeviceIO> create(const QString& uid, Direction direction, double rate,
                                             DeviceIOProc proc, void* client, const QString& together) = 0;
    std::unique_ptr<DeviceIO> create(const QString& uid, Direction direction, double rate, DeviceIOProc proc,
                                     void* client)
    {
        return create(uid, direction, rate, proc, client, QString());
    }

    // The process's host: none (every create fails) unless the program or a test installed one.
    static DeviceIOHost& shared();
    static void install(DeviceIOHost* host); // not owned; nullptr restores none
};

} // namespace talvenor
