// Recording a meeting from the controller: the phase machine, start failures, the upload
// against the fake backend over loopback TLS, mute and the speaker warning.

#include "app/AppState.h"
#include "audio/AudioRecorder.h"
#include "fakes/FakeBackend.h"
#include "foundation/Log.h"
#include "foundation/SessionTokenStore.h"
#include "foundation/TlsTrust.h"
#include "meetings/MeetingFiles.h"
#include "meetings/MeetingRecorder.h"
#include "platform/CapturePermission.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimDesktop.h"
#include "services/UpdateService.h"
#include "support/TestEnv.h"
#include "ui/windows/AppOperations.h"

#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <unistd.h>

using namespace talvenor;
using test::FakeBackend;
using test::FakeResponse;
using test::FakeService;
using Phase = AppState::MeetingPhase;

// The data tables below have phases as columns, and a QTest column type has to be known to Qt's
// meta-type system. The macro specialises a template at global scope, so it stands outside the
// unnamed namespace and ahead of the first use.
Q_DECLARE_METATYPE(AppState::MeetingPhase)

namespace {

// A feed that starts (or throws what the test gives it) and counts its stops.
// What the test sees of a feed; it outlives the recorder that owns the feed.
struct FeedState {
    // Set after failStart has returned, so a start that throws leaves it false.
    bool running = false;
    int stops = 0;
};

// A sample source driven by hand: nothing flows until the test sends blocks through the subject.
// The recorder owns the feed, so the tests keep a plain pointer for sending and a share of the
// state for looking afterwards.
class Feed final : public TimedSampleSource {
public:
    // Runs inside the start() coroutine, so what it throws comes out where the returned task is
    // awaited, as a real device failure would. Left empty, the feed starts at once.
    std::function<void()> failStart;
    std::shared_ptr<FeedState> state = std::make_shared<FeedState>();
    Subject<TimedSamples> subject;

    QCoro::Task<void> start() override
    {
        if (failStart)
            failStart();
        state->running = true;
        co_return;
    }
    QCoro::Task<void> stop() override
    {
        ++state->stops;
        state->running = false;
        co_return;
    }
    Subject<TimedSamples>& samples() override { return subject; }
};

// Writes a few bytes on finish, so the upload has a body to compare.
class SmallWriter final : public AudioFileWriter {
public:
    // Takes over the descriptor and closes it in finish(). The flag belongs to the test object,
    // which has to outlive the writer, because the destructor can still write to it.
    explicit SmallWriter(int fd, bool* open) : fd_(fd), open_(open) { *open_ = true; }
    // A writer dropped without an explicit finish still goes through it here. The class is final,
    // so the virtual call from the destructor means this finish().
    ~SmallWriter() override { finish(); }
    // Drops the samples and returns an empty string, the same value finish() returns when it has
    // succeeded.
    QString write(const float* const*, int) override { return {}; }
    QString finish() override
    {
        if (fd_ >= 0) {
            const QByteArray bytes("m4a-bytes");
            if (::write(fd_, bytes.constData(), size_t(bytes.size())) != bytes.size())
                return QStringLiteral("short write");
            ::close(fd_);
            *open_ = false;
        }
        // Makes a second finish() do nothing, which matters because the destructor calls it again
        // after an explicit one.
        fd_ = -1;
        return {};
    }

private:
    int fd_;
    bool* open_;
};

// The part of a start that breaks. The three microphone faults differ in what is thrown: two
// values of AudioRecorderError and one AudioEngineError, which is another type and so needs its
// own handling. With `none` the parts work, and a failure can come from the capture permission
// instead.
enum class StartFault { none, microphonePermission, microphoneOther, noMicrophone, systemAudio, file };

} // namespace

Q_DECLARE_METATYPE(StartFault)

class AppStateMeetingsTest : public QObject {
    Q_OBJECT
    test::TestEnv env;
    SimDesktop desktop;
    // The backend is built on this service and holds on to it, so it is declared after it and is
    // destroyed first.
    std::unique_ptr<FakeService> fake;
    std::unique_ptr<FakeBackend> backend;
    // Each controller's API service gets a pointer to this store. The controllers are locals of
    // the test functions, so the store outlives them.
    InMemorySessionTokenStore tokens;
    // One directory serves the whole run, which is why init() has to clear the meetings folder
    // between rows.
    QTemporaryDir dir;
    Feed* microphone = nullptr; // valid while the recorder lives
    Feed* system = nullptr;
    // Shares of the feeds' states, still readable when the recorder and the two plain pointers
    // above are no longer valid. They stay null until the recorder factory has run.
    std::shared_ptr<FeedState> microphoneState, systemState;
    // Turned on when a SmallWriter is made and off when it closes its descriptor.
    bool fileOpen = false;
    // Read when the controller asks for a recorder, not in prepare(), so it has to be set before
    // the meeting starts.
    StartFault fault = StartFault::none;

