// Cost of turning captured audio into dictation audio: mono reduction, conversion to
// 16 kHz and the level, per buffer as the capture thread does it. One iteration handles
// one second of audio, so the time per iteration is the cost per second of audio.

#include "audio/AudioRecorder.h"
#include "audio/SampleRateConverter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace talvenor;

static void convertOneSecond(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const int channels = int(state.range(1));
    const int frames = int(state.range(2));
    SampleRateConverter converter(rate, channels, 16000, frames);
    std::vector<float> input(size_t(frames * channels));
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            input[size_t(f * channels + c)] = 0.3f * float(std::sin(2 * M_PI * 440.0 * f / rate));
    std::vector<float> output(size_t(converter.outputCapacity(frames)));
    const int buffersPerSecond = int(std::ceil(rate / frames));
    for (auto _ : state) {
        for (int b = 0; b < buffersPerSecond; ++b) {
            const char* error = nullptr;
            const int n = converter.convert(input.data(), frames, output.data(), int(output.size()), &error);
            if (n > 0)
                benchmark::DoNotOptimize(AudioRecorder::calculateRMSLevel(output.data(), n));
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel(QString("%1 Hz, %2 ch, %3-frame buffers; time = cost per second of audio")
                       .arg(rate).arg(channels).arg(frames).toStdString());
}

BENCHMARK(convertOneSecond)
    ->Args({48000, 1, 1024})
    ->Args({48000, 2, 1024})
    ->Args({44100, 2, 1024})
    ->Args({96000, 2, 4096})
    ->Args({16000, 1, 1024})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
