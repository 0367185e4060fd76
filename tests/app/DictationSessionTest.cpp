// The dictation session end to end inside the process: the real controller, recorder and
// cloud client over the simulated sound server, the virtual clock and the loopback fake
// service, from the shortcut press to the text handed to delivery.

#include "app/AppState.h"
#include "app/HotkeyManager.h"
#include "app/ShortcutStore.h"
#include "app/WavFile.h"
#include "audio/AudioInputSelection.h"
#include "audio/AudioRecorder.h"
#include "fakes/FakeService.h"
#include "fakes/FakeTranscriptionServer.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/SessionTokenStore.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimHotKeyBackend.h"
#include "recognition/LocalStreamingEngine.h"
#include "recognition/ModelManager.h"
#include "recognition/TranscriptionService.h"
#include "support/TestEnv.h"
#include "text/BoostedProcesses.h"
#include "ui/windows/AppOperations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>
#include <QtEndian>

#include <cmath>
#include <limits>

using namespace talvenor;

namespace {

// World saves this as the account's session and gives the same value to the fake transcription
// server, so both ends of a connection agree on it.
const QString token = QStringLiteral("tok-session-test");
constexpr quint32 space = 49;
constexpr quint32 alt = 0x800;
// Alt is 0x800, so the remaining 0x200 is Shift: 0x800 + 0x200 = 0xA00.
constexpr quint32 altShift = 0xA00;

// Lives until the process ends, because the shared hot key backend is set once in initTestCase and
// used by the AppState of each test.
SimHotKeyBackend& hotKeys()
{
    static SimHotKeyBackend backend;
    return backend;
}

// Packs samples as 32-bit little-endian floats, the form in which WavFile::wav16 takes its audio.
// Each value gives four bytes, so one sample makes a four-byte array.
QByteArray floats(std::initializer_list<float> values)
{
    QByteArray out;
    for (float v : values) {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    }
    return out;
}

// Reads one 16-bit sample behind the 44-byte header: index 3 starts at byte 44 + 6 = 50. The index
// is not checked, so the caller has to know that the sample exists.
qint16 sampleAt(const QByteArray& wav, int index)
{
    return qFromLittleEndian<qint16>(wav.constData() + 44 + 2 * index);
}

// Reads a 32-bit little-endian field of the WAV header. The offset counts from the start of the
// file, and four bytes have to be present there.
quint32 u32At(const QByteArray& wav, int offset)
{
    return qFromLittleEndian<quint32>(wav.constData() + offset);
}

// One process-wide world per test: clock, sound server, fake service, signed-in account.
struct World {
    // Members are built in this order and destroyed in reverse. The clock and the sound server
    // come first, so they exist before the AppState is made in the constructor body and outlast
    // it.
    VirtualClock::Installed vc;
    SimAudioSystem::Installed sim;
    test::FakeService fake;
    // Adds the transcription socket to the same fake service that answers the HTTP requests, so
    // one host override covers both.
    test::FakeTranscriptionServer server{fake, token};
    test::ServiceHostOverride host{fake};
    InMemorySessionTokenStore tokens;
    Log::Capture log;
    std::unique_ptr<AppState> state;
    // The number of coming settings requests to answer with 500. It counts down with each one;
    // requests for custom words neither use it up nor fail.
    int graphqlFailuresLeft = 0;
    // The JSON bodies of the recordings uploaded so far, in order of arrival.
    QList<QJsonObject> uploads;
    // Read when an upload arrives, so a test can change it after the World has been built.
    int uploadStatus = 200;

    explicit World(bool signedIn = true)
    {
        // The preferred microphone is shared by the process. Clearing it makes the recorder take
        // the default input set below.
        AudioInputSelection::shared().preferredUID = std::nullopt;
        SimAudioSystem::Device d;
        d.id = 1;
        d.uid = QStringLiteral("builtin");
        d.name = QStringLiteral("Built-in Microphone");
        d.sampleRate = 48000;
        d.inputChannels = 1;
        sim.system.addDevice(d);
        sim.system.setDefaultInput(1);
        // The session is stored before the AppState exists, because a signed-in construction sends
        // account requests at once.
        tokens.saveSession(token);
        SessionTokenStore::install(&tokens);
        // The handler keeps a pointer to this World for the failure counter, so the World has to
        // stay where it was built.
        fake.route("POST", "/graphql", [this](const test::FakeRequest& request) {
            // The scripted failures are the settings load's; the words store refreshes on its own.
            const bool words = request.json().object().value("query").toString().contains("ustomWords");
            // The search text leaves out the first letter so that it fits customWords as well as
            // CustomWords.
            if (graphqlFailuresLeft > 0 && !words) {
                --graphqlFailuresLeft;
                return test::FakeResponse::withStatus(500);
            }
            if (request.json().object().value("query").toString().contains("GetMe"))
                return test::FakeResponse::json(QJsonDocument::fromJson(
                    "{\"data\":{\"me\":{\"filterFillerWords\":false,\"structuredOutputModeId\":null}}}"));
            // Also the answer to the custom words query. It holds no words, and the refresh still
            // ends with a log line, which the constructor waits for.
            return test::FakeResponse::json(QJsonDocument::fromJson(
                "{\"data\":{\"modes\":[{\"id\":\"65f0c0ffee0000000000abcd\",\"name\":\"Notes\",\"slug\":\"notes\"}]}}"));
        });
        fake.route("POST", "/api/desktop/local-recordings", [this](const test::FakeRequest& request) {
            uploads << request.json().object();
            return test::FakeResponse::text("{}", uploadStatus, "application/json");
        });
        // Set before the AppState is created, so that its construction already sees the account
        // and loads its settings.
        AuthService::shared().isAuthenticated = signedIn;
        state = std::make_unique<AppState>();
        vc.clock.advance(0);
        if (signedIn)
            // The launch's own settings load and word refresh end before a test scripts answers.
            settle([&] { return log.contains("[CustomWords]") && !state->availableModes.get().empty(); });
    }
    // The AppState goes first, while the clock, the service and the token store still work. The
    // token store is then uninstalled before the member it points to is destroyed.
    ~World()
    {
        state.reset();
        SessionTokenStore::install(nullptr);
        AuthService::shared().isAuthenticated = false;
    }

    AppState& s() { return *state; }

    // Runs the event loop until `done` holds (real network, virtual time standing still).
    template <typename F>
    bool settle(F done, int ms = 15000)
    {
        // Measures real time, because the virtual clock stands still here and could not end the
        // wait.
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms) {
            // Lets the recorder finish its own work first, so that what it posts is handled by the
            // events processed next.
            state->audioRecorder->waitUntilIdle();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        // Tests the condition once more and so reports a timeout as false. It does not fail the
        // test, so callers that need the result check it.
        return done();
    }

    // Presses the shortcut and leaves it held. A start that is refused ends the wait as well,
    // because connecting is then over, and the result is false.
    bool record(InputMode mode)
    {
        state->shortcutPressed(mode);
        return settle([&] { return state->isRecording.get() || !state->isConnecting.get(); })
               && state->isRecording.get();
    }

    // The server's frame on the live socket.
    void send(const QByteArray& json)
    {
        // The last connection is the current one once a test has started a second dictation. At
        // least one connection has to exist, or the index would be -1.
        server.sendText(server.connectionCount() - 1, json);
    }

    // Moves the virtual clock on in 0.1 s steps, letting the loop run between them.
    void advance(double seconds)
    {
        // The time is rounded to whole tenths: 0.2 gives two steps, but 0.75 would give eight and
        // so 0.8 s. Tests that need hundredths move the clock directly.
        for (int i = 0; i < int(std::lround(seconds * 10)); ++i) {
            vc.clock.advance(0.1);
            QCoreApplication::processEvents();
        }
    }
};

} // namespace

