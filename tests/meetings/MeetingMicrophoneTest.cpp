// The meeting microphone over a simulated sound server, simulated device IO and the
// virtual clock: the plan, the takeover and every way back, what is persisted, the
// recovery after a relaunch, and the audio path's order, wait, tap and statistics.

#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "meetings/MeetingMicrophone.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimDeviceIO.h"
#include "platform/sim/SimProcesses.h"
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <cmath>
#include <mutex>

using namespace talvenor;
using State = MeetingMicrophone::State;
using Plan = MeetingMicrophone::Plan;
using Recovery = MeetingMicrophone::Recovery;

// QTest keeps the values of a data row as meta-types, so a column type it does not know has to be
// declared before addColumn and QFETCH can use it. The optional string and the Recovery value are
// columns of recoveryTable.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(MeetingMicrophone::Recovery)

namespace {

// These ids are what a recording stream names as its source, so a test says which microphone a
// program reads by giving one of them. Rig's constructor registers 11, 12 and 50; the device with
// id 13 is added by the tests that need it, and 51 appears through publishMicrophone.
constexpr uint32_t builtInID = 11, headsetID = 12, usbID = 13, feedID = 50, micID = 51;
const QString builtIn = QStringLiteral("alsa_input.builtin");
const QString headset = QStringLiteral("alsa_input.usb-headset");
const QString other = QStringLiteral("alsa_input.usb-other");
const QString zoom = QStringLiteral("us.zoom.xos");
// The meeting program, a helper it started, and a program that has nothing to do with it.
constexpr int64_t zoomPID = 4242, zoomHelperPID = 4300, firefoxPID = 4400;

// One recording stream as the sound server lists it.
struct Reading {
    int64_t pid = 0;
    // Device id the stream records from, one of the constants above, not the device's uid.
    uint32_t source = 0;
    // True for a paused stream. It stays in the server's list, so the code under test has to sort
    // it out by this flag.
    bool corked = false;
    // Left empty in the rows where the program must be recognised by its process. The row with pid
    // 4500, which is in no process table entry, does the opposite and relies on this id alone.
    QString applicationID;
    QString binary;
};

// One simulated desktop for a test. Members are built in the order they are declared, so the
// clock, the sound server and the device host are installed before the constructor's body makes
// the meeting microphone. Virtual time stands still until a test moves it with turn, pass, run or
// runVoid, or advances the clock directly.
struct Rig {
    test::TestEnv env;
    VirtualClock::Installed vc;
    SimAudioSystem::Installed audio;
    SimDeviceIOHost::Installed io;
    SimProcessTable processes;
    SimWindowList windows;
    Log::Capture logs;
    // Set to false, the feed still starts but the virtual microphone never shows up, which drives
    // prepare into its timeout.
    bool publishOnFeed = true;
    // Virtual seconds between the start of the feed and the appearance of the virtual microphone.
    double publishDelay = 0;
    std::optional<MeetingMicrophone> mm; // made last, gone first

    SimAudioSystem& sys() { return audio.system; }

    // Sets up the starting point the tests count on: the built-in microphone is the default at
    // 48000 Hz, a headset at 44100 Hz stands beside it, and the feed exists while the virtual
    // microphone does not yet.
    Rig()
    {
        // Keys left behind by another test would look like an earlier takeover, and prepare would
        // then take its original default from them.
        env.resetDefaults();
        sys().addDevice({builtInID, builtIn, QStringLiteral("Built-in Microphone"), 1, 48000, AudioTransport::builtIn});
        sys().addDevice({headsetID, headset, QStringLiteral("USB Headset"), 1, 44100, AudioTransport::usb});
        sys().addDevice({feedID, AudioDevices::virtualFeedUID, QStringLiteral("Talvenor Feed"), 0, 48000,
                         AudioTransport::virtualDevice, true});
        sys().setDefaultInput(builtInID);
        processes.add({zoomPID, 1, "/opt/zoom/zoom", {"/usr/bin/zoom"}, "zoom", {}});
        // The second value is the parent process. It hangs the helper under the meeting program,
        // and this link is what lets a stream of the helper count as the program's own, while
        // Firefox below has parent 1 and stays unrelated.
        processes.add({zoomHelperPID, zoomPID, "/opt/zoom/ZoomWebviewHost", {"/opt/zoom/ZoomWebviewHost"},
                       "ZoomWebviewHost", {}});
        processes.add({firefoxPID, 1, "/usr/lib/firefox/firefox", {"firefox"}, "firefox", {}});
        // The host publishes the virtual microphone once the feed runs (possibly later).
        io.host.onStart = [this](const QString& uid) {
            // The hook runs for the start of the physical microphone too, so other devices are let
            // through without publishing anything.
            if (uid != AudioDevices::virtualFeedUID || !publishOnFeed)
                return;
            // Device IO runs on a worker, while the simulated server and the clock are driven from
            // the test's thread. The queued call moves the publishing over there, and it lands at
            // the next processEvents.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this] {
                    vc.clock.after(publishDelay, nullptr, [this] { publishMicrophone(); });
                },
                Qt::QueuedConnection);
        };
        mm.emplace();
    }
    ~Rig()
    {
        // The meeting microphone goes first, then the event queue is emptied while the rest of the
        // rig still exists. A publishing call that is still queued holds a pointer to this rig and
        // must not run after it is gone.
        mm.reset();
        QCoreApplication::processEvents();
    }

    void publishMicrophone()
    {
        // The feed can start more than once in a test, and relaunchRecovers publishes by hand, so
        // a microphone that is already listed is not added again. After a simulated host restart
        // it is missing and gets added anew.
        if (!sys().deviceID(AudioDevices::virtualMicrophoneUID))
            sys().addDevice({micID, AudioDevices::virtualMicrophoneUID, QStringLiteral("Talvenor Microphone"), 1,
                             48000, AudioTransport::virtualDevice});
    }

    // Replaces the server's whole stream list with running streams of the meeting program, one for
    // each source in the given order. An empty list leaves no streams at all, which is how a test
    // lets the program go of its microphone.
    void reads(const QString& app, std::vector<uint32_t> sources)
    {
        std::vector<RecordingStream> streams;
        uint32_t n = 100;
        for (uint32_t s : sources)
            streams.push_back(RecordingStream{n++, s, app, QStringLiteral("Zoom"), QStringLiteral("zoom"), 4242, false});
        sys().setRecordingStreams(streams);
    }
    // The same replacement with full control over process, id and pause. The streams are numbered
    // from 200 instead of 100, so they never share a number with those of the other overload.
    void reads(const std::vector<Reading>& readings)
    {
        std::vector<RecordingStream> streams;
        uint32_t n = 200;
        for (const Reading& r : readings)
            streams.push_back(RecordingStream{n++, r.source, r.applicationID, {}, r.binary, r.pid, r.corked});
        sys().setRecordingStreams(streams);
    }

    // Lets queued work land, then moves the virtual clock by `step` while the meeting
    // microphone has no device IO in flight (IO runs on its worker in real time).
    void turn(double step)
    {
        QCoreApplication::processEvents();
        QElapsedTimer t;
        t.start();
        // Moving the clock while a device is still being started would let virtual timeouts run
        // out during work that takes no virtual time. The 5000 here are real milliseconds and keep
        // a hanging device from blocking the test run for good.
        while (mm && mm->ioInFlight() > 0 && t.elapsed() < 5000) {
            QThread::usleep(100);
            QCoreApplication::processEvents();
        }
        vc.clock.advance(step);
        // Timers that fired during the advance may have queued more work, which is handled before
        // the caller looks at the state.
        QCoreApplication::processEvents();
    }
    void pass(double seconds, double step = 0.01)
    {
        // The small tolerance absorbs rounding in the sum. Ten steps of 0.01 add up to slightly
        // less than 0.1, so without it pass(0.1) would take an eleventh step. A duration that is
        // no multiple of the step is rounded up to the next one.
        for (double done = 0; done < seconds - 1e-9; done += step)
            turn(step);
    }

    // Drives a coroutine to its end from ordinary test code. A small wrapper coroutine awaits the
    // task and stores its result, while the loop keeps turning events and virtual time until the
    // result is there. With the default step the limit of 100000 turns is about 1000 virtual
    // seconds.
    template <typename T>
    T run(QCoro::Task<T> task, double step = 0.01)
    {
        std::optional<T> result;
        auto runner = [&]() -> QCoro::Task<void> { result = co_await task; };
        // The wrapper refers to locals of this function through its captures, so both the lambda
        // and the running task are kept in named variables until the loop is over.
        auto running = runner();
        for (int i = 0; !result && i < 100000; ++i)
            turn(step);
        // QVERIFY returns from the enclosing function without a value, which does not compile in a
        // function returning T. Inside the lambda it only leaves the lambda: the failure is
        // recorded, and the caller goes on with a default-made T.
        [&] { QVERIFY(result.has_value()); }();
        return result ? std::move(*result) : T{};
    }
    // Same as run, with a flag in place of the result because a task without a value has nothing
    // to store.
    void runVoid(QCoro::Task<void> task, double step = 0.01)
    {
        bool done = false;
        auto runner = [&]() -> QCoro::Task<void> {
            co_await task;
            done = true;
        };
        auto running = runner();
        for (int i = 0; !done && i < 100000; ++i)
            turn(step);
        [&] { QVERIFY(done); }();
    }

    // Gives a null string when there is no default input, so comparisons with a uid fail instead
    // of reading an empty optional.
    QString defaultUID() { return sys().defaultInput() ? sys().defaultInput()->uid : QString(); }
    DefaultsStore& keys() { return DefaultsStore::standard(); }

    // True only when both steps worked. If prepare gives no microphone, the default input is not
    // touched, since switchDefault is then not called.
    bool startMeeting(std::optional<QString> app)
    {
        const auto p = run(mm->prepare(app));
        return p.has_value() && run(mm->switchDefault());
    }
};

