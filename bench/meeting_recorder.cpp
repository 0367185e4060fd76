// Cost of recording a meeting.
//
// On a real sound server (run it as `tests/with-pulse.sh build/dev/bench/meeting_recorder`):
// two meetings recorded one after the other by the real recorder (microphone from the pipe
// source, the system audio from what paplay plays, the AAC file), each for
// TALVENOR_BENCH_SECONDS (default 60) seconds; for each, the process's CPU time and every
// thread's, scaled to one minute of meeting. The first meeting after launch is reported on
// its own: it pays for what is set up once. The target is 1 % of a core, 0.6 s per minute.
//
// Then the parts alone (Google Benchmark): the aligner, the recorder's bookkeeping and the
// AAC encoder, for 16 kHz stereo. One iteration records one second (50 blocks of 20 ms on
// each side), so the time per iteration is the cost per second of meeting; 10 ms per
// iteration is 1 % of a core. The encoder's share is the difference between the writer rows.

#include "ProcessTicks.h"
#include "../tests/support/PipeToneFeeder.h"
#include "audio/AudioInputSelection.h"
#include "ffmpeg/FfmpegAudioFileWriter.h"
#include "meetings/MeetingFiles.h"
#include "meetings/MeetingRecorder.h"
#include "meetings/StreamAligner.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <pthread.h>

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

namespace {

template <typename T>
T wait(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

bool writeToneFile(const QString& path, double hz, double seconds)
{
    constexpr int rate = 48000;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const int frames = int(seconds * rate);
    QDataStream out(&f);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + frames * 2);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(frames * 2);
    for (int i = 0; i < frames; ++i)
        out << qint16(std::lround(8000 * std::sin(2 * M_PI * hz * i / rate)));
    return true;
}

// Times each thread of a process went to sleep and was woken again, by thread id: the
// wake-ups much of its CPU time is spent on.
std::map<qint64, long long> threadSwitches(qint64 pid)
{
    std::map<qint64, long long> switches;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(tid + QStringLiteral("/status")));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        long long count = 0;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                count += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        switches[tid.toLongLong()] = count;
    }
    return switches;
}

// One meeting on the real sound server; prints its CPU per minute, in all and per thread.
void recordOnTheServer(const char* title, double seconds, const QString& folder, qint64 feederThread)
{
    MeetingRecorder::Parts parts = MeetingRecorder::defaultParts();
    static qint64 name = 1;
    parts.createFile = [folder] { return MeetingFiles::createIn(folder, name++); };
    parts.makeWriter = &makeFfmpegAudioFileWriter;

    const qint64 pid = ::getpid();
    const double processBefore = bench::cpuSeconds(pid);
    const auto threadsBefore = bench::threadTicks(pid);
    const auto switchesBefore = threadSwitches(pid);
    auto recorder = std::make_unique<MeetingRecorder>(std::move(parts));
    wait(recorder->start());
    bench::runEventLoopFor(seconds);
    wait(recorder->stop());
    const int64_t frames = recorder->framesWritten();
    // Read before the recorder goes, and its writer thread with it.
    const double process = bench::cpuSeconds(pid) - processBefore;
    const auto threadsAfter = bench::threadTicks(pid);
    const auto switchesAfter = threadSwitches(pid);
    recorder.reset();

    const double tick = 1.0 / double(sysconf(_SC_CLK_TCK));
    std::map<QString, double> byName; // threads come and go: summed by name
    std::map<QString, long long> wakeUps;
    double feeder = 0;
    for (const auto& [tid, after] : threadsAfter) {
        const auto before = threadsBefore.find(tid);
        const double used = double(after.ticks - (before != threadsBefore.end() ? before->second.ticks : 0)) * tick;
        if (tid == feederThread) {
            feeder += used;
            continue;
        }
        byName[after.name] += used;
        const auto switchedBefore = switchesBefore.find(tid);
        const auto switchedAfter = switchesAfter.find(tid);
        if (switchedAfter != switchesAfter.end())
            wakeUps[after.name] += switchedAfter->second
                                   - (switchedBefore != switchesBefore.end() ? switchedBefore->second : 0);
    }
    const double minutes = seconds / 60.0;
    const double own = process - feeder;
    std::printf("%s: %.1f s recorded (%lld frames written)\n", title, seconds, static_cast<long long>(frames));
    std::printf("  process: %.3f s CPU per recorded minute, %.2f %% of a core (the test's pipe feeder left out)\n",
                own / minutes, own / seconds * 100.0);
    for (const auto& [name, used] : byName)
        if (used > 0)
            std::printf("    %-28s %.3f s per minute, %.0f wake-ups a second\n", qPrintable(name), used / minutes,
                        double(wakeUps[name]) / seconds);
}

void recordingsOnTheServer()
{
    const double seconds = qEnvironmentVariableIsSet("TALVENOR_BENCH_SECONDS")
                               ? qEnvironmentVariable("TALVENOR_BENCH_SECONDS").toDouble()
                               : 60.0;
    QTemporaryDir dir;
    installFfmpegAudioFileWriter();
    AudioInputSelection::shared().preferredUID = std::nullopt;
    // The test's pipe source posts every write of the feeder on its own, 10 ms by default; a
    // microphone on a sound card posts about as often as its readers' buffers ask (40 ms for
    // the recorder). TALVENOR_BENCH_MICROPHONE_MS feeds it in pieces of that length instead.
    const int pieceMs = qEnvironmentVariableIsSet("TALVENOR_BENCH_MICROPHONE_MS")
                            ? qEnvironmentVariableIntValue("TALVENOR_BENCH_MICROPHONE_MS")
                            : 10;
    std::printf("The microphone's pipe source is fed in pieces of %d ms\n", pieceMs);
    std::atomic<qint64> feederThread{0};
    test::PipeFeeder feeder(
        qEnvironmentVariable("TALVENOR_TEST_PIPE_FIFO"),
        [&](std::vector<float>& block, int64_t at) {
            if (feederThread.load() == 0)
                feederThread = qint64(::gettid());
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = 0.3f * float(std::sin(2 * M_PI * 300 * double(at + int64_t(i)) / 48000));
        },
        0.1, std::max(pieceMs, 1) * 48);
    if (!feeder.isOpen()) {
        std::printf("The pipe source cannot be fed: run under tests/with-pulse.sh\n");
        return;
    }
    const QString tone = dir.filePath("tone.wav");
    writeToneFile(tone, 500, 2 * seconds + 30);
    QProcess player;
    player.start(QStringLiteral("paplay"), {tone});
    player.waitForStarted(5000);
    bench::runEventLoopFor(1.0);
    recordOnTheServer("First meeting after launch", seconds, dir.filePath("talvenor-meetings"), feederThread.load());
    recordOnTheServer("Next meeting", seconds, dir.filePath("talvenor-meetings"), feederThread.load());
    player.kill();
    player.waitForFinished(5000);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("TALVENOR_TEST_PIPE_FIFO"))
        recordingsOnTheServer();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