class DictationSessionTest : public QObject {
    Q_OBJECT
private:
    test::TestEnv env;
    SimDesktop desktop;

private slots:
    void initTestCase()
    {
        // The model manager finds its models here from its first use on.
        qputenv("TALVENOR_MODELS_ROOT", env.path("models").toUtf8());
        // Needed before the first AppState, because registration uses the shared backend.
        HotKeyBackend::setShared(&hotKeys());
        // Keeps hot keys, update checks and the meeting detector from starting. The shortcut test
        // lifts this for itself and sets it again.
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"}));
    }
    void init()
    {
        env.resetDefaults();
        // refusedStarts leaves other permissions behind on this shared desktop, and without the
        // reset the rows after it could not record.
        desktop.permissions.microphone = MicrophoneAuthorization::authorized;
        // The shortcuts are kept in a shared store, and one of the tests below gives the streaming
        // action another key.
        ShortcutStore::shared().reset(ShortcutAction::paste);
        ShortcutStore::shared().reset(ShortcutAction::stream);
        resetTextDesktop();
    }

    // The front application's text field: empty, caret at its start, clipboard empty.
    void resetTextDesktop()
    {
        SimTextDesktop& t = desktop.text;
        t.hasFront = true;
        t.hasFocusedElement = true;
        // A new field takes back the text, the caret and the settable mark that an earlier row may
        // have changed.
        t.field = SimTextField{};
        t.posted.clear();
        t.pauses.clear();
        t.clipboard.reset();
        t.clipboardWrites.clear();
        t.stealClipboardWrites = 0;
        t.pasteError.reset();
        // Tests compare the number of pastes with exact values, so it has to start at zero in each
        // row.
        t.pastes = 0;
        t.pasteTerminalFlags.clear();
    }
    // Returns the field itself and not a copy, so tests prepare it and later read what the session
    // wrote through the same call.
    SimTextField& field() { return desktop.text.field; }

    // ---- shortcuts ------------------------------------------------------------------------