    QString folder() const { return dir.filePath("talvenor-meetings"); }
    // The number in the name is the time that prepare() passes to createIn(). The two have to
    // change together, or the checks on whether the file exists would look at the wrong path.
    QString file() const { return folder() + "/meeting-1800000000.m4a"; }

    // Points the controller at the fake service and replaces its recorder factory with one built
    // from the feeds and writer above. Call it before starting a meeting.
    void prepare(AppState& s)
    {
        s.apiService = std::make_unique<APIService>(fake->baseUrl(), &tokens);
        // Runs once for each recorder asked for and overwrites the pointers, so they refer to the
        // latest one. They are taken before the feeds are moved into the parts, since the unique
        // pointers are empty after that.
        s.makeMeetingRecorder = [this] {
            MeetingRecorder::Parts parts;
            auto mic = std::make_unique<Feed>();
            auto sys = std::make_unique<Feed>();
            microphone = mic.get();
            system = sys.get();
            microphoneState = mic->state;
            systemState = sys->state;
            if (fault == StartFault::microphonePermission)
                mic->failStart = [] { throw AudioRecorderError::permissionDenied; };
            if (fault == StartFault::microphoneOther)
                mic->failStart = [] { throw AudioRecorderError::startTimedOut; };
            if (fault == StartFault::noMicrophone)
                mic->failStart = [] { throw AudioEngineError{"There is no microphone."}; };
            if (fault == StartFault::systemAudio)
                sys->failStart = [] { throw std::runtime_error("no output to capture"); };
            parts.microphone = std::move(mic);
            parts.system = std::move(sys);
            // init() puts a plain file at "blocker", so a folder below that path cannot be created
            // and opening the recording fails.
            const QString where = fault == StartFault::file ? dir.filePath("blocker/talvenor-meetings") : folder();
            // The path is captured by value because the recorder calls this after the factory's
            // locals are gone.
            parts.createFile = [where] { return MeetingFiles::createIn(where, 1800000000); };
            parts.makeWriter = [this](int fd, const AudioFileSettings&, QString*) {
                return std::make_unique<SmallWriter>(fd, &fileOpen);
            };
            return std::make_shared<MeetingRecorder>(std::move(parts));
        };
    }

    // Records `tenths` tenths of a second of microphone (and optionally system) audio.
    void record(AppState& s, int tenths, bool withSystem = true)
    {
        s.startMeeting();
        // The feeds exist once this holds. On failure the macro returns from record() alone,
        // before the pointers are used, and the calling test carries on.
        QTRY_COMPARE(s.meetingPhase.get(), Phase::recording);
        // Blocks are written two behind the newest: two more make `tenths` written. Without
        // system audio a block also waits for half a second of newer ones.
        const int behind = withSystem ? 2 : int(MeetingRecorder::systemWaitSeconds * 10);
        // A block has 1600 samples and the stamps are 0.1 s apart, which makes 16000 samples a
        // second. With 30 tenths and system audio, k runs from 0 to 31, the stamps go from 100.0
        // to 103.1, and 30 x 1600 = 48000 frames are expected in the file. Without system audio,
        // half a second of waiting makes that 35 blocks.
        for (int k = 0; k < tenths + behind; ++k) {
            microphone->subject.send(TimedSamples{std::vector<float>(1600, 0.25f), 100.0 + k * 0.1});
            if (withSystem)
                system->subject.send(TimedSamples{std::vector<float>(1600, 0.5f), 100.0 + k * 0.1});
            // Called directly after the blocks are sent, so the frame count below can be compared
            // at once, without waiting.
            s.meetingRecorder->processDeliveries();
        }
        // An exact count: one block too many or too few would shift the durations that the upload
        // tests place right at the three-second limit.
        QCOMPARE(s.meetingRecorder->framesWritten(), int64_t(tenths) * 1600);
    }

    // Sets up a successful upload in its three steps: a ticket, the PUT to the address in that
    // ticket, and the finalize. The address leads back to the same fake, so the PUT is recorded
    // with the other requests. A test that wants one step to fail calls this first and then
    // replaces that step's answer.
    void answerUpload()
    {
        backend->answerGraphQLData("startMeetingUpload",
                                   QJsonObject{{"uploadUrl", fake->baseUrl().toString() + "/bucket/m.m4a?sig=1"},
                                               {"audioKey", "key-1"}});
        backend->answerGraphQLData("finalizeMeeting", "rec-42");
        fake->route("PUT", "/bucket/*", [](const test::FakeRequest&) { return FakeResponse::withStatus(200); });
    }