// A mixer whose microphone runs at `rate`, and the tap's blocks as they are sent.
struct TapRig {
    // The mixer comes from its member initialiser, so it already exists when this body sets the
    // rate. A MicrophoneTapReader uses the same mixer and has to be gone before this object is,
    // which is why the tests keep the reader in an inner block.
    explicit TapRig(double rate) { MMMixerSetMicrophoneRate(mixer, rate); }
    ~TapRig() { MMMixerDestroy(mixer); }
    // The destructor frees the mixer through a raw pointer, so a copy would free it a second time.
    TapRig(const TapRig&) = delete;
    TapRig& operator=(const TapRig&) = delete;

    // One microphone IO cycle of `frames` at 0.1, stamped with `host` when given.
    void write(uint32_t frames, std::optional<uint64_t> host)
    {
        std::vector<float> block(frames, 0.1f);
        // One buffer with one channel of 32-bit floats, hence four bytes a frame: 1764 frames are
        // 7056 bytes.
        MMAudioBufferList list{1, {{1, frames * 4, block.data()}}};
        MMAudioTimeStamp t{};
        // Without a host time the flags stay zero, so the time stamp is marked as not valid and
        // the reader has nothing to derive a block's time from.
        if (host) {
            t.mHostTime = *host;
            t.mFlags = kMMTimeStampHostTimeValid;
        }
        // Calls the IO procedure directly on the test's thread in place of a device, with the
        // mixer as its client data and no output buffers.
        MMMicrophoneIOProc(0, &t, &list, &t, nullptr, &t, mixer);
    }
    std::vector<TimedSamples> blocks()
    {
        // Blocks arrive from the reader's queue, so the list is copied under the lock that the
        // subscription takes when it appends.
        std::lock_guard g(lock);
        return got;
    }

    MMMixer* mixer = MMMixerCreate();
    Subject<TimedSamples> subject;
    std::mutex lock;
    std::vector<TimedSamples> got;
    // Declared last so that it is dropped first. The callback uses the lock and the list above,
    // which must outlive the subscription.
    Subscription collecting = subject.subscribe([this](const TimedSamples& s) {
        std::lock_guard g(lock);
        got.push_back(s);
    });
};

} // namespace

// Stands outside the unnamed namespace because the macro specialises a Qt template and has to be
// used at global scope.
Q_DECLARE_METATYPE(std::vector<Reading>)

class MeetingMicrophoneTest : public QObject {
    Q_OBJECT

private slots:
    // The rows give the devices the meeting program reads, in order, and the one to capture. The
    // first that is not one of our own wins; when nothing is left, the default is captured. So a
    // list of our microphone and a headset gives the headset, while our feed alone gives the
    // default.
    void planMake_data()
    {
        QTest::addColumn<QStringList>("reads");
        QTest::addColumn<QString>("physical");
        QTest::newRow("the meeting reads nothing known: the default") << QStringList{} << "default";
        QTest::newRow("the meeting reads a headset: the headset") << QStringList{"headset"} << "headset";
        QTest::newRow("our own devices are skipped") << QStringList{AudioDevices::virtualMicrophoneUID, "headset"}
                                                     << "headset";
        QTest::newRow("only ours: the default") << QStringList{AudioDevices::virtualFeedUID} << "default";
        QTest::newRow("the first of several in order") << QStringList{"usb", "headset"} << "usb";
    }
    void planMake()
    {
        QFETCH(QStringList, reads);
        QFETCH(QString, physical);
        // The original is compared too: whatever the program reads, the plan must remember the
        // default, as that is what gets restored.
        QCOMPARE(Plan::make("default", reads, MeetingMicrophone::ours()), (Plan{"default", physical}));
    }