    void shortcutsAreGrabbedAndRefusalsNamed()
    {
        // Hot keys are registered only without the preview flag. The World has to be built after
        // this, since registration happens in its construction.
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({}));
        // Refused before the World exists, so the very first registration already meets the
        // refusal.
        hotKeys().refuse(space, altShift);
        {
            World w;
            QVERIFY(hotKeys().idFor(space, alt));
            QVERIFY(!hotKeys().idFor(space, altShift));
            QCOMPARE(w.s().shortcutRegistrationError.get(),
                     std::optional<QString>("The desktop refused Alt+Shift+Space; another app may own it."));
            // The line names the shortcuts that were asked for, including the one the desktop
            // refused; the refusal itself is told by shortcutRegistrationError.
            QVERIFY(w.log.contains("[AppState] Hotkeys registered: Alt+Space, Alt+Shift+Space"));
            // The refusals change places. Alt+Space is held at this moment, but registering both
            // again means asking for it anew, and this time it is refused.
            hotKeys().refuse(space, alt);
            hotKeys().allow(space, altShift);
            // A change of either shortcut registers both again.
            ShortcutStore::shared().set(KeyShortcut(40, 0x1000), ShortcutAction::stream);
            // The change reaches the manager through the event loop, so the new grab is waited
            // for.
            QTRY_VERIFY(hotKeys().idFor(40, 0x1000));
            QCOMPARE(w.s().shortcutRegistrationError.get(),
                     std::optional<QString>("The desktop refused Alt+Space; another app may own it."));
            // One line from the start and one from the change: replacing a single shortcut runs
            // one registration for the pair.
            QCOMPARE(w.log.count("[AppState] Hotkeys registered:"), 2);
            // The desktop's key press reaches the session: a start in streaming input.
            QVERIFY(hotKeys().press(40, 0x1000));
            QTRY_VERIFY(w.s().isConnecting.get() || w.s().isRecording.get());
            QCOMPARE(w.s().inputMode.get(), InputMode::streaming);
            // The moment of the press is remembered so that the release can tell a hold from a
            // tap; the release clears it.
            QVERIFY(w.s().pressStartedRecordingAt);
            QVERIFY(hotKeys().release(40, 0x1000));
            QTRY_VERIFY(!w.s().pressStartedRecordingAt);
            QVERIFY(w.settle([&] { return w.s().isRecording.get(); }));
            w.s().cancelRecording();
            // Stops further update checks. The wait below then lets the one already under way end,
            // with either result, before the World goes.
            w.s().updateCheckTimer.cancel();
            w.settle([&] { return w.log.contains("[AppState] App is up to date") || w.log.contains("Update check failed"); });
        }
        // The backend and the flags outlast this test, so both are put back as they were.
        hotKeys().allow(space, alt);
        LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"}));
    }

    // One second is the first length that counts as a hold: at 1.0 s the release stops the
    // dictation, at 0.9 s it leaves it running without the key.
    void holdThreshold_data()
    {
        QTest::addColumn<double>("held");
        QTest::addColumn<bool>("stops");
        QTest::newRow("1.0 s is a hold") << 1.0 << true;
        QTest::newRow("0.9 s is a tap") << 0.9 << false;
    }
    void holdThreshold()
    {
        QFETCH(double, held);
        QFETCH(bool, stops);
        World w;
        // The helper presses and does not release, so the key counts as held from here on.
        QVERIFY(w.record(InputMode::clipboard));
        QVERIFY(w.s().pressStartedRecordingAt);
        // Moves only virtual time, and in one step, so the held length is exactly the one in the
        // row.
        w.vc.clock.advance(held);
        w.s().shortcutReleased();
        QCOMPARE(w.log.contains("[AppState] Hold released, stopping"), stops);
        QCOMPARE(w.s().isStopping, stops);
        if (!stops) {
            // Hands-free: the other shortcut's press stops it, and its release does nothing.
            QVERIFY(w.s().handsFreeStopWork.isScheduled());
            w.s().shortcutPressed(InputMode::streaming);
            QVERIFY(w.s().isStopping);
            w.s().shortcutReleased();
        }
        // No text comes back: the finish gives up after its 5 s wait.
        w.advance(6);
        // Six seconds cover the 0.75 s stop delay and the wait for text. An engine that is gone
        // shows that the finish ran to its end and is not cut off by the end of the World.
        QVERIFY(w.settle([&] { return !w.s().isRecording.get() && !w.s().activeEngine.load(); }));
    }

    // The time limit for a dictation that goes on without a held key. It counts from the tap, even
    // though recording has not begun by then.
    void handsFreeLimitStopsAfter300Seconds()
    {
        World w;
        w.s().pressStartedRecordingAt = std::nullopt;
        w.s().shortcutPressed(InputMode::clipboard);
        w.s().shortcutReleased(); // a tap while connecting arms the limit at once
        // Connecting takes real time while the virtual clock stands still, so none of the 300
        // seconds pass here.
        QVERIFY(w.settle([&] { return w.s().isRecording.get(); }));
        // 299.9 s is just short of the limit, and the further 0.1 s below reaches it exactly.
        w.vc.clock.advance(299.9);
        QVERIFY(!w.s().isStopping);
        w.vc.clock.advance(0.1);
        QVERIFY(w.log.contains("[AppState] Hands-free limit reached, stopping"));
        QVERIFY(w.s().isStopping);
        w.advance(6);
        QVERIFY(w.settle([&] { return !w.s().isRecording.get(); }));
    }

    // The suggestion bar asks the account for its templates when it has none yet, and only then.
    void suggestionBarFetchesTemplatesWhenItHasNone_data()
    {
        QTest::addColumn<bool>("haveModes");
        QTest::newRow("no templates yet") << false;
        QTest::newRow("templates known") << true;
    }
    void suggestionBarFetchesTemplatesWhenItHasNone()
    {
        QFETCH(bool, haveModes);
        World w;
        SimDesktop desktop;
        w.s().resultAnchorEnabled = false;
        // The launch has already loaded the modes, so the row without templates has to empty the
        // list again.
        if (!haveModes)
            w.s().availableModes = std::vector<ModeInfo>{};
        // Counts the requests for templates among all those the service has received; settings and
        // word queries go to the same address and are told apart by their text.
        auto modeQueries = [&] {
            int n = 0;
            for (const test::FakeRequest& r : w.fake.requests()) {
                const QString query = r.json().object().value("query").toString();
                n += r.path == "/graphql" && query.contains("GetModes") ? 1 : 0;
            }
            return n;
        };
        // The launch has asked for the templates already, so the checks compare with this number
        // and not with zero.
        const int before = modeQueries();
        w.s().suggestionText = QStringLiteral("hello there");
        w.s().showSuggestionBar();
        if (haveModes) {
            // That something is not sent can only be seen by waiting, and requests travel in real
            // time.
            QTest::qWait(200);
            QCOMPARE(modeQueries(), before);
        } else {
            QVERIFY(w.settle([&] { return !w.s().availableModes.get().empty(); }));
            // Exactly one more query: showing the bar once does not ask twice.
            QCOMPARE(modeQueries(), before + 1);
            QCOMPARE(w.s().availableModes.get().front().name, QStringLiteral("Notes"));
        }
        w.s().dismissSuggestions();
    }

    // A dictation into a Chromium browser asks it for its accessibility tree first, so the
    // anchor can find the text later; with the anchor switched off it is not asked.
    void startAsksTheBrowserForItsTreeWhenTheAnchorIsOn_data()
    {
        QTest::addColumn<bool>("anchor");
        QTest::newRow("anchor on") << true;
        QTest::newRow("anchor off") << false;
    }
    void startAsksTheBrowserForItsTreeWhenTheAnchorIsOn()
    {
        QFETCH(bool, anchor);
        World w;
        SimDesktop desktop;
        // The process number is the key under which BoostedProcesses remembers a browser, and the
        // window class is what marks it as one.
        desktop.text.window = FrontWindow{7301, QStringLiteral("google-chrome"), QStringLiteral("Google-chrome"), {}, {}};
        // The list is shared by the process. It is cleared even when a check fails, or the row
        // with the anchor off would find the number from the row before.
        auto forget = qScopeGuard([] { BoostedProcesses::all().clear(); });
        w.s().resultAnchorEnabled = anchor;
        w.s().startRecording(InputMode::clipboard);
        // Checked before the event loop runs, so the browser is asked within startRecording itself
        // and not once the connection is up.
        QCOMPARE(BoostedProcesses::contains(7301), anchor);
        QCOMPARE(desktop.accessibilitySwitch.accessibilityEnabled, anchor);
        QVERIFY(w.settle([&] { return w.s().isRecording.get(); }));
        w.s().cancelRecording();
    }

    // A second start is ignored until the first has finished connecting: it changes neither the
    // input mode nor the number of connections.
    void aPressWhileConnectingStartsNothingElse()
    {
        World w;
        w.s().startRecording(InputMode::clipboard);
        QVERIFY(w.s().isConnecting.get());
        // Taken before the event loop runs again, so the connection of the first start is the one
        // more that is expected below.
        const int connections = w.server.connectionCount();
        // The tray and the guide may ask again while the first start connects.
        w.s().startRecording(InputMode::streaming);
        // The mode shows which of the two requests won, since they ask for different ones.
        QCOMPARE(w.s().inputMode.get(), InputMode::clipboard);
        QVERIFY(w.settle([&] { return w.s().isRecording.get(); }));
        QCOMPARE(w.server.connectionCount(), connections + 1);
        w.s().cancelRecording();
    }

    // ---- start refusals and failures --------------------------------------------------------

    void refusedStarts_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("local");
        // The permission is passed as a number and turned back into the enum in the test.
        QTest::addColumn<int>("microphone");
        QTest::addColumn<QString>("line");
        // This row needs a model folder without the English model.
        // onDeviceDictationIsSyncedWithItsAudio installs one and leaves it there, so it has to
        // stay after this test.
        QTest::newRow("local engine, no model") << true << true << int(MicrophoneAuthorization::authorized)
                                                << "[AppState] Local model missing for the spoken language, opening Settings";
        QTest::newRow("signed out") << false << false << int(MicrophoneAuthorization::authorized)
                                    << "[AppState] User not authenticated - showing login prompt";
        QTest::newRow("microphone denied") << true << false << int(MicrophoneAuthorization::denied)
                                           << "[AppState] Microphone permission denied - opening Settings";
        QTest::newRow("microphone not asked") << true << false << int(MicrophoneAuthorization::notDetermined)
                                              << "[AppState] Microphone permission not yet determined - requesting";
    }
    void refusedStarts()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, local);
        QFETCH(int, microphone);
        QFETCH(QString, line);
        World w(signedIn);
        desktop.permissions.microphone = MicrophoneAuthorization(microphone);
        // Even a permission granted on request does not start this dictation: the row expects one
        // request and no recording.
        desktop.permissions.grantOnRequest = true;
        QStringList tabs;
        // Collects the tabs that would be opened, so the test sees the request without a Settings
        // window.
        w.s().openSettingsTab = [&](const QString& tab) { tabs << tab; };
        if (local)
            w.s().engineSelection = EngineSelection::local;
        // The counter lives on the desktop shared by the rows and is not reset in init, so the
        // difference is checked.
        const int requests = desktop.permissions.microphoneRequests;
        // Each of these refusals is decided within the press, so the checks follow without
        // waiting.
        w.s().shortcutPressed(InputMode::clipboard);
        QVERIFY(w.log.contains(line));
        QVERIFY(!w.s().isConnecting.get());
        QVERIFY(!w.s().isRecording.get());
        QCOMPARE(w.server.connectionCount(), 0);
        // The local engine was selected but not started, so the mark for the engine in use has to
        // stay off.
        QCOMPARE(w.s().isUsingLocalEngine.get(), false);
        QCOMPARE(w.s().showLoginPrompt.get(), !signedIn);
        // The catalogue has a model for English: the Models tab.
        QCOMPARE(tabs, local ? QStringList{"models"} : QStringList{});
        QCOMPARE(desktop.permissions.microphoneRequests - requests,
                 microphone == int(MicrophoneAuthorization::notDetermined) ? 1 : 0);
    }

    // Goes through the operations object of the tray window, which has no press and release, so
    // there is no key whose release could end the dictation.
    void theTrayWindowsButtonsStartADictation()
    {
        World w;
        AppStateOperations operations(&w.s());
        operations.startRecording(InputMode::streaming);
        QVERIFY(w.settle([&] { return w.s().isRecording.get(); }));
        QCOMPARE(w.s().inputMode.get(), InputMode::streaming);
        // This text would mean that the call ended in a placeholder and not in the session.
        QVERIFY(!w.log.contains("startRecording is not available"));
        // Started without a press: hands-free from the start of recording.
        QVERIFY(w.s().handsFreeStopWork.isScheduled());
        w.s().cancelRecording();
    }

    // A busy device gets one second chance. The rows differ in whether the device is free again by
    // the time of the second try.
    void recorderRetriesOnceAfterHalfASecond_data()
    {
        QTest::addColumn<bool>("failsAgain");
        QTest::newRow("fails once: records") << false;
        QTest::newRow("fails twice: the start ends") << true;
    }
    void recorderRetriesOnceAfterHalfASecond()
    {
        QFETCH(bool, failsAgain);
        World w;
        // The error stays until it is cleared, so the second try fails as well unless the test
        // removes it in between.
        w.sim.system.setStartError(QStringLiteral("device busy"));
        w.s().shortcutPressed(InputMode::clipboard);
        QVERIFY(w.settle([&] { return w.log.contains("[AppState] Audio recorder failed, retrying after 500ms: "); }));
        if (!failsAgain)
            w.sim.system.setStartError(QString());
        w.vc.clock.advance(0.49);
        // The condition is always false, so this just runs the event loop for 50 ms and gives a
        // retry that came too early the chance to show.
        w.settle([] { return false; }, 50);
        QVERIFY(!w.s().isRecording.get());
        QVERIFY(!w.log.contains("[AppState] Failed to start recording: "));
        // 0.49 + 0.01 reaches the half second at which the recorder is tried again.
        w.vc.clock.advance(0.01);
        // Connecting ends in both rows, once by recording and once by giving up.
        QVERIFY(w.settle([&] { return !w.s().isConnecting.get(); }));
        QCOMPARE(w.log.count("[AppState] Audio recorder failed, retrying after 500ms: "), 1);
        QCOMPARE(w.s().isRecording.get(), !failsAgain);
        QCOMPARE(w.log.contains("[AppState] Failed to start recording: "), failsAgain);
        if (failsAgain) {
            QCOMPARE(w.s().activeEngine.load(), nullptr);
            // The engine was disconnected: the server sees its socket close.
            QVERIFY(w.settle([&] { return w.server.connection(0).closed; }));
        } else {
            w.s().cancelRecording();
        }
        w.sim.system.setStartError(QString());
    }

    // ---- live results -------------------------------------------------------------------------

    void partialsByEngineAndMode_data()
    {
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<std::optional<QString>>("language");
        QTest::addColumn<QString>("partial");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("typed"); // what the focused field holds afterwards
        // The doubled space and the space before the comma are tidied before display. Nothing is
        // typed, because in clipboard input the text goes out at the end.
        QTest::newRow("cloud, clipboard") << false << false << std::optional<QString>() << "hello  there ,"
                                          << "hello there," << QString();
        QTest::newRow("cloud, streaming") << false << true << std::optional<QString>() << "hello there"
                                          << "hello there" << "hello there";
        // Without a chosen language the partial is shown but held back from the field while it
        // ends in right-to-left text.
        QTest::newRow("cloud, streaming, right-to-left tail held")
            << false << true << std::optional<QString>() << QString::fromUtf8("hello שלום")
            << QString::fromUtf8("hello שלום") << QString();
        QTest::newRow("cloud, streaming, language chosen types it")
            << false << true << std::optional<QString>("heb") << QString::fromUtf8("hello שלום")
            << QString::fromUtf8("hello שלום") << QString::fromUtf8("hello שלום");
        QTest::newRow("on-device, streaming") << true << true << std::optional<QString>() << "hi you"
                                              << "hi you" << "hi you";
    }
    void partialsByEngineAndMode()
    {
        QFETCH(bool, local);
        QFETCH(bool, streaming);
        QFETCH(std::optional<QString>, language);
        QFETCH(QString, partial);
        QFETCH(QString, shown);
        QFETCH(QString, typed);
        World w;
        AppState& s = w.s();
        // The fields are set directly instead of starting a recording, since handlePartial decides
        // from them alone.
        s.isUsingLocalEngine = local;
        s.isStreamingEnabled = streaming;
        s.inputMode = streaming ? InputMode::streaming : InputMode::clipboard;
        s.preferredLanguageCode = language;
        s.handlePartial(partial, false);
        QCOMPARE(s.liveTranscription.get(), shown);
        // The engine's text is kept in its tidied form, so it equals what is shown and not what
        // was sent.
        QCOMPARE(s.latestEngineText, shown);
        QCOMPARE(field().text, typed);
    }

    // In streaming with the cloud, a partial that changes words already typed is not passed on
    // until the server commits it. This keeps the field from being rewritten with every guess.
    void cloudGateHoldsARevisionBack()
    {
        World w;
        AppState& s = w.s();
        s.isStreamingEnabled = true;
        s.inputMode = InputMode::streaming;
        s.handlePartial("the quick brown", false);
        QCOMPARE(field().text, QStringLiteral("the quick brown"));
        s.handlePartial("the quack", false); // a revision: held back, not shown, not typed
        QCOMPARE(s.liveTranscription.get(), QStringLiteral("the quick brown"));
        // The newest text is remembered even while it is held back; only display and typing wait.
        QCOMPARE(s.latestEngineText, QStringLiteral("the quack"));
        QCOMPARE(field().text, QStringLiteral("the quick brown"));
        // The second argument says whether the text is committed. It also differs from what was
        // typed, yet it passes the gate for that reason.
        s.handlePartial("the quack fox", true); // committed: accepted at once
        QCOMPARE(s.liveTranscription.get(), QStringLiteral("the quack fox"));
        QCOMPARE(s.committedEngineText, QStringLiteral("the quack fox"));
    }

    // Speech that gets no answer for four seconds marks the cloud as stalled. The watch has no
    // timer of its own here: it is looked at whenever a new level comes in.
    void stallWatch()
    {
        World w;
        AppState& s = w.s();
        // Only the mark is set; no recorder or engine runs. That is enough, because the levels are
        // passed in by hand.
        s.isRecording = true;
        // 0.49 is too quiet to count as speech, so no waiting time begins; the 0.6 below is loud
        // enough.
        s.updateAudioLevels(0.49);
        QVERIFY(!s.stallWatch.unansweredSince);
        s.updateAudioLevels(0.6);
        w.vc.clock.advance(3.9);
        // A quiet level does not restart the wait, which still counts from the loud one 3.9 s
        // earlier.
        s.updateAudioLevels(0.1);
        QVERIFY(!s.cloudStalled.get());
        w.vc.clock.advance(0.1);
        // 3.9 + 0.1 gives the four seconds, but the flag is raised by this call and not by the
        // passing of time.
        s.updateAudioLevels(0.1);
        QVERIFY(s.cloudStalled.get());
        QCOMPARE(w.log.count("[AppState] Cloud has left speech unanswered for 4 s"), 1);
        // Another level during the same stall must not log the line again.
        s.updateAudioLevels(0.1);
        QCOMPARE(w.log.count("[AppState] Cloud has left speech unanswered for 4 s"), 1);
        // A final result leaves the flag; the next level clears it.
        s.handleFinal("late");
        QVERIFY(s.cloudStalled.get());
        s.updateAudioLevels(0.1);
        QVERIFY(!s.cloudStalled.get());
        QCOMPARE(w.log.count("[AppState] Cloud is answering again"), 1);
        s.isRecording = false;
    }

    // ---- finishing and delivery -----------------------------------------------------------------

    void autoPasteDeliversTheFinalTextAndKeepsHistory()
    {
        World w;
        // Sets what the server sends once it is told that the audio has ended, so the final text
        // comes only after the stop.
        w.server.setRepliesToEnd({"{\"final\":\"Hello world.\",\"isFinal\":true}"});
        QVERIFY(w.record(InputMode::clipboard));
        w.send("{\"partial\":\"hello\",\"committed\":false}");
        QVERIFY(w.settle([&] { return w.s().liveTranscription.get() == "hello"; }));
        // The field takes no accessibility write: the text goes in through the clipboard.
        field().text = QStringLiteral("Dear team, ");
        // The caret stands behind the 11 characters already in the field, so the dictated text has
        // to be added after them.
        field().selectionStart = 11;
        field().settable = false;
        w.s().stopRecording();
        w.s().stopRecording(); // a second request is ignored
        // The stop takes effect after 0.75 s: at 0.74 the engine is still in use, and the next
        // hundredth brings the end.
        w.vc.clock.advance(0.74);
        QVERIFY(w.s().activeEngine.load()); // the recorder still runs during the delay
        w.vc.clock.advance(0.01);
        // The final text crosses a real connection, so it is waited for with the clock standing
        // still.
        QVERIFY(w.settle([&] { return w.s().finalArrived; }));
        // The steps from the final text to the paste have short delays on the virtual clock, which
        // only pass when it is moved.
        w.advance(0.2);
        QVERIFY(w.settle([&] { return !w.s().isPasting; }));
        QVERIFY(w.log.contains("[AppState] Final text: Hello world."));
        QCOMPARE(field().text, QStringLiteral("Dear team, Hello world."));
        // One paste, although the stop was requested twice.
        QCOMPARE(desktop.text.pastes, 1);
        QCOMPARE(desktop.text.clipboard, std::optional<QString>("Hello world."));
        QCOMPARE(w.s().suggestionText, QStringLiteral("Hello world.")); // offered for a rewrite
        QCOMPARE(w.s().historyStore->recordings.get().size(), size_t(1));
        QCOMPARE(w.s().historyStore->recordings.get().front().rawTranscript, QStringLiteral("Hello world."));
        // The working text is cleared after delivery, while suggestionText keeps a copy for the
        // bar.
        QCOMPARE(w.s().lastTranscription.get(), QString());
        QVERIFY(!w.s().isRecording.get());
        QCOMPARE(w.s().activeEngine.load(), nullptr);
    }

    // A history cut short by an earlier run (one whole older record, one truncated): the
    // first dictation of this run keeps the older record and puts its own before it.
    void theFirstDictationKeepsTheReadableHistory()
    {
        const QByteArray older = R"({"id":"11111111-1111-1111-1111-111111111111","rawTranscript":"older words","modeSlug":"talve","modeName":"Talve","duration":1,"createdAt":1})";
        // The second record breaks off inside a string, so the value as a whole is not valid JSON
        // and the first record has to be recovered from it.
        const QByteArray stored = "[" + older + ",{\"id\":\"22222222-2222-2222-2222-222222222222\",\"rawTranscript\":\"cut sh";
        // Stored before the World is built, because the history is read when the AppState is
        // created.
        DefaultsStore::standard().setData(QStringLiteral("recordingHistory"), stored);
        World w;
        QCOMPARE(w.s().historyStore->recordings.get().size(), size_t(1));
        w.server.setRepliesToEnd({"{\"final\":\"Hello world.\",\"isFinal\":true}"});
        QVERIFY(w.record(InputMode::clipboard));
        w.s().stopRecording();
        w.vc.clock.advance(0.75);
        QVERIFY(w.settle([&] { return w.s().finalArrived; }));
        w.advance(0.2);
        QVERIFY(w.settle([&] { return !w.s().isPasting; }));
        QVERIFY(w.log.contains("[AppState] Final text: Hello world."));

        // What the next run reads: the new record, then the older one.
        const QJsonArray kept = QJsonDocument::fromJson(*DefaultsStore::standard().data("recordingHistory")).array();
        QCOMPARE(kept.size(), 2);
        QCOMPARE(kept.at(0).toObject().value("rawTranscript").toString(), QStringLiteral("Hello world."));
        QCOMPARE(kept.at(1).toObject().value("rawTranscript").toString(), QStringLiteral("older words"));
        // And the cut record is not lost: its bytes stay in a file beside the settings.
        const QDir folder = QFileInfo(DefaultsStore::standard().filePath()).dir();
        // The ending of the file name varies, so the copy is found by a pattern.
        const QStringList copies = folder.entryList({"defaults.json.recordingHistory.unreadable-*"}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QFile copy(folder.filePath(copies.first()));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        // The copy holds the whole stored value byte for byte, the readable record included.
        QCOMPARE(copy.readAll(), stored);
    }

    // When streaming, the words already stand in the field, so the finish takes them from there.
    // The server is given no reply to the end, and a finish that waited for one would not get
    // through.
    void streamingFinishesFastFromTheScreen()
    {
        World w;
        QVERIFY(w.record(InputMode::streaming));
        w.send("{\"partial\":\"typed live\",\"committed\":true}");
        // Waits for the text that was really typed, since that is what the fast finish reads.
        QVERIFY(w.settle([&] { return w.s().lastStreamedText == "typed live"; }));
        QCOMPARE(field().text, QStringLiteral("typed live"));
        w.s().stopRecording();
        // The log is checked right after this step, before any network event could bring a final
        // text.
        w.vc.clock.advance(0.75);
        // No wait for the final text: the on-screen text is delivered at once.
        QVERIFY(w.log.contains("[AppState] Streaming fast finish, on-screen text: typed live..."));
        QVERIFY(w.settle([&] { return !w.s().isPasting; }));
        QCOMPARE(w.s().historyStore->recordings.get().size(), size_t(1));
        // Already on screen: nothing pasted a second time, the clipboard holds a copy.
        QCOMPARE(field().text, QStringLiteral("typed live"));
        QCOMPARE(desktop.text.pastes, 0);
        QCOMPARE(desktop.text.clipboard, std::optional<QString>("typed live"));
    }

    void noFinalTextWithinFiveSeconds_data()
    {
        QTest::addColumn<bool>("heardSpeech");
        QTest::newRow("speech heard: the notice") << true;
        QTest::newRow("nothing heard: silent end") << false;
    }
    void noFinalTextWithinFiveSeconds()
    {
        QFETCH(bool, heardSpeech);
        World w;
        QVERIFY(w.record(InputMode::clipboard));
        // Set by hand in place of feeding loud audio; it alone decides between the notice and the
        // silent end.
        w.s().stallWatch.heardSpeech = heardSpeech;
        w.s().stopRecording();
        w.vc.clock.advance(0.75);
        // The wait starts when the 0.75 s delay is over: after 4.9 s it is still open, and the 0.2
        // s below carry it past five.
        w.advance(4.9);
        QVERIFY(w.s().isRecording.get()); // still waiting
        w.advance(0.2);
        QVERIFY(!w.s().isRecording.get());
        QCOMPARE(w.log.contains("[AppState] No text came back for speech; the server keeps the audio"), heardSpeech);
        // The silent end leaves no notice, so a press without any speech is not reported to the
        // user as a failure.
        QCOMPARE(w.s().dictationNotice.get(),
                 heardSpeech ? std::optional<QString>(AppState::noTextNotice) : std::nullopt);
        // The notice goes by itself after 5 s.
        w.vc.clock.advance(5);
        QCOMPARE(w.s().dictationNotice.get(), std::nullopt);
    }

    // With a template chosen, the finish waits up to 15 s for the formatted text, and falls back
    // to the raw words if none comes.
    void templateWait_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::newRow("structured output arrives") << true;
        QTest::newRow("times out") << false;
    }
    void templateWait()
    {
        QFETCH(bool, answered);
        World w;
        // Written in capitals, while the served mode has the same id in small letters. The wait
        // begins with either spelling; startDuringATemplateWait uses the small one.
        w.s().structuredOutputModeId = QStringLiteral("65F0C0FFEE0000000000ABCD");
        w.server.setRepliesToEnd({"{\"final\":\"raw words\",\"isFinal\":true}"});
        QVERIFY(w.record(InputMode::clipboard));
        // Output published before the wait does not count.
        w.send("{\"structuredOutput\":\"stale\"}");
        // The stale output has to have landed before the stop, or it could arrive during the wait
        // and be taken for the answer.
        QVERIFY(w.settle([&] { return w.s().lastStructuredOutput.get() == "stale"; }));
        w.s().stopRecording();
        w.vc.clock.advance(0.75);
        QVERIFY(w.settle([&] { return w.s().finalArrived; }));
        // The final text has arrived, but the session moves on to the template wait on the virtual
        // clock, so a further step is needed.
        w.vc.clock.advance(0.1);
        QVERIFY(w.s().isProcessingTemplate.get());
        QVERIFY(w.log.contains("[AppState] Waiting for structured output from server..."));
        if (answered) {
            // The doubled backslash puts a JSON line break into the message, which becomes a real
            // one in the field.
            w.send("{\"structuredOutput\":\"# Notes\\n- raw words\"}");
            QVERIFY(w.settle([&] { return !w.s().isProcessingTemplate.get(); }));
            QVERIFY(w.log.contains("[AppState] Structured output received, finishing"));
        } else {
            // 14.9 s leaves the wait open, and the further 0.1 s below reaches the 15 s limit.
            w.vc.clock.advance(14.9);
            QVERIFY(w.s().isProcessingTemplate.get());
            w.vc.clock.advance(0.1);
            QVERIFY(w.log.contains("[AppState] Structured output timed out, finishing without it"));
        }
        w.advance(0.2);
        QVERIFY(w.settle([&] { return !w.s().isPasting; }));
        QCOMPARE(field().text, answered ? QStringLiteral("# Notes\n- raw words") : QStringLiteral("raw words"));
        // The history keeps the raw text either way.
        QCOMPARE(w.s().historyStore->recordings.get().front().processedText, std::optional<QString>("raw words"));
    }

    // ---- the two races ---------------------------------------------------------------------------

    void cancelInTheStopDelayThenStartAgain()
    {
        World w;
        w.server.setRepliesToEnd({"{\"final\":\"old text\",\"isFinal\":true}"});
        QVERIFY(w.record(InputMode::clipboard));
        w.s().stopRecording();
        // Two thirds of the delay have passed, so the old stop would fall due 0.25 s into the
        // second dictation.
        w.vc.clock.advance(0.5);
        w.s().cancelRecording();
        QVERIFY(w.record(InputMode::clipboard));
        // Kept to compare later: a stop carried over from the first dictation would clear or
        // replace the active engine.
        DictationEngine* engine = w.s().activeEngine.load();
        QVERIFY(engine);
        // The first dictation's delayed stop falls due now: it must leave this one alone.
        // (The microphone keeps delivering, so the recorder has no reason of its own to stop.)
        for (int i = 0; i < 60; ++i) {
            // 4800 frames at 48 kHz are 0.1 s of sound, the same as the clock step below. Sixty
            // rounds make six seconds, enough for the old stop and the wait for text behind it.
            w.sim.system.feed(std::vector<float>(4800, 0.01f), 1, 48000);
            w.vc.clock.advance(0.1);
            w.s().audioRecorder->waitUntilIdle();
            QCoreApplication::processEvents();
        }
        QVERIFY(w.s().isRecording.get());
        QCOMPARE(w.s().activeEngine.load(), engine);
        // The return value tells whether the sound still finds an open recording: 1 here, and 0
        // after a cancel in cancelInEachInputMode.
        QCOMPARE(w.sim.system.feed(std::vector<float>(4800, 0.01f), 1, 48000), 1);
        QVERIFY(!w.log.contains("[AppState] Final text:"));
        QCOMPARE(field().text, QString());
        QCOMPARE(desktop.text.pastes, 0);
        w.s().cancelRecording();
    }

    // A new dictation started while the last one waits for its template ends that wait. The
    // earlier text is then neither typed nor pasted into what is now being dictated.
    void startDuringATemplateWait()
    {
        World w;
        w.s().structuredOutputModeId = QStringLiteral("65f0c0ffee0000000000abcd");
        w.server.setRepliesToEnd({"{\"final\":\"first dictation\",\"isFinal\":true}"});
        QVERIFY(w.record(InputMode::clipboard));
        w.s().stopRecording();
        w.vc.clock.advance(0.75);
        QVERIFY(w.settle([&] { return w.s().finalArrived; }));
        w.vc.clock.advance(0.1);
        QVERIFY(w.s().isProcessingTemplate.get());
        QVERIFY(w.record(InputMode::clipboard));
        QVERIFY(!w.s().isProcessingTemplate.get());
        DictationEngine* engine = w.s().activeEngine.load();
        // Goes over the connection of the second dictation, the newest one, and so surely reaches
        // the session.
        w.send("{\"structuredOutput\":\"late template\"}");
        w.settle([&] { return w.s().lastStructuredOutput.get() == "late template"; });
        // The full length of the template wait, so the timeout of the first dictation would have
        // fired by now.
        w.vc.clock.advance(15);
        QCoreApplication::processEvents();
        QVERIFY(w.s().isRecording.get());
        QCOMPARE(w.s().activeEngine.load(), engine);
        QCOMPARE(field().text, QString());
        QCOMPARE(desktop.text.pastes, 0);
        w.s().cancelRecording();
    }

    // ---- cancel ---------------------------------------------------------------------------------

    void cancelInEachInputMode_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<bool>("settable"); // the field takes accessibility writes
        QTest::newRow("auto paste") << false << true;
        QTest::newRow("streaming, accessibility writes") << true << true;
        QTest::newRow("streaming, typed keys") << true << false;
    }
    void cancelInEachInputMode()
    {
        QFETCH(bool, streaming);
        QFETCH(bool, settable);
        World w;
        field().text = QStringLiteral("Note: ");
        // The caret stands behind the six characters of the prefix, so typed words follow it and
        // can be told apart from it when they are removed.
        field().selectionStart = 6;
        field().settable = settable;
        QVERIFY(w.record(streaming ? InputMode::streaming : InputMode::clipboard));
        w.send("{\"partial\":\"never mind\",\"committed\":true}");
        QVERIFY(w.settle([&] { return w.s().liveTranscription.get() == "never mind"; }));
        w.advance(1); // the typewriter has caught up
        QCOMPARE(field().text, streaming ? QStringLiteral("Note: never mind") : QStringLiteral("Note: "));
        // Audio being collected for the account is dropped with the dictation.
        w.s().localSyncCollecting = true;
        // Filled by hand so that there is something to drop; this dictation runs in the cloud and
        // collects no audio itself.
        w.s().localSyncBuffer.data = QByteArray(400, '\1');
        w.s().cancelRecording();
        QVERIFY(w.log.contains("[AppState] Recording cancelled"));
        // The dictated words are gone from the field; what was there before stays.
        QCOMPARE(field().text, QStringLiteral("Note: "));
        QCOMPARE(desktop.text.pastes, 0);
        QVERIFY(!w.s().isRecording.get());
        QCOMPARE(w.s().activeEngine.load(), nullptr);
        QCOMPARE(w.s().liveTranscription.get(), QString());
        QCOMPARE(w.s().lastStreamedText, QString());
        // The microphone is closed: audio after the cancel goes nowhere.
        w.s().audioRecorder->waitUntilIdle();
        // Zero means that no recording took the sound. The recorder has to be idle first, because
        // it closes the device in its own time.
        QCOMPARE(w.sim.system.feed(std::vector<float>(4800, 0.2f), 1, 48000), 0);
        QVERIFY(w.settle([&] { return w.server.connection(0).closed; }));
        QVERIFY(!w.s().localSyncCollecting);
        QVERIFY(w.s().localSyncBuffer.data.isEmpty());
        w.s().cancelRecording(); // nothing recording: not even the log line
        // The count stays at one after the second call, so a cancel with nothing to cancel returns
        // before it logs.
        QCOMPARE(w.log.count("[AppState] Cancelling recording..."), 1);
    }

    // A newer notice is not taken away by the timer of the older one, although both run for five
    // seconds.
    void noticesByText()
    {
        World w;
        w.s().showDictationNotice("first");
        w.vc.clock.advance(2);
        w.s().showDictationNotice("second");
        // Five seconds after the first notice, when its own time is up, the second has been shown
        // for three and has to stay.
        w.vc.clock.advance(3);
        QCOMPARE(w.s().dictationNotice.get(), std::optional<QString>("second"));
        // Now the second has had its five seconds as well, 3 + 2.
        w.vc.clock.advance(2);
        QCOMPARE(w.s().dictationNotice.get(), std::nullopt);
    }

    // ---- on-device sync ---------------------------------------------------------------------------

    void wavSamples_data()
    {
        QTest::addColumn<float>("input");
        QTest::addColumn<int>("output");
        QTest::newRow("1.0") << 1.0f << 32767;
        QTest::newRow("above 1") << 3.5f << 32767;
        QTest::newRow("-1.0") << -1.0f << -32767;
        QTest::newRow("below -1") << -7.0f << -32767;
        QTest::newRow("0.5") << 0.5f << 16383;
        QTest::newRow("-0.5") << -0.5f << -16383;
        // Not a number fails every comparison, so the outcome depends on how the limiting is
        // written; this row pins it to the upper end.
        QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << 32767;
        QTest::newRow("zero") << 0.0f << 0;
    }
    void wavSamples()
    {
        QFETCH(float, input);
        QFETCH(int, output);
        const auto wav = WavFile::wav16(floats({input}), 16000);
        QVERIFY(wav);
        QCOMPARE(int(sampleAt(*wav, 0)), output);
    }

    // Input is counted in whole four-byte samples and output in two-byte ones, behind a header of
    // 44 bytes.
    void wavHeader_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("samples");
        QTest::newRow("empty") << QByteArray() << 0;
        // Ten bytes hold two samples of four bytes, and the remaining two are dropped.
        QTest::newRow("10 bytes: 2 samples, odd bytes ignored") << QByteArray(10, '\0') << 2;
        QTest::newRow("one second") << QByteArray(64000, '\0') << 16000;
    }
    void wavHeader()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, samples);
        const QByteArray wav = *WavFile::wav16(input, 16000);
        QCOMPARE(wav.size(), 44 + 2 * samples);
        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        // The RIFF size counts what follows the first eight bytes: for two samples that is 36 + 4
        // = 40, in a file of 48 bytes.
        QCOMPARE(u32At(wav, 4), quint32(36 + 2 * samples));
        QCOMPARE(wav.mid(8, 8), QByteArray("WAVEfmt "));
        QCOMPARE(u32At(wav, 24), 16000u);
        // Bytes per second: 16000 samples of two bytes in one channel.
        QCOMPARE(u32At(wav, 28), 32000u);
        QCOMPARE(wav.mid(36, 4), QByteArray("data"));
        QCOMPARE(u32At(wav, 40), quint32(2 * samples));
    }

    // The RIFF size is a 32-bit field holding 36 plus twice the number of samples. Longer audio
    // has to be refused, because a wrapped size would describe a much shorter file.
    void wavRefusesWhatItsHeaderCannotHold_data()
    {
        QTest::addColumn<qint64>("samples");
        QTest::addColumn<bool>("fits");
        QTest::newRow("none") << qint64(0) << true;
        QTest::newRow("37 hours") << qint64(16000) * 3600 * 37 << true;
        QTest::newRow("the last that fits: chunk size 0xFFFFFFFF - 1") << qint64(2147483629) << true;
        // 36 + 2 * 2147483630 is 4294967296, one more than 32 bits can hold, so the field would
        // read 0. One sample fewer gives 4294967294.
        QTest::newRow("one more would wrap the chunk size") << qint64(2147483630) << false;
        QTest::newRow("38 hours") << qint64(16000) * 3600 * 38 << false;
    }
    void wavRefusesWhatItsHeaderCannotHold()
    {
        QFETCH(qint64, samples);
        QFETCH(bool, fits);
        QCOMPARE(WavFile::fitsHeader(samples), fits);
        // Works the size out in 64 bits, independently of fitsHeader, so that the limit itself is
        // checked and not just the table.
        if (fits)
            QVERIFY(36 + 2 * samples <= qint64(0xFFFFFFFF));
    }

    // The upload needs the sync setting and some text; the audio is optional. The last column is
    // the number of uploads expected.
    void syncUploadsOnceWithItsAudio_data()
    {
        QTest::addColumn<bool>("syncOn");
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QByteArray>("audio");
        QTest::addColumn<int>("uploads");
        QTest::newRow("one second of audio") << true << "spoken" << QByteArray(64000, '\0') << 1;
        QTest::newRow("text without audio") << true << "spoken" << QByteArray() << 1;
        QTest::newRow("empty text") << true << "" << QByteArray(64000, '\0') << 0;
        QTest::newRow("sync off") << false << "spoken" << QByteArray(64000, '\0') << 0;
    }
    void syncUploadsOnceWithItsAudio()
    {
        QFETCH(bool, syncOn);
        QFETCH(QString, raw);
        QFETCH(QByteArray, audio);
        QFETCH(int, uploads);
        World w;
        w.s().cloudSyncLocal = syncOn;
        // The collected audio is put in by hand, as float samples at 16 kHz: 64000 bytes are 16000
        // samples, one second.
        w.s().localSyncBuffer.data = audio;
        w.s().localSyncCollecting = true;
        w.s().preferredLanguageCode = std::nullopt;
        w.s().syncLocalDictation(raw, raw + " cleaned");
        // The buffer is emptied within the call, also when nothing is uploaded, so one dictation's
        // audio cannot reach the next upload.
        QVERIFY(w.s().localSyncBuffer.data.isEmpty());
        QVERIFY(!w.s().localSyncCollecting);
        if (uploads == 0) {
            QCoreApplication::processEvents();
            QCOMPARE(w.fake.requests("/api/desktop/local-recordings").size(), 0);
            return;
        }
        QVERIFY(w.settle([&] { return w.log.contains("[AppState] On-device dictation synced to the account ("); }));
        const QJsonObject body = w.uploads.value(0);
        QCOMPARE(body.value("rawTranscript").toString(), raw);
        QCOMPARE(body.value("processedText").toString(), raw + " cleaned");
        QCOMPARE(body.value("platform").toString(), QStringLiteral("macos"));
        // Without a chosen language the key is left out altogether and not sent empty.
        QVERIFY(!body.contains("languageCode"));
        // Length follows from the audio: 64000 / 4 / 16000 = 1 s, and 0 when there is none.
        QCOMPARE(body.value("durationSeconds").toDouble(), audio.isEmpty() ? 0.0 : 1.0);
        QCOMPARE(body.contains("audioWavBase64"), !audio.isEmpty());
        if (!audio.isEmpty())
            QCOMPARE(QByteArray::fromBase64(body.value("audioWavBase64").toString().toLatin1()).size(), 32044);
        QVERIFY(w.log.contains(audio.isEmpty() ? "synced to the account (0 s)" : "synced to the account (1 s)"));
        const test::FakeRequest request = w.fake.requests("/api/desktop/local-recordings").value(0);
        // The upload is made in the name of the account, with the session World has stored.
        QCOMPARE(request.header("Authorization"), "Bearer " + token.toUtf8());
    }

    // The dictation itself is finished by this time, so a refused upload shows up in the log
    // alone: once with the server's answer and once from the session.
    void failedUploadIsLogged()
    {
        World w;
        w.uploadStatus = 500;
        w.s().cloudSyncLocal = true;
        w.s().syncLocalDictation("spoken", "spoken");
        QVERIFY(w.settle([&] { return w.log.contains("[AppState] Cloud sync of the on-device dictation failed: "); }));
        QVERIFY(w.log.contains("[APIService] Local recording upload answered 500: {}"));
    }

    // The synthetic fixture model installed as the catalogue's English model.
    static void installFixtureModel()
    {
        // The folder it uses comes from the environment variable set in initTestCase, so nothing
        // outside the test directory is written.
        ModelManager& models = ModelManager::shared();
        const auto descriptor = models.model(QStringLiteral("eng"));
        QVERIFY(descriptor);
        const QString dir = models.folder(descriptor->id);
        QVERIFY(QDir().mkpath(dir));
        const QString fixtures = QStringLiteral(TALVENOR_FIXTURES_DIR "/synthetic-transducer/");
        // The catalogue decides the file names. Each is matched to a fixture by how it starts: a
        // name beginning with encoder gets encoder.onnx, one beginning with tokens gets
        // tokens.txt.
        for (const auto& file : descriptor->files) {
            QString source;
            for (const char* part : {"encoder", "decoder", "joiner", "tokens"})
                if (file.name.startsWith(QLatin1String(part)))
                    source = fixtures + QLatin1String(part) + (QLatin1String(part) == QLatin1String("tokens") ? ".txt" : ".onnx");
            // QFile::copy refuses to overwrite, and this runs once for each row, so the file of an
            // earlier row has to go first.
            QFile::remove(dir + "/" + file.name);
            // A catalogue file with no fixture is created empty, so that the folder still holds
            // every name on the list.
            if (source.isEmpty()) {
                QFile f(dir + "/" + file.name);
                QVERIFY(f.open(QIODevice::WriteOnly));
            } else {
                QVERIFY(QFile::copy(source, dir + "/" + file.name));
            }
        }
        // Written after the model files, so that the mark does not stand beside a half-filled
        // folder.
        QFile marker(dir + "/" + ModelManager::markerName);
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.write("{}");
        marker.close();
        // The manager does not learn of files put there by hand until it is told to look again.
        models.refreshInstalled();
        QVERIFY(models.installedIds.get().contains(descriptor->id));
    }

    // A tone the fixture model hears as "alpha", at the microphone's 48 kHz, fed in tenths.
    static void speak(World& w, double seconds, double hz)
    {
        // Counts on across the blocks so that the tone runs through without a jump at each tenth
        // of a second.
        int64_t frame = 0;
        for (int tenth = 0; tenth < int(std::lround(seconds * 10)); ++tenth) {
            // A tenth of a second at 48 kHz, matching the clock step made after each feed. A
            // frequency of zero gives silence.
            std::vector<float> block(4800);
            for (size_t i = 0; i < block.size(); ++i, ++frame)
                block[i] = hz > 0 ? 0.3f * float(std::sin(2 * M_PI * hz * double(frame) / 48000.0)) : 0.0f;
            w.sim.system.feed(block, 1, 48000);
            w.vc.clock.advance(0.1);
            // The recorder finishes the block before the next one comes, so the engine hears the
            // sound in order and none of it piles up.
            w.s().audioRecorder->waitUntilIdle();
            QCoreApplication::processEvents();
        }
    }

    void onDeviceDictationIsSyncedWithItsAudio_data()
    {
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("finished: uploaded once") << false;
        QTest::newRow("cancelled: nothing uploaded, nothing collected after") << true;
    }
    void onDeviceDictationIsSyncedWithItsAudio()
    {
        QFETCH(bool, cancelled);
        // The model has to be in place before the start, or the press is refused and Settings
        // opened, as in refusedStarts.
        installFixtureModel();
        World w;
        w.s().engineSelection = EngineSelection::local;
        w.s().cloudSyncLocal = true;
        QVERIFY(w.record(InputMode::clipboard));
        QVERIFY(w.s().isUsingLocalEngine.get());
        // The cast gives both sides the same pointer type, so the comparison asks whether the
        // local engine is the one in use.
        QCOMPARE(w.s().activeEngine.load(), static_cast<DictationEngine*>(w.s().localEngine.get()));
        QVERIFY(w.s().localSyncCollecting);
        QCOMPARE(w.server.connectionCount(), 0); // no account socket for an on-device dictation
        // Half a second of tone is followed by silence, and the word is looked for after both.
        speak(w, 0.5, 300);
        speak(w, 0.5, 0);
        QVERIFY(w.settle([&] { return w.s().liveTranscription.get().contains("alpha"); }));
        QVERIFY(!w.s().localSyncBuffer.data.isEmpty());
        if (cancelled) {
            w.s().cancelRecording();
            QVERIFY(!w.s().localSyncCollecting);
            QVERIFY(w.s().localSyncBuffer.data.isEmpty());
            // Switches the same session to the cloud, to show that collecting does not carry over
            // from the cancelled dictation.
            w.s().engineSelection = EngineSelection::cloud;
            QVERIFY(w.record(InputMode::clipboard));
            speak(w, 0.3, 300);
            QVERIFY(w.s().localSyncBuffer.data.isEmpty()); // a cloud dictation's audio is never collected
            w.s().cancelRecording();
            QCoreApplication::processEvents();
            QCOMPARE(w.fake.requests("/api/desktop/local-recordings").size(), 0);
            return;
        }
        w.s().stopRecording();
        // The microphone goes on delivering through the 0.75 s stop delay. speak also moves the
        // clock, so the delayed stop falls due within these eight steps.
        speak(w, 0.8, 0);
        QVERIFY(w.settle([&] { return w.s().finalArrived; }));
        w.advance(0.3);
        QVERIFY(w.settle([&] { return w.log.contains("[AppState] On-device dictation synced to the account ("); }));
        QCOMPARE(w.uploads.size(), 1);
        const QJsonObject body = w.uploads.first();
        QVERIFY(body.value("rawTranscript").toString().contains("alpha"));
        // At least the two half seconds spoken before the stop; sound taken in during the stop
        // delay may add to it.
        QVERIFY(body.value("durationSeconds").toDouble() >= 1.0);
        const QByteArray wav = QByteArray::fromBase64(body.value("audioWavBase64").toString().toLatin1());
        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        // The data size has to agree with the stated length at 16000 samples of two bytes: 1.0 s
        // gives 32000. Adding 0.5 rounds the product to the nearest whole byte count.
        QCOMPARE(qint64(u32At(wav, 40)), qint64(body.value("durationSeconds").toDouble() * 16000 * 2 + 0.5));
        // On-device dictations keep no local history entry; they reach the account by the upload.
        QVERIFY(w.s().historyStore->recordings.get().empty());
        QVERIFY(!w.s().isUsingLocalEngine.get());
        QVERIFY(!w.s().localSyncCollecting);
    }

    // ---- account reactions ------------------------------------------------------------------------

    void settingsLoadRetriesOnce_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("logged");
        QTest::addColumn<bool>("applied");
        QTest::newRow("second try succeeds") << 1 << 1 << true;
        QTest::newRow("both fail") << 2 << 2 << false;
    }
    void settingsLoadRetriesOnce()
    {
        QFETCH(int, failures);
        QFETCH(int, logged);
        QFETCH(bool, applied);
        World w;
        // The served value is false and the launch has already applied it, so it is turned back to
        // see whether this load applies it again.
        w.s().filterFillerWords = true;
        w.s().availableModes = std::vector<ModeInfo>{};
        // Set after the launch load has ended, or that load would have used up the failures.
        w.graphqlFailuresLeft = failures;
        w.s().loadUserSettings(true);
        QVERIFY(w.settle([&] { return w.log.count("[AppState] Failed to load user settings: ") == 1; }));
        w.vc.clock.advance(1.9);
        // Counted just before the two seconds are full, so the request looked for next is the
        // retry, which the last tenth sets off.
        const int before = w.fake.requests("/graphql").size();
        w.vc.clock.advance(0.1);
        QVERIFY(w.settle([&] { return w.fake.requests("/graphql").size() > before; }));
        QVERIFY(w.settle([&] { return applied ? !w.s().availableModes.get().empty()
                                              : w.log.count("[AppState] Failed to load user settings: ") == 2; }));
        QCOMPARE(w.log.count("[AppState] Failed to load user settings: "), logged);
        // The served false is applied after a successful retry; after two failures the value set
        // above stays.
        QCOMPARE(w.s().filterFillerWords.get(), !applied);
        // The settings answer of this World has no cleanRumbles, and a missing value leaves it
        // off.
        QCOMPARE(w.s().cleanRumbles.get(), false);
        // Time enough for a third try, and the unchanged number of log lines shows that a failed
        // retry plans no other.
        w.vc.clock.advance(10);
        QCOMPARE(w.log.count("[AppState] Failed to load user settings: "), logged);
    }

    // A rejected session stops the recording and signs out. The signal comes twice, as the second
    // may arrive while the first is being handled.
    void rejectedSessionCancelsAndSignsOut()
    {
        World w;
        QVERIFY(w.record(InputMode::clipboard));
        TranscriptionService::transcriptionAuthError().send();
        TranscriptionService::transcriptionAuthError().send();
        QVERIFY(w.settle([&] { return w.log.count("[AppState] Auth error detected - session may be invalid") == 2; }));
        // The second signal finds nothing recording, so the cancel is logged once, while signing
        // out runs both times.
        QCOMPARE(w.log.count("[AppState] Recording cancelled"), 1);
        QCOMPARE(w.log.count("[AuthService] Signed out"), 2);
        QVERIFY(!AuthService::shared().isAuthenticated.get());
        QVERIFY(!w.s().isRecording.get());
    }
};

QTEST_MAIN(DictationSessionTest)
#include "DictationSessionTest.moc"
