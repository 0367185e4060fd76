#pragma once

// The meeting microphone's real-time mixer: the user's microphone (source 0) and the
// phone callers (source 1) arrive on their own clocks and rates and leave as one
// 48 kHz mono stream for the feed device. Each source has a lock-free ring and an
// adaptive resampler that runs up to 0.5 % fast or slow to hold a steady buffer.
// Beside the mix the mixer keeps an untouched copy of the microphone, the tap, with
// host-clock stamps for the meeting recording.
//
// Threads:
// - MMMicrophoneIOProc: the physical microphone's real-time IO thread; the only writer
//   of source 0, the tap and its stamp.
// - MMFeedIOProc / MMMixerRender: the feed device's real-time IO thread; the only reader
//   of both sources.
// - MMMixerWrite on source 1: one callers' writer at a time.
// - MMMixerReadMicrophoneTap: the tap reader's serial queue only.
// - MMMixerGetStats, MMMixerSetMicrophoneRate, MMMixerSetMicrophoneMuted: any thread
//   (the main thread in practice).
// Everything on the IO paths is noexcept and never allocates, locks, logs or waits.

#include <cstdint>

// The device IO buffer shapes our sound-server host hands the IO procedures.
struct MMAudioBuffer {
    uint32_t mNumberChannels; // interleaved channels in mData
    uint32_t mDataByteSize;
    void* mData;
};

struct MMAudioBufferList {
    uint32_t mNumberBuffers;
    MMAudioBuffer mBuffers[1]; // variable length: mNumberBuffers entries
};

// Host time is CLOCK_MONOTONIC in nanoseconds.
constexpr uint32_t kMMTimeStampSampleTimeValid = 1u << 0;
constexpr uint32_t kMMTimeStampHostTimeValid = 1u << 1;

struct MMAudioTimeStamp {
    double mSampleTime;
    uint64_t mHostTime;
    double mRateScalar;
    uint64_t mWordClockTime;
    uint32_t mFlags;
    uint32_t mReserved;
};

using MMAudioObjectID = uint32_t;

struct MMMixer; // opaque

struct MMMixerStats {
    uint64_t micWritten;
    uint64_t callersWritten;
    uint64_t rendered;
    uint32_t micUnderruns;
    uint32_t micResyncs;
    uint32_t callersUnderruns;
    uint32_t callersResyncs;
    double micRatio;
    double callersRatio;
    double micFillSeconds;
    double callersFillSeconds;
    float micPeak;
    float callersPeak;
};

// Never returns null: a failed allocation ends the process with a message, because no
// caller can carry on without its mixer.
MMMixer* MMMixerCreate();
// Only once no IO procedure, tap reader or writer can still use it.
void MMMixerDestroy(MMMixer* mixer);

void MMMixerSetMicrophoneRate(MMMixer* mixer, double rate) noexcept;
void MMMixerSetMicrophoneMuted(MMMixer* mixer, bool muted) noexcept;

// Stores channel 0 of each frame (channels is the interleave stride; 0 counts as 1).
void MMMixerWrite(MMMixer* mixer, uint32_t source, const float* samples, uint32_t frames,
                  uint32_t channels, double rate) noexcept;
// Fills frames mono 48 kHz samples with the clipped mix of both sources.
void MMMixerRender(MMMixer* mixer, float* out, uint32_t frames) noexcept;

// Copies unread tap samples; the host time belongs to the first sample copied. Returns
// 0 and writes neither out value when nothing is unread.
uint32_t MMMixerReadMicrophoneTap(MMMixer* mixer, float* destination, uint32_t capacity,
                                  uint64_t* outHostTime, double* outRate) noexcept;

void MMMixerGetStats(MMMixer* mixer, MMMixerStats* outStats) noexcept;

// Device IO procedures; clientData is the MMMixer. Both always answer 0.
int32_t MMMicrophoneIOProc(MMAudioObjectID device, const MMAudioTimeStamp* now,
                           const MMAudioBufferList* inputData, const MMAudioTimeStamp* inputTime,
                           MMAudioBufferList* outputData, const MMAudioTimeStamp* outputTime,
                           void* clientData) noexcept;
int32_t MMFeedIOProc(MMAudioObjectID device, const MMAudioTimeStamp* now,
                     const MMAudioBufferList* inputData, const MMAudioTimeStamp* inputTime,
                     MMAudioBufferList* outputData, const MMAudioTimeStamp* outputTime,
                     void* clientData) noexcept;

// Sizes the callers and hosts rely on.
constexpr double kMMOutputRate = 48000.0;
constexpr uint32_t kMMSourceRingFrames = 65536;
constexpr uint32_t kMMTapRingSamples = 131072;
constexpr uint32_t kMMChunkFrames = 4096;
// The largest IO block the tap reader keeps clear of: samples that close to the
// writer's position may be overwritten while they are copied, so they are not read.
constexpr uint32_t kMMTapGuardSamples = 16384;
// Targets are capped here so the read position stays well inside the source ring and
// under the resync ceiling, whatever block sizes a writer uses.
constexpr double kMMMaxTargetFrames = 28672.0;
