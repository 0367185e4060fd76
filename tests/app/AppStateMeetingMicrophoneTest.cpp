// The meeting microphone's control in the controller: the popover's sentence table, the
// start that is skipped (and logged once) while the virtual microphone is not ready, the
// ordered start and stop over the simulated sound server and device IO, and the wiring of
// the callers' audio and the meeting application's sound.

#include "app/AppState.h"
#include "fakes/FakeService.h"
#include "foundation/Log.h"
#include "meetings/MeetingMicrophoneDriver.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimDeviceIO.h"
#include "services/UpdateService.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace talvenor;
using State = MeetingMicrophone::State;
using Status = MeetingMicrophoneDriver::Status;
using Bridge = AppState::BridgePhase;
using Line = AppState::MeetingMicrophoneLine;

// Puts AppState into chosen meeting, conference line and driver states, and checks the popover
// sentence, the log, the default input device and the orders given to the phone line. A microphone
// start needs a live line, a detected meeting and a ready driver; makeReady supplies the driver's
// side with small bundles in a temporary folder, and init adds a probe for the feed. Starts and
// stops go on after the call returns, so the tests wait until their handles are empty before they
// compare. The driver's paths and probe are static and shared by all tests, so a test that needs
// them sets them first.
Q_DECLARE_METATYPE(std::optional<AppState::MeetingMicrophoneLine>)

namespace {

// Writes a bundle with nothing but a version number in it. A QVERIFY that fails here records the
// failure but leaves only this helper, so the calling test goes on.
void writePlist(const QString& bundle, int version)
{
    QDir().mkpath(bundle + "/Contents");
    QFile f(bundle + "/Contents/Info.plist");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
                           "<string>%1</string></dict></plist>")
                .arg(version)
                .toUtf8());
}

// The first text appears in sentences and log lines. The second identifies the application and is
// what meetingAppAudioApp holds.
const MeetingWatch::Meeting zoom{QStringLiteral("Zoom"), QStringLiteral("us.zoom.xos")};

} // namespace

// The environment and the folder last for the whole run, while service and host are made anew in
// init. The override is built on the service, so cleanup releases it first.
class AppStateMeetingMicrophoneTest : public QObject {
    Q_OBJECT

    test::TestEnv env;
    // Files stay here from one test to the next, so a bundle written into data by one test is
    // still there for a later one.
    QTemporaryDir dir;
    std::unique_ptr<test::FakeService> service;
    std::optional<test::ServiceHostOverride> host;
    bool feedLoaded = true;

