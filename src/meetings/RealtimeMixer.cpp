#include "meetings/RealtimeMixer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kRingMask = kMMSourceRingFrames - 1;
constexpr uint32_t kTapMask = kMMTapRingSamples - 1;
constexpr double kResyncCeiling = 32768.0;
constexpr double kSafetySeconds = 0.003;
constexpr double kBlockFactor = 1.5;
constexpr double kResyncFactor = 3.0;
constexpr double kSpeedGain = 0.005;
constexpr double kSpeedLimit = 0.005;
constexpr double kUnderrunMargin = 3.0;
// CLOCK_MONOTONIC counts nanoseconds: numerator and denominator of the time base are 1.
constexpr double kHostTicksPerSecond = 1e9;

static_assert((kMMSourceRingFrames & kRingMask) == 0 && (kMMTapRingSamples & kTapMask) == 0);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

} // namespace

// Fields shared between threads are atomics; values owned by one side (the reader's
// position and smoothing state) stay plain.
// The ring samples are relaxed atomics: a writer far ahead of the reader (which a real
// device clock never is) then gives a stale sample rather than undefined behaviour.
using RingSample = std::atomic<float>;

struct MMMixerSource {
    RingSample ring[kMMSourceRingFrames];
    std::atomic<uint64_t> written;
    std::atomic<double> rate;
    std::atomic<uint32_t> generation;
    std::atomic<uint32_t> lastBlock;
    double targetLatency;
    // Reader (render path) only.
    double readPos;
    double smoothedFill;
    uint64_t restartMark;
    uint32_t seenGeneration;
    uint32_t primed;
    // Statistics, stored by the reader.
    std::atomic<uint32_t> underruns;
    std::atomic<uint32_t> resyncs;
    std::atomic<double> ratio;
    std::atomic<double> fillSeconds;
    std::atomic<float> peak;
};

struct MMMixer {
    MMMixerSource sources[2];
    std::atomic<double> microphoneRate;
    std::atomic<bool> muted;
    std::atomic<uint64_t> renderedFrames;
    RingSample tap[kMMTapRingSamples];
    std::atomic<uint64_t> tapWritten;
    uint64_t tapRead; // tap reader only
    std::atomic<uint32_t> stampSequence;
    std::atomic<uint64_t> stampFrame;
    std::atomic<uint64_t> stampHostTime;
    double hostTicksPerSecond;
    float renderBuffer[kMMChunkFrames];
    // The muted microphone's stand-in block, kept in the record so it is pre-touched too.
    float silence[kMMChunkFrames];
};

MMMixer* MMMixerCreate()
{
    // One allocation, written through so that no page of it faults on the first IO cycle.
    void* memory = std::aligned_alloc(64, (sizeof(MMMixer) + 63) / 64 * 64);
    if (!memory) {
        std::fprintf(stderr, "[MeetingMicrophone] Could not allocate the real-time mixer (%zu bytes)\n",
                     sizeof(MMMixer));
        std::abort();
    }
    std::memset(memory, 0, sizeof(MMMixer));
    auto* mixer = new (memory) MMMixer{};
    mixer->hostTicksPerSecond = kHostTicksPerSecond;
    mixer->sources[0].targetLatency = 0.03;
    mixer->sources[1].targetLatency = 0.08;
    mixer->sources[0].ratio.store(1.0, std::memory_order_relaxed);
    mixer->sources[1].ratio.store(1.0, std::memory_order_relaxed);
    return mixer;
}

void MMMixerDestroy(MMMixer* mixer)
{
    if (!mixer)
        return;
    mixer->~MMMixer();
    std::free(mixer);
}

void MMMixerSetMicrophoneRate(MMMixer* mixer, double rate) noexcept
{
    mixer->microphoneRate.store(rate, std::memory_order_relaxed);
}

void MMMixerSetMicrophoneMuted(MMMixer* mixer, bool muted) noexcept
{
    mixer->muted.store(muted, std::memory_order_relaxed);
}

