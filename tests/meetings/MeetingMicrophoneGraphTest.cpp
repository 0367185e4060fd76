// The meeting microphone on a private PipeWire graph (tests/with-pipewire.sh) with the real
// host program: a tone played into the physical source ("Desk Microphone") and a tone
// written as the callers' audio come back mixed out of "Talvenor Microphone"; the virtual
// microphone becomes the default input (a client that records the default hears the mix)
// and the previous default comes back afterwards; the host withdraws the microphone once
// the feed stops.

#include "foundation/Log.h"
#include "meetings/MeetingMicrophone.h"
#include "pwio/PipeWireDeviceIO.h"
#include "support/AwaitTask.h"
#include "foundation/DefaultsStore.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

using namespace talvenor;

namespace {

QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString defaultSource()
{
    return run("pactl", {"get-default-source"});
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (condition())
            return true;
        QTest::qWait(50);
    }
    return condition();
}

bool sourcePresent(const QString& name)
{
    return run("pactl", {"list", "short", "sources"}).contains(name);
}

double toneAmplitude(const float* x, size_t n, double hz, double rate)
{
    const double w = 2 * M_PI * hz / rate;
    double re = 0, im = 0;
    for (size_t i = 0; i < n; ++i) {
        re += x[i] * std::cos(w * double(i));
        im -= x[i] * std::sin(w * double(i));
    }
    return n ? 2 * std::hypot(re, im) / double(n) : 0;
}

// The user's voice: 440 Hz at 0.3, on the graph's data thread.
std::atomic<uint64_t> spoken{0};
void speak(const DeviceIOCycle& cycle, void*) noexcept
{
    uint64_t n = spoken.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < cycle.frames; ++i, ++n)
        cycle.output[i] = float(0.3 * std::sin(2 * M_PI * 440 * double(n % 48000) / 48000.0));
    spoken.store(n, std::memory_order_relaxed);
}

// A 997 Hz tone at 0.5 into the feed, written on the graph's data thread.
std::atomic<uint64_t> toneFrames{0};
void playTone(const DeviceIOCycle& cycle, void*) noexcept
{
    uint64_t n = toneFrames.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < cycle.frames; ++i, ++n)
        cycle.output[i] = float(0.5 * std::sin(2 * M_PI * 997 * double(n % 48000) / 48000.0));
    toneFrames.store(n, std::memory_order_relaxed);
}

// What the virtual microphone delivers, kept in a buffer reserved up front.
constexpr size_t heardCapacity = 48000 * 30;
std::vector<float> heard(heardCapacity);
std::atomic<size_t> heardCount{0};
void record(const DeviceIOCycle& cycle, void*) noexcept
{
    size_t n = heardCount.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < cycle.frames && n < heardCapacity; ++i)
        heard[n++] = cycle.input[i];
    heardCount.store(n, std::memory_order_release);
}

// How far the best-fitting 997 Hz sine stands above what else is in the window, in dB.
double toneSNR(const float* x, size_t n)
{
    const double w = 2 * M_PI * 997 / 48000.0;
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0, xx = 0;
    for (size_t i = 0; i < n; ++i) {
        const double c = std::cos(w * double(i)), s = std::sin(w * double(i));
        cc += c * c, ss += s * s, cs += c * s, xc += x[i] * c, xs += x[i] * s, xx += double(x[i]) * x[i];
    }
    const double det = cc * ss - cs * cs;
    const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
    const double tone = a * a * cc + b * b * ss + 2 * a * b * cs;
    const double rest = std::max(xx - tone, 1e-20);
    return 10 * std::log10(std::max(tone, 1e-20) / rest);
}

// Whether a tenth of a second of what the virtual microphone gave kept the 997 Hz tone's
// level throughout (no 10 ms stretch under half of it).
constexpr size_t toneWindow = 4800;
bool holdsLevel(const float* x)
{
    constexpr size_t piece = 480;
    constexpr double halfLevel = 0.5 * 0.5 / M_SQRT2; // half the RMS of a sine at 0.5
    for (size_t k = 0; k < toneWindow; k += piece) {
        double energy = 0;
        for (size_t i = k; i < k + piece; ++i)
            energy += double(x[i]) * x[i];
        if (std::sqrt(energy / piece) < halfLevel)
            return false;
    }
    return true;
}

QStringList rawFormat()
{
    return {"--raw", "--rate=48000", "--channels=1", "--format=float32le", "--latency-msec=20"};
}

} // namespace

class MeetingMicrophoneGraphTest : public QObject {
    Q_OBJECT

    QProcess* host_ = nullptr;

private slots:
    void initTestCase()
    {
        installPipeWireDeviceIO();
        host_ = new QProcess(this);
        host_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        host_->start(qEnvironmentVariable("TALVENOR_AUDIO_HOST"), {});
        QVERIFY(host_->waitForStarted());
        QVERIFY2(waitFor([] { return AudioDevices::deviceID(AudioDevices::virtualFeedUID).has_value(); },
                         10000),
                 "Talvenor Feed did not appear");
    }

