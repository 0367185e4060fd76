// The controller's phone features against the fake backend on the virtual clock: loading
// contacts and suggestions, people added to a live call, and the conference line that
// dials callers into a recorded meeting.

#include "app/AppState.h"
#include "fakes/FakeBackend.h"
#include "foundation/Clock.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/SessionTokenStore.h"
#include "foundation/TlsTrust.h"
#include "meetings/FakeTimedSource.h"
#include "meetings/MeetingMicrophoneDriver.h"
#include "meetings/MeetingRecorder.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimDeviceIO.h"
#include "platform/sim/SimProcesses.h"
#include "services/AuthService.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace talvenor;
using test::FakeBackend;
using test::FakeResponse;
using test::FakeService;
using Bridge = AppState::BridgePhase;
using LineState = PhoneLine::State;
using Participant = APIService::MeetingParticipant;

namespace {

// The phone line as the controller drives it; the test moves its state.
class FakePhoneLine final : public PhoneLine {
public:
    // Assigning it notifies the controller's subscription, which is how a test plays the far end:
    // going live, dropping or failing.
    Published<State> current{State::ready()};
    // Empty means a call without an id yet.
    std::optional<QString> sid;
    // The token and the parameters of each connect() call, in order.
    QList<QPair<QString, QMap<QString, QString>>> connects;
    // The values passed to setMuted(), in order, so a test can see both whether and how often the
    // line was muted.
    QList<bool> mutes;
    int hangUps = 0;
    // Runs inside connect(), after the call is recorded, so a test can capture what had been sent
    // by that very moment.
    std::function<void()> onConnect;

    State state() const override { return current.get(); }
    Subscription subscribeState(std::function<void(const State&)> handler) override
    {
        return current.subscribe(std::move(handler));
    }
    std::optional<QString> callSid() const override { return sid; }
    void setMuted(bool muted) override { mutes << muted; }
    // Records the call but leaves the state alone. The controller stays in its connecting phase
    // until the test assigns `current`.
    void connect(const QString& token, const QMap<QString, QString>& params) override
    {
        connects.append({token, params});
        if (onConnect)
            onConnect();
    }
    void hangUp() override { ++hangUps; }
};

// One entry of a participants reply. The contact name is fixed, so tests tell entries apart by id
// and number.
QJsonObject participantJson(const QString& sid, const QString& number, const QString& status = "in-progress")
{
    return QJsonObject{{"callSid", sid}, {"phoneNumber", number}, {"contactName", "Mari"}, {"status", status}};
}

// "PV" and 32 lower-case hex digits, the form of id that the tests below expect to be taken for a
// call of the in-house service.
const QString pvCall = QStringLiteral("PV0123456789abcdef0123456789abcdef");

// The id is what the tests expect in meetingAppAudioApp, and the name is what appears in the log
// and in the popover's sentence.
const MeetingWatch::Meeting zoomMeeting{QStringLiteral("Zoom"), QStringLiteral("us.zoom.xos")};
// Arbitrary but distinct ids. virtualMicID comes up again when a test lets Zoom record from the
// virtual microphone.
constexpr uint32_t builtInID = 11, feedID = 50, virtualMicID = 51, zoomStreamID = 70;
const QString builtInUID = QStringLiteral("alsa_input.builtin");

// The desk the meeting microphone works on: a simulated sound server with a built-in
// microphone and the virtual microphone's feed, device IO whose host publishes the virtual
// microphone once the feed runs, the meeting program playing sound, the driver installed.
struct MicrophoneDesk {
    QTemporaryDir dir;
    SimAudioSystem::Installed audio;
    SimDeviceIOHost::Installed io;
    SimProcessTable processes;
    SimWindowList windows;
    // False plays a host on which the virtual microphone does not appear. Atomic, because onStart
    // reads it and device IO may run away from the test's thread.
    std::atomic<bool> publishes{true};

    SimAudioSystem& sys() { return audio.system; }

    MicrophoneDesk()
    {
        // Writes the same bundle, version 1, into the program's folder and into the install
        // folder. With the feed probe below answering yes, the driver's status is expected to be
        // ready.
        for (const QString& folder : {QStringLiteral("app"), QStringLiteral("data")}) {
            const QString bundle = dir.filePath(folder + "/TalvenorAudio.driver");
            QDir().mkpath(bundle + "/Contents");
            QFile plist(bundle + "/Contents/Info.plist");
            if (plist.open(QIODevice::WriteOnly))
                plist.write("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
                            "<string>1</string></dict></plist>");
        }
        MeetingMicrophoneDriver::setBundledPath(dir.filePath("app/TalvenorAudio.driver"));
        MeetingMicrophoneDriver::setInstallFolder(dir.filePath("data"));
        // The probe is shared by the process and not part of this object, which is why the
        // destructor takes it back.
        MeetingMicrophoneDriver::setFeedProbe([] { return true; });

        sys().addDevice({builtInID, builtInUID, "Built-in Microphone", 1, 48000, AudioTransport::builtIn, false, {}, true});
        sys().addDevice({feedID, AudioDevices::virtualFeedUID, "Talvenor Feed", 0, 48000,
                         AudioTransport::virtualDevice, true, {}, true});
        sys().setDefaultInput(builtInID);
        // The process id 4242 ties things together: this process, the playback stream below and,
        // later, the recording stream all belong to the same Zoom.
        processes.add({4242, 1, "/opt/zoom/zoom", {"/usr/bin/zoom"}, "zoom", {}});
        sys().playback().setStreams({PlaybackStream{zoomStreamID, {}, "ZOOM VoiceEngine", "zoom", 4242, false}});
        // The virtual microphone appears as a consequence of starting the feed, so code that looks
        // for it earlier finds nothing. The lookup keeps a second start of the feed from adding
        // the device twice.
        io.host.onStart = [this](const QString& uid) {
            if (uid == AudioDevices::virtualFeedUID && publishes && !sys().deviceID(AudioDevices::virtualMicrophoneUID))
                sys().addDevice({virtualMicID, AudioDevices::virtualMicrophoneUID, "Talvenor Microphone", 1, 48000,
                                 AudioTransport::virtualDevice, false, {}, true});
        };
    }
    ~MicrophoneDesk() { MeetingMicrophoneDriver::setFeedProbe({}); }

    // Empty when the sound server has no default input.
    QString defaultUID() { return sys().defaultInput() ? sys().defaultInput()->uid : QString(); }
};

} // namespace

