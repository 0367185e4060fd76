// Cost of the meeting microphone's real-time work per 512-frame block at 48 kHz (a block
// lasts 10.67 ms): the mixer's render with both sources running and resampling, and the
// driver's feed write plus microphone read. Compare the time per iteration with 10.67 ms.

#include "driver/TalvenorAudioDriver.h"
#include "meetings/RealtimeMixer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

using namespace talvenor::driver;

namespace {

std::vector<float> tone(size_t frames, double rate, double frequency)
{
    std::vector<float> samples(frames);
    for (size_t i = 0; i < frames; ++i)
        samples[i] = 0.3f * float(std::sin(2 * M_PI * frequency * double(i) / rate));
    return samples;
}

// A microphone at 44.1 kHz in 441-frame blocks and callers at 48 kHz in 960-frame blocks,
// written at their own pace against 512-frame renders, so both resample every block.
struct FedMixer {
    MMMixer* mixer = MMMixerCreate();
    std::vector<float> microphone = tone(441, 44100, 220);
    std::vector<float> callers = tone(960, 48000, 330);
    double microphoneDue = 0, callersDue = 0, now = 0;

    ~FedMixer() { MMMixerDestroy(mixer); }

    void feedUntilNow()
    {
        while (microphoneDue <= now) {
            MMMixerWrite(mixer, 0, microphone.data(), 441, 1, 44100);
            microphoneDue += 441 / 44100.0;
        }
        while (callersDue <= now) {
            MMMixerWrite(mixer, 1, callers.data(), 960, 1, 48000);
            callersDue += 960 / 48000.0;
        }
        now += 512 / 48000.0;
    }
};

} // namespace

// The render alone, timed by hand around MMMixerRender.
static void mixerRender512(benchmark::State& state)
{
    FedMixer fed;
    std::vector<float> out(512);
    for (int i = 0; i < 200; ++i) {
        fed.feedUntilNow();
        MMMixerRender(fed.mixer, out.data(), 512);
    }
    for (auto _ : state) {
        fed.feedUntilNow();
        const auto start = std::chrono::steady_clock::now();
        MMMixerRender(fed.mixer, out.data(), 512);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out.data());
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    MMMixerStats stats{};
    MMMixerGetStats(fed.mixer, &stats);
    if (stats.micUnderruns || stats.callersUnderruns || stats.micResyncs || stats.callersResyncs)
        state.SkipWithError("a source ran dry or skipped: the measurement is not of steady mixing");
}
BENCHMARK(mixerRender512)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Everything the two IO threads and the callers' writer do per output block.
static void mixerWritesAndRender512(benchmark::State& state)
{
    FedMixer fed;
    std::vector<float> out(512);
    for (auto _ : state) {
        fed.feedUntilNow();
        MMMixerRender(fed.mixer, out.data(), 512);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(mixerWritesAndRender512)->Unit(benchmark::kMicrosecond);

// One feed write-mix and one microphone read-input of 512 frames.
static void driverWriteReadPair512(benchmark::State& state)
{
    auto driver = static_cast<DriverRef>(TalvenorAudio_Create(nullptr, &kPlugInTypeUUID));
    void* queried = nullptr;
    (*driver)->QueryInterface(driver, kDriverInterfaceUUID, &queried);
    (*driver)->Initialize(driver, nullptr);
    (*driver)->StartIO(driver, kObjectID_Feed, 1);
    (*driver)->StartIO(driver, kObjectID_Microphone, 2);
    std::vector<float> feed = tone(512, 48000, 440);
    std::vector<float> heard(512);
    IOCycleInfo cycle{};
    double t = 0;
    for (auto _ : state) {
        cycle.mOutputTime.mSampleTime = t;
        (*driver)->DoIOOperation(driver, kObjectID_Feed, kObjectID_FeedStream, 1, kIOOperationWriteMix, 512, &cycle,
                                 feed.data(), nullptr);
        cycle.mInputTime.mSampleTime = t - 1024;
        (*driver)->DoIOOperation(driver, kObjectID_Microphone, kObjectID_MicrophoneStream, 2, kIOOperationReadInput,
                                 512, &cycle, heard.data(), nullptr);
        benchmark::DoNotOptimize(heard.data());
        t += 512;
    }
    (*driver)->StopIO(driver, kObjectID_Microphone, 2);
    (*driver)->StopIO(driver, kObjectID_Feed, 1);
}
BENCHMARK(driverWriteReadPair512)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