    void cleanupTestCase()
    {
        host_->terminate();
        host_->waitForFinished(10000);
        DeviceIOHost::install(nullptr);
    }

    // The user (or 44.1 kHz music) set the graph to another rate: what is fed still comes out
    // of the virtual microphone whole.
    void toneIsCleanAtAnotherGraphRate()
    {
        // The user's setting; the cycle length is whatever our own streams ask for.
        run("pw-metadata", {"-n", "settings", "0", "clock.force-rate", "44100"});
        auto unforce = qScopeGuard([] { run("pw-metadata", {"-n", "settings", "0", "clock.force-rate", "0"}); });
        auto player = DeviceIOHost::shared().create(AudioDevices::virtualFeedUID, DeviceIOHost::Direction::playback,
                                                    48000, &playTone, nullptr);
        QVERIFY(player);
        QVERIFY(player->start());
        QVERIFY(waitFor([] { return sourcePresent(AudioDevices::virtualMicrophoneUID); }, 10000));
        heardCount = 0;
        auto listener = DeviceIOHost::shared().create(AudioDevices::virtualMicrophoneUID,
                                                      DeviceIOHost::Direction::capture, 48000, &record, nullptr);
        QVERIFY(listener);
        QVERIFY(listener->start());
        QVERIFY2(waitFor([] { return run("pw-metadata", {"-n", "settings", "0"}).contains("44100"); }, 5000),
                 "the graph rate was not forced");
        // From two seconds on (the graph settling at its new rate), until twenty windows
        // carried the tone throughout or 25 s passed.
        constexpr size_t settled = 48000 * 2;
        const auto sounding = [] {
            long whole = 0;
            const size_t n = heardCount.load(std::memory_order_acquire);
            for (size_t start = settled; start + toneWindow <= n; start += toneWindow)
                whole += holdsLevel(heard.data() + start) ? 1 : 0;
            return whole;
        };
        waitFor([&] { return sounding() >= 20 || heardCount.load() >= 48000 * 25; }, 60000);
        listener.reset();
        player.reset();
        QVERIFY(waitFor([] { return !sourcePresent(AudioDevices::virtualMicrophoneUID); }, 10000));
        const size_t n = heardCount.load(std::memory_order_acquire);
        QStringList snrs;
        long whole = 0, clean = 0;
        for (size_t start = settled; start + toneWindow <= n; start += toneWindow) {
            const double snr = toneSNR(heard.data() + start, toneWindow);
            const bool level = holdsLevel(heard.data() + start);
            snrs << QString::number(snr, 'f', 0) + (level ? "" : "(gap)");
            whole += level ? 1 : 0;
            clean += level && snr >= 40 ? 1 : 0;
        }
        // A graph rate taken for 48 kHz breaks the sound at every cycle while its level stays
        // up. A machine too busy to run the graph in time (tests run without real-time
        // priority) leaves gaps of silence instead: windows with a gap say nothing either way.
        QVERIFY2(whole >= 20 && clean * 4 >= whole * 3,
                 qPrintable("SNR of 0.1 s windows (dB): " + snrs.join(' ')));
    }

    // The host is killed mid-meeting and its unit starts it again: the meeting microphone
    // notices, feeds the new host, and the virtual microphone is the default input again;
    // at the end the user's own default comes back.
    void hostRestartMidMeeting()
    {
        QTemporaryDir settings;
        DefaultsStore::resetStandard(settings.filePath("defaults.plist"));
        const QString desk = qEnvironmentVariable("TALVENOR_TEST_PHYSICAL_SOURCE");
        run("pactl", {"set-default-source", desk});
        QVERIFY(waitFor([&] { return defaultSource() == desk; }, 10000));
        Log::Capture logs;
        auto microphone = std::make_unique<MeetingMicrophone>();
        QVERIFY(test::await(microphone->prepare(std::nullopt)));
        QVERIFY(test::await(microphone->switchDefault()));
        QCOMPARE(defaultSource(), AudioDevices::virtualMicrophoneUID);

        host_->kill();
        QVERIFY(host_->waitForFinished(10000));
        QVERIFY(waitFor([] { return !sourcePresent(AudioDevices::virtualMicrophoneUID); }, 10000));
        QVERIFY2(waitFor([&] {
                     return logs.contains("[MeetingMicrophone] Talvenor Microphone went away with its host");
                 }, 10000),
                 "the loss went unnoticed");
        host_->start(qEnvironmentVariable("TALVENOR_AUDIO_HOST"), {});
        QVERIFY(host_->waitForStarted());
        QVERIFY2(waitFor([] { return defaultSource() == AudioDevices::virtualMicrophoneUID; }, 15000),
                 qPrintable("default input: " + defaultSource()));
        QVERIFY(waitFor([&] { return logs.contains("[MeetingMicrophone] Talvenor Microphone is back"); }, 10000));
        QVERIFY(!logs.contains("by someone else"));
        QVERIFY(microphone->state.get().isLive());

        test::await(microphone->restoreDefault());
        QCOMPARE(defaultSource(), desk);
        test::await(microphone->shutdown());
        QVERIFY(waitFor([] { return !sourcePresent(AudioDevices::virtualMicrophoneUID); }, 10000));
        microphone.reset();
    }