    // The persisted original is "o" in every row. For a run that died live, the original is taken
    // if it is still there, then the interim, else nothing is done. For a pending restore, an app
    // that still reads the interim means waiting, and another living default counts as the user's
    // choice. A default that is no longer among the living devices is nobody's choice, so there
    // the original comes back.
    void recoveryTable_data()
    {
        QTest::addColumn<bool>("active");
        QTest::addColumn<std::optional<QString>>("interim");
        QTest::addColumn<QStringList>("alive");
        QTest::addColumn<bool>("appReads");
        QTest::addColumn<std::optional<QString>>("current");
        QTest::addColumn<Recovery>("expected");
        QTest::addColumn<QString>("label");
        const std::optional<QString> none;
        const std::optional<QString> interim = QStringLiteral("i");
        QTest::newRow("live, the original is there: back to it")
            << true << interim << QStringList{"o", "i"} << false << none << Recovery::setDefault("o") << "live";
        QTest::newRow("live, the original is gone: the interim")
            << true << interim << QStringList{"i"} << false << none << Recovery::setDefault("i") << "live";
        QTest::newRow("live, neither is there: nothing")
            << true << interim << QStringList{"x"} << false << none << Recovery::nothing() << "live";
        QTest::newRow("pending without an interim: nothing")
            << false << none << QStringList{"o"} << false << none << Recovery::nothing() << "pending";
        QTest::newRow("pending, the app still reads the interim: watch")
            << false << interim << QStringList{"o", "i"} << true << interim << Recovery::watch() << "pending";
        QTest::newRow("pending, the user chose another device: nothing")
            << false << interim << QStringList{"o", "i", "x"} << false << std::optional<QString>("x")
            << Recovery::nothing() << "pending";
        QTest::newRow("pending, the interim is the default: the original")
            << false << interim << QStringList{"o", "i"} << false << interim << Recovery::setDefault("o") << "pending";
        QTest::newRow("pending, the current default is gone: the original")
            << false << interim << QStringList{"o", "i"} << false << std::optional<QString>("gone")
            << Recovery::setDefault("o") << "pending";
        QTest::newRow("pending, the original is gone: nothing")
            << false << interim << QStringList{"i"} << false << interim << Recovery::nothing() << "pending";
    }
    void recoveryTable()
    {
        QFETCH(bool, active);
        QFETCH(std::optional<QString>, interim);
        QFETCH(QStringList, alive);
        QFETCH(bool, appReads);
        QFETCH(std::optional<QString>, current);
        QFETCH(Recovery, expected);
        QFETCH(QString, label);
        // Only the interim and the active flag vary between rows; whether the app reads its
        // microphone is passed in separately, so the decision needs no sound server here.
        MeetingMicrophone::Persisted keys{QStringLiteral("o"), interim, QStringLiteral("app"), active};
        QString got;
        QCOMPARE(MeetingMicrophone::decideRecovery(keys, alive, appReads, current, &got), expected);
        QCOMPARE(got, label);
    }

    // These texts end up in the log line that relaunchRecovers looks for, so the quotes around the
    // uid are part of what is expected.
    void recoveryDescriptions()
    {
        QCOMPARE(Recovery::setDefault("mic").description(), QStringLiteral("setDefault(\"mic\")"));
        QCOMPARE(Recovery::nothing().description(), QStringLiteral("nothing"));
        QCOMPARE(Recovery::watch().description(), QStringLiteral("watch"));
    }

    // Which microphone the meeting program reads is told by all of its processes: its own,
    // a helper it started, its sandboxed build, a helper named after it; a paused stream
    // and other programs' streams do not count.
    void theMeetingProgramsProcessesAreFollowed_data()
    {
        QTest::addColumn<std::vector<Reading>>("readings");
        QTest::addColumn<QString>("captured");
        QTest::newRow("the program itself reads the headset")
            << std::vector<Reading>{{zoomPID, headsetID, false, {}, "zoom"}} << headset;
        QTest::newRow("a helper it started reads the headset")
            << std::vector<Reading>{{zoomHelperPID, headsetID, false, {}, "ZoomWebviewHost"}} << headset;
        QTest::newRow("a helper known only by an id under the program's own")
            << std::vector<Reading>{{4500, headsetID, false, "us.zoom.xos.audio", {}}} << headset;
        QTest::newRow("its helper's paused stream reads nothing")
            << std::vector<Reading>{{zoomHelperPID, headsetID, true, {}, "ZoomWebviewHost"}} << builtIn;
        QTest::newRow("a paused stream is passed over for a running one")
            << std::vector<Reading>{{zoomHelperPID, usbID, true, {}, {}}, {zoomPID, headsetID, false, {}, {}}}
            << headset;
        QTest::newRow("another program reads the headset")
            << std::vector<Reading>{{firefoxPID, headsetID, false, {}, "firefox"}} << builtIn;
    }
    // A captured headset proves that the stream was credited to the meeting program. A captured
    // built-in microphone proves the reverse, as prepare then falls back to the default input.
    void theMeetingProgramsProcessesAreFollowed()
    {
        QFETCH(std::vector<Reading>, readings);
        QFETCH(QString, captured);
        Rig r;
        r.sys().addDevice({usbID, other, QStringLiteral("Other Mic"), 1, 48000, AudioTransport::usb});
        r.windows.windows = std::vector<DesktopWindow>{{21, zoomPID, "Zoom Meeting"}, {22, firefoxPID, "News"}};
        r.reads(readings);
        const auto physical = r.run(r.mm->prepare(zoom));
        QVERIFY(physical);
        QCOMPARE(physical->uid, captured);
        // The interim key is written only when the captured microphone is not already the default,
        // because only then is the default moved to it first.
        QCOMPARE(r.keys().storedString(MeetingMicrophone::keyInterim),
                 captured == builtIn ? std::nullopt : std::optional<QString>(captured));
        // The default was never switched, so shutdown has to undo a meeting that got no further
        // than prepare.
        r.runVoid(r.mm->shutdown());
    }