void MMMixerWrite(MMMixer* mixer, uint32_t source, const float* samples, uint32_t frames,
                  uint32_t channels, double rate) noexcept
{
    if (frames == 0 || !(rate > 0.0))
        return;
    MMMixerSource& s = mixer->sources[source];
    const uint32_t stride = channels <= 1 ? 1 : channels;
    if (rate != s.rate.load(std::memory_order_relaxed)) {
        s.rate.store(rate, std::memory_order_relaxed);
        s.generation.fetch_add(1, std::memory_order_release);
    }
    const uint32_t n = std::min(frames, kMMSourceRingFrames);
    const float* from = samples + static_cast<size_t>(frames - n) * stride;
    const uint64_t written = s.written.load(std::memory_order_relaxed);
    for (uint32_t k = 0; k < n; ++k)
        s.ring[(written + k) & kRingMask].store(from[static_cast<size_t>(k) * stride], std::memory_order_relaxed);
    s.lastBlock.store(n, std::memory_order_relaxed);
    s.written.store(written + n, std::memory_order_release);
}

namespace {

void MixSource(MMMixerSource& s, float* out, uint32_t frames) noexcept
{
    const uint64_t written = s.written.load(std::memory_order_acquire);
    const uint32_t generation = s.generation.load(std::memory_order_acquire);
    const double rate = s.rate.load(std::memory_order_relaxed);
    if (!(rate > 0.0))
        return;

    bool mustStart = s.primed == 0;
    if (generation != s.seenGeneration) {
        s.seenGeneration = generation;
        s.primed = 0;
        s.restartMark = written;
        mustStart = true;
    }

    const double lastBlock = s.lastBlock.load(std::memory_order_relaxed);
    double target = std::max(kSafetySeconds * rate + kBlockFactor * lastBlock + frames * rate / kMMOutputRate,
                             rate * s.targetLatency);
    target = std::min(target, kMMMaxTargetFrames);

    if (mustStart) {
        if (static_cast<double>(written - s.restartMark) < target)
            return;
        s.readPos = static_cast<double>(written) - target;
        s.smoothedFill = target;
        s.primed = 1;
    }

    double fill = static_cast<double>(written) - s.readPos;
    double previous = s.smoothedFill;
    if (fill > kResyncFactor * target || fill > kResyncCeiling) {
        s.readPos = static_cast<double>(written) - target;
        s.resyncs.fetch_add(1, std::memory_order_relaxed);
        fill = target;
        previous = target;
    }

    s.smoothedFill = previous + std::min(frames / kMMOutputRate, 1.0) * (fill - previous);

    const double ratio =
        1.0 + std::clamp(kSpeedGain * (s.smoothedFill - target) / target, -kSpeedLimit, kSpeedLimit);
    const double step = rate / kMMOutputRate * ratio;

    if (fill < frames * step + kUnderrunMargin) {
        s.primed = 0;
        s.restartMark = written;
        s.underruns.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    double pos = s.readPos;
    float blockPeak = 0.0f;
    for (uint32_t i = 0; i < frames; ++i) {
        const double whole = std::floor(pos);
        const auto j = static_cast<int64_t>(whole);
        const auto t = static_cast<float>(pos - whole);
        const float p0 = s.ring[static_cast<uint64_t>(j - 1) & kRingMask].load(std::memory_order_relaxed);
        const float p1 = s.ring[static_cast<uint64_t>(j) & kRingMask].load(std::memory_order_relaxed);
        const float p2 = s.ring[static_cast<uint64_t>(j + 1) & kRingMask].load(std::memory_order_relaxed);
        const float p3 = s.ring[static_cast<uint64_t>(j + 2) & kRingMask].load(std::memory_order_relaxed);
        const float c1 = 0.5f * (p2 - p0);
        const float c2 = p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3;
        const float c3 = 0.5f * (p3 - p0) + 1.5f * (p1 - p2);
        const float y = ((c3 * t + c2) * t + c1) * t + p1;
        out[i] += y;
        blockPeak = std::max(blockPeak, std::fabs(y));
        pos += step;
    }

    s.readPos = pos;
    s.ratio.store(ratio, std::memory_order_relaxed);
    s.fillSeconds.store(s.smoothedFill / rate, std::memory_order_relaxed);
    if (blockPeak > s.peak.load(std::memory_order_relaxed))
        s.peak.store(blockPeak, std::memory_order_relaxed);
}

} // namespace

void MMMixerRender(MMMixer* mixer, float* out, uint32_t frames) noexcept
{
    std::memset(out, 0, sizeof(float) * frames);
    MixSource(mixer->sources[0], out, frames);
    MixSource(mixer->sources[1], out, frames);
    for (uint32_t i = 0; i < frames; ++i)
        out[i] = std::clamp(out[i], -1.0f, 1.0f);
    mixer->renderedFrames.fetch_add(frames, std::memory_order_relaxed);
}

int32_t MMMicrophoneIOProc(MMAudioObjectID, const MMAudioTimeStamp*, const MMAudioBufferList* inputData,
                           const MMAudioTimeStamp* inputTime, MMAudioBufferList*, const MMAudioTimeStamp*,
                           void* clientData) noexcept
{
    auto* mixer = static_cast<MMMixer*>(clientData);
    if (!inputData || !mixer || inputData->mNumberBuffers == 0)
        return 0;
    const MMAudioBuffer& buffer = inputData->mBuffers[0];
    if (!buffer.mData || buffer.mNumberChannels == 0)
        return 0;
    const uint32_t channels = buffer.mNumberChannels;
    const uint32_t frames = buffer.mDataByteSize / (4 * channels);
    const auto* samples = static_cast<const float*>(buffer.mData);
    const double rate = mixer->microphoneRate.load(std::memory_order_relaxed);

    // Muted or not, source 0 keeps its pace so the mix never underruns on a mute.
    if (mixer->muted.load(std::memory_order_relaxed)) {
        for (uint32_t done = 0; done < frames;) {
            const uint32_t piece = std::min(frames - done, kMMChunkFrames);
            MMMixerWrite(mixer, 0, mixer->silence, piece, 1, rate);
            done += piece;
        }
    } else {
        MMMixerWrite(mixer, 0, samples, frames, channels, rate);
    }

    const uint32_t n = std::min(frames, kMMTapRingSamples);
    const float* from = samples + static_cast<size_t>(frames - n) * channels;
    const uint64_t tapWritten = mixer->tapWritten.load(std::memory_order_relaxed);
    for (uint32_t k = 0; k < n; ++k)
        mixer->tap[(tapWritten + k) & kTapMask].store(from[static_cast<size_t>(k) * channels],
                                                     std::memory_order_relaxed);

    // The stamp's sequence lock, without stand-alone fences: the odd count is an
    // acquire-release exchange the field stores cannot move above, and a reader that sees
    // a new field (acquire) also sees the odd count.
    if (inputTime && (inputTime->mFlags & kMMTimeStampHostTimeValid)) {
        const uint32_t sequence = mixer->stampSequence.fetch_add(1, std::memory_order_acq_rel);
        mixer->stampFrame.store(tapWritten, std::memory_order_release);
        mixer->stampHostTime.store(inputTime->mHostTime, std::memory_order_release);
        mixer->stampSequence.store(sequence + 2, std::memory_order_release);
    }

    mixer->tapWritten.store(tapWritten + n, std::memory_order_release);
    return 0;
}

int32_t MMFeedIOProc(MMAudioObjectID, const MMAudioTimeStamp*, const MMAudioBufferList*, const MMAudioTimeStamp*,
                     MMAudioBufferList* outputData, const MMAudioTimeStamp*, void* clientData) noexcept
{
    auto* mixer = static_cast<MMMixer*>(clientData);
    if (!outputData || !mixer || outputData->mNumberBuffers == 0)
        return 0;
    MMAudioBuffer& buffer = outputData->mBuffers[0];
    if (!buffer.mData)
        return 0;
    const uint32_t channels = buffer.mNumberChannels < 2 ? 1 : buffer.mNumberChannels;
    const uint32_t frames = buffer.mDataByteSize / (4 * channels);
    auto* out = static_cast<float*>(buffer.mData);

    if (channels == 1) {
        MMMixerRender(mixer, out, frames);
    } else {
        for (uint32_t done = 0; done < frames;) {
            const uint32_t piece = std::min(frames - done, kMMChunkFrames);
            MMMixerRender(mixer, mixer->renderBuffer, piece);
            for (uint32_t i = 0; i < piece; ++i) {
                float* frame = out + static_cast<size_t>(done + i) * channels;
                for (uint32_t c = 0; c < channels; ++c)
                    frame[c] = mixer->renderBuffer[i];
            }
            done += piece;
        }
    }

    for (uint32_t b = 1; b < outputData->mNumberBuffers; ++b) {
        MMAudioBuffer& other = outputData->mBuffers[b];
        if (other.mData)
            std::memset(other.mData, 0, other.mDataByteSize);
    }
    return 0;
}

uint32_t MMMixerReadMicrophoneTap(MMMixer* mixer, float* destination, uint32_t capacity, uint64_t* outHostTime,
                                  double* outRate) noexcept
{
    const uint64_t tapWritten = mixer->tapWritten.load(std::memory_order_acquire);
    // Samples within one IO block of the writer may be overwritten under the copy.
    constexpr uint64_t readable = kMMTapRingSamples - kMMTapGuardSamples;
    if (tapWritten - mixer->tapRead > readable)
        mixer->tapRead = tapWritten - readable;

    const auto n = static_cast<uint32_t>(std::min<uint64_t>(tapWritten - mixer->tapRead, capacity));
    if (n == 0)
        return 0;
    for (uint32_t k = 0; k < n; ++k)
        destination[k] = mixer->tap[(mixer->tapRead + k) & kTapMask].load(std::memory_order_relaxed);

    uint32_t before = 0;
    uint32_t after = 0;
    uint64_t stampFrame = 0;
    uint64_t stampHostTime = 0;
    do {
        before = mixer->stampSequence.load(std::memory_order_acquire);
        stampFrame = mixer->stampFrame.load(std::memory_order_acquire);
        stampHostTime = mixer->stampHostTime.load(std::memory_order_acquire);
        after = mixer->stampSequence.load(std::memory_order_relaxed);
    } while ((before & 1u) != 0 || before != after);

    const double rate = mixer->microphoneRate.load(std::memory_order_relaxed);
    uint64_t hostTime = 0;
    if (stampHostTime != 0 && rate > 0.0) {
        const double offset = static_cast<double>(static_cast<int64_t>(mixer->tapRead - stampFrame));
        const double ticks = static_cast<double>(stampHostTime) + offset / rate * mixer->hostTicksPerSecond;
        hostTime = ticks > 0.0 ? static_cast<uint64_t>(ticks) : 0;
    }
    *outHostTime = hostTime;
    *outRate = rate;
    mixer->tapRead += n;
    return n;
}

void MMMixerGetStats(MMMixer* mixer, MMMixerStats* outStats) noexcept
{
    const MMMixerSource& mic = mixer->sources[0];
    MMMixerSource& callers = mixer->sources[1];
    MMMixerStats& s = *outStats;
    s.micWritten = mic.written.load();
    s.callersWritten = callers.written.load();
    s.rendered = mixer->renderedFrames.load();
    s.micUnderruns = mic.underruns.load();
    s.micResyncs = mic.resyncs.load();
    s.callersUnderruns = callers.underruns.load();
    s.callersResyncs = callers.resyncs.load();
    s.micRatio = mic.ratio.load();
    s.callersRatio = callers.ratio.load();
    s.micFillSeconds = mic.fillSeconds.load();
    s.callersFillSeconds = callers.fillSeconds.load();
    s.micPeak = mixer->sources[0].peak.exchange(0.0f);
    s.callersPeak = callers.peak.exchange(0.0f);
}
