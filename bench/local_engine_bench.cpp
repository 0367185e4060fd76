// CPU time of on-device recognition per second of audio: the engine (queue hop, copies,
// segment and publishing logic, the library behind its guard) against a bare loop making the
// same library calls on the same audio and model. Process CPU time counts every thread.
//
//   build/dev/bench/local_engine_bench
//   tools/bench_local_engine_heavy.sh 40    (a synthetic model with a 40 MB encoder, made for the run)
//
// TALVENOR_BENCH_MODEL_DIR names another model folder than the small synthetic fixture.
//
// "cpu_per_audio_s" is CPU seconds spent per second of audio.

#include "recognition/LocalStreamingEngine.h"
#include "recognition/SherpaOnnxApi.h"
#include "recognition/SherpaRecognizer.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace talvenor;

namespace {

const QString modelDir = qEnvironmentVariableIsEmpty("TALVENOR_BENCH_MODEL_DIR")
                             ? QStringLiteral(TALVENOR_FIXTURES_DIR "/synthetic-transducer")
                             : qEnvironmentVariable("TALVENOR_BENCH_MODEL_DIR");
constexpr int blockSamples = 1600; // 0.1 s, as the capture delivers

std::vector<float> tone(double hz, double seconds)
{
    std::vector<float> out(size_t(seconds * 16000));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = 0.3f * float(std::sin(2.0 * M_PI * hz * double(i) / 16000.0));
    return out;
}

// 20 s of "speech": words and pauses, some long enough for endpoints.
const std::vector<float>& audio()
{
    static const std::vector<float> samples = [] {
        std::vector<float> out;
        const double tones[] = {300, 1150, 2700, 5600};
        for (int i = 0; i < 10; ++i) {
            const auto word = tone(tones[i % 4], 0.6);
            out.insert(out.end(), word.begin(), word.end());
            out.insert(out.end(), size_t(16000 * (i % 3 == 0 ? 1.4 : 0.4)), 0.0f);
        }
        out.resize(20 * 16000, 0.0f);
        return out;
    }();
    return samples;
}

std::vector<QByteArray> blocks()
{
    std::vector<QByteArray> out;
    const auto& a = audio();
    for (size_t i = 0; i < a.size(); i += blockSamples) {
        const size_t n = std::min<size_t>(blockSamples, a.size() - i);
        out.emplace_back(reinterpret_cast<const char*>(a.data() + i), qsizetype(n * sizeof(float)));
    }
    return out;
}

void setRate(benchmark::State& state)
{
    const double audioSeconds = double(audio().size()) / 16000.0 * double(state.iterations());
    state.counters["cpu_per_audio_s"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}

void BM_Engine(benchmark::State& state)
{
    LocalStreamingEngine engine;
    const InstalledModel model{QStringLiteral("synthetic"),
                               {modelDir + "/encoder.onnx", modelDir + "/decoder.onnx", modelDir + "/joiner.onnx",
                                modelDir + "/tokens.txt"}};
    QString finalText;
    auto sub = engine.transcriptionPublisher().subscribe([&](const QString& text) { finalText = text; });
    const auto data = blocks();
    QCoro::waitFor(engine.start(model)); // the load is not what is measured
    engine.disconnect();
    for (auto _ : state) {
        QCoro::waitFor(engine.start(model));
        for (const QByteArray& block : data)
            engine.sendAudio(block);
        engine.commit();
        engine.waitUntilIdle();
        benchmark::DoNotOptimize(finalText);
    }
    setRate(state);
    state.SetLabel(finalText.left(40).toStdString());
}

void BM_BareLibraryLoop(benchmark::State& state)
{
    const QByteArray enc = (modelDir + "/encoder.onnx").toUtf8(), dec = (modelDir + "/decoder.onnx").toUtf8(),
                     joi = (modelDir + "/joiner.onnx").toUtf8(), tok = (modelDir + "/tokens.txt").toUtf8();
    // The same configuration as the engine's, so the two measure the same library work.
    SherpaConfigBuffer buffer;
    SherpaRecognizer::fillConfig(buffer, enc.constData(), dec.constData(), joi.constData(), tok.constData());
    const SherpaOnnxOnlineRecognizerConfig& c = buffer.config;
    const SherpaOnnxOnlineRecognizer* recognizer = SherpaOnnxCreateOnlineRecognizer(&c);
    if (!recognizer) {
        state.SkipWithError("the model did not load");
        return;
    }
    const auto& a = audio();
    const std::vector<float> silence(24000, 0.0f);
    std::string text;
    auto drain = [&](const SherpaOnnxOnlineStream* s) {
        while (SherpaOnnxIsOnlineStreamReady(recognizer, s))
            SherpaOnnxDecodeOnlineStream(recognizer, s);
        const SherpaOnnxOnlineRecognizerResult* r = SherpaOnnxGetOnlineStreamResult(recognizer, s);
        text = r->text;
        SherpaOnnxDestroyOnlineRecognizerResult(r);
    };
    for (auto _ : state) {
        const SherpaOnnxOnlineStream* s = SherpaOnnxCreateOnlineStream(recognizer);
        for (size_t i = 0; i < a.size(); i += blockSamples) {
            SherpaOnnxOnlineStreamAcceptWaveform(s, 16000, a.data() + i, int(std::min<size_t>(blockSamples, a.size() - i)));
            drain(s);
            if (SherpaOnnxOnlineStreamIsEndpoint(recognizer, s))
                SherpaOnnxOnlineStreamReset(recognizer, s);
        }
        SherpaOnnxOnlineStreamAcceptWaveform(s, 16000, silence.data(), int(silence.size()));
        SherpaOnnxOnlineStreamInputFinished(s);
        drain(s);
        SherpaOnnxDestroyOnlineStream(s);
        benchmark::DoNotOptimize(text);
    }
    SherpaOnnxDestroyOnlineRecognizer(recognizer);
    setRate(state);
}

} // namespace

BENCHMARK(BM_Engine)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLibraryLoop)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
