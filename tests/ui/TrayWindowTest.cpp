/*
 * Tests the tray icon, the tray window and its engine section at two levels. The presenters are
 * plain functions from a state struct to a model, so tables of states can be checked without
 * widgets. The widget tests then build the real window over an application state and an operations
 * object that notes calls as text. State changes reach the drawn window on a later turn of the
 * event loop, while clicks act and settings are stored at once, so some checks wait and others
 * must not. Shared services, the icon's cache and the simulated desktop are reset around each test
 * row.
 */
#include "app/AppState.h"
#include "app/ShortcutStore.h"
#include "foundation/DefaultsStore.h"
#include "platform/VirtualKeys.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimWebAuth.h"
#include "recognition/ModelManager.h"
#include "services/AccountServices.h"
#include "support/TestEnv.h"
#include "ui/windows/ByteCountFormat.h"
#include "ui/windows/EngineSection.h"
#include "ui/windows/MenuBarIcon.h"
#include "ui/windows/MenuBarPresenter.h"
#include "ui/windows/MenuBarView.h"
#include "ui/windows/OnboardingWindowController.h"
#include "ui/windows/SettingsView.h"
#include "WindowsTestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrlQuery>

using namespace talvenor;
using test::child;
using test::shownIn;

namespace {

// Renders the icon at its size in points for one pixel density: 18 points give 18 pixels at
// density 1 and 36 at density 2.
QImage imageAt(const QIcon& icon, qreal dpr)
{
    return icon.pixmap(QSize(MenuBarIcon::pointSize, MenuBarIcon::pointSize), dpr).toImage();
}

// Turns a position in points into a pixel by scaling and cutting off the fraction: 15.25 points at
// density 2 is 30.5, so pixel 30.
int alphaAt(const QImage& image, QPointF points, qreal dpr)
{
    return qAlpha(image.pixel(int(points.x() * dpr), int(points.y() * dpr)));
}

// Looks at alpha only, because in a mask the shape is carried by opacity and not by colour. It
// stops at the first pixel that is not fully transparent.
bool anyInk(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                return true;
    return false;
}

// Makes a descriptor with one file per given size, named f0, f1 and so on. The sizes add up to the
// download size the engine section shows, and the default is a single file of 312.5 MB.
ModelDescriptor model(const QString& id, const QStringList& languages, QList<qint64> sizes = {312'500'000})
{
    ModelDescriptor m;
    m.id = id;
    m.name = id;
    m.languages = languages;
    m.engine = QStringLiteral("transducer");
    m.license = QStringLiteral("MIT");
    m.attribution = QStringLiteral("Made by someone, https://127.0.0.1/") + id;
    int n = 0;
    for (qint64 bytes : sizes)
        m.files << ModelDescriptor::File{QStringLiteral("f%1").arg(n++), QUrl(QStringLiteral("https://127.0.0.1:9/f")),
                                         QString(64, QLatin1Char('0')), bytes};
    return m;
}

// Starts from the struct's defaults and signs in, so a test changes only the fields it is about.
// The one-letter shortcuts are markers that could not be mistaken for real ones.
MenuBarState signedInState()
{
    MenuBarState s;
    s.isAuthenticated = true;
    s.pasteShortcut = QStringLiteral("P");
    s.streamShortcut = QStringLiteral("S");
    return s;
}

// Turns the visibility flags into one string, so a table row can state the whole set of rows at
// once. Names come out in this list's order, whatever the state, so expected strings have to
// follow it as well.
QString visibleRows(const MenuBarModel& m)
{
    QStringList rows;
    const std::pair<const char*, const MenuRowModel*> all[] = {
        {"autoPaste", &m.autoPaste}, {"stream", &m.stream}, {"autoClean", &m.autoClean},
        {"compactCountdown", &m.compactCountdown}, {"call", &m.call}, {"meeting", &m.meeting},
        {"microphone", &m.microphone}, {"detectMeetings", &m.detectMeetings}, {"ring", &m.ring}};
    for (const auto& [name, row] : all)
        if (row->visible)
            rows << QString::fromLatin1(name);
    return rows.join(QLatin1Char(' '));
}

} // namespace

// Each test row gets a new desktop. The tests that build a window keep it as a local, along with
// its application state, so both are gone before cleanup() runs.
class TrayWindowTest : public QObject {
    Q_OBJECT
private:
    test::TestEnv env;
    std::unique_ptr<SimDesktop> desktop;

private slots:
    void initTestCase()
    {
        qputenv("TALVENOR_MODELS_URL", "https://127.0.0.1:9");
        qputenv("TALVENOR_SERVICE_URL", "https://127.0.0.1:9");
    }
    void init()
    {
        // These objects live as long as the process, so anything one test changes would show in
        // the next. The icon is among them because it keeps finished images and a list of artwork
        // places, which one test replaces.
        env.resetDefaults();
        desktop = std::make_unique<SimDesktop>();
        AuthService::shared().isAuthenticated = false;
        AuthService::shared().userEmail = std::nullopt;
        ShortcutStore::shared().reset(ShortcutAction::paste);
        ShortcutStore::shared().reset(ShortcutAction::stream);
        MenuBarIcon::resetForTesting();
    }
    void cleanup()
    {
        AuthService::shared().isAuthenticated = false;
        // Deleted directly, since the guide may still be in the middle of a fade, and before the
        // desktop it was shown on.
        if (QWidget* guide = OnboardingWindowController::panel())
            delete guide;
        desktop.reset();
    }

    // ---- tray picture --------------------------------------------------------

    void trayPictureShowsTheDotOnlyWhenSomethingWaitsAndNothingRecords_data()
    {
        // The key column joins two flags, recording and dot. Recording suppresses the dot, so
        // "true-true" never appears, and it makes no difference whether a meeting, an update or
        // both are waiting.
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("meetingWaiting");
        QTest::addColumn<bool>("updateWaiting");
        QTest::addColumn<QString>("key");
        QTest::newRow("idle") << false << false << false << "false-false";
        QTest::newRow("an update waits") << false << false << true << "false-true";
        QTest::newRow("a meeting waits") << false << true << false << "false-true";
        QTest::newRow("both wait") << false << true << true << "false-true";
        QTest::newRow("recording") << true << false << false << "true-false";
        QTest::newRow("recording while a meeting waits") << true << true << false << "true-false";
        QTest::newRow("recording while an update waits") << true << false << true << "true-false";
    }
    void trayPictureShowsTheDotOnlyWhenSomethingWaitsAndNothingRecords()
    {
        QFETCH(bool, recording);
        QFETCH(bool, meetingWaiting);
        QFETCH(bool, updateWaiting);
        QFETCH(QString, key);
        const bool dot = MenuBarIcon::showsDot(recording, meetingWaiting, updateWaiting);
        QCOMPARE(MenuBarIcon::cacheKey(recording, dot), key);

        const QIcon icon = MenuBarIcon::image(recording, meetingWaiting, updateWaiting);
        // A mask icon carries only a shape, which lets the platform choose the colour.
        QVERIFY(icon.isMask());
        // The dot is centred at 15.25, 15 with a radius of 2.6, and the cleared area around it has
        // a radius of 3.6. The ring point lies 2.2 away on both axes, about 3.1 in a straight
        // line, so it falls between the two.
        const QPointF centre = MenuBarIcon::dotRect().center();
        // Inside the cleared ring, just outside the dot.
        const QPointF ring = centre - QPointF(2.2, 2.2);
        for (qreal dpr : {1.0, 2.0}) {
            const QImage image = imageAt(icon, dpr);
            QCOMPARE(image.width(), int(18 * dpr));
            if (dot) {
                QVERIFY2(alphaAt(image, centre, dpr) > 200, "the dot's centre is opaque");
                // A single-density pixel is wider than the 1-point ring.
                if (dpr == 2.0)
                    QCOMPARE(alphaAt(image, ring, dpr), 0);
            } else {
                // Without a dot, the idle and recording artwork must both be empty at this spot,
                // so the check would catch a dot drawn by mistake.
                QCOMPARE(alphaAt(image, centre, dpr), 0);
            }
        }
    }

