#pragma once

// The virtual microphone's core: two devices on one clock and one ring. "Talvenor Feed"
// (hidden output) takes the meeting microphone's mix; "Talvenor Microphone" (input)
// plays back what was written to the feed at the same sample times. The microphone is
// published while some client runs IO on the feed and withdrawn one second after the
// last one stops.
//
// The core is a fixed table of entry points over static state: nothing is allocated.
// Threads: the host may call any entry point from any thread. DoIOOperation runs on
// the host's real-time threads and never locks, allocates, logs or calls the system;
// the publish changes run on one serial queue ("io.talvenor.audio.publish").

#include "driver/AudioServerPlugIn.h"

namespace talvenor::driver {

constexpr ObjectID kObjectID_PlugIn = 1;
constexpr ObjectID kObjectID_Microphone = 2;
constexpr ObjectID kObjectID_MicrophoneStream = 3;
constexpr ObjectID kObjectID_Feed = 4;
constexpr ObjectID kObjectID_FeedStream = 5;

constexpr double kDriverSampleRate = 48000.0;
constexpr uint32_t kZeroTimeStampPeriod = 16384;
constexpr uint32_t kRingFrames = 16384;
// The largest IO block the microphone's reads keep clear of: the newest ring slots the
// feed may be overwriting while the microphone copies are not read.
constexpr uint32_t kIOGuardFrames = 4096;
constexpr uint64_t kWithdrawDelayNanoseconds = 1'000'000'000;

constexpr const char* kMicrophoneUID = "io.talvenor.audio.mic";
constexpr const char* kFeedUID = "io.talvenor.audio.feed";
constexpr const char* kPublishQueueLabel = "io.talvenor.audio.publish";

// The platform operations the core uses outside IO: the host clock, its time base, and
// one serial queue with delayed dispatch. The host program runs the Linux one; tests
// install a simulated one before the factory is called.
struct DriverPlatform {
    void* context;
    uint64_t (*hostTime)(void* context);
    void (*timebase)(void* context, uint32_t* numerator, uint32_t* denominator);
    void* (*createSerialQueue)(void* context, const char* label);
    // Runs work(argument) on queue after delay (0: as soon as the queue is free).
    void (*dispatchAfter)(void* context, void* queue, uint64_t delayNanoseconds, void (*work)(void*),
                          void* argument);
};

// CLOCK_MONOTONIC in nanoseconds and a worker thread per queue.
const DriverPlatform& linuxDriverPlatform();

// Before the factory; null restores the Linux platform.
void setDriverPlatform(const DriverPlatform* platform);

} // namespace talvenor::driver

// The factory: the driver reference for the plug-in type, null for anything else.
extern "C" void* TalvenorAudio_Create(const void* allocator, const talvenor::driver::UUIDBytes* requestedType);