    // A meeting application that reads the default microphone: nothing is made default
    // first, the keys are cleared at once after the meeting, and the IO goes in order.
    void meetingOnTheDefaultMicrophone()
    {
        Rig r;
        r.reads(zoom, {builtInID});
        const auto physical = r.run(r.mm->prepare(zoom));
        QVERIFY(physical);
        QCOMPARE(physical->uid, builtIn);
        QCOMPARE(r.mm->state.get(), State::starting);
        QVERIFY(r.logs.contains("[MeetingMicrophone] Plan: capture Built-in Microphone, the default"));
        QVERIFY(r.logs.contains("[MeetingMicrophone] Capturing Built-in Microphone at 48000 Hz"));
        QVERIFY(!r.logs.contains("made the default first"));
        QCOMPARE(r.keys().storedString(MeetingMicrophone::keyOriginal), std::optional<QString>(builtIn));
        QVERIFY(!r.keys().contains(MeetingMicrophone::keyInterim));
        QCOMPARE(r.keys().storedString(MeetingMicrophone::keyApp), std::optional<QString>(zoom));
        // The keys are in place before the default input is switched, so a run that dies from here
        // on leaves the next launch enough to put the default back.
        QCOMPARE(r.keys().storedBool(MeetingMicrophone::keyActive), std::optional<bool>(true));
        QVERIFY(r.mm->mixer());

        // A second prepare changes nothing.
        r.io.host.clearEvents();
        // The different application name shows that a repeated call returns the microphone already
        // captured instead of planning again; the empty event list shows that no device was
        // touched.
        QCOMPARE(r.run(r.mm->prepare(QStringLiteral("other.app"))), physical);
        QVERIFY(r.io.host.events().isEmpty());

        QVERIFY(r.run(r.mm->switchDefault()));
        QCOMPARE(r.defaultUID(), AudioDevices::virtualMicrophoneUID);
        QCOMPARE(r.mm->state.get(), State::live(false)); // zoom does not read it yet
        QVERIFY(r.logs.contains("[MeetingMicrophone] Talvenor Microphone is the default input"));

        // Cleared again so that the list compared below holds just what ending the meeting does.
        r.io.host.clearEvents();
        r.runVoid(r.mm->restoreDefault());
        QCOMPARE(r.defaultUID(), builtIn);
        QVERIFY(r.logs.contains("[MeetingMicrophone] Default input back to Built-in Microphone: true"));
        const double before = r.vc.clock.uptime();
        r.runVoid(r.mm->shutdown());
        QVERIFY(r.vc.clock.uptime() - before >= 0.8); // the meeting app moves first
        QCOMPARE(r.mm->state.get(), State::off);
        QCOMPARE(r.mm->physical.get(), std::nullopt);
        QVERIFY(!r.mm->mixer());
        QCOMPARE(r.io.host.existing(), 0);
        // The physical microphone is stopped and destroyed before the feed it is mixed into, in
        // the same order in which the two were started.
        QCOMPARE(r.io.host.events(), (QStringList{"stop " + builtIn, "destroy " + builtIn,
                                                  "stop " + AudioDevices::virtualFeedUID,
                                                  "destroy " + AudioDevices::virtualFeedUID}));
        for (const QString& key : {MeetingMicrophone::keyOriginal, MeetingMicrophone::keyInterim,
                                   MeetingMicrophone::keyApp, MeetingMicrophone::keyActive})
            QVERIFY2(!r.keys().contains(key), qPrintable(key));
        // A listener left on the sound server would still be called after the meeting, so taking
        // over must give back every one it added.
        QCOMPARE(r.sys().listenerCount(), 0);
    }

    // With no application given, the default microphone is captured and there is nobody to watch.
    // The state is therefore live(true) at once, where a known application would first have to be
    // seen reading the virtual microphone.
    void startOrder()
    {
        Rig r;
        QVERIFY(r.run(r.mm->prepare(std::nullopt)));
        QCOMPARE(r.io.host.events(), (QStringList{"create " + builtIn, "start " + builtIn,
                                                  "create " + AudioDevices::virtualFeedUID,
                                                  "start " + AudioDevices::virtualFeedUID}));
        // Capture and feed are asked to run together (one wake-up per graph cycle).
        QVERIFY(!r.io.host.together(builtIn).isEmpty());
        QCOMPARE(r.io.host.together(AudioDevices::virtualFeedUID), r.io.host.together(builtIn));
        QVERIFY(r.run(r.mm->switchDefault()));
        QCOMPARE(r.mm->state.get(), State::live(true)); // no meeting app known
        QVERIFY(!r.keys().contains(MeetingMicrophone::keyApp));
    }

    // The meeting reads a USB headset while the default is the built-in microphone.
    void meetingOnAnotherMicrophoneGivesTheDefaultBackInTwoSteps()
    {
        Rig r;
        r.reads(zoom, {headsetID});
        const double t0 = r.vc.clock.uptime();
        const auto physical = r.run(r.mm->prepare(zoom));
        QVERIFY(physical);
        QCOMPARE(physical->uid, headset);
        QVERIFY(r.vc.clock.uptime() - t0 >= 1.0); // the one-second pause after moving the default
        QVERIFY(r.logs.contains("[MeetingMicrophone] Plan: capture USB Headset, which us.zoom.xos reads instead of "
                                "the default alsa_input.builtin"));
        QVERIFY(r.logs.contains("[MeetingMicrophone] USB Headset made the default first: true"));
        QVERIFY(r.logs.contains("[MeetingMicrophone] Capturing USB Headset at 44100 Hz"));
        QCOMPARE(r.keys().storedString(MeetingMicrophone::keyInterim), std::optional<QString>(headset));

        QVERIFY(r.run(r.mm->switchDefault()));
        r.runVoid(r.mm->restoreDefault());
        QCOMPARE(r.defaultUID(), headset); // first step: the microphone zoom was using
        r.runVoid(r.mm->shutdown());
        // An inactive entry with its original still stored is what marks a pending restore. A
        // relaunch at this point would read it as pending and not as live.
        QCOMPARE(r.keys().storedBool(MeetingMicrophone::keyActive), std::optional<bool>(false));
        QCOMPARE(r.keys().storedString(MeetingMicrophone::keyOriginal), std::optional<QString>(builtIn));

        // While zoom reads the headset (here through a helper), the pending restore polls
        // every 5 s and waits; a paused stream no longer holds it.
        r.reads({{zoomHelperPID, headsetID, false, {}, "ZoomWebviewHost"}});
        // Twelve seconds hold at least two polls at the 5 s pace, so the unchanged default shows
        // that the polls ran and held back. The five seconds further down hold one more.
        r.pass(12, 0.5);
        QCOMPARE(r.defaultUID(), headset);
        r.reads({{zoomHelperPID, headsetID, true, {}, "ZoomWebviewHost"}});
        r.pass(5, 0.5);
        QCOMPARE(r.defaultUID(), builtIn);
        QVERIFY(r.logs.contains("[MeetingMicrophone] us.zoom.xos let go of its microphone; default input back to "
                                "alsa_input.builtin: true"));
        QVERIFY(!r.keys().contains(MeetingMicrophone::keyOriginal));
    }

    // The pending restore may only replace the interim device. Here the default has become a third
    // device that is present, so the restore ends without writing, even though the meeting program
    // has let go.
    void pendingRestoreLeavesTheUsersChoice()
    {
        Rig r;
        r.sys().addDevice({usbID, other, QStringLiteral("Other Mic"), 1, 48000, AudioTransport::usb});
        r.reads(zoom, {headsetID});
        QVERIFY(r.startMeeting(zoom));
        r.runVoid(r.mm->restoreDefault());
        r.runVoid(r.mm->shutdown());
        r.sys().setDefaultInput(usbID); // the user picks another one meanwhile
        r.reads(zoom, {});
        // Six seconds are enough for one poll at the 5 s pace.
        r.pass(6, 0.5);
        QCOMPARE(r.defaultUID(), other);
        // With the keys gone, a later launch will not override the user's choice either.
        QVERIFY(!r.keys().contains(MeetingMicrophone::keyOriginal));
    }