    // Both bundles carry version 1, so an installed copy counts as neither missing nor outdated.
    // For the other case the install folder is set to empty, which nothing writes into, so the
    // result does not depend on what earlier tests left in data.
    void makeReady(bool installed)
    {
        writePlist(dir.filePath("app/TalvenorAudio.driver"), 1);
        MeetingMicrophoneDriver::setBundledPath(dir.filePath("app/TalvenorAudio.driver"));
        MeetingMicrophoneDriver::setInstallFolder(dir.filePath(installed ? "data" : "empty"));
        if (installed)
            writePlist(dir.filePath("data/TalvenorAudio.driver"), 1);
    }

private slots:
    void initTestCase() { LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"})); }
    void init()
    {
        env.resetDefaults();
        service = std::make_unique<test::FakeService>();
        host.emplace(*service);
        // The probe is static but captures this test object, so cleanup puts an empty one in its
        // place.
        MeetingMicrophoneDriver::setFeedProbe([this] { return feedLoaded; });
    }
    void cleanup()
    {
        // Update checks may still be under way and use the fake service, so up to 30 seconds are
        // allowed for them to end before the override and the service go.
        QTRY_COMPARE_WITH_TIMEOUT(UpdateService::shared().pendingChecks(), 0, 30000);
        host.reset();
        service.reset();
        MeetingMicrophoneDriver::setFeedProbe({});
    }

    // The rows fix an order of precedence: no sentence without a conference line and a meeting,
    // then a running installation, then the microphone's state, and only when that is off the
    // install message and the driver's status. The last flag of a line is true just where the
    // state is off and the driver is missing, outdated, not loaded or failed to install.
    void popoverLine_data()
    {
        QTest::addColumn<Bridge>("bridge");
        QTest::addColumn<bool>("meeting");
        QTest::addColumn<bool>("installing");
        QTest::addColumn<State>("state");
        QTest::addColumn<std::optional<QString>>("installMessage");
        QTest::addColumn<Status>("status");
        QTest::addColumn<std::optional<Line>>("line");
        const std::optional<QString> none;
        const std::optional<Line> nothing;
        // The state is live(true), which would give a sentence on its own, so the empty result
        // comes from the line being off. The next row does the same for the missing meeting.
        QTest::newRow("conference line off: none") << Bridge::off << true << false << State::live(true) << none
                                                   << Status::ready << nothing;
        QTest::newRow("no current meeting: none")
            << Bridge::live << false << false << State::live(true) << none << Status::ready << nothing;
        QTest::newRow("installing") << Bridge::live << true << true << State::off << none << Status::notInstalled
                                    << std::optional<Line>(Line{"Installing Talvenor Microphone…", true, false});
        QTest::newRow("live and followed")
            << Bridge::live << true << false << State::live(true) << none << Status::ready
            << std::optional<Line>(Line{"Zoom hears your callers through Talvenor Microphone.", true, false});
        // live(false) means the meeting did not take up the virtual microphone, so the sentence
        // tells the user what to choose.
        QTest::newRow("live, the meeting kept its microphone")
            << Bridge::live << true << false << State::live(false) << none << Status::ready
            << std::optional<Line>(Line{"Zoom kept its own microphone. Choose Default as its microphone so the guests "
                                        "hear your callers.",
                                        false, false});
        QTest::newRow("failed: its message")
            << Bridge::live << true << false << State::failed("There is no microphone.") << none << Status::ready
            << std::optional<Line>(Line{"There is no microphone.", false, false});
        QTest::newRow("starting") << Bridge::connecting << true << false << State::starting << none << Status::ready
                                  << std::optional<Line>(Line{"Bringing your callers into Zoom…", true, false});
        // An install message and the status notInstalled apply together here. The message wins
        // over the general sentence.
        QTest::newRow("off with an install failure")
            << Bridge::live << true << false << State::off << std::optional<QString>("It broke.")
            << Status::notInstalled << std::optional<Line>(Line{"It broke.", false, true});
        QTest::newRow("not installed")
            << Bridge::live << true << false << State::off << none << Status::notInstalled
            << std::optional<Line>(
                   Line{"The guests in Zoom don't hear your callers. Talvenor Microphone carries them in.", false, true});
        QTest::newRow("outdated") << Bridge::live << true << false << State::off << none << Status::outdated
                                  << std::optional<Line>(
                                         Line{"Talvenor Microphone needs an update to carry your callers into Zoom.",
                                              false, true});
        QTest::newRow("not loaded") << Bridge::live << true << false << State::off << none << Status::notLoaded
                                    << std::optional<Line>(
                                           Line{"Talvenor Microphone is installed but not running yet.", false, true});
        QTest::newRow("off and ready: none")
            << Bridge::live << true << false << State::off << none << Status::ready << nothing;
        QTest::newRow("off and unavailable: none")
            << Bridge::live << true << false << State::off << none << Status::unavailable << nothing;
        // A failed line, unlike one that is off, does not hide the microphone's own failure, and
        // the sentence shown is the microphone's and not the line's.
        QTest::newRow("a failed conference line still reports")
            << Bridge::failed(QStringLiteral("The computer dropped out of the call.")) << true << false << State::failed("Talvenor Microphone did not appear.") << none
            << Status::ready << std::optional<Line>(Line{"Talvenor Microphone did not appear.", false, false});
    }
    void popoverLine()
    {
        QFETCH(Bridge, bridge);
        QFETCH(bool, meeting);
        QFETCH(bool, installing);
        QFETCH(State, state);
        QFETCH(std::optional<QString>, installMessage);
        QFETCH(Status, status);
        QFETCH(std::optional<Line>, line);
        // A new AppState for each row keeps values from one row out of the next. The properties
        // are assigned directly, so nothing is started and the driver on disk plays no part in the
        // sentence.
        AppState s;
        s.bridgePhase = bridge;
        if (meeting)
            s.detectedMeeting = zoom;
        s.meetingMicrophoneInstalling = installing;
        s.meetingMicrophoneState = state;
        s.meetingMicrophoneInstallMessage = installMessage;
        s.meetingMicrophoneDriverStatus = status;
        QCOMPARE(s.meetingMicrophoneLine(), line);
    }

    void skippedStartIsLoggedOnceUntilTheNextStop()
    {
        // Nothing is installed, so both starts below are turned away with the status notInstalled.
        makeReady(false);
        Log::Capture logs;
        AppState s;
        s.bridgePhase = Bridge::live;
        s.detectedMeeting = zoom;
        const QString line = "[AppState] Talvenor Microphone is notInstalled; Zoom does not hear the callers";
        s.startMeetingMicrophone(false);
        // The argument differs from the first call and still no second line is logged, so the flag
        // that holds the log back does not depend on it.
        s.startMeetingMicrophone(true);
        QCOMPARE(logs.count(line), 1);
        // Although it starts nothing, the skipped start leaves the driver's status for the popover
        // to show.
        QCOMPARE(s.meetingMicrophoneDriverStatus.get(), Status::notInstalled);
        s.stopMeetingMicrophone(false); // nothing runs: only the flag is cleared
        s.startMeetingMicrophone(false);
        QCOMPARE(logs.count(line), 2);
        QCOMPARE(s.meetingMicrophone.state.get(), State::off);
        // Without a live line or a meeting nothing is tried at all.
        s.stopMeetingMicrophone(false);
        // A line that is still connecting is not enough for a start. The meeting is present here,
        // so only the phase can stop it.
        s.bridgePhase = Bridge::connecting;
        s.startMeetingMicrophone(false);
        s.bridgePhase = Bridge::live;
        s.detectedMeeting = std::nullopt;
        s.startMeetingMicrophone(false);
        // The stop above had cleared the flag, so a start that got as far as the driver would have
        // logged a third line. The count staying at 2 shows that both calls ended before that.
        QCOMPARE(logs.count(line), 2);
    }

    // Start and stop in their order; a stop issued while the start prepares waits for it
    // and undoes it completely; a start while the stop runs is dropped.
    void startAndStopInOrder()
    {
        // With the bundle installed at the same version and the probe answering true, the driver
        // is ready and the starts below really run.
        makeReady(true);
        SimAudioSystem::Installed audio;
        SimDeviceIOHost::Installed io;
        // At first there is one real microphone, which is the default input, and the feed device.
        // The virtual microphone is not there yet.
        audio.system.addDevice({11, "alsa_input.builtin", "Built-in Microphone", 1, 48000, AudioTransport::builtIn});
        audio.system.addDevice({50, AudioDevices::virtualFeedUID, "Talvenor Feed", 0, 48000,
                                AudioTransport::virtualDevice, true});
        audio.system.setDefaultInput(11);
        // The virtual microphone appears only when device IO starts on the feed, so a start has to
        // open the feed before it can make that microphone the default input.
        io.host.onStart = [&](const QString& uid) {
            if (uid == AudioDevices::virtualFeedUID)
                audio.system.addDevice({51, AudioDevices::virtualMicrophoneUID, "Talvenor Microphone", 1, 48000,
                                        AudioTransport::virtualDevice});
        };
        QStringList phone;
        {
            // The inner block ends AppState before the recorder list and the simulated systems,
            // which its callbacks and its audio work refer to.
            AppState s;
            // The phone line's functions are replaced by recorders, so the list keeps the orders
            // in the sequence in which they were given.
            s.meetingPhoneLine.setPhoneTap = [&](bool on) { phone << (on ? "tap on" : "tap off"); };
            s.meetingPhoneLine.setPreferredMicrophone = [&](const std::optional<QString>& name) {
                phone << "microphone " + name.value_or("default");
            };
            s.bridgePhase = Bridge::live;
            s.detectedMeeting = zoom;
            s.startMeetingMicrophone(false);
            // The handle is set before the call returns, which lets the stop on the next line find
            // a start to wait for.
            QVERIFY(s.meetingMicrophoneStart);
            s.stopMeetingMicrophone(false); // waits for the start
            s.startMeetingMicrophone(true); // dropped: a start and a stop run
            // Both handles have to be empty, because the stop goes on after the start it waited
            // for has ended.
            QTRY_VERIFY_WITH_TIMEOUT(!s.meetingMicrophoneStop && !s.meetingMicrophoneStart, 10000);
            // The microphone's own state and the copy that AppState publishes have to agree on
            // off.
            QCOMPARE(s.meetingMicrophone.state.get(), State::off);
            QCOMPARE(s.meetingMicrophoneState.get(), State::off);
            QCOMPARE(audio.system.defaultInput()->uid, QStringLiteral("alsa_input.builtin"));
            // No simulated device IO may be left over, or the feed would stay open after the stop.
            QCOMPARE(io.host.existing(), 0);
            // The start names the real microphone and turns the tap on, although the stop had
            // already been asked for. The stop then takes this back in reverse order: first the
            // tap goes off, then the microphone returns to the default.
            QCOMPARE(phone, (QStringList{"microphone Built-in Microphone", "microphone Built-in Microphone", "tap on",
                                         "tap off", "microphone default"}));

            // A plain start ends live, with the virtual microphone as the default input.
            phone.clear();
            s.startMeetingMicrophone(false);
            QTRY_VERIFY_WITH_TIMEOUT(!s.meetingMicrophoneStart, 10000);
            // Nothing in the simulation acts as a meeting that takes up the new default input, so
            // the start ends in live(false) and not live(true).
            QCOMPARE(s.meetingMicrophoneState.get(), State::live(false));
            QCOMPARE(audio.system.defaultInput()->uid, AudioDevices::virtualMicrophoneUID);
            // The callers' audio reaches the mixer's second source.
            std::vector<float> block(960, 0.5f);
            // A block of 960 samples at 48000 per second is 20 milliseconds of sound. The mixer
            // counts the samples one for one, hence 960 below.
            s.phoneAudio(block.data(), uint32_t(block.size()), 48000);
            MMMixerStats stats{};
            MMMixerGetStats(s.meetingMicrophone.mixer(), &stats);
            QCOMPARE(stats.callersWritten, uint64_t(960));
            // ...and so does what the phone line client decodes from the page.
            QVERIFY(s.voiceClient.onPhoneAudio);
            // The same block goes in again through the client's callback. Reading the statistics
            // does not reset them, so the count becomes 960 + 960 = 1920.
            s.voiceClient.onPhoneAudio(std::span<const float>(block.data(), block.size()), 48000);
            MMMixerGetStats(s.meetingMicrophone.mixer(), &stats);
            QCOMPARE(stats.callersWritten, uint64_t(1920));
            s.stopMeetingMicrophone(false);
            QTRY_VERIFY_WITH_TIMEOUT(!s.meetingMicrophoneStop, 10000);
            QCOMPARE(s.meetingMicrophone.state.get(), State::off);
            // The stop puts back the input that was the default before the start.
            QCOMPARE(audio.system.defaultInput()->uid, QStringLiteral("alsa_input.builtin"));
        }
    }

    void thePhoneLineIsTheClientUnlessATestPutsInItsOwn()
    {
        // No function of the phone line is replaced in this test, so the calls go through the ones
        // AppState put in itself and show up in its own client.
        AppState s;
        s.meetingPhoneLine.setPhoneTap(true);
        QVERIFY(s.voiceClient.phoneTapWanted());
        s.meetingPhoneLine.setPhoneTap(false);
        QVERIFY(!s.voiceClient.phoneTapWanted());
        s.meetingPhoneLine.setPreferredMicrophone(QStringLiteral("Desk Microphone"));
        QCOMPARE(s.voiceClient.preferredMicrophoneName(), std::optional<QString>("Desk Microphone"));
        // An empty name takes the preference back, so the client returns to having none.
        s.meetingPhoneLine.setPreferredMicrophone(std::nullopt);
        QCOMPARE(s.voiceClient.preferredMicrophoneName(), std::nullopt);
    }

    void meetingSoundGoesToTheCallersAsBase64()
    {
        AppState s;
        QStringList sent;
        s.meetingPhoneLine.sendMeetingAudio = [&](const QString& text) { sent << text; };
        // The first three bytes fill the group AQID. The fourth stands alone and gives BA with two
        // padding signs, hence AQIDBA==.
        s.meetingAppAudio.onAudio(QByteArray("\x01\x02\x03\x04", 4));
        // The text may arrive only after the event loop has run, so the comparison is repeated
        // until it holds or time runs out.
        QTRY_COMPARE(sent, QStringList{"AQIDBA=="});
    }

    void appAudioStartsOncePerApplication()
    {
        Log::Capture logs;
        AppState s;
        s.detectedMeeting = zoom;
        s.startMeetingAppAudio(); // the line is not live: nothing
        QVERIFY(!s.meetingAppAudioApp);
        s.bridgePhase = Bridge::live;
        s.startMeetingAppAudio();
        QCOMPARE(s.meetingAppAudioApp, std::optional<QString>("us.zoom.xos"));
        // The handle is kept so that the next start can be compared with it: the same task must
        // remain, not a new one for the same application.
        auto first = s.meetingAppAudioWork;
        s.startMeetingAppAudio(); // the same application: nothing new
        QCOMPARE(s.meetingAppAudioWork, first);
        // No stream of zoom plays: the capture fails, is logged and not retried.
        QTRY_VERIFY(logs.contains("[AppState] Zoom's sound could not be captured for the callers: "));
        // The failed capture did not clear the application's identifier by itself being logged;
        // the stop is what has to leave it empty.
        s.stopMeetingAppAudio();
        QVERIFY(!s.meetingAppAudioApp);
        // The handle stays set after the stop, and its work is waited for while the AppState it
        // belongs to still exists.
        QTRY_VERIFY(s.meetingAppAudioWork->finished());
    }
};

QTEST_MAIN(AppStateMeetingMicrophoneTest)
#include "AppStateMeetingMicrophoneTest.moc"
