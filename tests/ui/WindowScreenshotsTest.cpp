// Renders the tray window, the settings window with each tab and the first-run guide in
// a few states, light and dark, to PNG files for a look (kept as test output), and checks
// each as it stands: no text is cut, every control Tab reaches has an accessible name.
// Run once at 1x and once at 2x (QT_SCALE_FACTOR=2; the files then end in "@2x").
// Written to $TALVENOR_SCREENSHOTS_DIR, or screenshots/windows under the working directory.

#include "app/AppState.h"
#include "platform/sim/SimDesktop.h"
#include "recognition/ModelManager.h"
#include "services/AccountServices.h"
#include "support/TestEnv.h"
#include "ui/windows/MenuBarView.h"
#include "ui/windows/OnboardingWindowController.h"
#include "ui/windows/SettingsView.h"
#include "ViewSweep.h"
#include "WindowsTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPropertyAnimation>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTest>

#include <memory>

using namespace talvenor;

namespace {

// Builds the application palette for one run. Both cases start from Fusion's standard palette, so
// a role not set here keeps Fusion's colour. The light case changes just the placeholder text, to
// black at about half opacity; the dark case replaces the main surfaces and texts. setColor
// without a colour group writes the active, inactive and disabled groups alike.
QPalette themePalette(bool dark)
{
    // The factory hands over ownership, so the style is freed on return; the palette is a value
    // and outlives it.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p = fusion->standardPalette();
    if (!dark) {
        p.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 128));
        return p;
    }
    const QColor window(38, 38, 40), base(28, 28, 30), text(235, 235, 240);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(58, 58, 62));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Mid, QColor(70, 70, 74));
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    p.setColor(QPalette::Link, QColor(100, 170, 255));
    p.setColor(QPalette::PlaceholderText, QColor(235, 235, 240, 128));
    return p;
}

// An unset and an empty variable count the same: both fall back to the folder under the working
// directory. mkpath creates missing parents and accepts a folder that is already there, so each
// save can call this.
QString outputDir()
{
    const QByteArray configured = qgetenv("TALVENOR_SCREENSHOTS_DIR");
    const QString dir = configured.isEmpty() ? QDir::current().filePath(QStringLiteral("screenshots/windows"))
                                             : QString::fromLocal8Bit(configured);
    QDir().mkpath(dir);
    return dir;
}

// A model entry with one file. The id is also the key used in `models.progress`, so a progress row
// shows up for a model only if the two strings match.
ModelDescriptor catalogueEntry(const QString& id, const QString& name, const QStringList& languages)
{
    ModelDescriptor m;
    m.id = id;
    m.name = name;
    m.languages = languages;
    m.license = QStringLiteral("Apache 2.0");
    m.attribution = name + QStringLiteral(" by its publishers, https://127.0.0.1/models/") + id;
    m.files << ModelDescriptor::File{QStringLiteral("encoder.onnx"), QUrl(QStringLiteral("https://127.0.0.1:9/e")),
                                     QString(64, QLatin1Char('0')), 312'500'000};
    return m;
}

} // namespace

// The data function gives two rows, light and dark, and renderEachWindow passes each view through
// `save`, which shows, checks, grabs and hides it. AuthService and the settings tab selection are
// shared between rows, so what a row changes there has to be put back.
class WindowScreenshotsTest : public QObject {
    Q_OBJECT
private:
    test::TestEnv env;

    // Saves the widget and checks the file holds it.
    void save(QWidget& widget, const QString& name, bool dark)
    {
        // Sizes count only once the window is exposed and pending layout events have run; measured
        // earlier, the sweeps could see widgets before they got their final room.
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QCoreApplication::processEvents();
        // At 2x the offscreen screen is 400 x 300 points: a window taller than that is held to
        // the screen and squeezes its rows, which says nothing about a real screen.
        const bool heldToScreen = widget.height() < widget.sizeHint().height()
            && widget.height() >= widget.screen()->availableGeometry().height() * 2 / 3 - 1;
        QStringList clipped = test::clippedTexts(&widget);
        // Held means lower than its size hint and at least about two thirds of the screen high:
        // with 300 points, 300 * 2 / 3 - 1 = 199. Only the clipping result is dropped then; names
        // do not depend on size and are still checked below.
        if (heldToScreen && !clipped.isEmpty()) {
            qWarning("%s is taller than the test screen at this scale; its texts are checked at 1x",
                     qPrintable(name));
            clipped.clear();
        }
        QVERIFY2(clipped.isEmpty(), qPrintable(name + QStringLiteral(": ") + clipped.join(QStringLiteral("; "))));
        const QStringList unnamed = test::unnamedControls(&widget);
        QVERIFY2(unnamed.isEmpty(), qPrintable(name + QStringLiteral(" unnamed: ") + unnamed.join(QStringLiteral(", "))));
        const QString path = QDir(outputDir()).filePath(name + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"))
                                                        + test::scaleSuffix(&widget) + QStringLiteral(".png"));
        QVERIFY(widget.grab().save(path));
        const QImage image(path);
        QVERIFY(!image.isNull());
        // The image counts device pixels and the widget logical ones, so at 2x a widget 400 wide
        // gives an image 800 wide.
        QVERIFY(image.width() >= widget.width());
        // The window's own colour reaches the file: dark renders dark, light light.
        const QColor corner = image.pixelColor(image.width() / 2, 4);
        // A fully transparent pixel has no colour to judge. The dark window colour (38, 38, 40)
        // has lightness 39, well below 128.
        if (corner.alpha() > 0)
            QCOMPARE(corner.lightness() < 128, dark);
        // Hidden but not destroyed: the caller owns the widget, and the settings view comes back
        // here for its next tab.
        widget.hide();
    }

private slots:
    // Runs once, before any view or ModelManager of the tests exists. Fixing the style keeps the
    // pictures from following the platform's own.
    void initTestCase()
    {
        qputenv("TALVENOR_MODELS_URL", "https://127.0.0.1:9");
        qputenv("TALVENOR_SERVICE_URL", "https://127.0.0.1:9");
        QApplication::setStyle(QStringLiteral("Fusion"));
    }
    // Runs after each data row, also a failed one. The email is cleared only here, so it stays set
    // for the rest of a row once the signed-in tray has run.
    void cleanup()
    {
        AuthService::shared().isAuthenticated = false;
        AuthService::shared().userEmail = std::nullopt;
    }