    void theDotSitsInTheLowerRightCornerWithItsRing()
    {
        // 0.15 from the right edge, 0.4 above the bottom edge, a 1-point ring around it.
        QCOMPARE(MenuBarIcon::dotRect(), QRectF(12.65, 12.4, 5.2, 5.2));
        // The cleared area is the dot's rectangle grown by 1 on each side: 12.65 becomes 11.65 and
        // 5.2 becomes 7.2. It reaches past the 18-point picture on the right and at the bottom.
        QCOMPARE(MenuBarIcon::clearedRect(), QRectF(11.65, 11.4, 7.2, 7.2));
        // The right edge is 12.65 + 5.2 = 17.85, which leaves 0.15. Decimal fractions like these
        // are not exact in binary, hence the tolerant comparison here and below.
        QVERIFY(qFuzzyCompare(18 - MenuBarIcon::dotRect().right(), 0.15));
        QVERIFY(qFuzzyCompare(18 - MenuBarIcon::dotRect().bottom(), 0.4));
    }

    void theSameFlagsGiveTheSameImage()
    {
        // Three input flags come down to three pictures: idle, idle with the dot, and recording.
        // An equal cache key means the very same stored icon, not just one with equal pixels, so
        // repeated calls need no new drawing.
        const QIcon first = MenuBarIcon::image(false, true, false);
        QCOMPARE(MenuBarIcon::image(false, true, false).cacheKey(), first.cacheKey());
        // The idle picture with the dot is one image, whatever waits.
        QCOMPARE(MenuBarIcon::image(false, false, true).cacheKey(), first.cacheKey());
        QCOMPARE(MenuBarIcon::image(true, true, true).cacheKey(), MenuBarIcon::image(true, false, false).cacheKey());
        // Guards against a cache that hands out one picture for everything, which the equalities
        // above would accept.
        QVERIFY(MenuBarIcon::image(false, false, false).cacheKey() != first.cacheKey());
    }

    void artworkIsFoundInOrderAndFallsBack_data()
    {
        QTest::addColumn<QString>("setup");
        // The number of sizes the icon offers. It is 1 only when a single-density file is found
        // alone; the drawn symbol and even the empty picture come in both densities.
        QTest::addColumn<int>("densities");
        QTest::addColumn<bool>("inked");
        QTest::addColumn<bool>("fullSquare"); // the working-directory test file is a full square
        QTest::newRow("built-in artwork, both densities") << "builtIn" << 2 << true << false;
        QTest::newRow("only the working directory has it") << "workingDirectory" << 2 << true << true;
        QTest::newRow("no double-density file") << "singleOnly" << 1 << true << true;
        QTest::newRow("no artwork: the drawn symbol") << "none" << 2 << true << false;
        QTest::newRow("no artwork and no symbol: empty") << "nothing" << 2 << false << false;
    }
    void artworkIsFoundInOrderAndFallsBack()
    {
        QFETCH(QString, setup);
        QFETCH(int, densities);
        QFETCH(bool, inked);
        QFETCH(bool, fullSquare);
        QTemporaryDir folder;
        // A filled square has an opaque corner pixel, unlike the built-in picture and the drawn
        // symbol, so one pixel tells which source was used.
        QImage square(18, 18, QImage::Format_ARGB32);
        square.fill(Qt::black);
        QVERIFY(square.save(folder.filePath("menubar-idle.png")));
        if (setup != "singleOnly") {
            QImage dense(36, 36, QImage::Format_ARGB32);
            dense.fill(Qt::black);
            QVERIFY(dense.save(folder.filePath("menubar-idle@2x.png")));
        }
        // The place beside the program points nowhere in each row, so a file that happens to lie
        // next to the test binary cannot decide the result.
        MenuBarIcon::Locations where;
        where.besideProgram = QStringLiteral("/nonexistent");
        // Emptying the built-in place makes the search move on to the next one. In the built-in
        // row nothing is changed, and the squares in the temporary folder must not turn up.
        if (setup == "workingDirectory" || setup == "singleOnly") {
            where.builtIn.clear();
            where.workingDirectory = QDir::current().relativeFilePath(folder.path());
        } else if (setup == "none" || setup == "nothing") {
            where.builtIn.clear();
            where.workingDirectory = QStringLiteral("no-such-folder");
            where.fallbackSymbols = setup == "none";
        }
        // Passing the new places must also drop finished images; otherwise the picture made from
        // the earlier artwork would be returned.
        MenuBarIcon::resetForTesting(where);
        const QIcon icon = MenuBarIcon::image(false, false, false);
        QCOMPARE(icon.availableSizes().size(), densities);
        const QImage image = imageAt(icon, 1.0);
        // The size stays right even in the row that finds nothing at all, where the result is a
        // transparent picture and not a missing one.
        QCOMPARE(image.size(), QSize(18, 18));
        QCOMPARE(anyInk(image), inked);
        QCOMPARE(qAlpha(image.pixel(0, 0)) == 255, fullSquare);
    }

    void theTrayGetsTheMaskInTheDesktopsTextColour_data()
    {
        QTest::addColumn<QColor>("ink");
        QTest::newRow("dark panel, light ink") << QColor(Qt::white);
        QTest::newRow("light panel, dark ink") << QColor(20, 20, 20);
    }
    // Compares the coloured tray picture with the mask it is made from. The idle picture with the
    // dot is used because the dot gives a spot that is sure to be filled.
    void theTrayGetsTheMaskInTheDesktopsTextColour()
    {
        QFETCH(QColor, ink);
        const QImage image = imageAt(MenuBarIcon::trayImage(false, true, false, ink), 2.0);
        const QImage mask = imageAt(MenuBarIcon::image(false, true, false), 2.0);
        // At density 2 the dot's centre of 15.25, 15 lands on 30.5, 30 and is rounded to a whole
        // pixel, still well inside the dot.
        const QPoint dot = (MenuBarIcon::dotRect().center() * 2).toPoint();
        // The mask 0xffffff removes the alpha byte, so this line compares colour alone; the next
        // one compares opacity, which colouring must leave as it was.
        QCOMPARE(QColor(image.pixel(dot)).rgb() & 0xffffff, ink.rgb() & 0xffffff);
        QCOMPARE(qAlpha(image.pixel(dot)), qAlpha(mask.pixel(dot)));
        // For one ink the coloured picture is kept like the mask is, so a waiting meeting and a
        // waiting update share it.
        QCOMPARE(MenuBarIcon::trayImage(false, true, false, ink).cacheKey(),
                 MenuBarIcon::trayImage(false, false, true, ink).cacheKey());
    }

    // ---- tray window: what it shows ---------------------------------------------

