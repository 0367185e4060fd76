/*
 * Exercises the settings window, its About page and the first-run guide with Qt Test, on a
 * simulated desktop that records activations and opened addresses instead of performing them. A
 * test sets shared state first (sign-in, shortcuts, stored defaults, the operations object), then
 * opens the window, finds widgets by object name and drives them with clicks or keys. It then
 * compares what is drawn, stored or noted. The guide lives behind static functions, so tests reach
 * it through panel() and fade(), and skip its animations by jumping them to their end. Because
 * that state outlives a test, init() and cleanup() put it back around each test and each data row.
 */
#include "app/AppState.h"
#include "app/ShortcutStore.h"
#include "foundation/DefaultsStore.h"
#include "platform/VirtualKeys.h"
#include "platform/sim/SimDesktop.h"
#include "recognition/ModelManager.h"
#include "services/AccountServices.h"
#include "support/TestEnv.h"
#include "ui/windows/AboutSettingsView.h"
#include "ui/windows/OnboardingWindowController.h"
#include "ui/windows/SettingsView.h"
#include "ViewSweep.h"
#include "WindowsTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScopeGuard>
#include <QTabWidget>
#include <QMouseEvent>
#include <QTest>
#include <QVBoxLayout>

using namespace talvenor;
using test::child;
using test::shownIn;

namespace {

// Builds a descriptor with the texts the About page prints. The attribution is assembled from name
// and id, so a test can tell from the label alone which entry it came from. No files are added,
// because nothing here downloads.
ModelDescriptor catalogueEntry(const QString& id, const QString& name, const QString& license)
{
    ModelDescriptor m;
    m.id = id;
    m.name = name;
    m.languages = {QStringLiteral("eng")};
    m.engine = QStringLiteral("transducer");
    m.license = license;
    m.attribution = name + QStringLiteral(" by its publisher, https://127.0.0.1/") + id;
    return m;
}

// Ends the running fade at once, as if its time had passed.
void finishFade()
{
    // Reaching the full duration makes Qt finish the animation inside this call, so whatever the
    // controller does at the end of a fade has happened when it returns. With no fade running, the
    // call does nothing.
    if (QPropertyAnimation* fade = OnboardingWindowController::fade())
        fade->setCurrentTime(fade->duration());
}

// Searches the application's top-level widgets instead of asking the controller, so a second panel
// the controller no longer points to would still be counted.
QList<QWidget*> guidePanels()
{
    QList<QWidget*> panels;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("onboardingPanel"))
            panels << w;
    return panels;
}

