// Renders every floater in a table of states, light and dark, on the floating panel's
// surface, to PNG files for a reviewer to look at (test output, never compared with a
// reference), and checks each as it stands: no text is cut, every control Tab reaches has
// an accessible name. Run once at 1x and once at 2x (QT_SCALE_FACTOR=2; the files then end
// in "@2x"). Written to $TALVENOR_SCREENSHOTS_DIR/floaters, or screenshots/floaters under
// the test's working directory.

#include "app/AppState.h"
#include "audio/AudioInputSelection.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimDesktop.h"
#include "support/TestEnv.h"
#include "ui/floating/FloaterRoot.h"
#include "ui/floating/FloaterRouter.h"
#include "ui/floating/FloatingWindowController.h"
#include "../ViewSweep.h"
#include "FloatersTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>

using namespace talvenor;
using namespace talvenor::test;

namespace {

// Picks and creates the folder for the pictures. Each row calls it again, which does no harm
// because mkpath() also succeeds when the folder is there. Its result is not looked at here: a
// folder that cannot be made shows up as a failed image.save() in renders().
QString outputDir()
{
    // qgetenv() gives an empty array both for an unset variable and for one set to nothing, so
    // both cases take the default folder.
    const QByteArray configured = qgetenv("TALVENOR_SCREENSHOTS_DIR");
    const QString base = configured.isEmpty() ? QDir::current().filePath(QStringLiteral("screenshots"))
                                              : QString::fromLocal8Bit(configured);
    // The subfolder is appended to a configured base as well, so floaters stay apart from other
    // pictures kept under the same base.
    const QString dir = QDir(base).filePath(QStringLiteral("floaters"));
    QDir().mkpath(dir);
    return dir;
}

using Setup = std::function<void(AppState&)>;

// One picture to take. The name becomes part of the row's tag and of the file name, so it has to
// be unique and valid in a path. The kind is what the router must choose once setup has run;
// renders() checks it before it draws.
struct GalleryState {
    const char* name;
    FloaterKind kind;
    Setup setup;
};

// Has static storage, so the setup lambda below can use it without a capture.
const QString longTranscript = QStringLiteral(
    "So the plan for Thursday is simple: we meet at the harbour at nine, take the ferry across, walk up to the "
    "lighthouse, have lunch at the little cafe by the church, and then we come back on the four o'clock boat so "
    "that everyone is home before dark, unless the weather turns, in which case we stay in town and visit the "
    "museum instead, which has the new exhibition about the old shipyards");

// The table of states. Each setup gets a freshly built AppState, so it writes just the fields that
// differ from a new one and no row depends on the row before it. The exception is
// AudioInputSelection, which is shared by the process and is put back at the end of renders().
QList<GalleryState> galleryStates()
{
    return {
        {"listening-connecting", FloaterKind::listening, [](AppState& s) { s.isConnecting = true; }},
        {"listening-recording", FloaterKind::listening,
         [](AppState& s) {
             s.isRecording = true;
             // Counted back from the shared clock, not from wall time, so the elapsed time is the
             // same in each run: 83 seconds read as 1:23.
             s.recordingStartTime = Clock::shared().date().addSecs(-83);
             s.levelMeter.push(0.3);
             s.levelMeter.push(0.7);
             s.levelMeter.push(0.5);
         }},
        {"listening-cloud-slow", FloaterKind::listening,
         [](AppState& s) {
             s.isRecording = true;
             // A stalled cloud takes the place of the elapsed time even though the recording goes
             // on, so both flags are set.
             s.cloudStalled = true;
         }},
        {"listening-expanded-empty", FloaterKind::listening,
         [](AppState& s) {
             s.isRecording = true;
             // With no live text, the open panel shows its placeholder sentence.
             s.floaterExpanded = true;
         }},
        {"listening-expanded-long", FloaterKind::listening,
         [](AppState& s) {
             s.isRecording = true;
             s.floaterExpanded = true;
             // Engine and input mode pick the panel's two small texts: the local engine gives "On
             // this computer", streaming gives "Typed as you speak."
             s.isUsingLocalEngine = true;
             s.inputMode = InputMode::streaming;
             s.liveTranscription = longTranscript;
         }},
        {"template-busy", FloaterKind::templateBusy, [](AppState& s) { s.isProcessingTemplate = true; }},
        {"notice", FloaterKind::notice, [](AppState& s) { s.dictationNotice = QStringLiteral("Talvenor is in your words"); }},
        {"result", FloaterKind::result,
         [](AppState& s) {
             s.showSuggestions = true;
             // The offer's ring counts from 8 seconds, so 5 left draws 5/8 of the circle.
             s.suggestionDismissRemainingSeconds = 5;
         }},
        {"result-expanded", FloaterKind::result,
         [](AppState& s) {
             s.showSuggestions = true;
             s.floaterExpanded = true;
             s.resultTitle = QStringLiteral("Inserted, cleaned up");
         }},
        {"result-expanded-templates", FloaterKind::result,
         [](AppState& s) {
             s.showSuggestions = true;
             s.floaterExpanded = true;
             // The template menu needs both the cloud and at least one mode to offer; with either
             // one gone the panel leaves its place blank.
             s.suggestionUsesCloud = true;
             s.availableModes = std::vector<ModeInfo>{{QStringLiteral("m1"), QStringLiteral("Meeting notes"), {}, {}, {}}};
         }},
        {"result-rewriting", FloaterKind::result,
         [](AppState& s) {
             s.showSuggestions = true;
             // A running rewrite swaps the result strip for the busy strip, and the style below
             // chooses its words: "improve" reads "Improving…".
             s.isApplyingSuggestion = true;
             s.applyingStyle = QStringLiteral("improve");
         }},
        {"word-question", FloaterKind::wordFixAsk,
         [](AppState& s) {
             s.wordFixAsk = WordFix{QStringLiteral("Talvenor"), QStringLiteral("tall ven or")};
             // The question's ring counts from 20 seconds, so 14 left draws 0.7 of the circle.
             s.wordFixAskRemainingSeconds = 14;
         }},
        {"word-question-unheard", FloaterKind::wordFixAsk,
         [](AppState& s) {
             // An empty second part means nothing else was heard, which switches the subtitle to
             // "Dictation will spell it this way".
             s.wordFixAsk = WordFix{QStringLiteral("Kuressaare"), QString()};
             s.wordFixAskRemainingSeconds = 20;
         }},
        {"sign-in", FloaterKind::loginPrompt, [](AppState& s) { s.showLoginPrompt = true; }},
        {"incoming-call", FloaterKind::incomingCall,
         [](AppState& s) { s.incomingCall = AppState::IncomingCall{QStringLiteral("+3725550100"), QStringLiteral("Mari")}; }},
        {"incoming-call-unknown", FloaterKind::incomingCall,
         [](AppState& s) { s.incomingCall = AppState::IncomingCall{QStringLiteral("+3725550100"), std::nullopt}; }},
        {"call-picker", FloaterKind::callPicker, [](AppState& s) { s.callPhase = AppState::CallPhase::picking; }},
        {"call-picker-suggested", FloaterKind::callPicker,
         [](AppState& s) {
             s.callPhase = AppState::CallPhase::picking;
             // One person with a name and one with a number alone, so both forms of the entry are
             // in the picture.
             s.suggestedPeople = {{QStringLiteral("+3725550101"), QStringLiteral("Mari Tamm")},
                                  {QStringLiteral("+3725550102"), std::nullopt}};
         }},
        {"call-picker-long-microphone", FloaterKind::callPicker,
         [](AppState& s) {
             s.callPhase = AppState::CallPhase::picking;
             // Selects the device with the long name that renders() adds to the simulated audio
             // system. This choice lives outside AppState and would outlast the row if renders()
             // did not clear it.
             AudioInputSelection::shared().preferredUID = QStringLiteral("fifo");
         }},
        {"call-dialing", FloaterKind::callPill, [](AppState& s) { s.callPhase = AppState::CallPhase::dialing(QStringLiteral("Ada")); }},
        {"call-live", FloaterKind::callPill,
         [](AppState& s) {
             s.callPhase = AppState::CallPhase::live(QStringLiteral("Ada"));
             s.canAddParticipants = true;
             s.callParticipants = {{QStringLiteral("CA1"), QStringLiteral("+3725550101"), QStringLiteral("Mari"),
                                    QStringLiteral("in-progress")}};
         }},
        {"call-failed", FloaterKind::callResult, [](AppState& s) { s.callPhase = AppState::CallPhase::failed(QStringLiteral("The call could not be set up.")); }},
        {"meeting-question", FloaterKind::meetingAsk,
         [](AppState& s) {
             s.detectedMeeting = MeetingWatch::Meeting{QStringLiteral("Weekly planning"), QStringLiteral("us.zoom.xos")};
             // Reads the meeting stored on the line before, so the two assignments cannot trade
             // places.
             s.meetingAsk = AppState::MeetingAsk::start(*s.detectedMeeting.get());
             s.meetingAskRemainingSeconds = 14;
         }},
        {"meeting-question-call", FloaterKind::meetingAsk,
         [](AppState& s) {
             s.detectedMeeting = MeetingWatch::Meeting{QStringLiteral("Signal"), QStringLiteral("org.whispersystems.signal-desktop")};
             s.meetingAsk = AppState::MeetingAsk::start(*s.detectedMeeting.get());
             s.meetingAskRemainingSeconds = 20;
         }},
        {"meeting-setup", FloaterKind::meetingPill, [](AppState& s) { s.meetingPhase = AppState::MeetingPhase::setup; }},
        {"meeting-starting", FloaterKind::meetingPill, [](AppState& s) { s.meetingPhase = AppState::MeetingPhase::starting; }},
        {"meeting-recording", FloaterKind::meetingPill,
         [](AppState& s) {
             s.meetingPhase = AppState::MeetingPhase::recording;
             s.meetingLevelMeter.push(0.6);
             s.canAddParticipants = true;
         }},
        {"meeting-recording-long-microphone", FloaterKind::meetingPill,
         [](AppState& s) {
             s.meetingPhase = AppState::MeetingPhase::recording;
             AudioInputSelection::shared().preferredUID = QStringLiteral("fifo");
         }},
        {"meeting-recording-muted-people", FloaterKind::meetingPill,
         [](AppState& s) {
             s.meetingPhase = AppState::MeetingPhase::recording;
             s.meetingMuted = true;
             s.meetingAudioHint = QStringLiteral("Use headphones so the callers do not hear themselves");
             s.bridgePhase = AppState::BridgePhase::live;
             // Neither caller has a name, and their statuses differ, so the list is drawn with an
             // active entry and a finished one.
             s.participants = {{QStringLiteral("CA1"), QStringLiteral("+3725550101"), std::nullopt, QStringLiteral("in-progress")},
                               {QStringLiteral("CA2"), QStringLiteral("+3725550102"), std::nullopt, QStringLiteral("completed")}};
         }},
        {"meeting-over-question", FloaterKind::meetingPill,
         [](AppState& s) {
             s.meetingPhase = AppState::MeetingPhase::recording;
             s.detectedMeeting = MeetingWatch::Meeting{QStringLiteral("FaceTime"), QStringLiteral("com.apple.FaceTime")};
             // An end question has no floater of its own: the recording phase is what selects the
             // meeting pill, and the question comes on top of it. That is why this row expects
             // meetingPill and not meetingAsk.
             s.meetingAsk = AppState::MeetingAsk::end(*s.detectedMeeting.get());
             s.meetingAskRemainingSeconds = 9;
         }},
        {"meeting-uploading", FloaterKind::meetingResult, [](AppState& s) { s.meetingPhase = AppState::MeetingPhase::uploading; }},
        {"meeting-saved", FloaterKind::meetingResult, [](AppState& s) { s.meetingPhase = AppState::MeetingPhase::saved(QStringLiteral("rec-1")); }},
        {"meeting-failed", FloaterKind::meetingResult, [](AppState& s) { s.meetingPhase = AppState::MeetingPhase::failed(QStringLiteral("Could not start.")); }},
    };
}

} // namespace