    void theScaleIsTheOneAsked()
    {
        // The 2x run really draws at twice the pixels.
        const QByteArray asked = qgetenv("QT_SCALE_FACTOR");
        QWidget probe;
        probe.show();
        QVERIFY(QTest::qWaitForWindowExposed(&probe));
        // An unset factor must give 1.0; "2" must give 2.0.
        QCOMPARE(probe.devicePixelRatioF(), asked.isEmpty() ? 1.0 : asked.toDouble());
    }

    void renderEachWindow_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void renderEachWindow()
    {
        QFETCH(bool, dark);
        // Set before the views are built, so they are created with the row's colours.
        QApplication::setPalette(themePalette(dark));
        SimDesktop desktop;
        // Declared outside the blocks because the views are handed its address: it has to outlive
        // them all.
        ModelManager models;
        // One name longer than a row, as outside catalogues have them.
        models.catalog = QList<ModelDescriptor>{
            catalogueEntry("en", "Streaming English", {"eng"}), catalogueEntry("de", "Streaming German", {"deu"}),
            catalogueEntry("multi",
                           "Streaming Zipformer Bilingual Chinese English Multi Dataset Transducer 2023-02-20 Int8",
                           {"zho", "eng", "jpn", "tha", "vie", "ind", "ara", "rus"})};
        models.progress = QHash<QString, double>{{QStringLiteral("de"), 0.42}};

        {
            AppState appState;
            MenuBarView view(appState, std::make_shared<test::NotingOperations>(&appState), &models);
            save(view, QStringLiteral("tray-signed-out"), dark);
        }
        {
            // The shared sign-in state is set before the view is constructed, so the view finds it
            // from the start.
            AuthService::shared().isAuthenticated = true;
            AuthService::shared().userEmail = QStringLiteral("someone@127.0.0.1");
            AppState appState;
            appState.isRecording = true;
            appState.canAddParticipants = true;
            appState.meetingPhase = AppState::MeetingPhase::recording;
            appState.engineSelection = EngineSelection::local;
            appState.updateRequired = AppState::UpdateInfo{QStringLiteral("2.0"), QStringLiteral("https://127.0.0.1/")};
            models.progress = QHash<QString, double>{{QStringLiteral("en"), 0.42}};
            MenuBarView view(appState, std::make_shared<test::NotingOperations>(&appState), &models);
            save(view, QStringLiteral("tray-signed-in-busy"), dark);
            // Back to the first state, so the settings tabs below show "de" in progress, not "en".
            models.progress = QHash<QString, double>{{QStringLiteral("de"), 0.42}};
            AuthService::shared().isAuthenticated = false;
        }
        {
            AppState appState;
            SettingsView settings(appState, &models);
            // The enum value doubles as the tab index, so SettingsTab and the order of the tabs
            // must agree.
            settings.tabs()->setCurrentIndex(int(SettingsTab::general));
            save(settings, QStringLiteral("settings-general"), dark);
            for (const auto& [tab, name] : {std::pair{SettingsTab::words, "settings-words"},
                                            std::pair{SettingsTab::models, "settings-models"},
                                            std::pair{SettingsTab::cleanup, "settings-cleanup"}}) {
                settings.tabs()->setCurrentIndex(int(tab));
                save(settings, QString::fromLatin1(name), dark);
            }
            settings.tabs()->setCurrentIndex(int(SettingsTab::about));
            save(settings, QStringLiteral("settings-about"), dark);
            // The selection is shared and outlives this view, so it goes back to the general tab
            // for whatever opens next.
            SettingsTabSelection::shared().tab = SettingsTab::general;
        }
        // The guide with its sign-in block and without.
        for (const bool signedIn : {false, true}) {
            AuthService::shared().isAuthenticated = signedIn;
            OnboardingWindowController::show();
            QWidget* guide = OnboardingWindowController::panel();
            QVERIFY(guide);
            // Jumps the fade to its last frame; otherwise the grab could catch the guide half
            // faded in.
            if (QPropertyAnimation* fade = OnboardingWindowController::fade())
                fade->setCurrentTime(fade->duration());
            save(*guide, signedIn ? QStringLiteral("guide-signed-in") : QStringLiteral("guide-signed-out"), dark);
            delete guide;
            AuthService::shared().isAuthenticated = false;
        }
    }
};

QTEST_MAIN(WindowScreenshotsTest)
#include "WindowScreenshotsTest.moc"