    void callersAndMicrophoneReachTheMeeting()
    {
        // The graph lives in this process's runtime folder: only the settings go elsewhere.
        QTemporaryDir settings;
        DefaultsStore::resetStandard(settings.filePath("defaults.plist"));
        // A physical microphone: a loopback whose sink side we play into and whose source
        // side records it, made the default input.
        const QString desk = QStringLiteral("talvenor_test_mic");
        QProcess loopback;
        loopback.start("pw-loopback", {"--capture-props=media.class=Audio/Sink node.name=talvenor_test_mic_in",
                                       "--playback-props=media.class=Audio/Source node.name=" + desk
                                           + " node.description=Desk-Microphone audio.channels=1 audio.position=[MONO]"});
        QVERIFY(loopback.waitForStarted());
        QVERIFY(waitFor([&] { return sourcePresent(desk); }, 10000));
        run("pactl", {"set-default-source", desk});
        QCOMPARE(defaultSource(), desk);
        QVERIFY(!sourcePresent(AudioDevices::virtualMicrophoneUID));

        // The user speaks into the physical microphone: 440 Hz, for as long as the test runs.
        // Played into the loopback's sink through a stream pinned to it.
        auto speaker = DeviceIOHost::shared().create("talvenor_test_mic_in", DeviceIOHost::Direction::playback, 48000,
                                                     &speak, nullptr);
        QVERIFY(speaker);
        QVERIFY(speaker->start());

        auto microphone = std::make_unique<MeetingMicrophone>();
        std::atomic<int> tapBlocks{0};
        std::atomic<bool> tapTimed{true};
        auto tap = microphone->tapSubject.subscribe([&](const TimedSamples& s) {
            ++tapBlocks;
            if (s.time <= 0)
                tapTimed = false;
        });

        const auto physical = test::await(microphone->prepare(std::nullopt));
        QVERIFY(physical);
        QCOMPARE(physical->uid, desk);
        QVERIFY(sourcePresent(AudioDevices::virtualMicrophoneUID));
        QVERIFY(test::await(microphone->switchDefault()));
        QCOMPARE(defaultSource(), AudioDevices::virtualMicrophoneUID);
        QVERIFY(microphone->state.get().isLive());

        // The callers: 1000 Hz in 20 ms blocks on the main thread, as the phone line delivers them.
        int written = 0;
        QTimer callers;
        callers.setInterval(20);
        QObject::connect(&callers, &QTimer::timeout, [&] {
            std::vector<float> block(960);
            for (size_t i = 0; i < block.size(); ++i, ++written)
                block[i] = float(0.2 * std::sin(2 * M_PI * 1000 * written / 48000.0));
            microphone->writeCallers(block.data(), uint32_t(block.size()), 48000);
        });
        callers.start();

        // A meeting application that records the default input.
        QProcess meeting;
        meeting.start("parec", rawFormat());
        QVERIFY(meeting.waitForStarted());
        QTest::qWait(4000);
        meeting.kill();
        meeting.waitForFinished();
        callers.stop();
        const QByteArray recorded = meeting.readAllStandardOutput();
        const auto* x = reinterpret_cast<const float*>(recorded.constData());
        const size_t n = size_t(recorded.size()) / sizeof(float);
        QVERIFY2(n > 48000 * 2, qPrintable(QString::number(n)));
        // The last two seconds hold both voices at their levels (give or take drop-outs of a
        // loaded test machine: the best of the twenty 0.1 s windows counts).
        double mic = 0, phone = 0;
        for (int w = 0; w < 20; ++w) {
            const float* window = x + n - size_t(96000 - w * 4800);
            mic = std::max(mic, toneAmplitude(window, 4800, 440, 48000));
            phone = std::max(phone, toneAmplitude(window, 4800, 1000, 48000));
        }
        QVERIFY2(mic > 0.25 && mic < 0.35, qPrintable(QString::number(mic)));
        QVERIFY2(phone > 0.15 && phone < 0.25, qPrintable(QString::number(phone)));
        QVERIFY2(tapBlocks.load() > 20, qPrintable(QString::number(tapBlocks.load())));
        QVERIFY(tapTimed.load());

        // Back to the user's default, then the feed stops and the host withdraws the microphone.
        test::await(microphone->restoreDefault());
        QCOMPARE(defaultSource(), desk);
        test::await(microphone->shutdown());
        QCOMPARE(microphone->state.get(), MeetingMicrophone::State::off);
        QVERIFY(waitFor([] { return !sourcePresent(AudioDevices::virtualMicrophoneUID); }, 10000));
        speaker.reset();
        loopback.terminate();
        loopback.waitForFinished(5000);
        tap.cancel();
        microphone.reset();
    }
};

QTEST_GUILESS_MAIN(MeetingMicrophoneGraphTest)
#include "MeetingMicrophoneGraphTest.moc"