    void pendingRestoreGivesUpAfterFourHours()
    {
        Rig r;
        r.reads(zoom, {headsetID});
        QVERIFY(r.startMeeting(zoom));
        r.runVoid(r.mm->restoreDefault());
        r.runVoid(r.mm->shutdown());
        // Four hours are 14400 s. This stops at about 14390 s with the keys still there, and the
        // next 20 s carry the clock past the limit. The step of 5 s keeps it to 2878 turns.
        r.pass(4 * 3600 - 10, 5);
        QVERIFY(r.keys().contains(MeetingMicrophone::keyOriginal));
        r.pass(20, 5);
        QVERIFY(!r.keys().contains(MeetingMicrophone::keyOriginal));
        QCOMPARE(r.defaultUID(), headset); // unchanged: zoom never let go
    }

    // A second meeting while the first one's pending restore waits keeps the user's own
    // default as its original, not the interim device that is the default now.
    void secondMeetingKeepsTheOriginal()
    {
        Rig r;
        r.reads(zoom, {headsetID});
        QVERIFY(r.startMeeting(zoom));
        r.runVoid(r.mm->restoreDefault());
        r.runVoid(r.mm->shutdown());
        QCOMPARE(r.defaultUID(), headset);
        QVERIFY(r.startMeeting(zoom));
        QCOMPARE(r.keys().storedString(MeetingMicrophone::keyOriginal), std::optional<QString>(builtIn));
        // The earlier pending restore no longer acts: the keys stay active.
        r.reads(zoom, {});
        // Longer than one poll, and the meeting program reads nothing. If the first meeting's
        // restore were still running, it would act now and clear the keys of the second meeting.
        r.pass(6, 0.5);
        QCOMPARE(r.keys().storedBool(MeetingMicrophone::keyActive), std::optional<bool>(true));
        QCOMPARE(r.defaultUID(), AudioDevices::virtualMicrophoneUID);
    }