// These declarations let the data tables carry the types through addColumn() and QFETCH.
Q_DECLARE_METATYPE(talvenor::test::FakeResponse)
Q_DECLARE_METATYPE(talvenor::PhoneLine::State)
Q_DECLARE_METATYPE(std::optional<bool>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(talvenor::MicrophoneSource)

class AppStateConferenceTest : public QObject {
    Q_OBJECT
    test::TestEnv env;
    SimDesktop desktop;
    // Held by pointer, like the two fakes below, so that init() can give each test new ones.
    std::unique_ptr<VirtualClock::Installed> clock;
    std::unique_ptr<FakeService> fake;
    std::unique_ptr<FakeBackend> backend;
    InMemorySessionTokenStore tokens;
    // Borrowed: valid while the AppState that received the line lives. init() sets it back to null
    // before the next test.
    FakePhoneLine* line = nullptr; // owned by the controller under test

    // Has to run before the test touches `line` or lets the controller send anything: it replaces
    // the backend client and the source of the phone line.
    void prepare(AppState& s)
    {
        s.apiService = std::make_unique<APIService>(fake->baseUrl(), &tokens);
        auto phone = std::make_unique<FakePhoneLine>();
        line = phone.get();
        s.phoneLineSeam = std::move(phone);
    }

    // A recorder without any parts. The existence of a recorder and the recording phase are enough
    // for the controller to accept a dial.
    void recordMeeting(AppState& s)
    {
        s.meetingRecorder = std::make_shared<MeetingRecorder>(MeetingRecorder::Parts{});
        s.meetingPhase = AppState::MeetingPhase::recording;
    }

    // Sets the three things addToCall() asks for: a call id, permission to add people and a live
    // phase. prepare() must have run, since it supplies `line`.
    void liveCall(AppState& s, const QString& sid = "CA100")
    {
        line->sid = sid;
        s.canAddParticipants = true;
        s.callPhase = AppState::CallPhase::live(QStringLiteral("Mari"));
    }

    // Each request by its GraphQL selection, or its method and path.
    QStringList ops() const
    {
        // Takes the first word after an opening brace. A query such as "mutation M($r: String!) {
        // startMeetingSession(room: $r) }" gives "startMeetingSession", whatever the operation
        // itself is called.
        static const QRegularExpression selection(QStringLiteral("\\{\\s*(\\w+)"));
        QStringList out;
        for (const test::FakeRequest& r : fake->requests()) {
            if (r.path == "/graphql")
                out << selection.match(r.json().object().value("query").toString()).captured(1);
            else
                out << QString::fromLatin1(r.method) + " " + r.path;
        }
        return out;
    }
    // In the order the requests arrived. Callers index the result directly, so they first wait
    // with ops() until the request has been seen.
    QList<QJsonObject> variablesOf(const QString& op) const
    {
        static const QRegularExpression selection(QStringLiteral("\\{\\s*(\\w+)"));
        QList<QJsonObject> out;
        for (const QJsonObject& body : backend->graphQLBodies())
            if (selection.match(body.value("query").toString()).captured(1) == op)
                out << body.value("variables").toObject();
        return out;
    }
    // A recorded meeting whose recorder takes its microphone from a source the test holds,
    // so that handing the microphone channel to the meeting microphone and back is real.
    std::shared_ptr<MeetingRecorder> recordMeetingWithMicrophone(AppState& s)
    {
        // Unlike recordMeeting(), this recorder has a microphone source, so its microphoneSource()
        // can move between engine and tap.
        MeetingRecorder::Parts parts;
        parts.microphone = std::make_unique<test::FakeSource>();
        s.meetingRecorder = std::make_shared<MeetingRecorder>(std::move(parts));
        s.meetingPhase = AppState::MeetingPhase::recording;
        return s.meetingRecorder;
    }

    // Runs the controller on the virtual clock until `done`: queued work lands, device IO
    // finishes on the meeting microphone's worker, then the clock moves on by 10 ms.
    bool driveUntil(AppState& s, const std::function<bool()>& done, double seconds = 10)
    {
        // The order inside a pass matters: work is let finish before `done` is asked, and the
        // clock moves only if the answer was no. A condition that stays false turns the call into
        // a plain run of `seconds`.
        for (double t = 0; t <= seconds; t += 0.01) {
            QCoreApplication::processEvents();
            QElapsedTimer waited;
            waited.start();
            // The worker runs in real time and knows nothing of the virtual clock, so it is waited
            // for with a real timer. The limit of 5 s per pass keeps a stuck worker from hanging
            // the test.
            while (s.meetingMicrophone.ioInFlight() > 0 && waited.elapsed() < 5000) {
                QThread::usleep(100);
                QCoreApplication::processEvents();
            }
            if (done())
                return true;
            clock->clock.advance(0.01);
        }
        // The last advance may have been the one that mattered, so the condition is asked once
        // more.
        return done();
    }
    // Settled means no start of the meeting microphone under way and no unfinished work on the
    // meeting program's sound. Either can end first, so tests wait for both.
    static bool startsSettled(const AppState& s)
    {
        return !s.meetingMicrophoneStart && (!s.meetingAppAudioWork || s.meetingAppAudioWork->finished());
    }
    // The same for the way down, with the microphone's stop in place of its start.
    static bool stopsSettled(const AppState& s)
    {
        return !s.meetingMicrophoneStop && (!s.meetingAppAudioWork || s.meetingAppAudioWork->finished());
    }

    // Opens the line with a dial and brings it up.
    void openLiveLine(AppState& s)
    {
        // Leaves the dial itself still waiting: it goes out when the virtual clock next moves. A
        // failed check in here returns from this helper only, and the calling test carries on.
        s.addParticipant("5550100");
        QTRY_COMPARE(line->connects.size(), 1);
        line->current = LineState::live();
        QTRY_COMPARE(s.bridgePhase.get(), Bridge::live);
    }

    // Lets queued work and replies of the loopback fake run.
    void settle()
    {
        // About 100 ms of real time, in which the virtual clock stands still. It also serves to
        // show that something does not happen: wait, then check that a count has not grown.
        for (int i = 0; i < 5; ++i)
            QTest::qWait(20);
    }

private slots:
    // Done once, before the first AppState is created.
    void initTestCase() { LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"})); }
    void init()
    {
        // A fresh start for each test. The backend works on the fake service and so is created
        // after it, and the service's certificates are added before any client connects.
        env.resetDefaults();
        clock = std::make_unique<VirtualClock::Installed>();
        fake = std::make_unique<FakeService>();
        backend = std::make_unique<FakeBackend>(*fake);
        TlsTrust::addCaCertificates(fake->caCertificates());
        tokens.saveSession("tok-abc");
        // By default changes succeed and lists are empty. A test overrides an answer by setting it
        // again, also halfway through, and the new answer holds for the requests that follow.
        backend->answerGraphQLData("startMeetingSession", true);
        backend->answerGraphQLData("heartbeatMeetingSession", true);
        backend->answerGraphQLData("endMeetingSession", true);
        backend->answerGraphQLData("addMeetingParticipant", true);
        backend->answerGraphQLData("removeMeetingParticipant", true);
        backend->answerGraphQLData("meetingParticipants", QJsonArray{});
        backend->answerGraphQLData("addCallParticipant", true);
        backend->answerGraphQLData("removeCallParticipant", true);
        backend->answerGraphQLData("callParticipants", QJsonArray{});
        line = nullptr;
    }
    void cleanup()
    {
        // Replies still on their way land first. Then the backend goes before the service it
        // refers to, and the certificates added in init() are removed.
        settle();
        backend.reset();
        fake.reset();
        clock.reset();
        TlsTrust::clearAddedCaCertificates();
    }

    // ---- contacts and suggestions -------------------------------------------------

    void loadContactsSortsNamesTheCallerAndRanks()
    {
        // Taken from the virtual clock, the one the controller reads, so "an hour ago" is the same
        // moment for both sides.
        const QDateTime now = Clock::shared().date();
        backend->answerGraphQLData(
            "contacts", QJsonArray{QJsonObject{{"id", "2"}, {"phoneNumber", "+372 5550 0202"}, {"name", "jaan"}},
                                   QJsonObject{{"id", "1"}, {"phoneNumber", "+372 5550 0101"}, {"name", "Mari"}},
                                   QJsonObject{{"id", "3"}, {"phoneNumber", "+372 5550 0303"}}});
        // The number is written in three ways: the contact has "+372 5550 0101", the finished call
        // 37255500101 and the ringing call 55500101, which is its last eight digits. The test
        // expects them all to lead to Mari.
        backend->answerGraphQLData(
            "recordings",
            QJsonObject{{"items", QJsonArray{QJsonObject{{"callerNumber", "37255500101"},
                                                         {"calleeNumber", "me"},
                                                         {"direction", "inbound"},
                                                         {"callStatus", "completed"},
                                                         {"createdAt", now.addSecs(-3600).toString(Qt::ISODate)}}}}});
        AppState s;
        prepare(s);
        // The call is already ringing without a name when the contacts arrive, so loading them has
        // to fill the name in afterwards.
        s.incomingCall = AppState::IncomingCall{"55500101", std::nullopt};
        s.loadContacts();
        // The suggestions are waited for, as they need the calls as well as the contacts.
        QTRY_COMPARE(s.suggestedPeople.get().size(), size_t(1));
        QStringList order;
        for (const APIService::Contact& c : s.contacts.get())
            order << c.id;
        // A contact without a name sorts by its number. Case is ignored: by character code the
        // capital in "Mari" would come before "jaan".
        QCOMPARE(order, (QStringList{"3", "2", "1"})); // "+372…" (no name), "jaan", "Mari"
        QCOMPARE(s.incomingCall.get(), (AppState::IncomingCall{"55500101", QString("Mari")}));
        const AppState::SuggestedPerson& person = s.suggestedPeople.get()[0];
        QCOMPARE(person.number, QString("37255500101"));
        QCOMPARE(person.name, std::optional<QString>("Mari"));
        // The reason is built with the same relativeTime() the controller uses, so this checks the
        // count and the moment chosen, not the wording of the time.
        QCOMPARE(person.reason, "1 call \u00B7 last " + ContactRanking::relativeTime(now.addSecs(-3600), now));
        QCOMPARE(s.contactName("+372 5550 0202"), std::optional<QString>("jaan"));
    }

    void eachListKeepsItsValueWhenItsRequestFails_data()
    {
        // In each row one of the two requests fails and the other succeeds.
        QTest::addColumn<bool>("contactsFail");
        QTest::addColumn<bool>("callsFail");
        QTest::newRow("contacts fail: suggestions named from the earlier contacts") << true << false;
        QTest::newRow("calls fail: contacts still load") << false << true;
    }
    void eachListKeepsItsValueWhenItsRequestFails()
    {
        QFETCH(bool, contactsFail);
        QFETCH(bool, callsFail);
        const QDateTime now = Clock::shared().date();
        if (contactsFail)
            backend->answerGraphQL("contacts", FakeResponse::withStatus(500));
        else
            backend->answerGraphQLData("contacts", QJsonArray{QJsonObject{{"id", "9"}, {"phoneNumber", "5550909"}}});
        if (callsFail)
            backend->answerGraphQL("recordings", FakeResponse::withStatus(502));
        else
            backend->answerGraphQLData(
                "recordings",
                QJsonObject{{"items", QJsonArray{QJsonObject{{"callerNumber", "5550101"},
                                                             {"direction", "outbound"},
                                                             {"calleeNumber", "5550101"},
                                                             {"createdAt", now.addSecs(-60).toString(Qt::ISODate)}}}}});
        AppState s;
        prepare(s);
        // The earlier contact has the number of the call in the reply, 5550101, so a suggestion
        // made from the new calls can still be named after the old contact.
        const std::vector<APIService::Contact> before{{"1", "5550101", QString("Mari")}};
        // A number that appears in no reply. If it is still there afterwards the list was kept; if
        // not, it was rebuilt.
        const std::vector<AppState::SuggestedPerson> earlier{{"5551111", std::nullopt, 1, now, "Call back"}};
        s.contacts = before;
        s.suggestedPeople = earlier;
        s.loadContacts();
        // The calls are requested even when the contacts fail. settle() then gives both replies
        // time to be applied.
        QTRY_COMPARE(ops().count("recordings"), 1);
        settle();
        if (contactsFail) {
            QCOMPARE(s.contacts.get(), before);
            QCOMPARE(s.suggestedPeople.get().size(), size_t(1));
            QCOMPARE(s.suggestedPeople.get()[0].name, std::optional<QString>("Mari"));
        } else {
            QCOMPARE(s.contacts.get().size(), size_t(1));
            QCOMPARE(s.contacts.get()[0].id, QString("9"));
            QCOMPARE(s.suggestedPeople.get(), earlier);
        }
    }

    void openingTheParticipantsPanelLoadsContactsOnlyWhenNoneAreLoaded()
    {
        backend->answerGraphQLData("contacts", QJsonArray{QJsonObject{{"id", "1"}, {"phoneNumber", "5550101"}}});
        AppState s;
        prepare(s);
        // Showing the panel is what starts the load; the test does not call loadContacts() itself.
        s.showAddParticipant = true;
        QTRY_COMPARE(s.contacts.get().size(), size_t(1));
        s.showAddParticipant = false;
        s.showAddParticipant = true;
        // The second opening finds a contact loaded. After the wait the count is still 1, so no
        // further request went out.
        settle();
        QCOMPARE(ops().count("contacts"), 1);
    }

    // ---- people added to a live call ------------------------------------------------

    void addToCallNeedsALiveCallThatCanTakeMore_data()
    {
        // Each row spoils one condition of an otherwise acceptable call, so a request that slips
        // through points to the check that failed.
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("still dialling") << "dialing";
        QTest::newRow("a call of the in-house service") << "in-house";
        QTest::newRow("only blanks") << "blanks";
        QTest::newRow("no call id") << "no call id";
        QTest::newRow("adding not possible") << "cannot add";
        QTest::newRow("adding not known") << "unknown";
        QTest::newRow("no backend client") << "no backend";
    }
    void addToCallNeedsALiveCallThatCanTakeMore()
    {
        QFETCH(QString, obstacle);
        AppState s;
        prepare(s);
        liveCall(s, obstacle == "in-house" ? pvCall : "CA100");
        // A message from before. It has to survive, which shows that addToCall() turned back
        // before clearing anything.
        s.addToCallMessage = QString("earlier");
        QString number = "555 0100";
        if (obstacle == "dialing")
            s.callPhase = AppState::CallPhase::dialing(QStringLiteral("Mari"));
        if (obstacle == "blanks")
            number = " \t ";
        // Here the missing id stops the request, although canAddToLiveCall() gives true without an
        // id, as its own table shows.
        if (obstacle == "no call id")
            line->sid = std::nullopt;
        if (obstacle == "cannot add")
            s.canAddParticipants = false;
        if (obstacle == "unknown")
            s.canAddParticipants = std::nullopt;
        if (obstacle == "no backend")
            s.apiService.reset();
        s.addToCall(number, QString("Mari"));
        settle();
        QCOMPARE(ops().count("addCallParticipant"), 0);
        QCOMPARE(s.addToCallMessage.get(), std::optional<QString>("earlier"));
    }

    void canAddToLiveCall_data()
    {
        // An unknown permission is a case of its own, next to yes and no, and counts as no.
        QTest::addColumn<std::optional<bool>>("canAdd");
        QTest::addColumn<std::optional<QString>>("sid");
        QTest::addColumn<bool>("expected");
        // Without an id nothing marks the call as in-house, so adding is offered.
        QTest::newRow("no call id yet") << std::optional<bool>(true) << std::optional<QString>() << true;
        QTest::newRow("a call of the outside service") << std::optional<bool>(true) << std::optional<QString>("CA1")
                                                       << true;
        QTest::newRow("a call of the in-house service") << std::optional<bool>(true) << std::optional<QString>(pvCall)
                                                        << false;
        // toUpper() leaves "PV" as it is and changes the digits a to f, so the prefix alone is not
        // what marks an in-house call.
        QTest::newRow("upper-case digits are not the in-house service")
            << std::optional<bool>(true) << std::optional<QString>(pvCall.toUpper()) << true;
        QTest::newRow("the account cannot dial out") << std::optional<bool>(false) << std::optional<QString>("CA1")
                                                     << false;
        QTest::newRow("not known yet") << std::optional<bool>() << std::optional<QString>("CA1") << false;
    }
    void canAddToLiveCall()
    {
        QFETCH(std::optional<bool>, canAdd);
        QFETCH(std::optional<QString>, sid);
        QFETCH(bool, expected);
        AppState s;
        // No live phase is set: the answer depends on the permission and the call id alone.
        prepare(s);
        s.canAddParticipants = canAdd;
        line->sid = sid;
        QCOMPARE(s.canAddToLiveCall(), expected);
    }

    void addToCallOutcomes_data()
    {
        // `sent` is the number as the service must receive it, `message` what the user sees in the
        // end, and `refreshed` whether the list is requested afterwards.
        QTest::addColumn<QString>("number");
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<FakeResponse>("answer");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<std::optional<QString>>("message");
        QTest::addColumn<bool>("refreshed");
        // Wraps a value as a successful GraphQL reply to addCallParticipant, so that true, false
        // and null can be told apart from a failed request.
        const auto data = [](const QJsonValue& v) {
            return FakeResponse::json(QJsonDocument(QJsonObject{{"data", QJsonObject{{"addCallParticipant", v}}}}));
        };
        QTest::newRow("placed: blanks and tabs trimmed, the list refreshed")
            << " \t555 0100 " << std::optional<QString>("Mari") << data(true) << "555 0100" << std::optional<QString>()
            << true;
        // Blanks and tabs alone are removed here, unlike addParticipant() on the conference line,
        // where a trailing line break goes too.
        QTest::newRow("a line break is not trimmed") << "5550100\n" << std::optional<QString>() << data(true)
                                                     << "5550100\n" << std::optional<QString>() << true;
        QTest::newRow("declined, named") << "5550100" << std::optional<QString>("Mari") << data(false) << "5550100"
                                         << std::optional<QString>("Talvenor would not call Mari. Check the number.")
                                         << true;
        // An empty name still counts as a name and is put into the sentence; the number steps in
        // when there is no name at all.
        QTest::newRow("declined, an empty name") << "5550100" << std::optional<QString>("") << data(false)
                                                 << "5550100"
                                                 << std::optional<QString>("Talvenor would not call . Check the number.")
                                                 << true;
        // A null answer is treated like false: the call was declined.
        QTest::newRow("declined, no name") << "5550100" << std::optional<QString>() << data(QJsonValue())
                                           << "5550100"
                                           << std::optional<QString>("Talvenor would not call 5550100. Check the number.")
                                           << true;
        // An error text sent by the service reaches the user word for word, while a bare HTTP
        // failure, in the next row, is put into a sentence of the program's own.
        QTest::newRow("the service's own text, unchanged, no refresh")
            << "5550100" << std::optional<QString>() 
            << FakeResponse::json(QJsonDocument(QJsonObject{{"errors", QJsonArray{QJsonObject{{"message", "No credit left"}}}}}))
            << "5550100" << std::optional<QString>("No credit left") << false;
        QTest::newRow("other failures get our sentence, no refresh")
            << "5550100" << std::optional<QString>() << FakeResponse::withStatus(503) << "5550100"
            << std::optional<QString>("Could not add them: The operation could not be completed. "
                                      "(Talvenor.APIServiceError error 0.)")
            << false;
    }
    void addToCallOutcomes()
    {
        QFETCH(QString, number);
        QFETCH(std::optional<QString>, name);
        QFETCH(FakeResponse, answer);
        QFETCH(QString, sent);
        QFETCH(std::optional<QString>, message);
        QFETCH(bool, refreshed);
        backend->answerGraphQL("addCallParticipant", answer);
        // The refreshed list has one entry, so its arrival can be seen as a change from the empty
        // list at the start.
        backend->answerGraphQLData("callParticipants", QJsonArray{participantJson("CA7", sent)});
        AppState s;
        prepare(s);
        liveCall(s);
        s.addToCallMessage = QString("earlier");
        s.addToCall(number, name);
        // Checked before the event loop has run, so the old message goes with the call itself and
        // not with the reply.
        QCOMPARE(s.addToCallMessage.get(), std::nullopt); // cleared at once
        QTRY_COMPARE(ops().count("addCallParticipant"), 1);
        QCOMPARE(variablesOf("addCallParticipant")[0], (QJsonObject{{"callSid", "CA100"}, {"phoneNumber", sent}}));
        // Waits for the list where one is due. The count after settle() then covers the other
        // rows, where no request may have been sent.
        if (refreshed)
            QTRY_COMPARE(s.callParticipants.get().size(), size_t(1));
        settle();
        QCOMPARE(s.addToCallMessage.get(), message);
        QCOMPARE(ops().count("callParticipants"), refreshed ? 1 : 0);
    }

    void removeFromCallIsSilentAndRefreshes()
    {
        AppState s;
        prepare(s);
        liveCall(s);
        // The same entry is removed twice, first with the backend failing and then with it
        // answering.
        const std::vector<Participant> list{{"CA7", "5550100", QString("Mari"), "in-progress"}};
        s.callParticipants = list;
        // The backend unreachable for the removal and the list: nothing shown, the list kept.
        backend->answerGraphQL("removeCallParticipant", FakeResponse::withStatus(500));
        backend->answerGraphQL("callParticipants", FakeResponse::withStatus(500));
        s.removeFromCall(list[0]);
        // The list is requested although the removal failed, so a refresh does not depend on the
        // outcome.
        QTRY_COMPARE(ops().count("callParticipants"), 1);
        settle();
        QCOMPARE(variablesOf("removeCallParticipant")[0],
                 (QJsonObject{{"callSid", "CA100"}, {"participantCallSid", "CA7"}}));
        QCOMPARE(s.callParticipants.get(), list);
        QCOMPARE(s.addToCallMessage.get(), std::nullopt);
        // Reachable again: the refreshed list replaces it.
        backend->answerGraphQLData("removeCallParticipant", true);
        backend->answerGraphQLData("callParticipants", QJsonArray{});
        s.removeFromCall(list[0]);
        QTRY_VERIFY(s.callParticipants.get().empty());
    }

    void pollAsksOnlyWithSomethingToShowAndStopsWithTheCall()
    {
        backend->answerGraphQLData("callParticipants", QJsonArray{participantJson("CA7", "5550100")});
        AppState s;
        prepare(s);
        liveCall(s);
        s.startCallParticipantsPolling();
        // The clock moves one pass of 8 s at a time, with settle() in between, so that the poll
        // can finish a pass and go back to sleep before time moves again.
        for (int i = 0; i < 3; ++i) {
            clock->clock.advance(8.0);
            settle();
        }
        QCOMPARE(ops().count("callParticipants"), 0); // panel closed, nobody added
        s.showAddToCall = true;
        clock->clock.advance(8.0); // the next pass, within 8 s
        QTRY_COMPARE(ops().count("callParticipants"), 1);
        QTRY_COMPARE(s.callParticipants.get().size(), size_t(1));
        clock->clock.advance(8.0);
        QTRY_COMPARE(ops().count("callParticipants"), 2);
        // The reply to the second request is let in before the call ends, so the count below can
        // change only through another pass.
        settle();
        // The call ends: the pass after the current sleep stops the poll.
        s.callPhase = AppState::CallPhase::idle;
        // Another 24 s, enough for three passes, and the count stays at 2.
        for (int i = 0; i < 3; ++i) {
            clock->clock.advance(8.0);
            settle();
        }
        QCOMPARE(ops().count("callParticipants"), 2);
        QCOMPARE(s.callParticipants.get().size(), size_t(1)); // kept until the call is dismissed
    }

    void pollStopsWhenStoppedOrReplaced()
    {
        AppState s;
        prepare(s);
        liveCall(s);
        s.showAddToCall = true;
        s.startCallParticipantsPolling();
        // The first pass comes at once, without the clock having moved.
        QTRY_COMPARE(ops().count("callParticipants"), 1);
        settle();
        // The replacement also asks at once, which makes two requests.
        s.startCallParticipantsPolling(); // a later call going live replaces the poll
        QTRY_COMPARE(ops().count("callParticipants"), 2);
        settle();
        // After one interval a single poll makes the count 3; had the first one survived, it would
        // reach 4.
        clock->clock.advance(8.0);
        QTRY_COMPARE(ops().count("callParticipants"), 3); // one poll, not two
        settle();
        s.stopCallParticipantsPolling();
        // Two whole intervals, in which a poll that was still running would have asked again.
        clock->clock.advance(16.0);
        settle();
        QCOMPARE(ops().count("callParticipants"), 3);
    }
    // ---- the conference line ------------------------------------------------------------

    void dialsOutsideARecordingOrOfBlanksDoNothing_data()
    {
        // The second row does have a recording, so the number alone is the reason for doing
        // nothing.
        QTest::addColumn<bool>("recording");
        QTest::addColumn<QString>("number");
        QTest::newRow("no recording") << false << "5550100";
        QTest::newRow("white space only") << true << " \n\t ";
    }
    void dialsOutsideARecordingOrOfBlanksDoNothing()
    {
        QFETCH(bool, recording);
        QFETCH(QString, number);
        AppState s;
        prepare(s);
        if (recording)
            recordMeeting(s);
        // The earlier message and the phase stay untouched, so the dial is turned away before the
        // line is opened or anything is reset.
        s.addParticipantMessage = QString("earlier");
        s.addParticipant(number);
        settle();
        QCOMPARE(s.bridgePhase.get(), Bridge::off);
        QCOMPARE(ops().count("startMeetingSession"), 0);
        QCOMPARE(s.addParticipantMessage.get(), std::optional<QString>("earlier"));
    }

    void firstDialOpensTheLineInOrderThenDials()
    {
        backend->answerGraphQLData("meetingParticipants", QJsonArray{participantJson("CA9", "+15550100")});
        Log::Capture log;
        AppState s;
        prepare(s);
        recordMeeting(s);
        // Set before the dial, because the line takes over the meeting's mute state when it
        // connects.
        s.meetingMuted = true;
        QStringList opsAtConnect;
        // Captures the requests sent up to the connect, which proves the order: first the session,
        // then the token, then the phone.
        line->onConnect = [&] { opsAtConnect = ops(); };
        s.addParticipant(" +1 555 0100\n");
        QTRY_COMPARE(line->connects.size(), 1);
        QCOMPARE(s.bridgePhase.get(), Bridge::connecting);
        // The room name is made anew for each line: "meetconf-" and a UUID in capitals, 8-4-4-4-12
        // digits. The test checks its form and from then on uses the value itself.
        const QString room = s.bridgeRoom.get().value_or(QString());
        QVERIFY2(QRegularExpression("^meetconf-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                     .match(room)
                     .hasMatch(),
                 qPrintable(room));
        QCOMPARE(variablesOf("startMeetingSession")[0], (QJsonObject{{"conferenceRoom", room}}));
        QCOMPARE(opsAtConnect, (QStringList{"startMeetingSession", "POST /api/twilio/token"}));
        QCOMPARE(line->connects[0].first, QString("voice-token"));
        QCOMPARE(line->connects[0].second, (QMap<QString, QString>{{"meetingConference", room}}));
        QCOMPARE(line->mutes, QList<bool>{true}); // muted as the meeting is
        // The virtual clock has not moved, so the line is opened at second 0 of the meeting.
        QCOMPARE(s.bridgeEscalatedAtSeconds, std::optional<double>(0.0));
        QVERIFY(log.contains("[AppState] Meeting bridge opened in " + room + " at 0 s"));
        // The heartbeat starts with the line.
        QTRY_COMPARE(ops().count("heartbeatMeetingSession"), 1);
        // The dial is held back until the line is live, since there is no one on the line yet for
        // the caller to join.
        QCOMPARE(ops().count("addMeetingParticipant"), 0);

        line->current = LineState::live();
        QTRY_COMPARE(s.bridgePhase.get(), Bridge::live);
        // The waiting dial looks at the line's state in steps of 0.2 s of virtual time. One step
        // lets it see that the line is live.
        clock->clock.advance(0.2);
        QTRY_COMPARE(ops().count("addMeetingParticipant"), 1);
        // Trimmed at both ends, the line break included, while the blanks inside the number are
        // kept.
        QCOMPARE(variablesOf("addMeetingParticipant")[0], (QJsonObject{{"room", room}, {"phoneNumber", "+1 555 0100"}}));
        QVERIFY(log.contains("[AppState] Dialling +1 555 0100 into " + room));
        QTRY_COMPARE(s.participants.get().size(), size_t(1));
        QCOMPARE(s.participants.get()[0].callSid, QString("CA9"));
        // Still one: the dial used the session that was opened for it.
        QCOMPARE(ops().count("startMeetingSession"), 1);
        s.closeBridge();
    }

    void anUnavailableLineUsesNoTokenAndNoPhone()
    {
        // The request succeeds and the answer is no, which is different from a failed request: no
        // session exists that would have to be ended.
        backend->answerGraphQLData("startMeetingSession", false);
        AppState s;
        prepare(s);
        recordMeeting(s);
        s.addParticipant("5550100");
        QTRY_COMPARE(s.bridgePhase.get(), Bridge::failed("The meeting line is not available."));
        settle();
        // The room chosen for the attempt is forgotten again.
        QCOMPARE(s.bridgeRoom.get(), std::nullopt);
        QCOMPARE(ops().count("POST /api/twilio/token"), 0);
        QCOMPARE(line->connects.size(), 0);
        QCOMPARE(ops().count("endMeetingSession"), 0); // no session was started
    }

    void twoQuickDialsShareOneLine()
    {
        AppState s;
        prepare(s);
        recordMeeting(s);
        // The second dial comes while the first is still opening the line. It has to wait for that
        // line and not open its own.
        s.addParticipant("5550101");
        s.addParticipant("5550102");
        QTRY_COMPARE(line->connects.size(), 1);
        line->current = LineState::live();
        QTRY_COMPARE(s.bridgePhase.get(), Bridge::live);
        clock->clock.advance(0.2);
        QTRY_COMPARE(ops().count("addMeetingParticipant"), 2);
        settle();
        QCOMPARE(ops().count("startMeetingSession"), 1);
        QCOMPARE(ops().count("POST /api/twilio/token"), 1);
        const QString room = *s.bridgeRoom.get();
        QStringList numbers;
        for (const QJsonObject& v : variablesOf("addMeetingParticipant")) {
            QCOMPARE(v.value("room").toString(), room);
            numbers << v.value("phoneNumber").toString();
        }
        // Sorted, because the test does not depend on which of the two dials reaches the service
        // first.
        numbers.sort();
        QCOMPARE(numbers, (QStringList{"5550101", "5550102"}));
        // A dial on the open line opens nothing more.
        s.addParticipant("5550103");
        QTRY_COMPARE(ops().count("addMeetingParticipant"), 3);
        QCOMPARE(ops().count("startMeetingSession"), 1);
        s.closeBridge();
    }

    void aLineThatNeverComesUpFailsAfterTwentySecondsAndEndsItsSession()
    {
        AppState s;
        prepare(s);
        recordMeeting(s);
        s.addParticipant("5550100");
        QTRY_COMPARE(line->connects.size(), 1);
        // Connecting and staying there: neither a failure nor a live line, so the time limit alone
        // can end the wait.
        line->current = LineState::connecting();
        const QString room = *s.bridgeRoom.get();
        QTRY_COMPARE(ops().count("heartbeatMeetingSession"), 1);
        settle();
        // 99 steps of 0.2 s make 19.8 s, just short of the limit, and the phase must still be
        // connecting. The one step after that brings it to 20 s.
        for (int i = 0; i < 99; ++i)
            clock->clock.advance(0.2);
        settle();
        QCOMPARE(s.bridgePhase.get(), Bridge::connecting);
        clock->clock.advance(0.2);
        QTRY_COMPARE(s.bridgePhase.get(),
                     Bridge::failed("This computer could not get on the meeting line. Try again."));
        QCOMPARE(s.bridgeRoom.get(), std::nullopt);
        // The room's session is ended at the service, and its heartbeat stops.
        QTRY_COMPARE(ops().count("endMeetingSession"), 1);
        QCOMPARE(variablesOf("endMeetingSession")[0], (QJsonObject{{"conferenceRoom", room}}));
        // Counted after the session has ended, so heartbeats sent during the 20 s do not matter.
        const int heartbeats = ops().count("heartbeatMeetingSession");
        // Three heartbeat intervals of 10 s without another beat.
        clock->clock.advance(30.0);
        settle();
        QCOMPARE(ops().count("heartbeatMeetingSession"), heartbeats);
        QCOMPARE(ops().count("addMeetingParticipant"), 0);
        // Closing afterwards has no room left to end.
        s.closeBridge();
        settle();
        QCOMPARE(ops().count("endMeetingSession"), 1);
    }

    void aFailedTokenFetchEndsTheStartedSession()
    {
        // The token is fetched after the session has been started, so this failure leaves a
        // session behind that has to be ended.
        backend->answer("POST", "/api/twilio/token", FakeResponse::withStatus(500));
        AppState s;
        prepare(s);
        recordMeeting(s);
        s.addParticipant("5550100");
        QTRY_COMPARE(s.bridgePhase.get().kind, Bridge::Kind::failed);
        QCOMPARE(s.bridgePhase.get().message,
                 QString("Could not add the participant: The operation could not be completed. "
                         "(Talvenor.APIServiceError error 0.)"));
        QCOMPARE(s.bridgeRoom.get(), std::nullopt);
        QTRY_COMPARE(ops().count("endMeetingSession"), 1);
        // The session that is ended must be the one that was started, in the same room.
        QCOMPARE(variablesOf("endMeetingSession")[0].value("conferenceRoom").toString(),
                 variablesOf("startMeetingSession")[0].value("conferenceRoom").toString());
        QCOMPARE(line->connects.size(), 0);
        clock->clock.advance(30.0);
        settle();
        // The heartbeat begins with the connect, which this attempt did not reach.
        QCOMPARE(ops().count("heartbeatMeetingSession"), 0);
    }

    void dialResultsWhileLive_data()
    {
        // Here the list is refreshed after a placed call alone. A refusal does not refresh it,
        // unlike in the table for addToCall().
        QTest::addColumn<FakeResponse>("answer");
        QTest::addColumn<std::optional<QString>>("message");
        QTest::addColumn<bool>("refreshed");
        const auto data = [](const QJsonValue& v) {
            return FakeResponse::json(QJsonDocument(QJsonObject{{"data", QJsonObject{{"addMeetingParticipant", v}}}}));
        };
        QTest::newRow("placed") << data(true) << std::optional<QString>() << true;
        QTest::newRow("refused")
            << data(false)
            << std::optional<QString>("Talvenor would not call 5550100. Check the number and your caller ID.") << false;
        QTest::newRow("the service's own text")
            << FakeResponse::json(
                   QJsonDocument(QJsonObject{{"errors", QJsonArray{QJsonObject{{"message", "Number blocked"}}}}}))
            << std::optional<QString>("Number blocked") << false;
        QTest::newRow("another failure")
            << FakeResponse::withStatus(500)
            << std::optional<QString>("Could not add the participant: The operation could not be completed. "
                                      "(Talvenor.APIServiceError error 0.)")
            << false;
    }
    void dialResultsWhileLive()
    {
        QFETCH(FakeResponse, answer);
        QFETCH(std::optional<QString>, message);
        QFETCH(bool, refreshed);
        AppState s;
        prepare(s);
        recordMeeting(s);
        // This dial just opens the line and uses the default answer. The one under test follows on
        // the open line, so opening and dialling cannot be confused.
        s.addParticipant("5550199");
        QTRY_COMPARE(line->connects.size(), 1);
        line->current = LineState::live();
        QTRY_COMPARE(s.bridgePhase.get(), Bridge::live);
        clock->clock.advance(0.2);
        QTRY_COMPARE(ops().count("addMeetingParticipant"), 1);
        QTRY_COMPARE(ops().count("meetingParticipants"), 2); // the heartbeat's and the dial's
        settle();
        // The count so far, so that the check at the end sees only what the second dial adds.
        const int listsBefore = ops().count("meetingParticipants");
        backend->answerGraphQL("addMeetingParticipant", answer);
        s.addParticipant("5550100");
        QTRY_COMPARE(ops().count("addMeetingParticipant"), 2);
        settle();
        QCOMPARE(s.addParticipantMessage.get(), message);
        QCOMPARE(s.bridgePhase.get(), Bridge::live); // only the dial failed
        QVERIFY(s.bridgeRoom.get().has_value());
        QCOMPARE(ops().count("meetingParticipants"), listsBefore + (refreshed ? 1 : 0));
        s.closeBridge();
    }

    void thePhoneLineFailingWhileOpen_data()
    {
        // Once the line has been live, ready and idle both mean that the computer has left the
        // call, and they share a sentence. A failed state brings its own.
        QTest::addColumn<LineState>("drop");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("hung up from the far end") << LineState::ready() << "The computer dropped out of the call.";
        QTest::newRow("the page went away") << LineState::idle() << "The computer dropped out of the call.";
        QTest::newRow("the line failed") << LineState::failed("The call dropped.") << "The call dropped.";
    }
    void thePhoneLineFailingWhileOpen()
    {
        QFETCH(LineState, drop);
        QFETCH(QString, sentence);
        Log::Capture log;
        AppState s;
        prepare(s);
        recordMeeting(s);
        s.addParticipant("5550100");
        QTRY_COMPARE(line->connects.size(), 1);
        line->current = LineState::live();
        QTRY_COMPARE(s.bridgePhase.get(), Bridge::live);
        clock->clock.advance(0.2); // the dial goes out before the line drops
        QTRY_COMPARE(ops().count("addMeetingParticipant"), 1);
        QTRY_COMPARE(ops().count("meetingParticipants"), 2);
        settle();
        log.clear();
        line->current = drop;
        QTRY_COMPARE(s.bridgePhase.get(), Bridge::failed(sentence));
        // Losing the phone line must not end the recording.
        QCOMPARE(s.meetingPhase.get(), AppState::MeetingPhase::recording);
        QVERIFY(s.meetingRecorder);
        // The room stays, and so does its heartbeat, until a dial or the close.
        QVERIFY(s.bridgeRoom.get().has_value());
        const int heartbeats = ops().count("heartbeatMeetingSession");
        // One heartbeat interval; the beat still goes out although the line has failed.
        clock->clock.advance(10.0);
        QTRY_COMPARE(ops().count("heartbeatMeetingSession"), heartbeats + 1);
        // A dial now hands the line's failure to the failure rule, which ends the room.
        const QString room = *s.bridgeRoom.get();
        // The dial does not reopen the line. It finds the failure, ends the session, and the
        // sentence stays as it was.
        s.addParticipant("5550101");
        QTRY_COMPARE(s.bridgeRoom.get(), std::nullopt);
        QCOMPARE(s.bridgePhase.get(), Bridge::failed(sentence));
        QTRY_COMPARE(ops().count("endMeetingSession"), 1);
        QCOMPARE(variablesOf("endMeetingSession")[0], (QJsonObject{{"conferenceRoom", room}}));
        s.closeBridge();
    }

    void anIdleLineWhileConnectingChangesNothing()
    {
        AppState s;
        prepare(s);
        recordMeeting(s);
        s.addParticipant("5550100");
        QTRY_COMPARE(line->connects.size(), 1);
        // Before the line was ever live, idle is no drop, in contrast to the table above, where
        // the same state after live ends the call.
        line->current = LineState::idle();
        line->current = LineState::connecting();
        settle();
        QCOMPARE(s.bridgePhase.get(), Bridge::connecting);
        s.closeBridge();
        clock->clock.advance(0.2); // the waiting dial finds the line closed and ends
    }

    void heartbeatEveryTenSecondsRefreshesTheList()
    {
        AppState s;
        prepare(s);
        recordMeeting(s);
        s.addParticipant("5550100");
        // The first beat goes out while the line is still connecting.
        QTRY_COMPARE(ops().count("heartbeatMeetingSession"), 1);
        const QString room = *s.bridgeRoom.get();
        line->current = LineState::live(); // the dial's wait ends, so the line stays
        QTRY_COMPARE(s.bridgePhase.get(), Bridge::live);
        QTRY_COMPARE(ops().count("meetingParticipants"), 1);
        settle();
        // Set after the first lists have come back empty, so the one entry seen below must come
        // from a later request.
        backend->answerGraphQLData("meetingParticipants", QJsonArray{participantJson("CA1", "5550100")});
        // 9.9 s and then 0.1 s: no beat just before the interval is over, and one exactly at 10 s.
        clock->clock.advance(9.9);
        settle();
        QCOMPARE(ops().count("heartbeatMeetingSession"), 1);
        clock->clock.advance(0.1);
        QTRY_COMPARE(ops().count("heartbeatMeetingSession"), 2);
        // The first heartbeat's list, the dial's refresh, the second heartbeat's list.
        QTRY_COMPARE(ops().count("meetingParticipants"), 3);
        settle();
        QCOMPARE(s.participants.get().size(), size_t(1));
        // A failing list keeps the last one.
        backend->answerGraphQL("meetingParticipants", FakeResponse::withStatus(500));
        clock->clock.advance(10.0);
        QTRY_COMPARE(ops().count("heartbeatMeetingSession"), 3);
        settle();
        QCOMPARE(s.participants.get().size(), size_t(1));
        // The beats carry the room of this line, unchanged from the first to the last.
        for (const QJsonObject& v : variablesOf("heartbeatMeetingSession"))
            QCOMPARE(v, (QJsonObject{{"conferenceRoom", room}}));
        s.closeBridge();
        settle();
        const int heartbeats = ops().count("heartbeatMeetingSession");
        // Three intervals after the close without another beat.
        clock->clock.advance(30.0);
        settle();
        QCOMPARE(ops().count("heartbeatMeetingSession"), heartbeats);
    }

    void removingAParticipantRefreshesWhateverTheAnswer()
    {
        AppState s;
        prepare(s);
        recordMeeting(s);
        // The room is set by hand, since removing someone needs a room name but no open phone
        // line.
        s.bridgeRoom = QString("meetconf-R");
        s.participants = std::vector<Participant>{{"CA1", "5550100", std::nullopt, "in-progress"}};
        // The removal fails, but the list is requested all the same; the default empty reply then
        // clears the entry.
        backend->answerGraphQL("removeMeetingParticipant", FakeResponse::withStatus(500));
        s.removeParticipant(s.participants.get()[0]);
        QTRY_VERIFY(s.participants.get().empty());
        QCOMPARE(variablesOf("removeMeetingParticipant")[0],
                 (QJsonObject{{"room", "meetconf-R"}, {"participantCallSid", "CA1"}}));
    }

    void closingTheLine()
    {
        Log::Capture log;
        AppState s;
        prepare(s);
        recordMeeting(s);
        // Off and without a room: no hang-up, no session to end.
        s.closeBridge();
        settle();
        QCOMPARE(line->hangUps, 0);
        QCOMPARE(ops().count("endMeetingSession"), 0);

        s.addParticipant("5550100");
        QTRY_COMPARE(line->connects.size(), 1);
        line->current = LineState::live();
        QTRY_COMPARE(s.bridgePhase.get(), Bridge::live);
        // The panel is open and shows a message, so the test can see closeBridge() put both away.
        s.showAddParticipant = true;
        s.addParticipantMessage = QString("x");
        const QString room = *s.bridgeRoom.get();
        log.clear();
        s.closeBridge();
        // Checked without waiting: the hang-up, the phase and the emptied list are done when
        // closeBridge() returns. The request to end the session follows afterwards.
        QCOMPARE(line->hangUps, 1);
        QCOMPARE(s.bridgePhase.get(), Bridge::off);
        QVERIFY(s.participants.get().empty());
        QCOMPARE(s.showAddParticipant.get(), false);
        QCOMPARE(s.addParticipantMessage.get(), std::nullopt);
        QCOMPARE(s.bridgeRoom.get(), std::optional<QString>(room)); // the meeting's end reads it
        QTRY_COMPARE(ops().count("endMeetingSession"), 1);
        // The line's later states no longer reach the closed line.
        line->current = LineState::failed("late");
        settle();
        QCOMPARE(s.bridgePhase.get(), Bridge::off);
        // The dial that waited for the line ends without dialling.
        clock->clock.advance(0.2);
        settle();
        QCOMPARE(ops().count("addMeetingParticipant"), 0);
    }

    void closingWhileOpeningLeavesNoSessionAndNoFailure()
    {
        AppState s;
        prepare(s);
        recordMeeting(s);
        s.addParticipant("5550100");
        s.closeBridge(); // before the service has answered the session's start
        // The start cannot be called back, so the session is ended once it has been answered,
        // although the line is already off.
        QTRY_COMPARE(ops().count("endMeetingSession"), 1);
        settle();
        QCOMPARE(s.bridgePhase.get(), Bridge::off);
        // Here no room is kept, whereas closing a line that was live keeps its room name for the
        // end of the meeting.
        QCOMPARE(s.bridgeRoom.get(), std::nullopt);
        QCOMPARE(line->connects.size(), 0);
        // Identical variables mean the same room in both requests.
        QCOMPARE(variablesOf("endMeetingSession")[0], variablesOf("startMeetingSession")[0]);
        // Time enough for a heartbeat or the 20 s limit to show itself if the attempt were still
        // alive.
        clock->clock.advance(30.0);
        settle();
        QCOMPARE(s.bridgePhase.get(), Bridge::off);
        QCOMPARE(ops().count("heartbeatMeetingSession"), 0);
    }

    void closingWhileADialWaitsEndsTheDialQuietly()
    {
        AppState s;
        prepare(s);
        recordMeeting(s);
        s.addParticipant("5550100");
        QTRY_COMPARE(line->connects.size(), 1);
        s.closeBridge();
        // 110 steps of 0.2 s make 22 s, past the 20 s limit, at which a dial still waiting would
        // have reported a failure over the closed line.
        for (int i = 0; i < 110; ++i)
            clock->clock.advance(0.2);
        settle();
        QCOMPARE(s.bridgePhase.get(), Bridge::off);
        QCOMPARE(ops().count("addMeetingParticipant"), 0);
    }

    // ---- the conference line carries the meeting microphone ---------------------------

    // While the line connects nothing is taken over; once it is live the meeting program's
    // sound is captured for the callers, the meeting microphone captures the user's
    // microphone, the recording takes its microphone channel from it, the callers' audio is
    // tapped and the virtual microphone is the default input. However the line ends, all of
    // it is undone and the user's default input is back; a recording that goes on gets
    // its own microphone input back.
    void theLineStartsAndStopsTheMeetingMicrophone_data()
    {
        // `end` picks how the line goes down, `phase` is what the controller must show then, and
        // `recorderMicrophone` is where the recording takes its microphone from afterwards.
        QTest::addColumn<QString>("end");
        QTest::addColumn<Bridge>("phase");
        QTest::addColumn<MicrophoneSource>("recorderMicrophone");
        const Bridge dropped = Bridge::failed("The computer dropped out of the call.");
        QTest::newRow("hung up from the far end") << "ready" << dropped << MicrophoneSource::engine;
        QTest::newRow("the page went away") << "idle" << dropped << MicrophoneSource::engine;
        QTest::newRow("the line failed") << "failed" << Bridge::failed("The call dropped.") << MicrophoneSource::engine;
        // The meeting ends with the line: its recorder is about to stop and keeps the tap.
        QTest::newRow("the meeting closes the line") << "close" << Bridge::off << MicrophoneSource::tap;
    }
    void theLineStartsAndStopsTheMeetingMicrophone()
    {
        QFETCH(QString, end);
        QFETCH(Bridge, phase);
        QFETCH(MicrophoneSource, recorderMicrophone);
        // Declared before the controller and therefore destroyed after it, so the simulated
        // devices are still there while the controller shuts down.
        MicrophoneDesk desk;
        Log::Capture log;
        AppState s;
        prepare(s);
        const auto recorder = recordMeetingWithMicrophone(s);
        // Names the program whose sound is to be captured for the callers.
        s.detectedMeeting = zoomMeeting;
        QCOMPARE(s.meetingMicrophoneDriverStatus.get(), MeetingMicrophoneDriver::Status::ready);

        s.addParticipant("5550100");
        QTRY_COMPARE(line->connects.size(), 1);
        // The condition is never true, so this simply lets half a second pass. The checks below
        // then show that connecting alone opens no device and captures nothing.
        driveUntil(s, [] { return false; }, 0.5);
        QCOMPARE(s.bridgePhase.get(), Bridge::connecting);
        QCOMPARE(s.meetingMicrophone.state.get(), MeetingMicrophone::State::off);
        QCOMPARE(desk.io.host.existing(), 0);
        QCOMPARE(desk.sys().playback().runningCaptures(), 0);
        QCOMPARE(desk.defaultUID(), builtInUID);

        line->current = LineState::live();
        QTRY_COMPARE(s.bridgePhase.get(), Bridge::live);
        // Being live is not enough: the capture of the meeting program's sound runs as separate
        // work, so both are waited for.
        QVERIFY(driveUntil(s, [&] { return startsSettled(s) && s.meetingMicrophone.state.get().isLive(); }));
        // The meeting program's sound goes to the callers.
        QCOMPARE(s.meetingAppAudioApp, std::optional<QString>("us.zoom.xos"));
        QVERIFY(s.meetingAppAudio.isRunning());
        QCOMPARE(desk.sys().playback().runningCaptures(), 1);
        QVERIFY(log.contains("[AppState] The callers hear Zoom (us.zoom.xos)"));
        // The callers come out of the virtual microphone, now the default input.
        QCOMPARE(s.meetingMicrophone.state.get(), MeetingMicrophone::State::live(false));
        QCOMPARE(s.meetingMicrophoneState.get(), MeetingMicrophone::State::live(false));
        QCOMPARE(desk.defaultUID(), AudioDevices::virtualMicrophoneUID);
        // Two devices run at once: the user's microphone, which is captured, and the feed, whose
        // start made the virtual microphone appear.
        QVERIFY(desk.io.host.isRunning(builtInUID));
        QVERIFY(desk.io.host.isRunning(AudioDevices::virtualFeedUID));
        QCOMPARE(s.meetingMicrophone.physical.get()->uid, builtInUID);
        QVERIFY(s.voiceClient.phoneTapWanted());
        // The default input is now the virtual microphone, so the phone side is given the user's
        // own microphone by name.
        QCOMPARE(s.voiceClient.preferredMicrophoneName(), std::optional<QString>("Built-in Microphone"));
        QCOMPARE(recorder->microphoneSource(), MicrophoneSource::tap);
        QCOMPARE(DefaultsStore::standard().storedBool(MeetingMicrophone::keyActive), std::optional<bool>(true));
        // Zoom moves to the default input: the popover says the guests hear the callers.
        desk.sys().setRecordingStreams({RecordingStream{300, virtualMicID, {}, {}, "zoom", 4242, false}});
        // A recording stream on the virtual microphone from process 4242, the Zoom of the desk,
        // turns live(false) into live(true).
        QVERIFY(driveUntil(s, [&] { return s.meetingMicrophoneState.get() == MeetingMicrophone::State::live(true); }, 1));
        QCOMPARE(s.meetingMicrophoneLine()->text, QString("Zoom hears your callers through Talvenor Microphone."));
        // The stream is taken away again, so the simulated Zoom no longer holds the virtual
        // microphone when the line ends.
        desk.sys().setRecordingStreams({});

        if (end == "close")
            s.closeBridge();
        else if (end == "failed")
            line->current = LineState::failed("The call dropped.");
        else
            line->current = end == "idle" ? LineState::idle() : LineState::ready();
        QTRY_COMPARE(s.bridgePhase.get(), phase);
        // The phase changes first; giving back the devices and the default input is work that goes
        // on for a while after it.
        QVERIFY(driveUntil(s, [&] { return stopsSettled(s) && s.meetingMicrophone.state.get() == MeetingMicrophone::State::off; }));
        QCOMPARE(s.meetingMicrophoneState.get(), MeetingMicrophone::State::off);
        QCOMPARE(desk.defaultUID(), builtInUID);
        QCOMPARE(desk.io.host.existing(), 0);
        QVERIFY(!s.meetingAppAudio.isRunning());
        QCOMPARE(desk.sys().playback().runningCaptures(), 0);
        QCOMPARE(s.meetingAppAudioApp, std::nullopt);
        QVERIFY(!s.voiceClient.phoneTapWanted());
        QCOMPARE(s.voiceClient.preferredMicrophoneName(), std::nullopt);
        // On a dropped line the recording continues and needs its own input again. When the
        // meeting itself closes the line, the source is left at the tap.
        QCOMPARE(recorder->microphoneSource(), recorderMicrophone);
        QCOMPARE(s.meetingPhase.get(), AppState::MeetingPhase::recording);
        // The note of the user's original input must be gone once that input is restored.
        QVERIFY(!DefaultsStore::standard().contains(MeetingMicrophone::keyOriginal));
        // No listener may stay behind on the sound server.
        QCOMPARE(desk.sys().listenerCount(), 0);
        // After a drop the room is still open and has to be closed here; in the last row that has
        // already happened.
        if (end != "close")
            s.closeBridge();
        QVERIFY(driveUntil(s, [&] { return stopsSettled(s); }));
    }

    // A meeting microphone that failed is tried again when the line comes up again.
    void aFailedMeetingMicrophoneIsTriedAgainWhenTheLineComesBack()
    {
        MicrophoneDesk desk;
        // Set before the line opens, since the start that follows is the one that must fail.
        desk.publishes = false; // the host never publishes the virtual microphone
        AppState s;
        prepare(s);
        recordMeetingWithMicrophone(s);
        s.detectedMeeting = zoomMeeting;
        openLiveLine(s);
        // Failed is waited for as a result of its own. The start gives up on the virtual clock, so
        // the wait costs hardly any real time.
        QVERIFY(driveUntil(s, [&] { return startsSettled(s) && s.meetingMicrophone.state.get().kind == MeetingMicrophone::State::Kind::failed; }));
        QCOMPARE(s.meetingMicrophoneState.get(), MeetingMicrophone::State::failed("Talvenor Microphone did not appear."));
        QCOMPARE(s.meetingMicrophoneLine()->text, QString("Talvenor Microphone did not appear."));
        // A start that failed halfway leaves no device open, and the default input is still the
        // user's.
        QCOMPARE(desk.io.host.existing(), 0);
        QCOMPARE(desk.defaultUID(), builtInUID);
        QVERIFY(s.meetingAppAudio.isRunning()); // the callers still hear the meeting

        desk.publishes = true;
        line->current = LineState::connecting(); // the line reconnects: nothing happens
        line->current = LineState::live();
        // The dial is not repeated; the line turning live again is what sets off the new attempt.
        QVERIFY(driveUntil(s, [&] { return startsSettled(s) && s.meetingMicrophone.state.get().isLive(); }));
        QCOMPARE(desk.defaultUID(), AudioDevices::virtualMicrophoneUID);
        QVERIFY(s.voiceClient.phoneTapWanted());

        // The second attempt must be undone as completely as one that succeeded at once.
        s.closeBridge();
        QVERIFY(driveUntil(s, [&] { return stopsSettled(s) && s.meetingMicrophone.state.get() == MeetingMicrophone::State::off; }));
        QCOMPARE(desk.defaultUID(), builtInUID);
        QCOMPARE(desk.io.host.existing(), 0);
        QVERIFY(!s.meetingAppAudio.isRunning());
    }

    // A line that fails before it was ever live has nothing to undo and starts nothing.
    void aLineThatFailsWhileConnectingStartsNothing()
    {
        MicrophoneDesk desk;
        AppState s;
        prepare(s);
        recordMeetingWithMicrophone(s);
        s.detectedMeeting = zoomMeeting;
        s.addParticipant("5550100");
        QTRY_COMPARE(line->connects.size(), 1);
        // The failure comes while the dial still waits for the line, so nothing belonging to a
        // live line has been started.
        line->current = LineState::failed("No line.");
        // The waiting dial hands the failure on at its next look, which ends the room.
        QVERIFY(driveUntil(s, [&] { return !s.bridgeRoom.get() && stopsSettled(s); }, 1));
        QCOMPARE(s.bridgePhase.get(), Bridge::failed("No line."));
        QCOMPARE(s.meetingMicrophone.state.get(), MeetingMicrophone::State::off);
        // Nothing was started, so there is no stop under way either.
        QVERIFY(!s.meetingMicrophoneStop);
        QCOMPARE(desk.io.host.existing(), 0);
        QCOMPARE(desk.sys().playback().runningCaptures(), 0);
        QCOMPARE(desk.defaultUID(), builtInUID);
        s.closeBridge();
    }
};

// Creates the application object, which the event loop calls and timers in the tests depend on,
// and runs the private slots.
QTEST_MAIN(AppStateConferenceTest)
#include "AppStateConferenceTest.moc"