void closeGuideNow()
{
    // Deleting null is allowed, so this also works when no guide is open. The posted deferred
    // deletes are then delivered by hand, because a test returns without an event loop that would
    // run them, and a panel left from an earlier fade-out would linger.
    delete OnboardingWindowController::panel();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

// Qt Test runs the private slots in declaration order. A slot whose name ends in _data fills the
// table for its namesake, which then runs once per row, with init() before and cleanup() after
// each row.
class SettingsWindowsTest : public QObject {
    Q_OBJECT
private:
    test::TestEnv env;
    // Made anew for each test row, so its activation count and list of opened addresses start from
    // nothing.
    std::unique_ptr<SimDesktop> desktop;

private slots:
    void initTestCase()
    {
        // Both service addresses point at this machine, so a stray request from a test stays on
        // it. They are set before the first test because a change to the environment reaches only
        // code that reads it afterwards.
        qputenv("TALVENOR_MODELS_URL", "https://127.0.0.1:9");
        qputenv("TALVENOR_SERVICE_URL", "https://127.0.0.1:9");
    }
    void init()
    {
        // The services below are shared by the whole process, so a test starts from known values:
        // signed out, the default paste shortcut and no injected operations. Tests that need
        // another state set it before they open a window.
        env.resetDefaults();
        desktop = std::make_unique<SimDesktop>();
        AuthService::shared().isAuthenticated = false;
        ShortcutStore::shared().reset(ShortcutAction::paste);
        OnboardingWindowController::operations = nullptr;
    }
    void cleanup()
    {
        // The guide is deleted while the desktop it was shown on still exists, which is why the
        // desktop goes last.
        closeGuideNow();
        OnboardingWindowController::operations = nullptr;
        AuthService::shared().isAuthenticated = false;
        // Windows registered with the opener are locals of the test functions and are gone by now,
        // so the registration must not outlive them. Doing it here also covers a test that a
        // failed check ended early.
        SettingsOpener::setWindow(nullptr);
        desktop.reset();
    }

    // ---- settings window ---------------------------------------------------------

    // First, while nothing has touched the selection in this process.
    void aFreshStartIsOnGeneral()
    {
        // The selection is shared by the process, and later tests change it. Since slots run in
        // the order they are declared, this one has to stay above them to see the starting value.
        QCOMPARE(SettingsTabSelection::shared().tab.get(), SettingsTab::general);
        AppState appState;
        SettingsView settings(appState);
        QCOMPARE(settings.tabs()->currentIndex(), int(SettingsTab::general));
    }

    void fiveTabsInOrderInAFixedWindow()
    {
        AppState appState;
        SettingsView settings(appState);
        QCOMPARE(settings.size(), QSize(560, 440));
        QCOMPARE(settings.tabs()->count(), 5);
        const QStringList labels{"General", "Words", "Models", "Cleanup", "About"};
        const QStringList symbols{"gear", "character.book.closed", "cpu", "wand.and.stars", "info.circle"};
        // The loop uses i both as a tab index and as a SettingsTab value, so the enum order and
        // the tab order must stay the same: 0 is General and 4 is About. Inserting a tab means
        // changing the enum, both lists and the count together.
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(settings.tabs()->tabText(i), labels[i]);
            QCOMPARE(SettingsTabs::symbol(SettingsTab(i)), symbols[i]);
            QVERIFY(!settings.tabs()->tabIcon(i).isNull());
            QCOMPARE(settings.page(SettingsTab(i))->objectName(), SettingsTabs::objectName(SettingsTab(i)));
        }
        // The cast gives null for a page of another class, so this checks the real type behind the
        // About tab and not only its object name.
        QVERIFY(qobject_cast<AboutSettingsView*>(settings.page(SettingsTab::about)));
    }

    // Pairs a closed and an already open window with different targets. No row asks for General,
    // the tab the test starts on, so in each row the tab has to change.
    void openingChoosesTheTabAndRaisesTheWindow_data()
    {
        QTest::addColumn<bool>("alreadyOpen");
        QTest::addColumn<int>("tab");
        QTest::newRow("closed window opens on Models") << false << int(SettingsTab::models);
        QTest::newRow("open window switches to Models") << true << int(SettingsTab::models);
        QTest::newRow("closed window opens on About") << false << int(SettingsTab::about);
        QTest::newRow("open window switches to Words") << true << int(SettingsTab::words);
    }
    void openingChoosesTheTabAndRaisesTheWindow()
    {
        QFETCH(bool, alreadyOpen);
        QFETCH(int, tab);
        AppState appState;
        SettingsView settings(appState);
        SettingsOpener::setWindow(&settings);
        // Starting from General makes the requested tab a real change, both in the shared
        // selection and in the window.
        SettingsTabSelection::shared().tab = SettingsTab::general;
        if (alreadyOpen)
            settings.show();
        // Taken after the optional show(), so only what open() itself does is counted. Both a
        // closed and an open window must give exactly one activation.
        const int activationsBefore = desktop->app.activations;
        SettingsOpener::open(SettingsTab(tab));
        QVERIFY(settings.isVisible());
        QCOMPARE(settings.tabs()->currentIndex(), tab);
        QCOMPARE(int(SettingsTabSelection::shared().tab.get()), tab);
        QCOMPARE(desktop->app.activations, activationsBefore + 1);
        SettingsTabSelection::shared().tab = SettingsTab::general;
    }

    // Covers both directions of the shared selection: the link opens the window on the stored tab
    // without altering it, and a tab picked in the window is stored for the next opening.
    void theLinkReopensOnTheLastTabWithoutChangingIt()
    {
        AppState appState;
        SettingsView settings(appState);
        SettingsOpener::setWindow(&settings);
        SettingsOpener::open(SettingsTab::about);
        // Closing only hides the window. The object stays registered with the opener, so the link
        // can show the same one again.
        settings.close();
        QVERIFY(!settings.isVisible());

        SettingsOpenerLink link;
        QCOMPARE(link.text(), QStringLiteral("Settings"));
        link.click();
        QVERIFY(settings.isVisible());
        QCOMPARE(settings.tabs()->currentIndex(), int(SettingsTab::about));
        QCOMPARE(SettingsTabSelection::shared().tab.get(), SettingsTab::about);

        // Choosing a tab in the window is what the next opening starts on.
        settings.tabs()->setCurrentIndex(int(SettingsTab::cleanup));
        // Read before the window closes, so the choice has to be stored when the tab changes and
        // not when the window goes away.
        QCOMPARE(SettingsTabSelection::shared().tab.get(), SettingsTab::cleanup);
        settings.close();
        link.click();
        QCOMPARE(settings.tabs()->currentIndex(), int(SettingsTab::cleanup));
        SettingsTabSelection::shared().tab = SettingsTab::general;
    }

    // ---- About ------------------------------------------------------------------------

    void aboutShowsTheVersionTheSiteAndEveryModel()
    {
        ModelManager models;
        models.catalog = QList<ModelDescriptor>{catalogueEntry("a", "Alpha", "MIT"),
                                                catalogueEntry("b", "Beta", "CC BY-SA 4.0")};
        AboutSettingsView about(models);
        QCOMPARE(child<QLabel>(&about, "about.name")->text(), QStringLiteral("Talvenor"));
        // The version macro is a string literal, so the compiler joins it to the text before it.
        // The test follows the build's version without being edited.
        QCOMPARE(child<QLabel>(&about, "about.version")->text(), QStringLiteral("Version " TALVENOR_VERSION));
        QCOMPARE(child<QLabel>(&about, "about.modelsHeading")->text(), QStringLiteral("On-device models"));

        // Child lookup returns the labels in the order they were added to the page, so index 0 and
        // 1 also check that the page keeps the catalogue's order.
        const auto titles = about.findChildren<QLabel*>("about.model.title");
        QCOMPARE(titles.size(), 2);
        QCOMPARE(titles[0]->text(), QStringLiteral("Alpha, MIT"));
        QCOMPARE(titles[1]->text(), QStringLiteral("Beta, CC BY-SA 4.0"));
        const auto attributions = about.findChildren<QLabel*>("about.model.attribution");
        QCOMPARE(attributions[0]->text(), QStringLiteral("Alpha by its publisher, https://127.0.0.1/a"));
        // The attribution can be selected for copying. It must also be plain text, so characters
        // in a catalogue entry that look like markup are shown as they are.
        QVERIFY(attributions[0]->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(attributions[0]->textFormat(), Qt::PlainText);

        auto* site = child<QPushButton>(&about, "about.site");
        QCOMPARE(site->text(), QStringLiteral("127.0.0.1"));
        site->click();
        // The click ends in the simulated workspace's list and no browser starts. The button shows
        // only the host, while the address it opens carries the scheme too.
        QCOMPARE(desktop->workspace.opened, QList<QUrl>{QUrl(QStringLiteral("https://127.0.0.1"))});
    }

    void aboutFollowsTheCatalogue_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("emptied") << 0;
        QTest::newRow("replaced by three") << 3;
    }
    void aboutFollowsTheCatalogue()
    {
        QFETCH(int, count);
        ModelManager models;
        models.catalog = QList<ModelDescriptor>{catalogueEntry("a", "Alpha", "MIT")};
        // The page is built with one model first, so the next assignment tests an update of a page
        // that already has rows, both down to none and up to three.
        AboutSettingsView about(models);
        QList<ModelDescriptor> next;
        for (int i = 0; i < count; ++i)
            next << catalogueEntry(QString::number(i), QStringLiteral("M%1").arg(i), QStringLiteral("MIT"));
        models.catalog = next;
        // Counted straight after the assignment, with no turn of the event loop. The page
        // therefore has to rebuild inside the change notification, and an old label still waiting
        // to be deleted as a child would be counted as well.
        QCOMPARE(about.findChildren<QLabel*>("about.model.title").size(), count);
        // The introduction stays as it is even when the catalogue is empty.
        QCOMPARE(child<QLabel>(&about, "about.modelsIntro")->text(),
                 QStringLiteral("Speech recognition on this computer runs on sherpa-onnx (Apache 2.0) with these "
                                "models:"));
    }

    // ---- first-run guide -------------------------------------------------------

    void theGuideIsAFloatingPanelThatTakesTheKeyboard()
    {
        OnboardingWindowController::show();
        QWidget* panel = OnboardingWindowController::panel();
        QVERIFY(panel);
        QCOMPARE(panel->width(), 340);
        // The panel has no frame and floats above other windows, yet it must take focus and
        // activate when shown, unlike a passive overlay. Without that the keyboard tests below
        // would have nothing to type into.
        const Qt::WindowFlags flags = panel->windowFlags();
        QVERIFY(flags & Qt::FramelessWindowHint);
        QVERIFY(flags & Qt::WindowStaysOnTopHint);
        QVERIFY(!(flags & Qt::WindowDoesNotAcceptFocus));
        QVERIFY(!panel->testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(panel->isVisible());
        // A focus widget exists only while one of the application's windows is active, so the
        // check after this has to wait for activation.
        QVERIFY(QTest::qWaitForWindowActive(panel));
        // Enter first reaches "Got it".
        QCOMPARE(QApplication::focusWidget(), child(panel, "onboarding.gotIt"));
    }

    // Tab walks every control once; Enter presses the focused button, or "Got it" from
    // the checkbox; Space ticks the box; Escape closes.
    void theGuideWorksFromTheKeyboard_data()
    {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("call"); // "" for none
        QTest::addColumn<bool>("closes");
        QTest::newRow("Enter on Got it") << "onboarding.gotIt" << int(Qt::Key_Return) << "" << true;
        // Key_Enter is the keypad's key and Key_Return the main one. Qt reports them separately,
        // so the table uses both.
        QTest::newRow("Enter on the close button") << "onboarding.close" << int(Qt::Key_Enter) << "" << true;
        QTest::newRow("Enter on GitHub") << "onboarding.signIn.github" << int(Qt::Key_Return) << "signIn(github)" << true;
        QTest::newRow("Space on Google") << "onboarding.signIn.google" << int(Qt::Key_Space) << "signIn(google)" << true;
        // Enter on the checkbox acts as "Got it": it closes the guide and leaves the tick alone.
        // The next row is the only one that expects the guide to stay open.
        QTest::newRow("Enter on the checkbox") << "onboarding.showOnStartup" << int(Qt::Key_Return) << "" << true;
        QTest::newRow("Space on the checkbox") << "onboarding.showOnStartup" << int(Qt::Key_Space) << "" << false;
        QTest::newRow("Escape") << "onboarding.showOnStartup" << int(Qt::Key_Escape) << "" << true;
    }
    void theGuideWorksFromTheKeyboard()
    {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(QString, call);
        QFETCH(bool, closes);
        // Notes each operation as text, such as "signIn(github)". The test keeps its own share of
        // the object so that it can read the notes after the controller has used it.
        auto ops = std::make_shared<test::NotingOperations>(nullptr);
        OnboardingWindowController::operations = ops;
        OnboardingWindowController::show();
        // Ends the fade-in first, so a fade towards 0 seen after the key press can only come from
        // closing.
        finishFade();
        QWidget* panel = OnboardingWindowController::panel();
        QVERIFY(QTest::qWaitForWindowActive(panel));

        QStringList order;
        // The walk starts on "Got it", where focus lies at first, and ends when it returns there:
        // five presses in the expected order. The limit of 12 keeps a broken focus chain from
        // looping for ever.
        for (int i = 0; i < 12; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order << QApplication::focusWidget()->objectName();
            if (order.last() == QLatin1String("onboarding.gotIt"))
                break;
        }
        QCOMPARE(order, (QStringList{"onboarding.close", "onboarding.signIn.github", "onboarding.signIn.google",
                                     "onboarding.showOnStartup", "onboarding.gotIt"}));

        child(panel, focus)->setFocus();
        // Remembered before the key press, because the later check is about whether the tick
        // changed and not about its absolute value.
        const bool checkedBefore = child<QCheckBox>(panel, "onboarding.showOnStartup")->isChecked();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QCOMPARE(ops->calls, call.isEmpty() ? QStringList() : QStringList{call});
        QPropertyAnimation* fade = OnboardingWindowController::fade();
        // Closing shows as a fade whose end value is 0. No fade at all, or one ending at 1, both
        // read as "not closing". The fade is not finished here, so the panel still exists for the
        // checkbox check that follows.
        QCOMPARE(fade && fade->endValue().toDouble() == 0.0, closes);
        // Space flips the tick only when the checkbox itself has the focus. Space on the Google
        // button must leave it as it was.
        QCOMPARE(child<QCheckBox>(panel, "onboarding.showOnStartup")->isChecked(),
                 key == Qt::Key_Space && focus == QLatin1String("onboarding.showOnStartup") ? !checkedBefore
                                                                                           : checkedBefore);
    }

    // The panel moves only when the pointer moves while pressed; a tap leaves it.
    void aTapOnTheGuideDoesNotMoveIt_data()
    {
        QTest::addColumn<int>("travel"); // pixels moved while pressed; 0 for a tap
        QTest::addColumn<bool>("moves");
        QTest::newRow("a tap") << 0 << false;
        // One pixel short of the platform's drag distance, for example 9 when that distance is 10.
        // Taking it from Qt keeps the row below the threshold on any setting.
        QTest::newRow("a wobble within the drag distance") << QApplication::startDragDistance() - 1 << false;
        QTest::newRow("a drag") << 40 << true;
    }
    void aTapOnTheGuideDoesNotMoveIt()
    {
        QFETCH(int, travel);
        QFETCH(bool, moves);
        OnboardingWindowController::show();
        finishFade();
        QWidget* panel = OnboardingWindowController::panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        const QPoint before = panel->pos();
        const QPoint at(170, 6); // the background above the title
        QTest::mousePress(panel, Qt::LeftButton, {}, at);
        if (travel > 0) {
            // Built by hand so that it reports the left button as held. The first button argument
            // is empty because a move changes no button. Local and global positions shift by the
            // same amount, so it reads as one real movement.
            QMouseEvent move(QEvent::MouseMove, QPointF(at + QPoint(travel, 0)),
                             QPointF(panel->mapToGlobal(at) + QPoint(travel, 0)), Qt::NoButton, Qt::LeftButton,
                             Qt::NoModifier);
            QApplication::sendEvent(panel, &move);
        }
        QTest::mouseRelease(panel, Qt::LeftButton, {}, at + QPoint(travel, 0));
        // Later pointer moves without a button change nothing.
        QMouseEvent drift(QEvent::MouseMove, QPointF(at + QPoint(80, 30)), QPointF(panel->mapToGlobal(at) + QPoint(80, 30)),
                          Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(panel, &drift);
        // With a travel of 40, a panel at x 100 must end at x 140 with y unchanged. The drift of
        // 80 by 30 sent after the release must add nothing to that.
        QCOMPARE(panel->pos(), moves ? before + QPoint(travel, 0) : before);
    }

    void theGuideFadesInAndOutAndIsReleased()
    {
        OnboardingWindowController::show();
        // This pointer turns null when the widget is really destroyed, which is a different moment
        // from the one when the controller stops reporting a panel.
        QPointer<QWidget> panel = OnboardingWindowController::panel();
        QPropertyAnimation* in = OnboardingWindowController::fade();
        QVERIFY(in);
        QCOMPARE(in->duration(), 200);
        QCOMPARE(in->startValue().toDouble(), 0.0);
        QCOMPARE(in->endValue().toDouble(), 1.0);
        // The panel has to be fully transparent already when show() returns, or it would flash
        // before the fade begins.
        QCOMPARE(panel->windowOpacity(), 0.0);
        finishFade();
        QCOMPARE(panel->windowOpacity(), 1.0);

        OnboardingWindowController::dismiss();
        QPropertyAnimation* out = OnboardingWindowController::fade();
        QCOMPARE(out->duration(), 150);
        QCOMPARE(out->endValue().toDouble(), 0.0);
        QVERIFY(OnboardingWindowController::panel()); // still there while it fades
        finishFade();
        // The controller lets go as soon as the fade-out ends, while the widget itself waits for a
        // deferred delete. That delete is delivered by hand next, and only then must the pointer
        // be null.
        QVERIFY(!OnboardingWindowController::panel());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!panel);
        // Dismissing with no guide does nothing.
        OnboardingWindowController::dismiss();
        QVERIFY(!OnboardingWindowController::fade());
    }

    void showingAgainReusesThePanelAndFadesInAgain()
    {
        OnboardingWindowController::show();
        QWidget* first = OnboardingWindowController::panel();
        finishFade();
        QCOMPARE(first->windowOpacity(), 1.0);
        // Put into the corner so that the centring after the second show() is a visible change.
        first->move(0, 0);
        OnboardingWindowController::show();
        QCOMPARE(OnboardingWindowController::panel(), first);
        // Counts widgets and not what the controller reports, so a second panel beside the first
        // would fail here.
        QCOMPARE(guidePanels().size(), 1);
        QCOMPARE(first->windowOpacity(), 0.0);
        QVERIFY(OnboardingWindowController::fade()->state() == QAbstractAnimation::Running);
        // Centred again.
        QCOMPARE(first->geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());

        // Shown again while it fades out: the fade-out no longer releases it.
        OnboardingWindowController::dismiss();
        OnboardingWindowController::show();
        // Finishes whichever fade is current. If that were still the fade-out, the panel would be
        // gone or transparent in the two checks below.
        finishFade();
        QCOMPARE(OnboardingWindowController::panel(), first);
        QCOMPARE(first->windowOpacity(), 1.0);
    }

    // The stored flag says the guide was seen, while the box says to show it again, so the two are
    // opposites. Stored true gives an unticked box; stored false, or nothing stored, gives a
    // ticked one.
    void showOnStartupIsWrittenAtOnceAndOnlyByTheBox_data()
    {
        QTest::addColumn<QString>("stored"); // "" for nothing stored
        QTest::addColumn<bool>("checked");
        QTest::newRow("first run") << "" << true;
        QTest::newRow("seen before") << "true" << false;
        QTest::newRow("asked to show again") << "false" << true;
    }
    void showOnStartupIsWrittenAtOnceAndOnlyByTheBox()
    {
        QFETCH(QString, stored);
        QFETCH(bool, checked);
        // The key is written only for rows that have a value, so the first-run row really starts
        // without it and not with a false.
        if (!stored.isEmpty())
            DefaultsStore::standard().setBool(OnboardingWindowController::seenKey, stored == "true");
        OnboardingWindowController::show();
        QWidget* panel = OnboardingWindowController::panel();
        auto* box = child<QCheckBox>(panel, "onboarding.showOnStartup");
        QCOMPARE(box->isChecked(), checked);

        // Closing by either button leaves the setting alone.
        child<QPushButton>(panel, "onboarding.gotIt")->click();
        finishFade();
        // Checks that the key exists rather than its value: on a first run, closing must not
        // create it.
        QCOMPARE(DefaultsStore::standard().contains(OnboardingWindowController::seenKey), !stored.isEmpty());
        OnboardingWindowController::show();
        // Fetched again because the finished fade-out released the earlier panel, which leaves the
        // old pointer unusable.
        panel = OnboardingWindowController::panel();
        child<QPushButton>(panel, "onboarding.close")->click();
        finishFade();
        QCOMPARE(DefaultsStore::standard().contains(OnboardingWindowController::seenKey), !stored.isEmpty());

        // The box writes on each change, before anything closes.
        OnboardingWindowController::show();
        box = child<QCheckBox>(OnboardingWindowController::panel(), "onboarding.showOnStartup");
        box->click();
        // On a first run the box starts ticked, so checked is true. The first click unticks it and
        // stores seen as true, which equals checked; the second ticks it and stores false. The
        // third leaves the box opposite to its start, as the new panel must show.
        QCOMPARE(DefaultsStore::standard().storedBool(OnboardingWindowController::seenKey), std::optional(checked));
        box->click();
        QCOMPARE(DefaultsStore::standard().storedBool(OnboardingWindowController::seenKey), std::optional(!checked));
        box->click();
        // A new panel reads the setting afresh.
        OnboardingWindowController::dismiss();
        finishFade();
        OnboardingWindowController::show();
        QCOMPARE(child<QCheckBox>(OnboardingWindowController::panel(), "onboarding.showOnStartup")->isChecked(),
                 !checked);
    }

    // Each key cap is as wide as its text, and the three cells share the row: none is cut.
    // A shortcut too long for its share breaks after a "+" instead.
    void keyCapsShowTheirWholeText_data()
    {
        QTest::addColumn<quint32>("pasteModifiers");
        QTest::addColumn<bool>("oneLine");
        QTest::newRow("the default shortcuts") << quint32(ModifierMask::optionKey) << true;
        QTest::newRow("a long shortcut for Auto Paste")
            << quint32(ModifierMask::controlKey | ModifierMask::optionKey | ModifierMask::shiftKey) << false;
    }
    void keyCapsShowTheirWholeText()
    {
        // Puts the default shortcut back on every way out of the test, including a failed check
        // that returns early.
        const auto restore = qScopeGuard([] { ShortcutStore::shared().reset(ShortcutAction::paste); });
        QFETCH(quint32, pasteModifiers);
        QFETCH(bool, oneLine);
        // Both rows use the same key and differ only in modifiers, so the length of the shown text
        // is what changes.
        ShortcutStore::shared().set(KeyShortcut(quint32(49), pasteModifiers), ShortcutAction::paste);
        OnboardingWindowController::show();
        finishFade();
        QWidget* panel = OnboardingWindowController::panel();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        const QStringList clipped = test::clippedTexts(panel);
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join("; ")));
        QList<QRect> cells;
        for (const char* cell : {"paste", "stream", "cancel"}) {
            auto* cap = child<QLabel>(panel, QStringLiteral("onboarding.shortcut.%1.keys").arg(cell));
            // A label that has to wrap needs more height at its given width. Comparing with that
            // height catches a lower line cut off by the layout.
            QVERIFY(cap->height() >= cap->heightForWidth(cap->width()));
            if (oneLine) {
                QCOMPARE(cap->width(), cap->sizeHint().width());
                QCOMPARE(cap->heightForWidth(cap->width()), cap->sizeHint().height());
            } else if (QLatin1String(cell) == QLatin1String("paste")) {
                // Only the long Auto Paste cap must break: its height at the width it was given
                // exceeds its unwrapped height. The other two caps still have to pass the height
                // check above.
                QVERIFY(cap->heightForWidth(cap->width()) > cap->sizeHint().height());
            }
            cells << child(panel, QStringLiteral("onboarding.shortcut.%1").arg(cell))->geometry();
        }
        // The cells fill the row between the paddings, with equal gaps of 2 to 16 points.
        QCOMPARE(cells.first().left(), 20);
        // QRect::right() is the last pixel inside, so a 340-wide panel with 20 of padding ends its
        // last cell at 319.
        QCOMPARE(cells.last().right(), 340 - 20 - 1);
        // The same rule explains the extra 1: a cell ending at 110 and the next starting at 119
        // have 8 free pixels between them.
        const int gap = cells[1].left() - cells[0].right() - 1;
        QCOMPARE(cells[2].left() - cells[1].right() - 1, gap);
        QVERIFY(gap >= 2 && gap <= 16);
    }

    void theGuideShowsTheShortcutsInForce()
    {
        const KeyShortcut changed(quint32(49), ModifierMask::controlKey);
        // Set before the guide opens, and only for paste, so the test can tell the changed
        // shortcut from the stream one, which must still show its default. Cancel is fixed text.
        ShortcutStore::shared().set(changed, ShortcutAction::paste);
        OnboardingWindowController::show();
        QWidget* panel = OnboardingWindowController::panel();
        QCOMPARE(child<QLabel>(panel, "onboarding.shortcut.paste.keys")->text(), changed.display());
        QCOMPARE(child<QLabel>(panel, "onboarding.shortcut.stream.keys")->text(),
                 ShortcutStore::defaultShortcut(ShortcutAction::stream).display());
        QCOMPARE(child<QLabel>(panel, "onboarding.shortcut.cancel.keys")->text(), QStringLiteral("Esc"));
        QCOMPARE(child<QLabel>(panel, "onboarding.shortcut.paste.sublabel")->text(), QStringLiteral("Auto Paste"));
        QCOMPARE(child<QLabel>(panel, "onboarding.trayNote")->text(),
                 QStringLiteral("Talvenor lives in your system tray"));
        QVERIFY(!child<QLabel>(panel, "onboarding.trayIcon")->pixmap().isNull());
    }

    void theSignInBlockShowsOnlyWhenSignedOut_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("signed out") << false;
        QTest::newRow("signed in") << true;
    }
    void theSignInBlockShowsOnlyWhenSignedOut()
    {
        QFETCH(bool, signedIn);
        // The guide is opened after this, so the test covers the state read at opening and not a
        // change while it is visible.
        AuthService::shared().isAuthenticated = signedIn;
        OnboardingWindowController::show();
        QWidget* panel = OnboardingWindowController::panel();
        QCOMPARE(shownIn(child(panel, "onboarding.signIn"), panel), !signedIn);
        QCOMPARE(shownIn(child(panel, "onboarding.signInRule"), panel), !signedIn);
        QVERIFY(shownIn(child(panel, "onboarding.footerRule"), panel));
        if (!signedIn) {
            // Apple only when the account service offers it.
            QVERIFY(!shownIn(child(panel, "onboarding.signIn.apple"), panel));
            QVERIFY(shownIn(child(panel, "onboarding.signIn.github"), panel));
            QVERIFY(shownIn(child(panel, "onboarding.signIn.google"), panel));
        }
        // Never below the minimum, and as tall as its content.
        auto* content = child(panel, "onboardingContent");
        // The layout says how tall the content needs to be at the panel's width of 340. The panel
        // takes that height, but at least 200: content of 150 gives 200, content of 420 gives 420.
        const int fitting = content->layout()->totalHeightForWidth(340);
        QCOMPARE(panel->height(), std::max(fitting, 200));
        QVERIFY(panel->height() >= 200);
    }

    void signInButtonsSignInAndClose_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("call");
        QTest::newRow("GitHub") << "onboarding.signIn.github" << "signIn(github)";
        QTest::newRow("Google") << "onboarding.signIn.google" << "signIn(google)";
    }
    void signInButtonsSignInAndClose()
    {
        QFETCH(QString, button);
        QFETCH(QString, call);
        auto ops = std::make_shared<test::NotingOperations>(nullptr);
        // With this object in place a click is only noted, and no provider page is opened.
        OnboardingWindowController::operations = ops;
        OnboardingWindowController::show();
        finishFade();
        child<QPushButton>(OnboardingWindowController::panel(), button)->click();
        QCOMPARE(ops->calls, QStringList{call});
        QCOMPARE(OnboardingWindowController::fade()->endValue().toDouble(), 0.0);
        finishFade();
        QVERIFY(!OnboardingWindowController::panel());
        // Signing in closes the guide without recording it as seen. Only the checkbox writes that
        // key.
        QVERIFY(!DefaultsStore::standard().contains(OnboardingWindowController::seenKey));
    }
};

// Defines main() for this one test class, with a QApplication because the tests use widgets. The
// moc file is included after it because the Q_OBJECT class is declared in this source file and not
// in a header.
QTEST_MAIN(SettingsWindowsTest)
#include "SettingsWindowsTest.moc"