    // Each message is expected twice, as the text of the failed state and as a log line. The
    // faults are listed roughly in the order in which a start would meet them.
    void failures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("no feed device") << "noFeed" << "Talvenor Microphone is not installed.";
        QTest::newRow("no default input") << "noDefault" << "There is no microphone.";
        QTest::newRow("the planned microphone is gone") << "noName" << "The meeting's microphone went away.";
        QTest::newRow("the microphone does not start") << "micStart" << "Built-in Microphone would not start.";
        QTest::newRow("the microphone's IO cannot be made") << "micCreate" << "Built-in Microphone would not start.";
        QTest::newRow("the feed does not start") << "feedStart" << "Talvenor Microphone's feed would not start.";
        QTest::newRow("the virtual microphone never appears") << "noPublish" << "Talvenor Microphone did not appear.";
        QTest::newRow("the default input is refused twice")
            << "refused" << "The desktop would not make Talvenor Microphone the default input.";
    }
    void failures()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        Rig r;
        if (fault == "noFeed")
            r.sys().removeDevice(feedID);
        if (fault == "noDefault")
            r.sys().setDefaultInput(std::nullopt);
        if (fault == "noName") {
            // An earlier takeover's original is given back as the plan's device, but it is gone.
            r.keys().setString(MeetingMicrophone::keyOriginal, QStringLiteral("alsa_input.unplugged"));
            // The interim equals the current default, so prepare takes the default for its own
            // leftover and goes back to the stored original, which no device carries.
            r.keys().setString(MeetingMicrophone::keyInterim, builtIn);
        }
        if (fault == "micStart")
            r.io.host.setStartFails(builtIn, true);
        if (fault == "micCreate")
            r.io.host.setCreateFails(builtIn, true);
        if (fault == "feedStart")
            r.io.host.setStartFails(AudioDevices::virtualFeedUID, true);
        if (fault == "noPublish")
            r.publishOnFeed = false;
        const double t0 = r.vc.clock.uptime();
        const auto physical = r.run(r.mm->prepare(zoom));
        // This is the one fault that strikes after prepare. Writes are made to fail only now, and
        // they go on failing, so a repeated attempt is refused as well.
        if (fault == "refused") {
            QVERIFY(physical);
            r.sys().setDefaultInputWriteFails(true);
            QVERIFY(!r.run(r.mm->switchDefault()));
        } else {
            QVERIFY(!physical);
        }
        if (fault == "noPublish") {
            const double waited = r.vc.clock.uptime() - t0;
            // The start gives the virtual microphone two virtual seconds to appear. The lower
            // bound allows for rounding in the summed steps, and the upper one leaves room for a
            // few turns of 0.01 s.
            QVERIFY2(waited >= 2.0 - 1e-6 && waited < 2.1, qPrintable(QString::number(waited)));
        }
        QCOMPARE(r.mm->state.get(), State::failed(message));
        QVERIFY(r.logs.contains("[MeetingMicrophone] " + message));
        // Whichever step failed, no mixer, no device IO and no captured microphone may remain from
        // the steps that had worked before it.
        QVERIFY(!r.mm->mixer());
        QCOMPARE(r.io.host.existing(), 0);
        QCOMPARE(r.mm->physical.get(), std::nullopt);
        // A failure before the plan leaves what an earlier takeover persisted.
        QCOMPARE(r.keys().contains(MeetingMicrophone::keyOriginal), fault == "noName");
        // A later start is possible again.
        r.io.host.setStartFails(builtIn, false);
        r.io.host.setCreateFails(builtIn, false);
        r.io.host.setStartFails(AudioDevices::virtualFeedUID, false);
    }

    // A delay of 1.5 s lies within the two seconds that a start waits. The upper bound shows that
    // prepare goes on soon after the device appears instead of sitting out the whole time.
    void virtualMicrophoneAppearingLateIsWaitedFor()
    {
        Rig r;
        r.publishDelay = 1.5;
        const double t0 = r.vc.clock.uptime();
        QVERIFY(r.run(r.mm->prepare(std::nullopt)));
        const double waited = r.vc.clock.uptime() - t0;
        QVERIFY2(waited >= 1.5 && waited < 1.6, qPrintable(QString::number(waited)));
        QCOMPARE(r.mm->state.get(), State::starting);
    }

    void watchFollowsTheMeetingApplication()
    {
        Rig r;
        r.reads(zoom, {builtInID});
        QVERIFY(r.startMeeting(zoom));
        QCOMPARE(r.mm->state.get(), State::live(false));
        // Its helper process picks the virtual microphone up.
        r.reads({{zoomHelperPID, micID, false, {}, "ZoomWebviewHost"}});
        r.pass(0.25, 0.05);
        QCOMPARE(r.mm->state.get(), State::live(true));
        QVERIFY(r.logs.contains(
            "[MeetingMicrophone] us.zoom.xos reads Talvenor Microphone (it reads [\"Talvenor Microphone\"])"));
        // After 12 checks the loop slows to 3 s. A paused stream on the virtual microphone
        // does not count as reading it.
        r.pass(3, 0.05);
        r.reads({{zoomHelperPID, micID, true, {}, "ZoomWebviewHost"}, {zoomPID, builtInID, false, {}, "zoom"}});
        // One second after the change the slow loop has not looked again, so the old state still
        // stands. The 2.5 s that follow make 3.5 s in all, more than one slow interval, and by
        // then the change must have been noticed.
        r.pass(1, 0.05);
        QCOMPARE(r.mm->state.get(), State::live(true));
        r.pass(2.5, 0.05);
        QCOMPARE(r.mm->state.get(), State::live(false));
        QVERIFY(r.logs.contains("[MeetingMicrophone] us.zoom.xos does not read Talvenor Microphone (it reads "
                                "[\"Built-in Microphone\"])"));
        r.runVoid(r.mm->restoreDefault());
        r.runVoid(r.mm->shutdown());
    }

    // The headset was made the interim default first, so this meeting would normally end in a
    // pending restore. The change from outside cancels that as well as the restore itself.
    void someoneElseChangesTheDefault()
    {
        Rig r;
        r.reads(zoom, {headsetID});
        QVERIFY(r.startMeeting(zoom));
        r.sys().setDefaultInput(builtInID);
        // Far shorter than the slow watch interval: the change is reported by the sound server and
        // not found by a check of the streams.
        r.pass(0.1);
        QCOMPARE(r.mm->state.get(), State::live(false));
        QVERIFY(r.logs.contains("[MeetingMicrophone] The default input was changed to Built-in Microphone by someone else"));
        r.reads(zoom, {micID});
        r.pass(1); // the watch still reports, but the default stays the user's
        r.runVoid(r.mm->restoreDefault());
        QVERIFY(r.logs.contains("[MeetingMicrophone] The default input was changed by someone else; leaving it"));
        QCOMPARE(r.defaultUID(), builtIn);
        r.runVoid(r.mm->shutdown());
        QVERIFY(!r.keys().contains(MeetingMicrophone::keyOriginal)); // no pending restore
        r.pass(10, 0.5);
        QCOMPARE(r.defaultUID(), builtIn);
    }

    // The host program is killed and started again (its unit restarts it) while live: the
    // virtual microphone goes with it and the server falls back to another input, which is
    // nobody's choice; once the host is back the feed runs again and the virtual microphone
    // is the default input again, unless the user chose another input meanwhile.
    void hostRestartBringsTheMicrophoneBack_data()
    {
        QTest::addColumn<bool>("userChoosesMeanwhile");
        QTest::newRow("the default input comes back to the virtual microphone") << false;
        QTest::newRow("an input the user chose meanwhile stays") << true;
    }

    // What separates the two rows is when the default changes. A change that comes along with the
    // loss of the virtual microphone is taken for the server's fallback, while one made during the
    // wait for the host counts as the user's.
    void hostRestartBringsTheMicrophoneBack()
    {
        QFETCH(bool, userChoosesMeanwhile);
        Rig r;
        QVERIFY(r.startMeeting(std::nullopt));
        QCOMPARE(r.defaultUID(), AudioDevices::virtualMicrophoneUID);

        r.sys().removeDevice(micID);
        r.sys().removeDevice(feedID);
        // Stands for the server's own fallback. It happens right after both virtual devices are
        // gone, with no time passing in between.
        r.sys().setDefaultInput(builtInID);
        r.pass(1);
        QVERIFY(r.logs.contains("[MeetingMicrophone] Talvenor Microphone went away with its host; waiting for it to "
                                "come back"));
        QVERIFY(!r.io.host.isRunning(AudioDevices::virtualFeedUID));
        if (userChoosesMeanwhile) {
            r.sys().setDefaultInput(headsetID);
            r.pass(0.5);
        }
        // Only the feed is added by hand. The virtual microphone comes from the start hook in Rig,
        // so finding it below proves that the feed was started again.
        r.sys().addDevice({feedID, AudioDevices::virtualFeedUID, QStringLiteral("Talvenor Feed"), 0, 48000,
                           AudioTransport::virtualDevice, true});
        r.pass(2);
        QVERIFY(r.io.host.isRunning(AudioDevices::virtualFeedUID));
        QVERIFY(!r.io.host.together(AudioDevices::virtualFeedUID).isEmpty());
        // The restarted feed must join the group the microphone already runs in, as after a first
        // start, or the two would no longer run in one graph cycle.
        QCOMPARE(r.io.host.together(AudioDevices::virtualFeedUID), r.io.host.together(builtIn));
        QVERIFY(r.sys().deviceID(AudioDevices::virtualMicrophoneUID));
        if (userChoosesMeanwhile) {
            QCOMPARE(r.defaultUID(), headset);
            QCOMPARE(r.mm->state.get(), State::live(false));
            QVERIFY(r.logs.contains("[MeetingMicrophone] The default input was changed to USB Headset by someone else"));
        } else {
            QCOMPARE(r.defaultUID(), AudioDevices::virtualMicrophoneUID);
            QCOMPARE(r.mm->state.get(), State::live(true));
            QVERIFY(r.logs.contains("[MeetingMicrophone] Talvenor Microphone is back; the default input: true"));
            QVERIFY(!r.logs.contains("by someone else"));
        }
        // The meeting ends as any other: the user's own default input comes back, or stays.
        r.runVoid(r.mm->restoreDefault());
        QCOMPARE(r.defaultUID(), userChoosesMeanwhile ? headset : builtIn);
        r.runVoid(r.mm->shutdown());
        QVERIFY(!r.io.host.isRunning(AudioDevices::virtualFeedUID));
    }

    void lostMicrophoneIsReplaced_data()
    {
        QTest::addColumn<bool>("originalStays");
        QTest::addColumn<bool>("anyLeft");
        QTest::newRow("the original default takes over") << true << true;
        QTest::newRow("no other microphone: only the log line") << false << false;
    }
    // The headset is the captured microphone and the built-in one is the user's original default.
    // Removing the built-in one first leaves only our own devices, and those can never stand in
    // for a microphone.
    void lostMicrophoneIsReplaced()
    {
        QFETCH(bool, originalStays);
        QFETCH(bool, anyLeft);
        Rig r;
        r.reads(zoom, {headsetID});
        QVERIFY(r.startMeeting(zoom));
        if (!anyLeft)
            r.sys().removeDevice(builtInID);
        r.pass(0.1);
        // Drops the events of the start, so the first one checked below belongs to the
        // replacement.
        r.io.host.clearEvents();
        r.sys().removeDevice(headsetID);
        r.pass(0.2);
        if (originalStays) {
            QVERIFY(r.logs.contains("[MeetingMicrophone] USB Headset went away; capturing Built-in Microphone"));
            QCOMPARE(r.mm->physical.get()->uid, builtIn);
            QVERIFY(r.io.host.isRunning(builtIn));
            // The lost device's IO is let go before the new microphone is opened.
            QCOMPARE(r.io.host.events().first(), "stop " + headset);
            QVERIFY(!r.io.host.together(builtIn).isEmpty());
            QCOMPARE(r.io.host.together(builtIn), r.io.host.together(AudioDevices::virtualFeedUID));
        } else {
            QVERIFY(r.logs.contains("[MeetingMicrophone] USB Headset went away and there is no other microphone"));
            // Without a replacement the lost device stays the current one, and the feed keeps
            // running in both rows, so the meeting can still be ended in the normal way.
            QCOMPARE(r.mm->physical.get()->uid, headset);
        }
        QVERIFY(r.io.host.isRunning(AudioDevices::virtualFeedUID));
        r.runVoid(r.mm->restoreDefault());
        r.runVoid(r.mm->shutdown());
    }

    // The built-in microphone starts at 48000 Hz and changes in the middle of a meeting, while its
    // IO is running.
    void nominalRateReachesTheMixer()
    {
        Rig r;
        QVERIFY(r.startMeeting(std::nullopt));
        r.sys().setNominalRate(builtInID, 44100);
        r.pass(0.1);
        QVERIFY(r.logs.contains("[MeetingMicrophone] Built-in Microphone now runs at 44100 Hz"));
        r.runVoid(r.mm->restoreDefault());
        r.runVoid(r.mm->shutdown());
    }

    void relaunchRecovers_data()
    {
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("appReads");
        QTest::addColumn<QString>("expectedDefault");
        QTest::addColumn<QString>("line");
        QTest::newRow("died while live: the original comes back")
            << true << false << builtIn << "(live): setDefault(\"alsa_input.builtin\")";
        QTest::newRow("died while pending, the app lets go later: watch")
            << false << true << headset << "(pending): watch";
    }
    // Builds by hand what a dead run would have left, then lets a fresh meeting microphone find
    // it.
    void relaunchRecovers()
    {
        QFETCH(bool, active);
        QFETCH(bool, appReads);
        QFETCH(QString, expectedDefault);
        QFETCH(QString, line);
        Rig r;
        r.publishMicrophone();
        // A run that died live left the virtual microphone as the default. One that died with its
        // restore pending had already moved the default to the headset, the interim device.
        r.sys().setDefaultInput(active ? micID : headsetID);
        r.keys().setString(MeetingMicrophone::keyOriginal, builtIn);
        r.keys().setString(MeetingMicrophone::keyInterim, headset);
        r.keys().setString(MeetingMicrophone::keyApp, zoom);
        r.keys().setBool(MeetingMicrophone::keyActive, active);
        if (appReads)
            r.reads(zoom, {headsetID});
        r.mm->recoverAfterLaunch();
        r.pass(1);
        QVERIFY(r.logs.contains("[MeetingMicrophone] Left over from the last run " + line));
        QCOMPARE(r.defaultUID(), expectedDefault);
        // In both rows the keys outlive recovery exactly when it goes on watching. Once the
        // original is back they are gone.
        QCOMPARE(r.keys().contains(MeetingMicrophone::keyOriginal), appReads);
        if (appReads) {
            // Letting go of the headset ends the watch at its next poll, just as in a restore that
            // was never interrupted.
            r.reads(zoom, {});
            r.pass(5, 0.5);
            QCOMPARE(r.defaultUID(), builtIn);
            QVERIFY(!r.keys().contains(MeetingMicrophone::keyOriginal));
        }
    }

    void nothingPersistedNothingDone()
    {
        Rig r;
        r.mm->recoverAfterLaunch();
        QVERIFY(!r.logs.contains("Left over"));
    }

    // The mix reaches the feed; the callers' audio is ignored without a mixer.
    void audioPathMixes()
    {
        Rig r;
        std::vector<float> ones(480, 0.25f);
        r.mm->writeCallers(ones.data(), uint32_t(ones.size()), 48000); // no mixer yet: ignored
        QVERIFY(r.startMeeting(std::nullopt));
        std::vector<float> out;
        // Each round is 10 ms at 48000 Hz: one block from the microphone, one from the callers,
        // one rendered for the feed. Sixty rounds give the mixer 0.6 s to settle before the last
        // sample is compared with 0.25 + 0.25 = 0.5.
        for (int i = 0; i < 60; ++i) {
            QVERIFY(r.io.host.cycle(builtIn, std::vector<float>(480, 0.25f), 48000, 1'000'000'000ull + i));
            r.mm->writeCallers(ones.data(), uint32_t(ones.size()), 48000);
            out = r.io.host.render(AudioDevices::virtualFeedUID, 480);
        }
        QCOMPARE(out.size(), size_t(480));
        QVERIFY2(std::abs(out.back() - 0.5f) < 0.01f, qPrintable(QString::number(out.back())));
        r.mm->setMicrophoneMuted(true);
        // Another 0.4 s lets the sound buffered before the mute run out. What remains is the
        // callers' 0.25 alone, although the microphone goes on delivering.
        for (int i = 0; i < 40; ++i) {
            r.io.host.cycle(builtIn, std::vector<float>(480, 0.25f), 48000, std::nullopt);
            r.mm->writeCallers(ones.data(), uint32_t(ones.size()), 48000);
            r.io.host.render(AudioDevices::virtualFeedUID, 480);
        }
        const auto muted = r.io.host.render(AudioDevices::virtualFeedUID, 480);
        QVERIFY2(std::abs(muted.back() - 0.25f) < 0.01f, qPrintable(QString::number(muted.back())));
        r.runVoid(r.mm->restoreDefault());
        r.runVoid(r.mm->shutdown());
    }

    // The clock stands at 9.9 s for the first check and at 10.1 s for the second, on either side
    // of the ten-second mark. After shutdown, 20 more seconds must bring no further line.
    void statsLineEveryTenSeconds()
    {
        Rig r;
        QVERIFY(r.startMeeting(std::nullopt));
        r.pass(9.9, 0.1);
        QCOMPARE(r.logs.count("[MeetingMicrophone] mic "), 0);
        r.pass(0.2, 0.1);
        QCOMPARE(r.logs.count("[MeetingMicrophone] mic "), 1);
        const QString line = r.logs.lines().filter("[MeetingMicrophone] mic ").first();
        QVERIFY2(QRegularExpression(R"(^\[MeetingMicrophone\] mic \d+ frames, \d+ ms buffered, speed \d\.\d{5}, )"
                                    R"(peak \d\.\d\d, \d+ dry, \d+ skips; callers \d+ frames, \d+ ms, speed \d\.\d{5}, )"
                                    R"(peak \d\.\d\d, \d+ dry, \d+ skips; \d+ rendered$)")
                     .match(line)
                     .hasMatch(),
                 qPrintable(line));
        r.runVoid(r.mm->restoreDefault());
        r.runVoid(r.mm->shutdown());
        r.pass(20, 1);
        QCOMPARE(r.logs.count("[MeetingMicrophone] mic "), 1);
    }

    // The tap: 44.1 kHz blocks become 16 kHz blocks whose times are the host times
    // corrected by the converter's backlog; without a host time, -1.
    void tapReaderStampsAt44k()
    {
        VirtualClock::Installed vc;
        TapRig tap(44100);
        {
            // The inner block ends the reader before the collected blocks are examined and before
            // the mixer is destroyed.
            MicrophoneTapReader reader(tap.mixer, &tap.subject);
            tap.write(1764, std::nullopt);
            // Draining runs on the reader's own queue, so it cannot overlap a reading of its
            // timer, and sync makes the test wait until the block has been sent.
            reader.queue().sync([&] { reader.drain(); });
            tap.write(1764, 5'000'000'000ull);
            reader.queue().sync([&] { reader.drain(); });
            tap.write(1764, 5'040'000'000ull);
            reader.queue().sync([&] { reader.drain(); });
        }
        const std::vector<TimedSamples> got = tap.blocks();
        QCOMPARE(got.size(), size_t(3));
        QCOMPARE(got[0].time, -1.0);
        int64_t in = 1764, out = int64_t(got[0].samples.size());
        const double ratio = 16000.0 / 44100.0;
        // 1764 frames are 40 ms at 44100 Hz and make 640 samples at 16000 Hz. The converter may
        // hold some of them back at first, so fewer are accepted, but no more than 656.
        QVERIFY(out > 0 && out <= 1764 * ratio + 16);
        // Frames fed in earlier but not yet given out lead the next block, so it begins before its
        // host time. Had the first block given 600 samples, they would stand for 1653.75 input
        // frames. The remaining 110.25 frames are 2.5 ms, and the second block would start at
        // 4.9975 s.
        const double expected1 = 5.0 - (double(in) - double(out) / ratio) / 44100.0;
        QVERIFY2(std::abs(got[1].time - expected1) < 1e-9, qPrintable(QString::number(got[1].time, 'f', 9)));
        in += 1764;
        out += int64_t(got[1].samples.size());
        const double expected2 = 5.04 - (double(in) - double(out) / ratio) / 44100.0;
        QVERIFY(std::abs(got[2].time - expected2) < 1e-9);
        // Over the three blocks, about 16000/44100 of the input came out.
        const double total = double(out + int64_t(got[2].samples.size()));
        // The three readings amount to 1920 samples. The lower bound of 1520 leaves room for what
        // the converter still holds.
        QVERIFY2(total > 3 * 1764 * ratio - 400 && total <= 3 * 1764 * ratio + 16, qPrintable(QString::number(total)));
    }

    // Readings of any size, including ones whose frames all stay inside the converter for
    // now: each block's time is where the previous block ended, so the recording's
    // microphone runs on without gaps or overlaps.
    void tapBlocksContinueEachOther_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("frames");
        QTest::newRow("48 kHz in 40 ms readings") << 48000.0 << 1920;
        QTest::newRow("48 kHz in small readings, some giving nothing") << 48000.0 << 256;
        QTest::newRow("44.1 kHz in 40 ms readings") << 44100.0 << 1764;
        QTest::newRow("96 kHz, some readings giving nothing") << 96000.0 << 1920;
    }
    void tapBlocksContinueEachOther()
    {
        QFETCH(double, rate);
        QFETCH(int, frames);
        VirtualClock::Installed vc;
        TapRig tap(rate);
        constexpr int readings = 60;
        constexpr uint64_t start = 7'000'000'000ull;
        {
            MicrophoneTapReader reader(tap.mixer, &tap.subject);
            for (int k = 0; k < readings; ++k) {
                // The stamps advance by exactly the length of one reading, as on a device without
                // drift: 1920 frames at 48000 Hz put reading 1 at 7.04 s and reading 2 at 7.08 s.
                tap.write(uint32_t(frames), start + uint64_t(double(k) * frames / rate * 1e9));
                reader.queue().sync([&] { reader.drain(); });
            }
        }
        const std::vector<TimedSamples> got = tap.blocks();
        QVERIFY(got.size() > 1);
        double expected = got.front().time;
        // Readings that gave nothing at the start must not shift the first block: its sound began
        // with the first reading, at 7 s.
        QVERIFY2(std::abs(expected - start / 1e9) < 1e-6, qPrintable(QString::number(expected, 'f', 9)));
        size_t out = 0;
        for (const TimedSamples& block : got) {
            QVERIFY2(std::abs(block.time - expected) < 1e-6,
                     qPrintable(QStringLiteral("block at %1 s, the previous one ended at %2 s")
                                    .arg(block.time, 0, 'f', 6)
                                    .arg(expected, 0, 'f', 6)));
            // A block of 640 samples lasts 0.04 s, so one stamped 7.00 must be followed by one
            // stamped 7.04, however the readings were cut.
            expected = block.time + double(block.samples.size()) / 16000.0;
            out += block.samples.size();
        }
        // Nearly all of it came out; what is missing is the converter's short hold-back.
        const double in = double(readings) * frames / rate;
        // Sixty readings of 1920 frames at 48000 Hz are 2.4 s, so between 2.3 s and 2.4 s must
        // have come out. More than went in would mean that samples were repeated.
        QVERIFY2(out / 16000.0 > in - 0.1 && out / 16000.0 <= in, qPrintable(QString::number(out)));
    }

    // The reader runs by itself every 40 ms once started, and no more after stop.
    void tapReaderRunsOnItsTimer()
    {
        Rig r;
        // Counted on the reader's queue and read on the test's thread, hence atomic. It is
        // declared before the subscription so that it outlives the callback using it.
        std::atomic<int> blocks{0};
        auto sub = r.mm->tapSubject.subscribe([&](const TimedSamples&) { ++blocks; });
        QVERIFY(r.startMeeting(std::nullopt));
        for (int i = 0; i < 5; ++i) {
            r.io.host.cycle(builtIn, std::vector<float>(1920, 0.1f), 48000, 2'000'000'000ull + i * 40'000'000ull);
            // Exactly one timer period for one reading of 1920 frames, which is 40 ms at 48000 Hz.
            // The reader then works in real time on its own queue, so the loop below waits for the
            // block before the next reading is written.
            r.vc.clock.advance(0.04);
            QElapsedTimer t;
            t.start();
            while (blocks.load() < i + 1 && t.elapsed() < 5000)
                QThread::usleep(100);
        }
        QCOMPARE(blocks.load(), 5);
        r.runVoid(r.mm->restoreDefault());
        r.runVoid(r.mm->shutdown());
        // One second would be 25 more periods, so a timer left running after shutdown would have
        // had its chance to send another block.
        r.vc.clock.advance(1);
        QCOMPARE(blocks.load(), 5);
    }
};

// The guiless variant creates a QCoreApplication without needing a display. The tests depend on
// that object, as the queued calls and processEvents go through it.
QTEST_GUILESS_MAIN(MeetingMicrophoneTest)
#include "MeetingMicrophoneTest.moc"