// QTest columns need a metatype for their type. The macro specializes a Qt template, so it must
// stand at global scope, after the anonymous namespace has closed.
Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(FloaterKind)

class FloaterGalleryTest : public QObject {
    Q_OBJECT

    TestEnv env;
    // A member, so the simulated desktop is there before the first row and outlives each row's
    // AppState and panel.
    SimDesktop desktop;
    RecordingFloaterOperations ops;

private slots:
    // Runs once, ahead of the rows, so the headless flag is in force before the first AppState is
    // built.
    void initTestCase()
    {
        LaunchFlags flags;
        flags.isHeadless = true;
        LaunchFlags::overrideForTesting(flags);
    }

    // Makes two rows of each state, one per theme. The tag, such as "notice-dark", is also the
    // file name that renders() writes.
    void renders_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<FloaterKind>("kind");
        QTest::addColumn<bool>("dark");
        for (const GalleryState& state : galleryStates()) {
            for (bool dark : {false, true}) {
                const QString name = QString::fromLatin1(state.name) + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
                QTest::newRow(qPrintable(name)) << state.setup << state.kind << dark;
            }
        }
    }
    // Builds one floater in a panel as the row describes, checks it, saves its picture and then
    // checks the picture's brightness. The checks on texts and names come before the save, so a
    // row that fails them writes no new file.
    void renders()
    {
        QFETCH(Setup, setup);
        QFETCH(FloaterKind, kind);
        QFETCH(bool, dark);
        env.resetDefaults();
        // The simulated audio and clock are installed outside the inner block, so AppState and the
        // panel are gone before either is taken away.
        SimAudioSystem::Installed audio;
        audio.system.addDevice({1, QStringLiteral("usb"), QStringLiteral("USB Microphone")});
        audio.system.addDevice({2, QStringLiteral("fifo"), QStringLiteral("Unix FIFO source /tmp/talvenor-microphone")});
        VirtualClock::Installed clock;
        {
            AppState appState;
            // Runs before the root is made, so the floater is built directly in its final state
            // and the picture does not catch it in the middle of a change.
            setup(appState);
            FloatingPanel panel;
            // Set before the root becomes a child of the panel, so its widgets start out with the
            // row's theme.
            panel.setPalette(floaterPalette(dark));
            auto* layout = new QVBoxLayout(&panel);
            layout->setContentsMargins(0, 0, 0, 0);
            QSizeF size;
            // The root already reports its size from its constructor. The variable must therefore
            // exist by now, and it holds the real size right after this statement.
            auto* root = new FloaterRoot(appState, ops, [&](const QSizeF& s) { size = s; }, &panel);
            layout->addWidget(root);
            QCOMPARE(root->kind(), kind);
            // The radius can depend on the height as well as on the shape, so this has to wait for
            // the reported size.
            panel.setCornerRadius(FloaterRouter::cornerRadius(root->shape(), size.height()));
            panel.resize(size.toSize());
            root->refresh();
            QCoreApplication::processEvents();
            panel.show();
            QVERIFY(QTest::qWaitForWindowExposed(&panel));
            QCoreApplication::processEvents();
            const QStringList clipped = test::clippedTexts(&panel);
            QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QStringLiteral("; "))));
            const QStringList unnamed = test::unnamedControls(&panel);
            QVERIFY2(unnamed.isEmpty(), qPrintable(QStringLiteral("unnamed: ") + unnamed.join(QStringLiteral(", "))));
            const QImage image = panel.grab().toImage();
            // The picture is measured in device pixels. At 2x a strip of 340 x 44 is grabbed as
            // 680 x 88, and dividing by the ratio brings it back to the reported size.
            QCOMPARE(image.size() / image.devicePixelRatio(), size.toSize());
            const QString file = QDir(outputDir()).filePath(QString::fromLatin1(QTest::currentDataTag())
                                                            + test::scaleSuffix(&panel) + QStringLiteral(".png"));
            QVERIFY(image.save(file));
            // The surface has the theme's brightness.
            double sum = 0;
            int counted = 0;
            // Every second pixel in both directions, a quarter of them, is enough for an average.
            for (int y = 0; y < image.height(); y += 2) {
                for (int x = 0; x < image.width(); x += 2) {
                    const QColor c = image.pixelColor(x, y);
                    // Leaves out the see-through corners and soft edges, whose colour says little
                    // about the surface. Alpha runs from 0 to 255.
                    if (c.alpha() > 200) {
                        sum += c.lightness();
                        ++counted;
                    }
                }
            }
            // Without this an empty picture would divide 0 by 0. The result is not a number,
            // compares as not below 128, and would let the light rows pass.
            QVERIFY(counted > 0);
            // Lightness runs from 0 to 255, so 128 is the middle: a dark surface has to average
            // below it and a light one at or above it.
            QCOMPARE(sum / counted < 128, dark);
            panel.hide();
        }
        // Undoes the choice made by the long-microphone rows while the simulated audio system is
        // still installed, then lets queued reactions to the change run.
        AudioInputSelection::shared().preferredUID = std::nullopt;
        QCoreApplication::processEvents();
    }
};

// Supplies main() with a QApplication. The .moc include that follows is needed because a class
// with Q_OBJECT is defined in this .cpp.
QTEST_MAIN(FloaterGalleryTest)
#include "FloaterGalleryTest.moc"