    void rowsFollowTheAccountPhoneAndMeeting_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<int>("canAddParticipants"); // -1: not known yet
        QTest::addColumn<bool>("canAutoClean");
        QTest::addColumn<int>("meetingPhase");       // MenuMeetingPhase
        QTest::addColumn<QString>("meetingName");
        QTest::addColumn<bool>("callIdle");
        QTest::addColumn<QString>("rows");
        QTest::addColumn<QString>("meetingLabel");
        QTest::addColumn<QString>("callLabel");
        // The presenter has four phases of its own for a meeting, fewer than the controller has.
        // Starting, uploading, saved and failed are all "other" here.
        const int idle = int(MenuMeetingPhase::idle), setup = int(MenuMeetingPhase::setup),
                  recording = int(MenuMeetingPhase::recording), other = int(MenuMeetingPhase::other);
        // Being signed out hides the call and meeting rows even though the phone is reported
        // ready, so the account is the stronger condition.
        QTest::newRow("signed out") << false << 1 << false << idle << "" << true
                                    << "autoPaste stream compactCountdown" << "Meeting" << "Call";
        // With the user's own clean-up key the Auto clean row shows without an account.
        QTest::newRow("signed out with own clean-up key")
            << false << -1 << true << idle << "" << true << "autoPaste stream autoClean compactCountdown" << "Meeting"
            << "Call";
        // A phone not known yet gives the same rows as one known not to be ready: neither Call nor
        // Ring appears until readiness is confirmed.
        QTest::newRow("signed in, phone not known")
            << true << -1 << true << idle << "" << true
            << "autoPaste stream autoClean compactCountdown meeting detectMeetings" << "Meeting" << "Call";
        QTest::newRow("signed in, phone not ready")
            << true << 0 << true << idle << "" << true
            << "autoPaste stream autoClean compactCountdown meeting detectMeetings" << "Meeting" << "Call";
        QTest::newRow("signed in, phone ready")
            << true << 1 << true << idle << "" << true
            << "autoPaste stream autoClean compactCountdown call meeting detectMeetings ring" << "Meeting" << "Call";
        // The same rows as with an idle phone; only the label of the call row changes.
        QTest::newRow("a call under way") << true << 1 << true << idle << "" << false
                                          << "autoPaste stream autoClean compactCountdown call meeting "
                                             "detectMeetings ring"
                                          << "Meeting" << "Hang up";
        QTest::newRow("meeting detected") << true << 0 << true << idle << "Standup" << true
                                          << "autoPaste stream autoClean compactCountdown meeting detectMeetings"
                                          << "Record Standup" << "Call";
        QTest::newRow("meeting set up") << true << 0 << true << setup << "" << true
                                        << "autoPaste stream autoClean compactCountdown meeting detectMeetings"
                                        << "Close" << "Call";
        // The microphone row belongs to the recording phase alone. Setting up a meeting, or
        // uploading one, does not bring it up.
        QTest::newRow("meeting recording")
            << true << 0 << true << recording << "" << true
            << "autoPaste stream autoClean compactCountdown meeting microphone detectMeetings" << "End meeting"
            << "Call";
        QTest::newRow("meeting starting or uploading")
            << true << 0 << true << other << "" << true
            << "autoPaste stream autoClean compactCountdown meeting detectMeetings" << "Meeting" << "Call";
    }
    void rowsFollowTheAccountPhoneAndMeeting()
    {
        QFETCH(bool, signedIn);
        QFETCH(int, canAddParticipants);
        QFETCH(bool, canAutoClean);
        QFETCH(int, meetingPhase);
        QFETCH(QString, meetingName);
        QFETCH(bool, callIdle);
        QFETCH(QString, rows);
        QFETCH(QString, meetingLabel);
        QFETCH(QString, callLabel);
        MenuBarState s;
        s.isAuthenticated = signedIn;
        // A negative number leaves the optional unset, which is a third state beside yes and no.
        if (canAddParticipants >= 0)
            s.canAddParticipants = canAddParticipants == 1;
        s.canAutoClean = canAutoClean;
        s.meetingPhase = MenuMeetingPhase(meetingPhase);
        if (!meetingName.isEmpty())
            s.meetingToRecordName = meetingName;
        s.callIsIdle = callIdle;
        const MenuBarModel m = MenuBarPresenter::present(s);
        QCOMPARE(visibleRows(m), rows);
        QCOMPARE(m.meeting.label, meetingLabel);
        QCOMPARE(m.call.label, callLabel);
        // The divider above the call and meeting rows depends on the account only, not on which of
        // those rows are visible.
        QCOMPARE(m.callsDividerVisible, signedIn);
    }

    void meetingAndCallRowsCarryTheirSymbolHelpAndOperation_data()
    {
        QTest::addColumn<int>("meetingPhase");
        QTest::addColumn<QString>("meetingName");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("helpStart");
        QTest::addColumn<int>("operation");
        // A detected meeting is given here too, so this row also shows that the recording phase
        // outranks it: the row ends the meeting and does not offer to start one.
        QTest::newRow("recording") << int(MenuMeetingPhase::recording) << "Standup" << "stop.circle.fill"
                                   << "End the meeting and send it" << int(MenuOperation::endMeeting);
        QTest::newRow("setup") << int(MenuMeetingPhase::setup) << "" << "xmark.circle" << "Close the meeting pill"
                               << int(MenuOperation::dismissMeeting);
        QTest::newRow("detected") << int(MenuMeetingPhase::idle) << "Standup" << "record.circle"
                                  << "Standup is on. Records it from the speakers and the microphone. No bot joins."
                                  << int(MenuOperation::startMeeting);
        QTest::newRow("nothing going on") << int(MenuMeetingPhase::idle) << "" << "person.2.wave.2.fill"
                                          << "The call you are on" << int(MenuOperation::beginMeeting);
        // A phase with no action of its own falls back to the same symbol, help and operation as
        // when nothing is going on.
        QTest::newRow("starting") << int(MenuMeetingPhase::other) << "" << "person.2.wave.2.fill"
                                  << "The call you are on" << int(MenuOperation::beginMeeting);
    }
    void meetingAndCallRowsCarryTheirSymbolHelpAndOperation()
    {
        QFETCH(int, meetingPhase);
        QFETCH(QString, meetingName);
        QFETCH(QString, symbol);
        QFETCH(QString, helpStart);
        QFETCH(int, operation);
        MenuBarState s = signedInState();
        s.meetingPhase = MenuMeetingPhase(meetingPhase);
        if (!meetingName.isEmpty())
            s.meetingToRecordName = meetingName;
        const MenuBarModel m = MenuBarPresenter::present(s);
        QCOMPARE(m.meeting.symbol, symbol);
        // Only the beginning is compared, so the rest of the help text may change. A failure
        // prints the actual text.
        QVERIFY2(m.meeting.help.startsWith(helpStart), qPrintable(m.meeting.help));
        QCOMPARE(int(m.meeting.operation), operation);
        QVERIFY(m.meeting.shortcut.isEmpty());

        // The same state is reused for the call row, which has just two forms: begin while idle,
        // dismiss in any other case.
        s.callIsIdle = true;
        QCOMPARE(MenuBarPresenter::present(s).call.symbol, QStringLiteral("phone.fill"));
        QCOMPARE(MenuBarPresenter::present(s).call.operation, MenuOperation::beginCall);
        s.callIsIdle = false;
        QCOMPARE(MenuBarPresenter::present(s).call.symbol, QStringLiteral("phone.down.fill"));
        QCOMPARE(MenuBarPresenter::present(s).call.operation, MenuOperation::dismissCall);
    }

    void microphoneRowOffersTheOppositeOfTheMute_data()
    {
        QTest::addColumn<bool>("muted");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("symbol");
        // Label and symbol name what a click will do and not how things are now, so a muted
        // microphone gets the open microphone symbol.
        QTest::newRow("muted") << true << "Unmute microphone" << "mic.fill";
        QTest::newRow("hearing you") << false << "Mute microphone" << "mic.slash.fill";
    }
    void microphoneRowOffersTheOppositeOfTheMute()
    {
        QFETCH(bool, muted);
        QFETCH(QString, label);
        QFETCH(QString, symbol);
        MenuBarState s = signedInState();
        // The row is visible only in this phase; without it the last check of the test would fail.
        s.meetingPhase = MenuMeetingPhase::recording;
        s.meetingMuted = muted;
        const MenuBarModel m = MenuBarPresenter::present(s);
        QCOMPARE(m.microphone.label, label);
        QCOMPARE(m.microphone.symbol, symbol);
        QVERIFY(m.microphone.visible);
    }

    void headerAndAccountFollowTheState_data()
    {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("signedIn");
        // The dash stands for an unset address, which differs from an empty one. Both must end up
        // as "Signed in" and never as a blank line.
        QTest::addColumn<QString>("email"); // "-" for none
        QTest::addColumn<bool>("apple");
        QTest::addColumn<bool>("authenticating");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("versionText");
        QTest::addColumn<QString>("accountLine");
        QTest::addColumn<bool>("appleVisible");
        QTest::addColumn<bool>("signInEnabled");
        QTest::newRow("ready, signed in") << false << "1.2.3" << true << "a@b.example" << false << false << "Ready"
                                          << "v1.2.3" << "a@b.example" << false << true;
        QTest::newRow("recording, signed in without address")
            << true << "1.2.3" << true << "-" << false << false << "Recording..." << "v1.2.3" << "Signed in" << false
            << true;
        QTest::newRow("empty address reads as none")
            << false << "1.2.3" << true << "" << false << false << "Ready" << "v1.2.3" << "Signed in" << false << true;
        // An empty version still gives a readable "v0.0.0" in place of a lone "v".
        QTest::newRow("no version in the build") << false << "" << false << "-" << false << false << "Ready"
                                                 << "v0.0.0" << "Signed in" << false << true;
        QTest::newRow("signed out with Apple offered")
            << false << "1" << false << "-" << true << false << "Ready" << "v1" << "Signed in" << true << true;
        // Signing in greys out the buttons but does not hide them: the Apple button stays visible.
        QTest::newRow("signing in disables the buttons")
            << false << "1" << false << "-" << true << true << "Ready" << "v1" << "Signed in" << true << false;
    }
    void headerAndAccountFollowTheState()
    {
        QFETCH(bool, recording);
        QFETCH(QString, version);
        QFETCH(bool, signedIn);
        QFETCH(QString, email);
        QFETCH(bool, apple);
        QFETCH(bool, authenticating);
        MenuBarState s;
        s.isRecording = recording;
        s.version = version;
        s.isAuthenticated = signedIn;
        if (email != "-")
            s.userEmail = email;
        s.isAppleAuthAvailable = apple;
        s.isAuthenticating = authenticating;
        const MenuBarModel m = MenuBarPresenter::present(s);
        // QTEST compares with the column of that name in the current row, which is why the
        // expected values are not fetched above.
        QTEST(m.statusText, "status");
        QCOMPARE(m.recording, recording);
        QTEST(m.versionText, "versionText");
        QCOMPARE(m.signedIn, signedIn);
        // The signed-out rows carry a filler in this column, so the line is compared only where an
        // account is shown.
        if (signedIn)
            QTEST(m.accountLine, "accountLine");
        QTEST(m.appleVisible, "appleVisible");
        QTEST(m.signInEnabled, "signInEnabled");
    }

    void aRequiredUpdateOutranksAnAvailableOne_data()
    {
        QTest::addColumn<QString>("required");
        QTest::addColumn<QString>("available");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("version");
        QTest::newRow("none") << "" << "" << false << "" << "" << "";
        QTest::newRow("available") << "" << "2.0" << true << "Update Available" << "arrow.down.circle.fill"
                                   << "Version 2.0";
        QTest::newRow("required") << "3.0" << "" << true << "Update Required" << "exclamationmark.triangle.fill"
                                  << "Version 3.0";
        // With both present the required update wins completely: title, symbol, version and
        // address all come from it and nothing is mixed.
        QTest::newRow("both") << "3.0" << "2.0" << true << "Update Required" << "exclamationmark.triangle.fill"
                              << "Version 3.0";
    }
    void aRequiredUpdateOutranksAnAvailableOne()
    {
        QFETCH(QString, required);
        QFETCH(QString, available);
        MenuBarState s;
        // An empty string in the table means no such update, so the optional is left unset.
        if (!required.isEmpty())
            s.updateRequired = MenuUpdate{required, QStringLiteral("https://127.0.0.1/r")};
        if (!available.isEmpty())
            s.updateAvailable = MenuUpdate{available, QStringLiteral("https://127.0.0.1/a")};
        const MenuBarModel m = MenuBarPresenter::present(s);
        QTEST(m.updateVisible, "visible");
        // When nothing is waiting the remaining fields have no meaning and are not compared.
        if (m.updateVisible) {
            QTEST(m.updateTitle, "title");
            QTEST(m.updateSymbol, "symbol");
            QTEST(m.updateVersionText, "version");
            // The two updates have addresses that differ in their last letter, so the check shows
            // which of them the button would download.
            QCOMPARE(m.updateDownloadUrl, required.isEmpty() ? QStringLiteral("https://127.0.0.1/a")
                                                             : QStringLiteral("https://127.0.0.1/r"));
        }
    }

    void downloadOpensOnlyWebAddresses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https") << "https://127.0.0.1/talvenor.deb" << true;
        QTest::newRow("http") << "http://127.0.0.1/talvenor.deb" << true;
        // Surrounding blanks are cut off before the address is judged, and the address that opens
        // is the trimmed one.
        QTest::newRow("blanks around") << "  https://127.0.0.1/x  " << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("not an address") << "not an address" << false;
        QTest::newRow("a local file") << "file:///etc/passwd" << false;
        QTest::newRow("a script") << "javascript:alert(1)" << false;
        QTest::newRow("another scheme") << "ftp://127.0.0.1/x" << false;
        // The right scheme is not enough: an address without a host is refused as well.
        QTest::newRow("no host") << "https:///x" << false;
    }
    void downloadOpensOnlyWebAddresses()
    {
        QFETCH(QString, text);
        QFETCH(bool, opens);
        // The rule is checked twice, first in the presenter's function and then by clicking the
        // real button, so a view that opened the raw text without asking would fail.
        QCOMPARE(MenuBarPresenter::downloadAddress(text).has_value(), opens);

        AppState appState;
        MenuBarView view(appState, std::make_shared<test::NotingOperations>(&appState));
        appState.updateAvailable = AppState::UpdateInfo{QStringLiteral("2.0"), text};
        // Redraws at once instead of waiting for the queued refresh, so the button already carries
        // the new address when it is clicked.
        view.refresh();
        child<QPushButton>(&view, "menu.update.download")->click();
        QCOMPARE(desktop->workspace.opened.size(), opens ? 1 : 0);
        if (opens)
            QCOMPARE(desktop->workspace.opened.first(), QUrl(text.trimmed()));
    }

    // ---- tray window: widgets ---------------------------------------------------

    void theWindowShowsWhatTheControllerHolds()
    {
        // First checks a window over an untouched state, signed out and idle, and then changes
        // many fields together to see the same window follow.
        AppState appState;
        auto ops = std::make_shared<test::NotingOperations>(&appState);
        MenuBarView view(appState, ops);
        QCOMPARE(view.width(), 240);
        QCOMPARE(child<QLabel>(&view, "menu.status")->text(), QStringLiteral("Ready"));
        QCOMPARE(child<QLabel>(&view, "menu.statusDot")->property("tone").toString(), QStringLiteral("green"));
        QCOMPARE(child<QLabel>(&view, "menu.version")->text(), QStringLiteral("v" TALVENOR_VERSION));
        // The window is never put on screen in this test, so visibility is judged relative to the
        // window. A plain isVisible() would be false for all its children.
        QVERIFY(shownIn(child(&view, "menu.account.signedOut"), &view));
        QVERIFY(!shownIn(child(&view, "menu.account.signedIn"), &view));
        QVERIFY(!shownIn(child(&view, "menu.callsDivider"), &view));
        QVERIFY(!shownIn(child(&view, "menu.meeting"), &view));
        QVERIFY(!shownIn(child(&view, "menu.update"), &view));
        QCOMPARE(child<MenuRow>(&view, "menu.autoPaste")->shortcutWidget()->text(),
                 ShortcutStore::defaultShortcut(ShortcutAction::paste).display());
        QCOMPARE(child<MenuRow>(&view, "menu.autoPaste")->toolTip(),
                 QStringLiteral("Dictate; the text is pasted where the cursor is when you stop."));
        QCOMPARE(child<MenuRow>(&view, "menu.autoPaste")->property("symbol").toString(), QStringLiteral("mic.fill"));

        // These assignments go to two different objects, the application state and the shared
        // sign-in service. The window has to listen to both.
        appState.isRecording = true;
        AuthService::shared().isAuthenticated = true;
        AuthService::shared().userEmail = QStringLiteral("someone@127.0.0.1");
        appState.canAddParticipants = true;
        appState.meetingPhase = AppState::MeetingPhase::recording;
        appState.updateRequired = AppState::UpdateInfo{QStringLiteral("9.0"), QStringLiteral("https://127.0.0.1/")};
        // One refresh for the burst, on the next turn of the event loop.
        QTRY_COMPARE(child<QLabel>(&view, "menu.status")->text(), QStringLiteral("Recording..."));
        // Once the status line has changed, the checks from here on need no waiting, because the
        // same refresh drew all of it.
        QCOMPARE(child<QLabel>(&view, "menu.statusDot")->property("tone").toString(), QStringLiteral("red"));
        QVERIFY(shownIn(child(&view, "menu.account.signedIn"), &view));
        QCOMPARE(child<QLabel>(&view, "menu.accountLine")->text(), QStringLiteral("someone@127.0.0.1"));
        for (const char* row : {"menu.callsDivider", "menu.call", "menu.meeting", "menu.microphone",
                                "menu.detectMeetings", "menu.ring", "menu.update"})
            QVERIFY2(shownIn(child(&view, row), &view), row);
        QCOMPARE(child<MenuRow>(&view, "menu.meeting")->labelWidget()->text(), QStringLiteral("End meeting"));
        QCOMPARE(child<QLabel>(&view, "menu.update.title")->text(), QStringLiteral("Update Required"));
        QCOMPARE(child<QLabel>(&view, "menu.update.symbol")->property("tone").toString(), QStringLiteral("red"));
    }

    void aChangedShortcutShowsAtOnce()
    {
        AppState appState;
        MenuBarView view(appState, std::make_shared<test::NotingOperations>(&appState));
        // Only paste is changed, so the unchanged stream row shows that the other shortcut was
        // neither replaced nor cleared. The window already exists when the store changes, so it
        // has to be told about it.
        const KeyShortcut changed(quint32(49), ModifierMask::controlKey);
        ShortcutStore::shared().set(changed, ShortcutAction::paste);
        QTRY_COMPARE(child<MenuRow>(&view, "menu.autoPaste")->shortcutWidget()->text(), changed.display());
        QCOMPARE(child<MenuRow>(&view, "menu.stream")->shortcutWidget()->text(),
                 ShortcutStore::defaultShortcut(ShortcutAction::stream).display());
    }

    void clicksCallTheirOperation_data()
    {
        QTest::addColumn<QString>("control");
        // A comma-separated list of words that the test turns into state before it builds the
        // window. An empty list means signed in with nothing else going on.
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("call");
        QTest::newRow("Auto Paste") << "menu.autoPaste" << "" << "startRecording(clipboard)";
        QTest::newRow("Stream") << "menu.stream" << "" << "startRecording(streaming)";
        // The call row needs the phone reported ready to appear at all, so both call rows include
        // "phone".
        QTest::newRow("Call") << "menu.call" << "phone" << "beginCall";
        QTest::newRow("Hang up") << "menu.call" << "phone,call" << "dismissCall";
        QTest::newRow("Meeting") << "menu.meeting" << "" << "beginMeeting";
        QTest::newRow("Record the detected meeting") << "menu.meeting" << "detected" << "startMeeting";
        QTest::newRow("End meeting") << "menu.meeting" << "recording" << "endMeeting";
        // The argument is the state wanted after the click, so it is the opposite of the current
        // mute.
        QTest::newRow("Mute") << "menu.microphone" << "recording" << "setMeetingMuted(true)";
        QTest::newRow("Unmute") << "menu.microphone" << "recording,muted" << "setMeetingMuted(false)";
        QTest::newRow("GitHub") << "menu.signIn.github" << "signedOut" << "signIn(github)";
        QTest::newRow("Google") << "menu.signIn.google" << "signedOut" << "signIn(google)";
        QTest::newRow("Sign out") << "menu.signOut" << "" << "signOut";
    }
    void clicksCallTheirOperation()
    {
        QFETCH(QString, control);
        QFETCH(QString, state);
        QFETCH(QString, call);
        AppState appState;
        auto ops = std::make_shared<test::NotingOperations>(&appState);
        AuthService::shared().isAuthenticated = !state.contains("signedOut");
        if (state.contains("phone"))
            appState.canAddParticipants = true;
        if (state.contains("call"))
            appState.callPhase = AppState::CallPhase::dialing(QStringLiteral("Ada"));
        if (state.contains("recording"))
            appState.meetingPhase = AppState::MeetingPhase::recording;
        if (state.contains("muted"))
            appState.meetingMuted = true;
        if (state.contains("detected"))
            appState.detectedMeeting = MeetingWatch::Meeting{QStringLiteral("Standup"), QStringLiteral("us.zoom.xos")};
        // Built after the state is complete, so the first drawing already shows it and no refresh
        // has to be awaited.
        MenuBarView view(appState, ops);
        // Looked up through the common button class, since the table names both menu rows and
        // ordinary push buttons.
        auto* button = child<QAbstractButton>(&view, control);
        QVERIFY(button);
        QVERIFY(shownIn(button, &view));
        button->click();
        // Compares the whole list, so a second call from the same click fails as well. The window
        // is not shown here, which matters because showing it while signed in notes a call of its
        // own.
        QCOMPARE(ops->calls, QStringList{call});
    }

    // The test runs signed out, where only the user's own provider can bring the row up. That
    // takes two things together: the setting switched on and a key stored.
    void autoCleanFollowsTheOwnProviderSettings()
    {
        AppState appState;
        CleanupSettings& cleanup = CleanupSettings::shared();
        cleanup.isEnabled = false;
        cleanup.hasAPIKey = false;
        MenuBarView view(appState, std::make_shared<test::NotingOperations>(&appState));
        QVERIFY(!shownIn(child(&view, "menu.autoClean"), &view));
        cleanup.isEnabled = true;
        // The row must stay hidden, and a waiting check would pass at once without proving it.
        // Running the pending events first gives a wrong refresh the chance to show itself.
        QCoreApplication::processEvents();
        QVERIFY(!shownIn(child(&view, "menu.autoClean"), &view)); // no key stored yet
        cleanup.hasAPIKey = true;
        QTRY_VERIFY(shownIn(child(&view, "menu.autoClean"), &view));
        cleanup.isEnabled = false;
        QTRY_VERIFY(!shownIn(child(&view, "menu.autoClean"), &view));
        // These settings are shared by the process, so the test leaves them switched off and
        // without a key for those that follow.
        cleanup.hasAPIKey = false;
    }

    void signingOutShowsTheSignInButtons()
    {
        AppState appState;
        AuthService::shared().isAuthenticated = true;
        MenuBarView view(appState, std::make_shared<test::NotingOperations>(&appState));
        child<QPushButton>(&view, "menu.signOut")->click();
        // The account state changes within the click, while the window is redrawn later; that is
        // why the first check is direct and the next one waits.
        QVERIFY(!AuthService::shared().isAuthenticated.get());
        QTRY_VERIFY(shownIn(child(&view, "menu.account.signedOut"), &view));
        QVERIFY(!shownIn(child(&view, "menu.meeting"), &view));
        // No Apple button unless the account service offers it.
        QVERIFY(!shownIn(child(&view, "menu.signIn.apple"), &view));
        QVERIFY(shownIn(child(&view, "menu.signIn.github"), &view));
    }

    // The operation must be chosen from the state at the moment of the click. A row that kept the
    // operation it was drawn with would begin a new meeting here instead of ending the one being
    // recorded.
    void theRowActsOnThePhaseAtTheClick()
    {
        AppState appState;
        auto ops = std::make_shared<test::NotingOperations>(&appState);
        AuthService::shared().isAuthenticated = true;
        MenuBarView view(appState, ops);
        // Changed without a turn of the event loop: the drawn row still says "Meeting".
        appState.meetingPhase = AppState::MeetingPhase::recording;
        // Proves that no refresh has come between the change and the click. Without this the test
        // could pass for the wrong reason.
        QCOMPARE(child<MenuRow>(&view, "menu.meeting")->labelWidget()->text(), QStringLiteral("Meeting"));
        child<MenuRow>(&view, "menu.meeting")->click();
        QCOMPARE(ops->calls, QStringList{QStringLiteral("endMeeting")});
    }

    void switchesWriteTheirSetting_data()
    {
        QTest::addColumn<QString>("row");
        // The stored key does not always resemble the row's name, so the table spells out each
        // pair.
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("onSwitch"); // click the switch itself rather than the row
        QTest::newRow("Auto clean") << "menu.autoClean" << "autoCleanup" << false;
        QTest::newRow("Compact countdown") << "menu.compactCountdown" << "resultAnchorEnabled" << false;
        QTest::newRow("Compact countdown, on the switch") << "menu.compactCountdown" << "resultAnchorEnabled" << true;
        QTest::newRow("Detect meetings") << "menu.detectMeetings" << "detectMeetings" << false;
        QTest::newRow("Ring this computer") << "menu.ring" << "ringForIncomingCalls" << true;
    }
    void switchesWriteTheirSetting()
    {
        QFETCH(QString, row);
        QFETCH(QString, key);
        QFETCH(bool, onSwitch);
        AppState appState;
        AuthService::shared().isAuthenticated = true; // so every switch shows
        appState.canAddParticipants = true;
        MenuBarView view(appState, std::make_shared<test::NotingOperations>(&appState));
        auto* target = child<MenuRow>(&view, row);
        QVERIFY(shownIn(target, &view));
        // Read from the row and not assumed, because the settings may have different defaults.
        const bool before = target->property("isOn").toBool();
        (onSwitch ? target->switchControl() : static_cast<QAbstractButton*>(target))->click();
        // The setting has to be stored within the click, so this check does not wait. The drawn
        // state follows on a later turn of the event loop, so the next one does.
        QCOMPARE(DefaultsStore::standard().storedBool(key), std::optional<bool>(!before));
        QTRY_COMPARE(target->property("isOn").toBool(), !before);
        // The second click always goes to the row itself, so in the rows that started on the
        // switch both ways work on the same setting.
        target->click();
        QCOMPARE(DefaultsStore::standard().storedBool(key), std::optional<bool>(before));
    }

    // Every row is a stop of Tab, in the window's order; Enter and Space act as a click.
    void tabReachesEveryRowAndTheKeysAct()
    {
        AppState appState;
        auto ops = std::make_shared<test::NotingOperations>(&appState);
        // The state is chosen so that all nine rows are visible: signed in, phone ready, a meeting
        // being recorded and the user's own clean-up key.
        AuthService::shared().isAuthenticated = true;
        appState.canAddParticipants = true;
        appState.meetingPhase = AppState::MeetingPhase::recording;
        CleanupSettings::shared().isEnabled = true;
        CleanupSettings::shared().hasAPIKey = true;
        MenuBarView view(appState, ops);
        // Uses the flags of the real tray popup, since window flags decide whether the window can
        // take the keyboard at all.
        view.setWindowFlags(MenuBarView::trayPopupFlags);
        view.show();
        view.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        QStringList order;
        // Presses Tab until the first name comes round again. The limit ends the walk if focus
        // never returns to it.
        for (int i = 0; i < 40 && order.size() < 2 * 30; ++i) {
            // Until a control has the focus, the key goes to the window itself, which is how the
            // first stop is reached.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &view, Qt::Key_Tab);
            const QString name = QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
            if (!order.isEmpty() && name == order.first())
                break;
            order << name;
        }
        const QStringList rows{"menu.autoPaste",   "menu.stream",     "menu.autoClean",      "menu.compactCountdown",
                               "menu.call",        "menu.meeting",    "menu.microphone",     "menu.detectMeetings",
                               "menu.ring"};
        // Each row's position must lie beyond the one before. Other controls may come in between,
        // and a row that is missing gives -1, which can never be greater, so it fails too.
        int last = -1;
        for (const QString& row : rows) {
            const int at = order.indexOf(row);
            QVERIFY2(at > last, qPrintable(row + QStringLiteral(" not reached in order: ") + order.join(' ')));
            last = at;
        }
        // The footer buttons only have to be reachable; their order is left open.
        for (const char* footer : {"menu.signOut", "menu.welcomeGuide", "menu.settings", "menu.quit"})
            QVERIFY2(order.contains(QLatin1String(footer)), footer);

        ops->calls.clear(); // showing it asked for the phone line's readiness
        child<MenuRow>(&view, "menu.autoPaste")->setFocus();
        // The three presses use the main Enter key, the keypad's and Space, one on each row, so
        // each key is shown to act as a click.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        child<MenuRow>(&view, "menu.stream")->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
        child<MenuRow>(&view, "menu.meeting")->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCOMPARE(ops->calls,
                 (QStringList{"startRecording(clipboard)", "startRecording(streaming)", "endMeeting"}));
        auto* detect = child<MenuRow>(&view, "menu.detectMeetings");
        const bool before = appState.detectMeetings.get();
        detect->setFocus();
        QTest::keyClick(detect, Qt::Key_Space);
        // The setting changes within the key press, but the row's own checked state follows with
        // the next refresh, so the line after this one waits.
        QCOMPARE(appState.detectMeetings.get(), !before);
        QTRY_COMPARE(detect->isChecked(), !before);
        // A screen reader hears a switch with its state.
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(detect);
        QVERIFY(face->state().checkable);
        // The state field is a single bit, so it is converted to bool before the comparison. The
        // state is reported apart from the name, which stays the plain label.
        QCOMPARE(bool(face->state().checked), !before);
        QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Detect meetings"));

        // Escape closes the window by the tray icon.
        QTest::keyClick(detect, Qt::Key_Escape);
        QVERIFY(!view.isVisible());
        // Puts the shared clean-up settings back, so later tests do not find a provider already
        // set up.
        CleanupSettings::shared().isEnabled = false;
        CleanupSettings::shared().hasAPIKey = false;
    }

    void footerOpensTheGuideTheSettingsAndQuits()
    {
        AppState appState;
        MenuBarView view(appState, std::make_shared<test::NotingOperations>(&appState));
        SettingsView settings(appState);
        SettingsOpener::setWindow(&settings);
        // A tab other than the default shows that the Settings button opens the window where the
        // user left it and does not reset the choice.
        SettingsTabSelection::shared().tab = SettingsTab::cleanup;

        child<QPushButton>(&view, "menu.welcomeGuide")->click();
        QVERIFY(OnboardingWindowController::panel());
        QVERIFY(OnboardingWindowController::panel()->isVisible());

        child<QPushButton>(&view, "menu.settings")->click();
        QVERIFY(settings.isVisible());
        QCOMPARE(settings.tabs()->currentIndex(), int(SettingsTab::cleanup));
        QCOMPARE(SettingsTabSelection::shared().tab.get(), SettingsTab::cleanup);
        QVERIFY(desktop->app.activations >= 1);

        // Zero before the click ties the count to the quit button. The simulated desktop only
        // counts the request, so the test goes on running.
        QCOMPARE(desktop->app.terminations, 0);
        child<QPushButton>(&view, "menu.quit")->click();
        QCOMPARE(desktop->app.terminations, 1);
        // The registered window is a local of this test, so the opener has to forget it before the
        // function ends.
        SettingsOpener::setWindow(nullptr);
        SettingsTabSelection::shared().tab = SettingsTab::general;
    }

    void showingTheWindowRefreshesThePhoneOnlyWhenSignedIn_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed in") << true;
        QTest::newRow("signed out") << false;
    }
    void showingTheWindowRefreshesThePhoneOnlyWhenSignedIn()
    {
        QFETCH(bool, signedIn);
        AppState appState;
        auto ops = std::make_shared<test::NotingOperations>(&appState);
        AuthService::shared().isAuthenticated = signedIn;
        MenuBarView view(appState, ops);
        view.show();
        // Asked for while the window is being shown, without waiting for the event loop. Signed
        // out there is no phone line to ask about, so the call must be absent and not merely
        // ignored.
        QCOMPARE(ops->calls.count("refreshPhoneReady"), signedIn ? 1 : 0);
        view.hide();
    }

    void theControllersOwnOperationsAreReached()
    {
        AppState appState;
        AuthService::shared().isAuthenticated = true;
        // With no operations passed in, the window uses ones that act on the controller, so this
        // test covers the path the noting object replaces elsewhere.
        MenuBarView view(appState); // the controller's own operations
        // Building the window must not start the subscriptions; they begin when it is first shown.
        QVERIFY(!appState.authCancellable);
        view.show(); // the readiness refresh follows the account and the microphone from here on
        QVERIFY(appState.authCancellable);
        QVERIFY(appState.microphoneCancellable);
        child<QPushButton>(&view, "menu.signOut")->click();
        QVERIFY(!AuthService::shared().isAuthenticated.get());
        view.hide();
    }

    // The window reads the shared sign-in service's own fields and hears each change.
    void theWindowFollowsTheSignInService_data()
    {
        QTest::addColumn<QString>("field");
        QTest::newRow("signed in") << "isAuthenticated";
        QTest::newRow("address") << "userEmail";
        QTest::newRow("signing in") << "isAuthenticating";
        QTest::newRow("Apple offered") << "isAppleAuthAvailable";
    }
    void theWindowFollowsTheSignInService()
    {
        QFETCH(QString, field);
        AuthService& auth = AuthService::shared();
        // init() leaves these two fields alone, so they are cleared here. Each starts from a known
        // value, and the assignment below is then a real change.
        auth.isAuthenticating = false;
        auth.isAppleAuthAvailable = false;
        int changes = 0;
        // The subscriptions are kept for the whole test. They are declared after the counter their
        // callback captures by reference, so they are destroyed before it.
        std::vector<Subscription> subscriptions = AccountReadings::observe([&] { ++changes; });
        if (field == "isAuthenticated")
            auth.isAuthenticated = true;
        else if (field == "userEmail")
            auth.userEmail = QStringLiteral("someone@127.0.0.1");
        else if (field == "isAuthenticating")
            auth.isAuthenticating = true;
        else
            auth.isAppleAuthAvailable = true;
        // Counted straight after the assignment: one change gives one call, neither delayed nor
        // doubled.
        QCOMPARE(changes, 1);
        // All four readings are checked each time, so a reading wired to the wrong field would
        // fail in at least one row.
        QCOMPARE(AccountReadings::isAuthenticated(), field == "isAuthenticated");
        QCOMPARE(AccountReadings::userEmail(),
                 field == "userEmail" ? std::optional<QString>(QStringLiteral("someone@127.0.0.1")) : std::nullopt);
        QCOMPARE(AccountReadings::isAuthenticating(), field == "isAuthenticating");
        QCOMPARE(AccountReadings::isAppleAuthAvailable(), field == "isAppleAuthAvailable");

        // And the signed-out window shows it: the Apple button, or buttons held while signing in.
        if (field == "isAuthenticating" || field == "isAppleAuthAvailable") {
            // Limited to the two fields that show in a signed-out window. The window is built
            // after the change, so it is compared without waiting.
            AppState appState;
            MenuBarView view(appState, std::make_shared<test::NotingOperations>(&appState));
            QCOMPARE(shownIn(child(&view, "menu.signIn.apple"), &view), field == "isAppleAuthAvailable");
            QCOMPARE(child<QPushButton>(&view, "menu.signIn.github")->isEnabled(), field != "isAuthenticating");
        }
        auth.isAuthenticating = false;
        auth.isAppleAuthAvailable = false;
    }

    void signingInOpensTheProvidersPageInTheBrowser_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::newRow("GitHub") << "github";
        QTest::newRow("Google") << "google";
        QTest::newRow("Apple") << "apple";
    }
    void signingInOpensTheProvidersPageInTheBrowser()
    {
        QFETCH(QString, provider);
        // Takes the browser's place: it records the address it is asked to open and lets the test
        // play the user who gives up.
        SimWebAuth webAuth;
        WebAuthSession::install(&webAuth);
        AppState appState;
        // These are the real operations, so the whole way from the provider's name to the address
        // is covered.
        AppStateOperations operations(&appState);
        operations.signIn(provider);
        QCOMPARE(webAuth.opened.size(), 1);
        // The chosen provider has to arrive as a query item of the address, unchanged.
        QCOMPARE(QUrlQuery(webAuth.opened.first().url).queryItemValue(QStringLiteral("provider")), provider);
        // The service counts as signing in for as long as the page is open. Cancelling has to
        // clear that again, or the sign-in buttons would stay greyed out.
        QVERIFY(AuthService::shared().isAuthenticating.get());
        QVERIFY(webAuth.cancelByUser());
        QVERIFY(!AuthService::shared().isAuthenticating.get());
        // The installed object is a local, so the session must let go of it before the function
        // ends.
        WebAuthSession::install(nullptr);
    }

    // What the window reads of the controller's phases, for every case of each.
    void theWindowReadsTheControllersPhases_data()
    {
        QTest::addColumn<int>("meetingKind"); // AppState::MeetingPhase::Kind
        QTest::addColumn<int>("callKind");    // AppState::CallPhase::Kind
        QTest::addColumn<bool>("callIdle");
        QTest::addColumn<bool>("meetingRecording");
        QTest::addColumn<bool>("meetingSetup");
        using M = AppState::MeetingPhase::Kind;
        using C = AppState::CallPhase::Kind;
        // A call is idle in one phase only; picking, ended and failed all count as busy, so the
        // row offers to dismiss them. For meetings, setup and recording each have a phase of their
        // own, and the rest set neither flag.
        QTest::newRow("all idle") << int(M::idle) << int(C::idle) << true << false << false;
        QTest::newRow("meeting setup") << int(M::setup) << int(C::idle) << true << false << true;
        QTest::newRow("meeting starting") << int(M::starting) << int(C::idle) << true << false << false;
        QTest::newRow("meeting recording") << int(M::recording) << int(C::idle) << true << true << false;
        QTest::newRow("meeting uploading") << int(M::uploading) << int(C::idle) << true << false << false;
        QTest::newRow("meeting saved") << int(M::saved) << int(C::idle) << true << false << false;
        QTest::newRow("meeting failed") << int(M::failed) << int(C::idle) << true << false << false;
        QTest::newRow("call picker") << int(M::idle) << int(C::picking) << false << false << false;
        QTest::newRow("call dialing") << int(M::idle) << int(C::dialing) << false << false << false;
        QTest::newRow("call live") << int(M::idle) << int(C::live) << false << false << false;
        QTest::newRow("call ended") << int(M::idle) << int(C::ended) << false << false << false;
        QTest::newRow("call failed") << int(M::idle) << int(C::failed) << false << false << false;
    }
    void theWindowReadsTheControllersPhases()
    {
        QFETCH(int, meetingKind);
        QFETCH(int, callKind);
        AppState appState;
        // Builds the phase from its number, with a filler text, so the reading may depend on the
        // kind alone.
        appState.meetingPhase = AppState::MeetingPhase{AppState::MeetingPhase::Kind(meetingKind), QStringLiteral("x")};
        AppState::CallPhase call;
        call.kind = AppState::CallPhase::Kind(callKind);
        call.label = QStringLiteral("Ada");
        appState.callPhase = call;
        QTEST(PhaseReadings::callIsIdle(appState), "callIdle");
        QTEST(PhaseReadings::meetingIsRecording(appState), "meetingRecording");
        QTEST(PhaseReadings::meetingIsInSetup(appState), "meetingSetup");
    }

    void hoveringARowTintsItUntilThePointerLeaves()
    {
        AppState appState;
        MenuBarView view(appState, std::make_shared<test::NotingOperations>(&appState));
        auto* row = child<MenuRow>(&view, "menu.stream");
        QVERIFY(!row->isHovering());
        // The events are sent straight to the row, so the test needs neither a visible window nor
        // the real pointer, whose position would make it unreliable.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(row, &enter);
        QVERIFY(row->isHovering());
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(row, &leave);
        QVERIFY(!row->isHovering());
    }

    // ---- engine section ---------------------------------------------------------

    void engineStatusFollowsTheChoiceAndTheModel_data()
    {
        // Like the click test, the table describes a state in comma-separated words, here with
        // values such as "lang=est". Without "cloud" the local engine is meant.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        // The test model has two files of 300,000,000 and 12,500,000 bytes, so the text must show
        // their sum.
        const QString size = QStringLiteral("312.5 MB");
        QTest::newRow("cloud, signed in") << "cloud,signedIn" << int(EngineStatus::cloudSignedIn)
                                          << "Transcribed by Talvenor, with the language detected as you speak.";
        QTest::newRow("cloud, signed out")
            << "cloud" << int(EngineStatus::cloudSignedOut)
            << "Transcribed by Talvenor. Sign in for language auto-detect, calls and meetings.";
        QTest::newRow("no model for the language")
            << "lang=est" << int(EngineStatus::noModel)
            << "No on-device model for Estonian. Pick a downloadable language in Settings.";
        // A code with no known name is shown in capitals, so the sentence still names something.
        QTest::newRow("a code outside the list") << "lang=xyz" << int(EngineStatus::noModel)
                                                 << "No on-device model for XYZ. Pick a downloadable language in "
                                                    "Settings.";
        QTest::newRow("installed, automatic language means English")
            << "model,installed" << int(EngineStatus::installed)
            << "English model ready, " + size + ". Free, works offline.";
        // Being installed is checked before progress, so an entry left behind by a finished
        // download does not bring the progress bar back.
        QTest::newRow("installed wins over a leftover progress")
            << "model,installed,progress=0.5" << int(EngineStatus::installed)
            << "English model ready, " + size + ". Free, works offline.";
        QTest::newRow("downloading") << "model,progress=0.5" << int(EngineStatus::downloading)
                                     << "Downloading the English model, 50%";
        // The percentage is cut and not rounded, so 100 never appears before the download is
        // complete.
        QTest::newRow("0.999 is 99 per cent") << "model,progress=0.999" << int(EngineStatus::downloading)
                                              << "Downloading the English model, 99%";
        QTest::newRow("1.0 not yet installed is 100") << "model,progress=1.0" << int(EngineStatus::downloading)
                                                      << "Downloading the English model, 100%";
        // As a double, 0.29 times 100 comes out slightly below 29, and plain cutting would give
        // 28. The conversion has to allow for that without rounding 99.9 up.
        QTest::newRow("0.29 stays 29") << "model,progress=0.29" << int(EngineStatus::downloading)
                                       << "Downloading the English model, 29%";
        // A download counts as running when the model has an entry at all; a value of 0 must not
        // be taken for no entry.
        QTest::newRow("started at 0") << "model,progress=0" << int(EngineStatus::downloading)
                                      << "Downloading the English model, 0%";
        // An empty text means the status line is not compared. These rows are judged by the button
        // title, note and error further down.
        QTest::newRow("to download") << "model" << int(EngineStatus::notInstalled) << "";
        QTest::newRow("to download after a failure") << "model,error" << int(EngineStatus::notInstalled) << "";
    }
    void engineStatusFollowsTheChoiceAndTheModel()
    {
        QFETCH(QString, setup);
        QFETCH(int, status);
        QFETCH(QString, text);
        EngineSectionState s;
        s.engine = setup.contains("cloud") ? EngineSelection::cloud : EngineSelection::local;
        s.signedIn = setup.contains("signedIn");
        // Words with a value are read part by part: "model,progress=0.5" splits in two, and
        // skipping the nine characters of "progress=" leaves 0.5. The plain words are looked up in
        // the whole string.
        for (const QString& part : setup.split(',')) {
            if (part.startsWith("lang="))
                s.preferredLanguageCode = part.mid(5);
            if (part.startsWith("progress="))
                s.progress.insert(QStringLiteral("m"), part.mid(9).toDouble());
        }
        if (setup.contains("model"))
            s.model = model(QStringLiteral("m"), {QStringLiteral("eng")}, {300'000'000, 12'500'000});
        if (setup.contains("installed"))
            s.installedIds.insert(QStringLiteral("m"));
        if (setup.contains("error"))
            s.lastError = QStringLiteral("Download failed: the host went away");
        const EngineSectionModel m = EngineSectionPresenter::present(s);
        QCOMPARE(int(m.status), status);
        if (!text.isEmpty())
            QCOMPARE(m.text, text);
        // The mark, the progress bar and the button each belong to exactly one status, so at most
        // one is visible. For the cloud, or with no model, none is.
        QCOMPARE(m.readyMark, m.status == EngineStatus::installed);
        QCOMPARE(m.progressVisible, m.status == EngineStatus::downloading);
        QCOMPARE(m.downloadVisible, m.status == EngineStatus::notInstalled);
        if (m.downloadVisible) {
            QCOMPARE(m.downloadTitle, QStringLiteral("Download the English model (312.5 MB)"));
            QCOMPARE(m.note, QStringLiteral("Dictation starts once it is installed. Local mode never falls back to "
                                            "the cloud."));
            // The failure text is passed on unchanged. Without a failure the field is unset, which
            // differs from an empty message.
            QCOMPARE(m.error, setup.contains("error") ? std::optional<QString>(*s.lastError) : std::nullopt);
        }
    }

    void byteCountsReadAsFileSizes_data()
    {
        // The units step by 1000 and not 1024, and each has its own precision: whole kilobytes,
        // one decimal for megabytes, two for gigabytes.
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "Zero KB";
        QTest::newRow("one byte") << qint64(1) << "1 byte";
        QTest::newRow("bytes") << qint64(999) << "999 bytes";
        QTest::newRow("one kilobyte") << qint64(1000) << "1 KB";
        QTest::newRow("kilobytes are whole") << qint64(1500) << "2 KB";
        // 999.6 KB would round to 1000 KB, so the value moves up to the next unit and reads 1 MB.
        // The gigabyte row does the same with 999.96 MB, which rounds to 1000.0.
        QTest::newRow("almost a megabyte") << qint64(999'600) << "1 MB";
        QTest::newRow("megabytes with one decimal") << qint64(312'500'000) << "312.5 MB";
        QTest::newRow("trailing zero dropped") << qint64(2'000'000) << "2 MB";
        // 1.23456789 is rounded to two decimals. When the decimals end in zeros they are dropped,
        // as in the rows that give 2 MB and 1 GB.
        QTest::newRow("gigabytes with two decimals") << qint64(1'234'567'890) << "1.23 GB";
        QTest::newRow("almost a gigabyte") << qint64(999'960'000) << "1 GB";
        QTest::newRow("terabytes") << qint64(5'000'000'000'000) << "5 TB";
    }
    void byteCountsReadAsFileSizes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatByteCount(bytes), text);
    }

    void theEngineSectionWritesTheChoiceAndStartsTheDownload_data()
    {
        QTest::addColumn<QString>("preferred"); // empty: automatic
        QTest::addColumn<QString>("call");
        // Automatic is passed on as none, even though the English model is the one being fetched.
        // Passing the model's language would turn the user's automatic choice into a fixed one.
        QTest::newRow("automatic language stays automatic") << "" << "selectLanguage(none)";
        QTest::newRow("the chosen language") << "deu" << "selectLanguage(deu)";
    }
    void theEngineSectionWritesTheChoiceAndStartsTheDownload()
    {
        QFETCH(QString, preferred);
        QFETCH(QString, call);
        AppState appState;
        ModelManager models;
        // With two models in the catalogue, the progress and installed checks below work only if
        // the section picked the one for the chosen language.
        models.catalog = QList<ModelDescriptor>{model(QStringLiteral("en"), {QStringLiteral("eng")}),
                                                model(QStringLiteral("de"), {QStringLiteral("deu")})};
        if (!preferred.isEmpty())
            appState.preferredLanguageCode = preferred;
        auto ops = std::make_shared<test::NotingOperations>(&appState);
        // The window gets this local model manager, so the test can play its part by assigning to
        // its fields.
        MenuBarView view(appState, ops, &models);
        QVERIFY(!shownIn(child(&view, "engine.download"), &view));
        QVERIFY(child<QToolButton>(&view, "engine.cloud")->isChecked());

        child<QToolButton>(&view, "engine.local")->click();
        // Choice and stored default are both set within the click; only the drawing comes later.
        QCOMPARE(appState.engineSelection.get(), EngineSelection::local);
        QCOMPARE(DefaultsStore::standard().string(EngineSelections::key), std::optional<QString>("local"));
        QTRY_VERIFY(shownIn(child(&view, "engine.download"), &view));
        QVERIFY(child<QToolButton>(&view, "engine.local")->isChecked());
        child<QPushButton>(&view, "engine.download")->click();
        // Filtered because other operations may be noted too; only the language selection matters
        // here.
        QCOMPARE(ops->calls.filter("selectLanguage"), QStringList{call});

        // The line follows the model manager as it publishes.
        const QString id = preferred.isEmpty() ? QStringLiteral("en") : QStringLiteral("de");
        // Progress is kept per model id, so the bar moves only if the entry belongs to the model
        // being shown.
        models.progress = QHash<QString, double>{{id, 0.42}};
        QTRY_VERIFY(shownIn(child(&view, "engine.progress"), &view));
        QVERIFY(child<QLabel>(&view, "engine.status")->text().endsWith("42%"));
        // The bar counts in thousandths, so 0.42 stands at 420 while the text shows whole per
        // cent.
        QCOMPARE(child<QProgressBar>(&view, "engine.progress")->value(), 420);
        // The progress entry has to go before the error can show: while one exists the section
        // counts as downloading, and the error belongs to the state that offers the download.
        models.progress = QHash<QString, double>{};
        models.lastError = QStringLiteral("Download failed: no route");
        QTRY_VERIFY(shownIn(child(&view, "engine.error"), &view));
        QCOMPARE(child<QLabel>(&view, "engine.error")->text(), QStringLiteral("Download failed: no route"));
        models.installedIds = QSet<QString>{id};
        QTRY_VERIFY(shownIn(child(&view, "engine.readyMark"), &view));
        // The error is still set in the model manager at this point. It disappears because an
        // installed model outranks it, not because it was cleared.
        QVERIFY(!shownIn(child(&view, "engine.error"), &view));

        // Going back to the cloud has to overwrite the stored choice, or the next start would
        // return to the local engine.
        child<QToolButton>(&view, "engine.cloud")->click();
        QCOMPARE(DefaultsStore::standard().string(EngineSelections::key), std::optional<QString>("cloud"));
    }
};

// This file builds into a test program of its own, so none of the shared state set here can reach
// the settings tests.
QTEST_MAIN(TrayWindowTest)
#include "TrayWindowTest.moc"