    // What reached the fake, in order: GraphQL selections and the PUT.
    QStringList requestOrder() const
    {
        QStringList order;
        for (const test::FakeRequest& r : fake->requests()) {
            // The account's own loads at sign-in (settings, modes, words) are not the meeting's.
            const QString query = r.json().object().value("query").toString();
            // The method is looked at first because the PUT carries audio, not JSON, and so has no
            // query. Other requests count if they are mutations.
            if (r.method == "PUT")
                order << "PUT " + r.path;
            else if (query.startsWith("mutation"))
                order << query.section(' ', 0, 1);
        }
        // Mutations are cut to their first two words: "mutation FinalizeMeeting($input: ..."
        // becomes "mutation FinalizeMeeting($input:", and an unnamed one becomes "mutation {".
        return order;
    }

private slots:
    void initTestCase() { LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"})); }
    // QTest runs this before each data row, not once per function. The sign-in and permission
    // flags are shared by the process, so they are set again here whatever the previous row left.
    void init()
    {
        env.resetDefaults();
        fake = std::make_unique<FakeService>();
        backend = std::make_unique<FakeBackend>(*fake);
        // The fake speaks TLS with certificates of its own authority. Without this the client
        // would refuse the connection. cleanup() takes the trust back.
        TlsTrust::addCaCertificates(fake->caCertificates());
        tokens.saveSession("tok-abc");
        AuthService::shared().isAuthenticated = true;
        CapturePermission::deniedForTesting() = false;
        fault = StartFault::none;
        microphone = system = nullptr;
        microphoneState = systemState = nullptr;
        // Several tests end with the recording kept on disk. A leftover file would break the
        // checks that a failed start or a finished upload leaves none.
        QDir(folder()).removeRecursively();
        QFile blocker(dir.filePath("blocker")); // a file where a folder would have to be
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    void cleanup()
    {
        // The update service is shared and outlives the controllers, so its pending checks are
        // waited out, for up to 30 seconds, before the fake goes away.
        QTRY_COMPARE_WITH_TIMEOUT(UpdateService::shared().pendingChecks(), 0, 30000);
        // Goes before the service it was built on.
        backend.reset();
        fake.reset();
        TlsTrust::clearAddedCaCertificates();
        AuthService::shared().isAuthenticated = false;
        CapturePermission::deniedForTesting() = false;
    }

    // Rows whose two phases are equal pin the calls that have to be ignored, such as cancelling
    // outside the setup or starting while an outcome is still shown.
    void phaseMachine_data()
    {
        QTest::addColumn<Phase>("from");
        QTest::addColumn<QString>("call");
        QTest::addColumn<Phase>("to");
        const Phase saved = Phase::saved("r1"), failed = Phase::failed("x");
        QTest::newRow("idle begin") << Phase::idle << "begin" << Phase::setup;
        QTest::newRow("idle start") << Phase::idle << "start" << Phase::starting;
        QTest::newRow("setup start") << Phase::setup << "start" << Phase::starting;
        QTest::newRow("setup begin") << Phase::setup << "begin" << Phase::setup;
        QTest::newRow("setup cancel") << Phase::setup << "cancel" << Phase::idle;
        QTest::newRow("idle cancel") << Phase::idle << "cancel" << Phase::idle;
        QTest::newRow("recording cancel") << Phase::recording << "cancel" << Phase::recording;
        QTest::newRow("starting end") << Phase::starting << "end" << Phase::starting;
        QTest::newRow("setup end") << Phase::setup << "end" << Phase::setup;
        QTest::newRow("uploading end") << Phase::uploading << "end" << Phase::uploading;
        // The phase is set by hand, so there is no recorder to end, and the call has to leave the
        // phase alone.
        QTest::newRow("recording without recorder end") << Phase::recording << "end" << Phase::recording;
        QTest::newRow("saved start") << saved << "start" << saved;
        QTest::newRow("failed start") << failed << "start" << failed;
        QTest::newRow("saved begin") << saved << "begin" << saved;
        QTest::newRow("recording start") << Phase::recording << "start" << Phase::recording;
        QTest::newRow("saved dismiss") << saved << "dismiss" << Phase::idle;
        QTest::newRow("failed dismiss") << failed << "dismiss" << Phase::idle;
        QTest::newRow("uploading dismiss") << Phase::uploading << "dismiss" << Phase::idle;
        QTest::newRow("setup dismiss") << Phase::setup << "dismiss" << Phase::idle;
    }
    void phaseMachine()
    {
        QFETCH(Phase, from);
        QFETCH(QString, call);
        QFETCH(Phase, to);
        AppState s;
        prepare(s);
        // Sets the phase alone, with no recorder behind it.
        s.meetingPhase = from;
        if (call == "begin")
            s.beginMeeting();
        else if (call == "start")
            s.startMeeting();
        else if (call == "end")
            s.endMeeting();
        else if (call == "cancel")
            s.cancelMeetingSetup();
        else
            s.dismissMeeting();
        // Compared before the event loop runs again, so a start is still seen as `starting`
        // although it completes later.
        QCOMPARE(s.meetingPhase.get(), to);
        if (call == "start" && to == Phase::starting) // the start runs on and ends in a recording
            QTRY_COMPARE(s.meetingPhase.get(), Phase::recording);
        // No audio was sent, so ending gives a recording that is too short, and the phase becomes
        // failed with nothing uploaded. This finishes the recorder before the controller is
        // destroyed.
        if (s.meetingRecorder) {
            s.endMeeting();
            QTRY_VERIFY(s.meetingPhase.get().kind == Phase::Kind::failed);
        }
    }

    // The tray window's operations call the controller's own members: each row's call
    // moves the real session.
    void trayWindowOperationsReachTheSession_data()
    {
        QTest::addColumn<Phase>("from");
        QTest::addColumn<bool>("mutedBefore");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<Phase>("to");
        QTest::addColumn<bool>("muted");
        QTest::newRow("Meeting opens the setup") << Phase::idle << false << "beginMeeting" << Phase::setup << false;
        QTest::newRow("Record starts from idle") << Phase::idle << false << "startMeeting" << Phase::recording << false;
        QTest::newRow("Record starts from the setup") << Phase::setup << false << "startMeeting" << Phase::recording
                                                      << false;
        QTest::newRow("Close ends the setup") << Phase::setup << false << "dismissMeeting" << Phase::idle << false;
        QTest::newRow("End meeting sends it") << Phase::recording << false << "endMeeting" << Phase::uploading << false;
        QTest::newRow("Mute") << Phase::recording << false << "setMeetingMuted(true)" << Phase::recording << true;
        QTest::newRow("Unmute") << Phase::recording << true << "setMeetingMuted(false)" << Phase::recording << false;
    }
    void trayWindowOperationsReachTheSession()
    {
        QFETCH(Phase, from);
        QFETCH(bool, mutedBefore);
        QFETCH(QString, operation);
        QFETCH(Phase, to);
        QFETCH(bool, muted);
        // Rows that end a recorded meeting upload it, so the answers have to be there before the
        // meeting ends.
        answerUpload();
        AppState s;
        prepare(s);
        // A recording needs a real recorder, because the mute rows check it too. The 3.1 s are
        // just over the limit for keeping a meeting. The other phases can simply be set.
        if (from == Phase::recording)
            record(s, 31);
        else
            s.meetingPhase = from;
        if (mutedBefore)
            s.setMeetingMuted(true);
        AppStateOperations operations(&s);
        if (operation == "beginMeeting")
            operations.beginMeeting();
        else if (operation == "startMeeting")
            operations.startMeeting();
        else if (operation == "dismissMeeting")
            operations.dismissMeeting();
        else if (operation == "endMeeting")
            operations.endMeeting();
        else
            operations.setMeetingMuted(operation == "setMeetingMuted(true)");
        // The start rows arrive here some turns of the event loop later. `uploading` is caught
        // because the macro compares once before it lets events run.
        QTRY_COMPARE(s.meetingPhase.get(), to);
        QCOMPARE(s.meetingMuted.get(), muted);
        // The setup and dismiss rows have no recorder. Where there is one, its own mute has to
        // agree with the controller's.
        if (s.meetingRecorder)
            QCOMPARE(s.meetingRecorder->microphoneMuted(), muted);
        // Whatever runs on ends before the controller goes.
        if (s.meetingPhase.get() == Phase::recording)
            s.endMeeting();
        QTRY_VERIFY(s.meetingPhase.get() != Phase::uploading);
    }

    void beginAndStartNeedASignedInIdleController_data()
    {
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("signed out") << "signed out";
        QTest::newRow("dictating") << "dictating";
        QTest::newRow("connecting") << "connecting";
        QTest::newRow("on a call") << "on a call";
    }
    void beginAndStartNeedASignedInIdleController()
    {
        QFETCH(QString, obstacle);
        AppState s;
        prepare(s);
        // init() signs in again before the next row.
        if (obstacle == "signed out")
            AuthService::shared().isAuthenticated = false;
        s.isRecording = obstacle == "dictating";
        s.isConnecting = obstacle == "connecting";
        if (obstacle == "on a call")
            s.callPhase = AppState::CallPhase::live(QStringLiteral("Ada"));
        s.beginMeeting();
        QCOMPARE(s.meetingPhase.get(), Phase::idle);
        // For a call, the test pins beginMeeting() alone and makes no claim about startMeeting().
        if (obstacle != "on a call") {
            s.startMeeting();
            QCOMPARE(s.meetingPhase.get(), Phase::idle);
        }
    }

    void startFailures_data()
    {
        QTest::addColumn<StartFault>("startFault");
        QTest::addColumn<bool>("permission");
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<bool>("systemStarted");
        // Shared by two rows: a failure of the system audio and a failure to create the file are
        // shown with the same sentence.
        const QString capture = "Could not capture the call's audio. Check that the desktop lets Talvenor record "
                                "what it plays.";
        QTest::newRow("no capture permission")
            << StartFault::none << false
            << "Allow Talvenor to record what the desktop plays in the desktop's privacy settings, then start the "
               "meeting again."
            << false;
        QTest::newRow("microphone refused")
            << StartFault::microphonePermission << true
            << "Talvenor needs the microphone. Allow it in the desktop's privacy settings for the microphone, then "
               "start the meeting again."
            << true;
        QTest::newRow("microphone failed")
            << StartFault::microphoneOther << true
            << "The microphone did not start. Try again, or pick another input from the microphone chip." << true;
        // An AudioEngineError from the microphone has to read like any other microphone failure,
        // not like the capture sentence that system audio gets.
        QTest::newRow("no microphone, only the speakers' monitor")
            << StartFault::noMicrophone << true
            << "The microphone did not start. Try again, or pick another input from the microphone chip." << true;
        QTest::newRow("system audio failed") << StartFault::systemAudio << true << capture << false;
        QTest::newRow("file failed") << StartFault::file << true << capture << false;
    }
    void startFailures()
    {
        QFETCH(StartFault, startFault);
        QFETCH(bool, permission);
        QFETCH(QString, sentence);
        QFETCH(bool, systemStarted);
        Q_UNUSED(systemStarted);
        fault = startFault;
        // The column says whether permission is granted, the switch whether it is denied, hence
        // the negation.
        CapturePermission::deniedForTesting() = !permission;
        Log::Capture log;
        AppState s;
        prepare(s);
        s.startMeeting();
        // The comparison includes the sentence, so it fails if the start breaks for another reason
        // than the row intends.
        QTRY_COMPARE(s.meetingPhase.get(), Phase::failed(sentence));
        QVERIFY(!s.meetingRecorder);
        QCOMPARE(s.meetingStartTime.get(), std::nullopt);
        // The row without capture permission is not held to this log line.
        if (permission)
            QVERIFY(log.contains("[AppState] Meeting could not start: "));
        // Nothing of the failed start keeps running or stays open, and no empty file stays.
        if (systemState) {
            // The states are null if the start was refused before a recorder was made. Otherwise
            // they are read through the shared pointers, because the controller has let go of the
            // recorder by now.
            QVERIFY(!systemState->running);
            QVERIFY(!microphoneState->running);
        }
        QVERIFY(!fileOpen);
        QVERIFY(!QFile::exists(file()));
        // The card stays until dismissed.
        s.startMeeting();
        QCOMPARE(s.meetingPhase.get(), Phase::failed(sentence));
        s.dismissMeeting();
        QCOMPARE(s.meetingPhase.get(), Phase::idle);
    }

    void endUploadsLongEnoughRecordings_data()
    {
        // The limit is three seconds and includes its own value: 29 tenths are refused, 30 are
        // uploaded.
        QTest::addColumn<int>("tenths");
        QTest::addColumn<std::optional<QString>>("room");
        QTest::addColumn<bool>("withSystem");
        QTest::newRow("2.9 s") << 29 << std::optional<QString>() << true;
        QTest::newRow("3.0 s") << 30 << std::optional<QString>() << true;
        QTest::newRow("3.0 s without system audio") << 30 << std::optional<QString>() << false;
        QTest::newRow("with a conference room") << 41 << std::optional<QString>("room-7") << true;
    }
    void endUploadsLongEnoughRecordings()
    {
        QFETCH(int, tenths);
        QFETCH(std::optional<QString>, room);
        QFETCH(bool, withSystem);
        answerUpload();
        Log::Capture log;
        AppState s;
        prepare(s);
        record(s, tenths, withSystem);
        // Copied while the meeting is still recording, because the expected title is built from it
        // further down.
        const QDateTime started = *s.meetingStartTime.get();
        s.bridgeRoom = room;
        s.bridgeEscalatedAtSeconds = 12.5; // sent only with a room
        s.endMeeting();
        QCOMPARE(s.meetingPhase.get(), Phase::uploading);
        // Both values are cleared as soon as the meeting ends, yet the finalize checked below
        // still carries them. The upload therefore has to take its copies before they are cleared.
        QCOMPARE(s.bridgeRoom.get(), std::nullopt);
        QCOMPARE(s.bridgeEscalatedAtSeconds, std::nullopt);
        s.endMeeting(); // a second end changes nothing
        QTRY_VERIFY(s.meetingPhase.get() != Phase::uploading);
        QVERIFY(!s.meetingRecorder);
        // A recording that is too short sends nothing at all, but its file stays on disk.
        if (tenths < 30) {
            QCOMPARE(s.meetingPhase.get(), Phase::failed("That was too short to keep."));
            QCOMPARE(requestOrder(), QStringList());
            QVERIFY(QFile::exists(file()));
            return;
        }
        QCOMPARE(s.meetingPhase.get(), Phase::saved("rec-42"));
        QStringList order = requestOrder();
        // Closing the conference line ends its room's session, beside the upload.
        QCOMPARE(order.removeAll("mutation E($conferenceRoom:"), room ? 1 : 0);
        // removeAll() above both counted the session's mutation and took it out. Its place
        // relative to the upload is not fixed, while these three have to come in exactly this
        // order.
        QCOMPARE(order, (QStringList{"mutation {", "PUT /bucket/m.m4a", "mutation FinalizeMeeting($input:"}));
        const QList<test::FakeRequest> puts = fake->requests("/bucket/m.m4a");
        QCOMPARE(puts.size(), 1);
        QCOMPARE(puts.first().body, QByteArray("m4a-bytes"));
        // The PUT goes to the address the ticket gave, and the session token must not be sent
        // along.
        QVERIFY(!puts.first().hasHeader("Authorization"));
        // The whole object is compared, so an extra key fails as well. Without a room, the 12.5
        // set above must not appear. The track layout stays the same even when there was no system
        // audio.
        QJsonObject expected{{"audioKey", "key-1"},
                             {"durationSeconds", tenths / 10.0},
                             {"title", AppState::meetingTitle(started)},
                             {"trackLayout", "mic_system"}};
        if (room) {
            expected.insert("conferenceRoom", *room);
            expected.insert("escalatedAtSeconds", 12.5);
        }
        // The account's own loads at sign-in can land after the upload: pick the finalize by its query.
        QJsonObject finalize;
        for (const QJsonObject& body : backend->graphQLBodies())
            if (body.value("query").toString().startsWith("mutation FinalizeMeeting("))
                finalize = body;
        QCOMPARE(finalize.value("variables").toObject().value("input").toObject(), expected);
        QVERIFY(AppState::meetingTitle(started).startsWith("Meeting on the computer, "));
        QVERIFY(!QFile::exists(file()));
        // Integer division: 41 tenths are sent as 4.1 seconds but logged as 4 s.
        QVERIFY(log.contains(QString("[AppState] Meeting saved as rec-42 (%1 s)").arg(tenths / 10)));
        // Checked in both directions: the line has to appear without system audio and must be
        // absent with it.
        QCOMPARE(log.contains("[AppState] Meeting had no system audio; uploading the microphone track alone"),
                 !withSystem);
    }

    void uploadFailuresKeepTheFile_data()
    {
        // A refusal is an HTTP 200 answer carrying a GraphQL error, whose message the user gets to
        // read. Other failures get a general sentence naming the kept file.
        QTest::addColumn<QString>("failingStep");
        QTest::addColumn<bool>("refusal");
        QTest::newRow("ticket refused") << "startMeetingUpload" << true;
        QTest::newRow("ticket HTTP 500") << "startMeetingUpload" << false;
        QTest::newRow("PUT HTTP 403") << "PUT" << false;
        QTest::newRow("finalize refused") << "finalizeMeeting" << true;
        QTest::newRow("finalize unreadable") << "finalizeMeeting" << false;
    }
    void uploadFailuresKeepTheFile()
    {
        QFETCH(QString, failingStep);
        QFETCH(bool, refusal);
        answerUpload();
        const FakeResponse failure = refusal ? FakeResponse::text(R"({"errors":[{"message":"Meetings are full"}]})",
                                                                  200, "application/json")
                                             : FakeResponse::withStatus(500);
        // Replaces the route that answerUpload() has just set, so the order of the two matters.
        if (failingStep == "PUT")
            fake->route("PUT", "/bucket/*", [](const test::FakeRequest&) { return FakeResponse::text("no", 403); });
        else if (failingStep == "finalizeMeeting" && !refusal)
            backend->answerGraphQL(failingStep, FakeResponse::text(R"({"data":{"finalizeMeeting":null}})", 200,
                                                                   "application/json"));
        else
            backend->answerGraphQL(failingStep, failure);
        Log::Capture log;
        AppState s;
        prepare(s);
        record(s, 35);
        s.endMeeting();
        QTRY_VERIFY(s.meetingPhase.get().kind == Phase::Kind::failed);
        // Holds for a failure at any of the three steps, even at the finalize, when the audio
        // itself has already been sent.
        QVERIFY(QFile::exists(file()));
        if (refusal) {
            QCOMPARE(s.meetingPhase.get(), Phase::failed("Meetings are full"));
            QVERIFY(log.contains("[AppState] Meeting refused: Meetings are full; file kept at " + file()));
        } else {
            // The card gives the bare file name.
            QCOMPARE(s.meetingPhase.get(),
                     Phase::failed("Could not upload the meeting. The file is kept at meeting-1800000000.m4a in the "
                                   "temporary folder."));
            QVERIFY(log.contains("[AppState] Meeting upload failed: "));
        }
    }

    void leftOverRecordingsAreKeptOfferedAndLogged()
    {
        // Two recordings whose process was killed mid-meeting, and one that was completed.
        auto older = MeetingFiles::createIn(folder(), 1700000000);
        auto newer = MeetingFiles::createIn(folder(), 1700000100);
        auto completed = MeetingFiles::createIn(folder(), 1700000200);
        // createIn() returns an open descriptor. Closing it without marking the file complete
        // leaves on disk what a killed process would.
        for (const auto& f : {older, newer, completed}) {
            QVERIFY(f.fd >= 0);
            ::close(f.fd);
        }
        // The three files were created at practically the same moment. Setting the older recording
        // and its ".recording" companion back by a minute makes the order by file time agree with
        // the order by name. ReadWrite opens the files without truncating them.
        for (const QString& path : {older.path, older.path + ".recording"}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        }
        // This is what sets the third file apart from the two others: a completed recording is not
        // reported as left over.
        MeetingFiles::markComplete(completed.path);
        Log::Capture log;
        AppState s;
        s.offerLeftOverMeetings(MeetingFiles::takeLeftOversIn(folder()));
        // There is one card for two files, and it names the newer. The log has to name both.
        QCOMPARE(s.meetingPhase.get(),
                 Phase::failed("A meeting recording was cut short when Talvenor stopped. The file is kept at "
                               "meeting-1700000100.m4a in the temporary folder."));
        for (const auto& f : {older, newer})
            QVERIFY(log.contains("[AppState] Meeting recording left unfinished by an earlier run; file kept at "
                                 + f.path));
        QVERIFY(!log.contains(completed.path));
        QVERIFY(QFile::exists(older.path) && QFile::exists(newer.path));
        // Offered once: the next start finds nothing new.
        QCOMPARE(MeetingFiles::takeLeftOversIn(folder()), QStringList{});
        // The start further down would be ignored while the failed card is showing.
        s.dismissMeeting();

        // A meeting under way keeps its card; the left-over is still logged.
        auto another = MeetingFiles::createIn(folder(), 1700000300);
        ::close(another.fd);
        // The recorder factory is needed from here on, since the first half of the test never
        // starts a meeting.
        prepare(s);
        s.startMeeting();
        QTRY_COMPARE(s.meetingPhase.get(), Phase::recording);
        s.offerLeftOverMeetings(MeetingFiles::takeLeftOversIn(folder()));
        QCOMPARE(s.meetingPhase.get(), Phase::recording);
        QVERIFY(log.contains("file kept at " + another.path));
    }

    void dismissDuringUploadClosesAtOnceAndTheOutcomeStillArrives()
    {
        answerUpload();
        AppState s;
        prepare(s);
        record(s, 31);
        // The event loop does not run between ending and dismissing, so no answer can have come in
        // yet. Dismissing hides the upload without stopping it, and the result later turns the
        // idle phase into saved.
        s.endMeeting();
        s.dismissMeeting();
        QCOMPARE(s.meetingPhase.get(), Phase::idle);
        QCOMPARE(s.meetingStartTime.get(), std::nullopt);
        QTRY_COMPARE(s.meetingPhase.get(), Phase::saved("rec-42"));
    }

    void muteReachesTheRecorderAndLogsOnce()
    {
        answerUpload();
        Log::Capture log;
        AppState s;
        prepare(s);
        s.setMeetingMuted(true); // outside a recording: nothing
        QCOMPARE(s.meetingMuted.get(), false);
        // 3.1 s of audio, which the log lines below give as whole seconds: 3 s.
        record(s, 31);
        s.setMeetingMuted(true);
        // Setting the value it already has must not log a second line.
        s.setMeetingMuted(true);
        QVERIFY(s.meetingRecorder->microphoneMuted());
        QCOMPARE(log.count("[Meeting] Microphone muted at 3 s"), 1);
        s.toggleMeetingMute();
        QVERIFY(!s.meetingRecorder->microphoneMuted());
        QCOMPARE(log.count("[Meeting] Microphone unmuted at 3 s"), 1);
        // Muted again on purpose, so that ending the meeting has a mute to undo.
        s.toggleMeetingMute();
        s.endMeeting();
        // The mute does not carry over into the next meeting. It is dropped on ending, before the
        // upload is through.
        QCOMPARE(s.meetingMuted.get(), false);
        QCOMPARE(log.count("[Meeting] Microphone unmuted as the meeting closed"), 1);
        QTRY_COMPARE(s.meetingPhase.get(), Phase::saved("rec-42"));
    }

    void speakerHint_data()
    {
        // The transports travel as plain ints, which QTest columns take without a further
        // declaration, and are cast back in the test.
        QTest::addColumn<int>("microphone"); // AudioTransport
        QTest::addColumn<int>("speakers");   // AudioTransport
        QTest::addColumn<std::optional<bool>>("headphones");
        QTest::addColumn<bool>("hint");
        const int builtIn = int(AudioTransport::builtIn), usb = int(AudioTransport::usb),
                  bluetooth = int(AudioTransport::bluetooth);
        QTest::newRow("usb microphone, built-in speakers") << usb << builtIn << std::optional<bool>() << true;
        // The hint needs an external microphone together with the built-in output. An unknown
        // headphone state counts like "no headphones", and only a definite yes turns the hint off.
        QTest::newRow("bluetooth microphone, built-in speakers") << bluetooth << builtIn << std::optional<bool>(false)
                                                                 << true;
        QTest::newRow("usb microphone, built-in headphones") << usb << builtIn << std::optional<bool>(true) << false;
        QTest::newRow("usb microphone, usb output") << usb << usb << std::optional<bool>() << false;
        QTest::newRow("built-in microphone, built-in speakers") << builtIn << builtIn << std::optional<bool>() << false;
    }
    void speakerHint()
    {
        QFETCH(int, microphone);
        QFETCH(int, speakers);
        QFETCH(std::optional<bool>, headphones);
        QFETCH(bool, hint);
        // Declared ahead of the controller, so it is destroyed after it.
        SimAudioSystem::Installed installed;
        SimAudioSystem& audio = installed.system;
        audio.addDevice({.id = 1, .uid = "mic", .name = "Mic", .transport = AudioTransport(microphone)});
        // Without input channels the device serves as an output alone and cannot be taken for a
        // second microphone.
        audio.addDevice({.id = 2, .uid = "out", .name = "Out", .inputChannels = 0, .transport = AudioTransport(speakers),
                         .isOutput = true, .headphones = headphones});
        audio.setDefaultInput(1);
        audio.setDefaultOutput(2);
        Log::Capture log;
        AppState s;
        prepare(s);
        s.updateMeetingAudioHint(); // idle: never
        QCOMPARE(s.meetingAudioHint.get(), std::nullopt);
        // The hint has to be there once recording runs, without the test asking for an update
        // again. A tenth of a second is enough for that.
        record(s, 1);
        QCOMPARE(s.meetingAudioHint.get().has_value(), hint);
        QCOMPARE(log.contains("[AppState] Meeting audio hint: external microphone with the built-in speakers"), hint);
        s.endMeeting();
        QCOMPARE(s.meetingAudioHint.get(), std::nullopt);
        // The meeting was too short to keep, so it ends as failed and needs no upload answers.
        QTRY_VERIFY(s.meetingPhase.get().kind == Phase::Kind::failed);
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included after it, or
// its meta-object would be missing at link time.
QTEST_MAIN(AppStateMeetingsTest)
#include "AppStateMeetingsTest.moc"
