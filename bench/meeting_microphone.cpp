// The meeting microphone on a private PipeWire graph: the delay from a sample entering the
// physical capture to it leaving "Talvenor Microphone", and the CPU the host program and
// the audio path use per second of audio. Run by hand inside the private graph:
//   tests/with-pipewire.sh build/dev/bench/meeting_microphone build/dev/src/audiohost/talvenor-audio
// Targets: delay under 60 ms; CPU under 2 % of a core for both together, measured over
// 30 s (TALVENOR_BENCH_SECONDS to change it).
// The click player and the listener are measuring instruments, not part of the audio path:
// they run in a child process of their own (this program with --probe), so the CPU figures
// count only the host and the process that runs the meeting microphone.

#include "foundation/DefaultsStore.h"
#include "meetings/MeetingMicrophone.h"
#include "pwio/PipeWireDeviceIO.h"
#include "ProcessTicks.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <vector>

#include <QTextStream>

using namespace talvenor;
using namespace talvenor::bench;

namespace {

constexpr uint32_t clickEvery = 24000; // a click each half second
std::atomic<uint64_t> played{0};

void clicks(const DeviceIOCycle& cycle, void*) noexcept
{
    uint64_t n = played.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < cycle.frames; ++i, ++n)
        cycle.output[i] = n % clickEvery == 0 ? 0.8f : 0.0f;
    played.store(n, std::memory_order_relaxed);
}

// Host times (ns) of clicks heard on the virtual microphone; written on the data thread.
constexpr size_t maxClicks = 1024;
uint64_t heard[maxClicks];
std::atomic<size_t> heardCount{0};
uint64_t lastHeard = 0;

void listen(const DeviceIOCycle& cycle, void*) noexcept
{
    if (!cycle.hostTimeValid)
        return;
    for (uint32_t i = 0; i < cycle.frames; ++i) {
        if (cycle.input[i] < 0.3f)
            continue;
        const uint64_t t = cycle.hostTime + uint64_t(double(i) * 1e9 / cycle.sampleRate);
        if (t - lastHeard < 100'000'000ull)
            continue;
        lastHeard = t;
        const size_t k = heardCount.load(std::memory_order_relaxed);
        if (k < maxClicks) {
            heard[k] = t;
            heardCount.store(k + 1, std::memory_order_release);
        }
    }
}


QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The instruments: plays clicks into the loopback microphone after "play", listens to
// "Talvenor Microphone" after "listen", and on "quit" prints the host times (ns) of the
// clicks it heard, one a line, then "end". Answers "playing" and "listening" once started.
int probe()
{
    installPipeWireDeviceIO();
    std::unique_ptr<DeviceIO> speaker, listener;
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    const auto say = [](const char* line) {
        std::printf("%s\n", line);
        std::fflush(stdout);
    };
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::exit(1);
            return;
        }
        pending.append(buffer, n);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
            const QByteArray command = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (command == "play") {
                speaker = DeviceIOHost::shared().create("bench_mic_in", DeviceIOHost::Direction::playback, 48000,
                                                        &clicks, nullptr);
                say(speaker && speaker->start() ? "playing" : "failed");
            } else if (command == "listen") {
                listener = DeviceIOHost::shared().create(AudioDevices::virtualMicrophoneUID,
                                                         DeviceIOHost::Direction::capture, 48000, &listen, nullptr);
                say(listener && listener->start() ? "listening" : "failed");
            } else if (command == "quit") {
                listener.reset();
                speaker.reset();
                const size_t count = heardCount.load(std::memory_order_acquire);
                for (size_t k = 0; k < count; ++k)
                    std::printf("%llu\n", (unsigned long long)heard[k]);
                say("end");
                QCoreApplication::quit();
            }
        }
    });
    return QCoreApplication::exec();
}

// The probe's next line; empty when none came in time.
QByteArray answer(QProcess& probe, int ms = 10000)
{
    QElapsedTimer waited;
    waited.start();
    while (!probe.canReadLine() && waited.elapsed() < ms && probe.state() == QProcess::Running)
        probe.waitForReadyRead(100);
    return probe.readLine().trimmed();
}

