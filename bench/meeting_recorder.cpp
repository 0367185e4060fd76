// Cost of recording a meeting.
//
// On a real sound server: two meetings recorded one after the other by the real recorder (the
// microphone from the server's test input, the system audio from what a player plays, the AAC
// file), each for TALVENOR_BENCH_SECONDS (default 60) seconds; for each, the process's CPU time
// and every thread's, scaled to one minute of meeting. The first meeting after launch is
// reported on its own: it pays for what is set up once. The target is 1 % of a core, 0.6 s per
// minute. Run it on both servers a Debian desktop has:
//   TALVENOR_PULSE_SHM=yes tests/with-pulse.sh build/dev/bench/meeting_recorder   (PulseAudio, stock)
//   tests/with-pipewire.sh build/dev/bench/meeting_recorder                      (PipeWire + pipewire-pulse)
// What it hears: a conversation of two synthetic voices (espeak-ng), or with
// TALVENOR_BENCH_CONTENT=tones two steady tones (the encoder's worst case). How often the
// sources post: TALVENOR_BENCH_MICROPHONE_MS (the microphone's pieces, 10 ms by default, as
// during a call; 100 as with nobody else recording) and TALVENOR_BENCH_PLAYER_MS (the latency
// the other side is played with; by default the player's own).
//
// Then the parts alone (Google Benchmark, on steady tones): the aligner, the recorder's
// bookkeeping and the AAC encoder, for 16 kHz stereo. One iteration records one second (50
// blocks of 20 ms on each side), so the time per iteration is the cost per second of meeting;
// 10 ms per iteration is 1 % of a core. The encoder's share is the difference between the
// writer rows.

#include "Conversation.h"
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
#include <fcntl.h>
#include <sys/stat.h>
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
    state.SetLabel(encode ? "AAC writer, steady tones; time = cost per second of meeting"
                          : "no encoder, steady tones; time = cost per second of meeting");
}
BENCHMARK(recorderOneSecond)->Arg(0)->Arg(1);

namespace {

template <typename T>
T wait(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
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

// What the sound server is: its name and version as it reports them, and for PulseAudio
// whether its clients' audio goes through shared memory (the stock setting) or the socket.
QString serverDescription()
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    QString name;
    if (pactl.waitForFinished(10000))
        for (const QString& line : QString::fromUtf8(pactl.readAllStandardOutput()).split(u'\n'))
            if (line.startsWith(QLatin1String("Server Name:")))
                name = line.mid(12).trimmed();
    if (qEnvironmentVariableIsSet("TALVENOR_TEST_PULSE_SHM"))
        name += qEnvironmentVariable("TALVENOR_TEST_PULSE_SHM") == QLatin1String("yes")
                    ? QStringLiteral(", shared memory on (stock)")
                    : QStringLiteral(", shared memory off (every packet through the socket)");
    return name.isEmpty() ? QStringLiteral("unknown") : name;
}

int envMilliseconds(const char* name, int fallback)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : fallback;
}

