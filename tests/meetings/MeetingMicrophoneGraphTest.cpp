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

// Someone else's voice: 660 Hz at 0.3, into the desk microphone.
std::atomic<uint64_t> deskFrames{0};
void speakAtTheDesk(const DeviceIOCycle& cycle, void*) noexcept
{
    uint64_t n = deskFrames.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < cycle.frames; ++i, ++n)
        cycle.output[i] = float(0.3 * std::sin(2 * M_PI * 660 * double(n % 48000) / 48000.0));
    deskFrames.store(n, std::memory_order_relaxed);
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

// How far the best-fitting sine of `hz` stands above what else is in the window, in dB.
double toneSNR(const float* x, size_t n, double hz = 997)
{
    const double w = 2 * M_PI * hz / 48000.0;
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

// The same for a tone the mixer may play up to 0.5 % fast or slow while it follows its
// sources: the best of the sines within 0.6 % of `hz`.
double mixedToneSNR(const float* x, size_t n, double hz)
{
    double best = -1000;
    for (int k = -12; k <= 12; ++k)
        best = std::max(best, toneSNR(x, n, hz * (1 + 0.0005 * k)));
    return best;
}

// Whether a tenth of a second of what the virtual microphone gave kept the level of a tone
// of `amplitude` throughout (no 10 ms stretch under half of it).
constexpr size_t toneWindow = 4800;
bool holdsLevel(const float* x, double amplitude = 0.5)
{
    constexpr size_t piece = 480;
    const double halfLevel = 0.5 * amplitude / M_SQRT2; // half the tone's RMS
    for (size_t k = 0; k < toneWindow; k += piece) {
        double energy = 0;
        for (size_t i = k; i < k + piece; ++i)
            energy += double(x[i]) * x[i];
        if (std::sqrt(energy / piece) < halfLevel)
            return false;
    }
    return true;
}

// The 0.1 s windows of what the virtual microphone gave, from `settled` on: how many kept a
// tone of `amplitude` at its level throughout, and, when `snrOf` is given, how many of those
// stood `cleanSNR` dB above the rest (with every window's figure for a failure's message).
struct ToneWindows {
    long whole = 0;
    long clean = 0;
    QStringList snrs;
};
ToneWindows toneWindows(size_t settled, double amplitude, double (*snrOf)(const float*) = nullptr,
                        double cleanSNR = 0)
{
    ToneWindows w;
    const size_t n = heardCount.load(std::memory_order_acquire);
    for (size_t start = settled; start + toneWindow <= n; start += toneWindow) {
        const bool level = holdsLevel(heard.data() + start, amplitude);
        w.whole += level ? 1 : 0;
        if (!snrOf)
            continue;
        const double snr = snrOf(heard.data() + start);
        w.snrs << QString::number(snr, 'f', 0) + (level ? "" : "(gap)");
        w.clean += level && snr >= cleanSNR ? 1 : 0;
    }
    return w;
}

QStringList rawFormat()
{
    return {"--raw", "--rate=48000", "--channels=1", "--format=float32le", "--latency-msec=20"};
}

// The links of the graph as "node:port -> node:port".
QStringList graphLinks()
{
    QStringList links;
    QString from;
    for (const QString& line : run("pw-link", {"-l"}).split('\n')) {
        if (!line.startsWith(' '))
            from = line.trimmed();
        else if (line.trimmed().startsWith("|-> "))
            links << from + " -> " + line.trimmed().mid(4);
    }
    return links;
}

QString nodeOf(const QString& port)
{
    return port.section(':', 0, 0);
}

// The meeting microphone's own nodes: the one node of its capture and feed, or the streams
// it runs instead when the graph runs at another rate.
const QString ourNode = QStringLiteral("talvenor.meeting-microphone");
bool ours(const QString& port)
{
    const QString node = nodeOf(port);
    return node == ourNode || node == ourNode + ".capture" || node == ourNode + ".feed";
}

// What the meeting microphone's nodes are linked to: each link into them must come from
// `microphone`, each link out of them must go to the host's feed, and there is exactly one
// of each. Empty when so; otherwise what is wrong, with the links.
QString linkedOnlyTo(const QString& microphone, const QStringList& links)
{
    int in = 0, out = 0;
    for (const QString& link : links) {
        const QString from = link.section(" -> ", 0, 0), to = link.section(" -> ", 1, 1);
        if (ours(to)) {
            if (nodeOf(from) != microphone)
                return "captures from " + from + ": " + links.join("; ");
            ++in;
        }
        if (ours(from)) {
            if (nodeOf(to) != AudioDevices::virtualFeedUID)
                return "plays into " + to + ": " + links.join("; ");
            ++out;
        }
    }
    if (in != 1 || out != 1)
        return QString("%1 captures and %2 feeds: ").arg(in).arg(out) + links.join("; ");
    return {};
}

// A physical microphone: a loopback whose sink side a pinned stream plays the user's voice
// into and whose source side, the node `name` shown as `description`, records it.
struct LoopbackMicrophone {
    QString name;
    QProcess loopback;
    std::unique_ptr<DeviceIO> speaker;

    LoopbackMicrophone(QString n, const QString& description) : name(std::move(n))
    {
        loopback.start("pw-loopback", {"--capture-props=media.class=Audio/Sink node.name=" + name + "_in",
                                       "--playback-props=media.class=Audio/Source node.name=" + name
                                           + " node.description=" + description
                                           + " audio.channels=1 audio.position=[MONO]"});
    }
    // Starts the user's voice; false when the loopback did not come up.
    bool startSpeaking()
    {
        if (!loopback.waitForStarted() || !waitFor([&] { return sourcePresent(name); }, 10000))
            return false;
        speaker = DeviceIOHost::shared().create(name + "_in", DeviceIOHost::Direction::playback, 48000, &speak,
                                                nullptr);
        return speaker && speaker->start();
    }
    void unplug()
    {
        loopback.terminate();
        loopback.waitForFinished(5000);
    }
    ~LoopbackMicrophone()
    {
        speaker.reset();
        unplug();
    }
};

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
        waitFor([&] { return toneWindows(settled, 0.5).whole >= 20 || heardCount.load() >= 48000 * 25; }, 60000);
        listener.reset();
        player.reset();
        QVERIFY(waitFor([] { return !sourcePresent(AudioDevices::virtualMicrophoneUID); }, 10000));
        const ToneWindows w = toneWindows(
            settled, 0.5, [](const float* x) { return toneSNR(x, toneWindow); }, 40);
        // A graph rate taken for 48 kHz breaks the sound at every cycle while its level stays
        // up. A machine too busy to run the graph in time (tests run without real-time
        // priority) leaves gaps of silence instead: windows with a gap say nothing either way.
        QVERIFY2(w.whole >= 20 && w.clean * 4 >= w.whole * 3,
                 qPrintable("SNR of 0.1 s windows (dB): " + w.snrs.join(' ')));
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
        // The mix goes into the new host's feed, and only there.
        QVERIFY2(waitFor([&] { return linkedOnlyTo(desk, graphLinks()).isEmpty(); }, 10000),
                 qPrintable(linkedOnlyTo(desk, graphLinks())));
        QVERIFY(microphone->state.get().isLive());

        test::await(microphone->restoreDefault());
        QCOMPARE(defaultSource(), desk);
        test::await(microphone->shutdown());
        QVERIFY(waitFor([] { return !sourcePresent(AudioDevices::virtualMicrophoneUID); }, 10000));
        microphone.reset();
    }

    // The capture of the user's microphone and the mix into the feed: at the graph's own
    // rate they are one node of the program's, linked by it to the microphone and the host's
    // feed and to nothing else; at another graph rate the feed converts in a stream of its
    // own. Either way the meeting hears the user's voice whole.
    void captureAndFeedRunTogether_data()
    {
        QTest::addColumn<int>("graphRate");
        // How far the voice must stand above the rest in a clean window, in dB. At another rate
        // it passes five converters beside the mixer, whose speed moves within a window.
        QTest::addColumn<double>("cleanSNR");
        QTest::newRow("the graph at its own 48 kHz: one node") << 48000 << 40.0;
        QTest::newRow("the graph forced to 44.1 kHz: the feed converts in a stream") << 44100 << 30.0;
    }

    void captureAndFeedRunTogether()
    {
        QFETCH(int, graphRate);
        QFETCH(double, cleanSNR);
        QTemporaryDir settings;
        DefaultsStore::resetStandard(settings.filePath("defaults.plist"));
        auto unforce = qScopeGuard([] { run("pw-metadata", {"-n", "settings", "0", "clock.force-rate", "0"}); });
        if (graphRate != 48000) {
            run("pw-metadata", {"-n", "settings", "0", "clock.force-rate", QString::number(graphRate)});
            QVERIFY2(waitFor([&] {
                         return run("pw-metadata", {"-n", "settings", "0"}).contains(QString::number(graphRate));
                     }, 5000),
                     "the graph rate was not forced");
        }
        LoopbackMicrophone headset("talvenor_test_mic", "Headset");
        QVERIFY(headset.startSpeaking());
        run("pactl", {"set-default-source", headset.name});
        QVERIFY(waitFor([&] { return defaultSource() == headset.name; }, 10000));
        Log::Capture logs;
        auto microphone = std::make_unique<MeetingMicrophone>();
        const auto physical = test::await(microphone->prepare(std::nullopt));
        QVERIFY(physical);
        QCOMPARE(physical->uid, headset.name);
        QVERIFY(test::await(microphone->switchDefault()));

        heardCount = 0;
        auto listener = DeviceIOHost::shared().create(AudioDevices::virtualMicrophoneUID,
                                                      DeviceIOHost::Direction::capture, 48000, &record, nullptr);
        QVERIFY(listener);
        QVERIFY(listener->start());
        // From two seconds on (the mixer primed, a fallback made), until twenty windows kept
        // the voice's level or 25 s passed.
        constexpr size_t settled = 48000 * 2;
        waitFor([&] { return toneWindows(settled, 0.3).whole >= 20 || heardCount.load() >= 48000 * 25; }, 60000);
        const QStringList links = graphLinks();
        listener.reset();
        test::await(microphone->restoreDefault());
        test::await(microphone->shutdown());
        microphone.reset();
        QVERIFY(waitFor([] { return !sourcePresent(AudioDevices::virtualMicrophoneUID); }, 10000));

        const QString wrong = linkedOnlyTo(headset.name, links);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        const QString intoFeed = links.filter(" -> " + AudioDevices::virtualFeedUID + ":").join("; ");
        if (graphRate == 48000) {
            for (const QString& link : links)
                if (ours(link.section(" -> ", 0, 0)) || ours(link.section(" -> ", 1, 1)))
                    QVERIFY2(nodeOf(link.section(" -> ", 0, 0)) == ourNode
                                 || nodeOf(link.section(" -> ", 1, 1)) == ourNode,
                             qPrintable(links.join("; ")));
            QVERIFY(!logs.contains("converts it in a stream"));
        } else {
            QVERIFY2(intoFeed.startsWith(ourNode + ".feed:"), qPrintable(intoFeed));
            QVERIFY(logs.contains("converts it in a stream"));
        }
        // A rate taken for another shifts the voice's pitch by 9 % or breaks it at every cycle
        // while its level stays up; windows with a gap (a starved test machine) say nothing
        // either way.
        const ToneWindows w = toneWindows(
            settled, 0.3, [](const float* x) { return mixedToneSNR(x, toneWindow, 440); }, cleanSNR);
        QVERIFY2(w.whole >= 20 && w.clean * 4 >= w.whole * 3,
                 qPrintable("SNR of 0.1 s windows (dB): " + w.snrs.join(' ')));
    }

    // The headset is unplugged mid-meeting: the capture moves to the desk microphone, linked
    // by the program to it alone (never to the default input, which is the virtual
    // microphone), and the meeting hears the desk.
    void microphoneLostMidMeeting()
    {
        QTemporaryDir settings;
        DefaultsStore::resetStandard(settings.filePath("defaults.plist"));
        const QString desk = qEnvironmentVariable("TALVENOR_TEST_PHYSICAL_SOURCE");
        // The session manager links players to sinks only: as a node of its own, which this
        // process links, the voice reaches the desk microphone.
        auto deskVoice = DeviceIOHost::shared().create(desk, DeviceIOHost::Direction::playback, 48000,
                                                       &speakAtTheDesk, nullptr, "talvenor.test-desk-voice");
        QVERIFY(deskVoice);
        QVERIFY(deskVoice->start());
        auto headset = std::make_unique<LoopbackMicrophone>("talvenor_test_headset", "Headset");
        QVERIFY(headset->startSpeaking());
        const QString headsetName = headset->name;
        run("pactl", {"set-default-source", headsetName});
        QVERIFY(waitFor([&] { return defaultSource() == headsetName; }, 10000));
        Log::Capture logs;
        auto microphone = std::make_unique<MeetingMicrophone>();
        const auto physical = test::await(microphone->prepare(std::nullopt));
        QVERIFY(physical);
        QCOMPARE(physical->uid, headsetName);
        QVERIFY(test::await(microphone->switchDefault()));
        QVERIFY2(waitFor([&] { return linkedOnlyTo(headsetName, graphLinks()).isEmpty(); }, 10000),
                 qPrintable(linkedOnlyTo(headsetName, graphLinks())));

        headset.reset(); // unplugged
        const QString moved = QStringLiteral("[MeetingMicrophone] Headset went away; capturing Desk-Microphone");
        QVERIFY2(waitFor([&] { return logs.contains(moved); }, 10000),
                 qPrintable(logs.lines().join('\n')));
        QVERIFY2(waitFor([&] { return linkedOnlyTo(desk, graphLinks()).isEmpty(); }, 10000),
                 qPrintable(linkedOnlyTo(desk, graphLinks())));
        QVERIFY(waitFor([&] { return microphone->physical.get() && microphone->physical.get()->uid == desk; }, 10000));
        // Moved once, into the same node: the capture and the feed still wake the program once.
        const QStringList afterMove = graphLinks();
        QVERIFY2(afterMove.contains(desk + ":capture_MONO -> " + ourNode + ":capture"),
                 qPrintable(afterMove.join("; ")));
        QCOMPARE(logs.lines().filter("went away; capturing").size(), 1);

        // What the meeting hears now: the desk's voice, at its level.
        heardCount = 0;
        auto listener = DeviceIOHost::shared().create(AudioDevices::virtualMicrophoneUID,
                                                      DeviceIOHost::Direction::capture, 48000, &record, nullptr);
        QVERIFY(listener);
        QVERIFY(listener->start());
        const auto best = [] {
            double level = 0;
            const size_t n = heardCount.load(std::memory_order_acquire);
            for (size_t start = 0; start + toneWindow <= n; start += toneWindow)
                level = std::max(level, toneAmplitude(heard.data() + start, toneWindow, 660, 48000));
            return level;
        };
        waitFor([&] { return best() > 0.25 || heardCount.load() >= 48000 * 15; }, 30000);
        const QStringList links = graphLinks();
        listener.reset();
        const double level = best();
        QVERIFY2(level > 0.25 && level < 0.35, qPrintable(QString::number(level) + ": " + links.join("; ")));

        test::await(microphone->restoreDefault());
        test::await(microphone->shutdown());
        microphone.reset();
        deskVoice.reset();
        QVERIFY(waitFor([] { return !sourcePresent(AudioDevices::virtualMicrophoneUID); }, 10000));
    }

    void callersAndMicrophoneReachTheMeeting()
    {
        // The graph lives in this process's runtime folder: only the settings go elsewhere.
        QTemporaryDir settings;
        DefaultsStore::resetStandard(settings.filePath("defaults.plist"));
        // A physical microphone the user speaks into (440 Hz, for as long as the test runs),
        // made the default input.
        LoopbackMicrophone loopback("talvenor_test_mic", "Desk-Microphone");
        const QString desk = loopback.name;
        QVERIFY(loopback.startSpeaking());
        run("pactl", {"set-default-source", desk});
        QCOMPARE(defaultSource(), desk);
        QVERIFY(!sourcePresent(AudioDevices::virtualMicrophoneUID));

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
        tap.cancel();
        microphone.reset();
    }
};

QTEST_GUILESS_MAIN(MeetingMicrophoneGraphTest)
#include "MeetingMicrophoneGraphTest.moc"
