// Cost of recording a meeting: the aligner, the recorder's bookkeeping and the AAC encoder,
// for 16 kHz stereo. One iteration records one second (50 blocks of 20 ms on each side), so
// the time per iteration is the cost per second of meeting; 10 ms per iteration is 1 % of a
// core. The encoder's share is the difference between the writer rows.

#include "ffmpeg/FfmpegAudioFileWriter.h"
#include "meetings/MeetingFiles.h"
#include "meetings/MeetingRecorder.h"
#include "meetings/StreamAligner.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <unistd.h>

using namespace talvenor;

namespace {

class ManualSource final : public TimedSampleSource {
public:
    QCoro::Task<void> start() override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
    Subject<TimedSamples>& samples() override { return subject; }
    Subject<TimedSamples> subject;
};

class NullWriter final : public AudioFileWriter {
public:
    explicit NullWriter(int fd) : fd_(fd) {}
    ~NullWriter() override { finish(); }
    QString write(const float* const* channels, int frames) override
    {
        benchmark::DoNotOptimize(channels[1][frames - 1]);
        return {};
    }
    QString finish() override
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return {};
    }

private:
    int fd_;
};

std::vector<float> tone(int count, double hz, int64_t from)
{
    std::vector<float> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        out[size_t(i)] = 0.3f * float(std::sin(2 * M_PI * hz * double(from + i) / 16000));
    return out;
}

} // namespace

static void alignerOneSecond(benchmark::State& state)
{
    StreamAligner aligner;
    const auto block = tone(320, 1000, 0);
    double time = 100;
    for (auto _ : state) {
        for (int k = 0; k < 50; ++k) {
            // The system audio runs 0.1 % fast, so the nudge is at work.
            aligner.append(block, time * 1.001);
            benchmark::DoNotOptimize(aligner.take(320, time));
            time += 0.02;
        }
    }
    state.SetLabel("time = cost per second of meeting");
}
BENCHMARK(alignerOneSecond);

static void recorderOneSecond(benchmark::State& state)
{
    const bool encode = state.range(0) != 0;
    QTemporaryDir dir;
    MeetingRecorder::Parts parts;
    auto microphone = std::make_unique<ManualSource>();
    auto system = std::make_unique<ManualSource>();
    ManualSource* mic = microphone.get();
    ManualSource* sys = system.get();
    parts.microphone = std::move(microphone);
    parts.system = std::move(system);
    const QString folder = dir.filePath("talvenor-meetings");
    parts.createFile = [folder] { return MeetingFiles::createIn(folder, 1); };
    if (encode)
        parts.makeWriter = &makeFfmpegAudioFileWriter;
    else
        parts.makeWriter = [](int fd, const AudioFileSettings&, QString*) { return std::make_unique<NullWriter>(fd); };
    MeetingRecorder recorder(std::move(parts));
    recorder.start(); // the manual sources start at once
    int64_t sample = 0;
    double time = 100;
    for (auto _ : state) {
        for (int k = 0; k < 50; ++k) {
            sys->subject.send(TimedSamples{tone(320, 1000, sample), time + 0.003});
            mic->subject.send(TimedSamples{tone(320, 440, sample), time});
            sample += 320;
            time += 0.02;
            if (k % 5 == 4)
                recorder.processDeliveries();
        }
    }
    recorder.stop();
    state.SetLabel(encode ? "AAC writer; time = cost per second of meeting"
                          : "no encoder; time = cost per second of meeting");
}
BENCHMARK(recorderOneSecond)->Arg(0)->Arg(1);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