// Sends the probe a command and waits for the line that answers it.
QByteArray ask(QProcess& probe, const QByteArray& command)
{
    probe.write(command + '\n');
    return answer(probe);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 2 && QByteArray(argv[1]) == "--probe")
        return probe();
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <talvenor-audio>\n", argv[0]);
        return 2;
    }
    QTemporaryDir settings;
    DefaultsStore::resetStandard(settings.filePath("defaults.plist"));
    installPipeWireDeviceIO();

    QProcess host;
    host.setProcessChannelMode(QProcess::ForwardedChannels); // its log belongs with the figures
    host.start(QString::fromLocal8Bit(argv[1]), {});
    QProcess loopback;
    loopback.start("pw-loopback", {"--capture-props=media.class=Audio/Sink node.name=bench_mic_in",
                                   "--playback-props=media.class=Audio/Source node.name=bench_mic "
                                   "node.description=Bench-Microphone audio.channels=1 audio.position=[MONO]"});
    for (int i = 0; i < 100 && !run("pactl", {"list", "short", "sources"}).contains("bench_mic"); ++i)
        runEventLoopFor(0.1);
    run("pactl", {"set-default-source", "bench_mic"});

    QProcess instruments;
    instruments.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    instruments.start(QCoreApplication::applicationFilePath(), {"--probe"});
    if (!instruments.waitForStarted() || ask(instruments, "play") != "playing") {
        std::fprintf(stderr, "the click player did not start\n");
        return 1;
    }

    MeetingMicrophone microphone;
    std::mutex lock;
    std::vector<double> sent; // host seconds of clicks entering the capture (from the tap)
    auto tap = microphone.tapSubject.subscribe([&](const TimedSamples& s) {
        if (s.time <= 0)
            return;
        for (size_t i = 0; i < s.samples.size(); ++i)
            if (s.samples[i] > 0.15f) {
                const double t = s.time + double(i) / 16000.0;
                std::lock_guard g(lock);
                if (sent.empty() || t - sent.back() > 0.1)
                    sent.push_back(t);
            }
    });
    bool prepared = false;
    // Captureless: a coroutine's lambda object is gone once it first suspends.
    auto starting = [](MeetingMicrophone* m, bool* done) -> QCoro::Task<void> {
        const auto physical = co_await m->prepare(std::nullopt);
        *done = physical.has_value() && co_await m->switchDefault();
    }(&microphone, &prepared);
    runEventLoopFor(4.0);
    if (!prepared) {
        std::fprintf(stderr, "the meeting microphone did not start\n");
        return 1;
    }
    if (ask(instruments, "listen") != "listening") {
        std::fprintf(stderr, "the listener did not start\n");
        return 1;
    }
    runEventLoopFor(1.0);
    const double hostBefore = cpuSeconds(host.processId()), selfBefore = cpuSeconds(getpid());
    const double instrumentsBefore = cpuSeconds(instruments.processId());
    const auto threadsBefore = threadTicks(getpid());
    const auto hostThreadsBefore = threadTicks(host.processId());
    QElapsedTimer wall;
    wall.start();
    // A clock tick is 10 ms of CPU: over 30 s one tick is 0.03 % of a core.
    const double window = qEnvironmentVariableIntValue("TALVENOR_BENCH_SECONDS") > 0
                              ? qEnvironmentVariableIntValue("TALVENOR_BENCH_SECONDS")
                              : 30.0;
    runEventLoopFor(window);
    const double seconds = wall.elapsed() / 1000.0;
    const double hostCpu = (cpuSeconds(host.processId()) - hostBefore) / seconds * 100;
    const double selfCpu = (cpuSeconds(getpid()) - selfBefore) / seconds * 100;

    const double instrumentsCpu = (cpuSeconds(instruments.processId()) - instrumentsBefore) / seconds * 100;
    const auto threadsAfter = threadTicks(getpid());
    const auto hostThreadsAfter = threadTicks(host.processId());

    std::vector<uint64_t> heardTimes;
    for (QByteArray line = ask(instruments, "quit"); line != "end" && !line.isEmpty();
         line = answer(instruments, 5000))
        heardTimes.push_back(line.toULongLong());
    instruments.closeWriteChannel();
    instruments.waitForFinished(5000);

    std::vector<double> delays;
    {
        std::lock_guard g(lock);
        for (uint64_t heardAt : heardTimes) {
            const double out = double(heardAt) / 1e9;
            // The last click that entered before this one left.
            double best = -1;
            for (double in : sent)
                if (in <= out && out - in < 0.4)
                    best = in;
            if (best > 0)
                delays.push_back((out - best) * 1000);
        }
    }
    std::sort(delays.begin(), delays.end());
    if (delays.empty()) {
        std::fprintf(stderr, "no click came through\n");
    } else {
        std::printf("delay physical capture -> Talvenor Microphone: median %.1f ms, min %.1f ms, max %.1f ms (%zu clicks)\n",
                    delays[delays.size() / 2], delays.front(), delays.back(), delays.size());
    }
    std::printf("CPU: talvenor-audio %.2f %% of a core, audio path (this process) %.2f %%, together %.2f %% "
                "(target < 2 %%)\n",
                hostCpu, selfCpu, hostCpu + selfCpu);
    std::printf("     not counted: the click player and listener %.2f %%\n", instrumentsCpu);
    std::printf("  per thread over %.0f s, in clock ticks of 1/%ld s, and wake-ups (a graph cycle is %.1f ms):\n",
                seconds, sysconf(_SC_CLK_TCK), 512.0 / 48.0);
    std::printf("   talvenor-audio:\n");
    printThreadTicks(hostThreadsBefore, hostThreadsAfter);
    std::printf("   this process:\n");
    printThreadTicks(threadsBefore, threadsAfter);

    bool stopped = false;
    auto stopping = [](MeetingMicrophone* m, bool* done) -> QCoro::Task<void> {
        co_await m->restoreDefault();
        co_await m->shutdown();
        *done = true;
    }(&microphone, &stopped);
    for (int i = 0; i < 100 && !stopped; ++i)
        runEventLoopFor(0.05);
    tap.cancel();
    loopback.terminate();
    loopback.waitForFinished(5000);
    host.terminate();
    host.waitForFinished(5000);
    return delays.empty() ? 1 : 0;
}