void recordingsOnTheServer()
{
    const double seconds = qEnvironmentVariableIsSet("TALVENOR_BENCH_SECONDS")
                               ? qEnvironmentVariable("TALVENOR_BENCH_SECONDS").toDouble()
                               : 60.0;
    QTemporaryDir dir;
    installFfmpegAudioFileWriter();
    AudioInputSelection::shared().preferredUID = std::nullopt;
    // A source posts as often as the most demanding program that records from it asks: during
    // a call the call application records the microphone in pieces of 10-20 ms, and the
    // recorder's stream gets a packet for each (TALVENOR_BENCH_MICROPHONE_MS, 10 by default);
    // with nobody else recording, a sound card's source posts at the recorder's own 100 ms. On
    // PulseAudio the test's pipe source posts each piece the feeder writes; on PipeWire a player
    // with that latency feeds the virtual microphone, and the graph runs at its period.
    const int pieceMs = std::max(envMilliseconds("TALVENOR_BENCH_MICROPHONE_MS", 10), 1);
    // The other side is played as a call application plays it, asking for this latency (the
    // output, and its monitor with it, then posts that often); 0 plays it at paplay's default
    // (two seconds buffered; the output then runs at the recorder's pace).
    const int playerMs = envMilliseconds("TALVENOR_BENCH_PLAYER_MS", 0);
    const bool tones = qEnvironmentVariable("TALVENOR_BENCH_CONTENT") == QLatin1String("tones");

    // The sound of both sides, long enough for both meetings.
    const double length = 2 * seconds + 30;
    std::vector<float> microphone;
    std::vector<float> speakers;
    if (tones) {
        microphone.resize(size_t(length * 48000));
        speakers.resize(microphone.size());
        for (size_t i = 0; i < microphone.size(); ++i) {
            microphone[i] = 0.3f * float(std::sin(2 * M_PI * 300 * double(i) / 48000));
            speakers[i] = 0.25f * float(std::sin(2 * M_PI * 500 * double(i) / 48000));
        }
    } else {
        auto conversation = bench::makeConversation(length);
        if (!conversation) {
            std::printf("espeak-ng cannot be run (scripts/setup installs it); TALVENOR_BENCH_CONTENT=tones records "
                        "tones instead\n");
            return;
        }
        microphone = std::move(conversation->microphone);
        speakers = std::move(conversation->speakers);
    }
    std::printf("Sound server: %s\n", qPrintable(serverDescription()));
    std::printf("Content: %s\n",
                tones ? "steady tones (300 Hz on the microphone, 500 Hz from the speakers): the encoder's worst case"
                      : "a conversation (two synthetic voices taking turns, with pauses, short replies and each "
                        "side's noise floor)");
    std::printf("The microphone posts pieces of %d ms; the other side is played %s\n", pieceMs,
                playerMs > 0 ? qPrintable(QStringLiteral("asking for %1 ms latency").arg(playerMs))
                             : "at the player's default latency");

    // The microphone: the pipe source's FIFO, or (PipeWire) a player into the virtual microphone.
    QString fifo = qEnvironmentVariable("TALVENOR_TEST_PIPE_FIFO");
    QProcess microphonePlayer;
    int holder = -1;
    if (fifo.isEmpty()) {
        fifo = dir.filePath(QStringLiteral("microphone.fifo"));
        if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0) {
            std::printf("Could not make a FIFO for the microphone\n");
            return;
        }
        // Held open both ways, so that neither the player's end nor the feeder's waits for the other.
        holder = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_CLOEXEC);
        microphonePlayer.setStandardInputFile(fifo);
        microphonePlayer.start(QStringLiteral("pacat"),
                               {QStringLiteral("--playback"),
                                QStringLiteral("--device=") + qEnvironmentVariable("TALVENOR_TEST_PHYSICAL_SOURCE"),
                                QStringLiteral("--latency-msec=%1").arg(pieceMs), QStringLiteral("--raw"),
                                QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                                QStringLiteral("--channels=1")});
    }
    std::atomic<qint64> feederThread{0};
    const auto fill = [&](std::vector<float>& block, int64_t at) {
        if (feederThread.load() == 0)
            feederThread = qint64(::gettid());
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = microphone[size_t(at + int64_t(i)) % microphone.size()];
    };
    std::unique_ptr<test::PipeFeeder> feeder;
    for (int attempt = 0; attempt < 100; ++attempt) { // the player opens its end when it has started
        feeder = std::make_unique<test::PipeFeeder>(fifo, fill, 0.1, pieceMs * 48);
        if (feeder->isOpen())
            break;
        ::usleep(50000);
    }
    if (!feeder->isOpen()) {
        std::printf("The microphone cannot be fed: run under tests/with-pulse.sh or tests/with-pipewire.sh\n");
        return;
    }
    const QString other = dir.filePath(QStringLiteral("other.wav"));
    bench::writeWav(other, speakers);
    QProcess player;
    QStringList playerArguments;
    if (playerMs > 0)
        playerArguments << QStringLiteral("--latency-msec=%1").arg(playerMs);
    player.start(QStringLiteral("paplay"), playerArguments << other);
    player.waitForStarted(5000);
    bench::runEventLoopFor(1.0);
    recordOnTheServer("First meeting after launch", seconds, dir.filePath("talvenor-meetings"), feederThread.load());
    recordOnTheServer("Next meeting", seconds, dir.filePath("talvenor-meetings"), feederThread.load());
    player.kill();
    player.waitForFinished(5000);
    feeder.reset();
    microphonePlayer.kill();
    microphonePlayer.waitForFinished(5000);
    if (holder >= 0)
        ::close(holder);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("TALVENOR_TEST_PIPE_FIFO") || qEnvironmentVariableIsSet("TALVENOR_TEST_PHYSICAL_SOURCE"))
        recordingsOnTheServer();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
