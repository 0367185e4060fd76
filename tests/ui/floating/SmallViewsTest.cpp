// The shared small views: level meter and waveform, theme colours, the spoken-language
// menu and badge, and the sign-in prompt.

#include "app/AppState.h"
#include "foundation/Log.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimWebAuth.h"
#include "recognition/ModelManager.h"
#include "support/TestEnv.h"
#include "ui/floating/AdaptiveBorderView.h"
#include "ui/floating/LanguageMenu.h"
#include "ui/floating/LanguageTag.h"
#include "ui/floating/LoginPromptView.h"
#include "ui/floating/Theme.h"
#include "ui/floating/WaveformView.h"

#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

using namespace talvenor;

// These three types appear as data columns below, which carry their values through Qt's meta-type
// system.
Q_DECLARE_METATYPE(QList<double>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(QList<LanguageMenuItem>)

namespace {

// Makes a catalogue entry with one file per given size, named f0, f1 and so on. Languages and
// sizes are what the menu tests look at: the sizes become the download text, as in "80 MB". The
// URL and digest are fillers, as nothing is downloaded here.
ModelDescriptor model(const QString& id, const QStringList& languages, QList<qint64> sizes)
{
    ModelDescriptor m;
    m.id = id;
    m.name = id;
    m.languages = languages;
    int n = 0;
    for (qint64 bytes : sizes)
        m.files << ModelDescriptor::File{QStringLiteral("f%1").arg(n++), QUrl(QStringLiteral("https://127.0.0.1/x")),
                                         ModelDescriptor::unknownDigest, bytes};
    return m;
}

// This helper and the three after it write expected menu rows in field order: kind, title, check
// mark, code. A button without a code stands for Auto.
LanguageMenuItem button(const QString& title, std::optional<QString> code, bool checked = false)
{
    return {LanguageMenuItem::Kind::button, title, checked, std::move(code)};
}
LanguageMenuItem section(const QString& title)
{
    return {LanguageMenuItem::Kind::section, title, false, std::nullopt};
}
// A row that is only read, such as a running download or an error. It carries no code, so there is
// nothing to select.
LanguageMenuItem text(const QString& title)
{
    return {LanguageMenuItem::Kind::text, title, false, std::nullopt};
}
LanguageMenuItem divider()
{
    return {LanguageMenuItem::Kind::divider, QString(), false, std::nullopt};
}

} // namespace

// The fixture for all the small views. The simulated desktop and web sign-in last for the whole
// run, while AppState and ModelManager are rebuilt for each test. AuthService is one shared
// object, so whatever a test changes there has to be put back by init(). Views are built inside
// the tests and read these objects directly.
class SmallViewsTest : public QObject {
    Q_OBJECT

    test::TestEnv env;
    SimDesktop desktop;
    SimWebAuth webAuth; // the sign-in buttons open the login page here, never in a browser
    std::unique_ptr<AppState> appState;
    std::unique_ptr<ModelManager> models;

private slots:
    void initTestCase()
    {
        LaunchFlags flags;
        flags.isHeadless = true;
        LaunchFlags::overrideForTesting(flags);
        // Hands over a pointer to a member of the fixture, so cleanupTestCase() must take it back
        // before the fixture goes away.
        WebAuthSession::install(&webAuth);
    }
    void cleanupTestCase() { WebAuthSession::install(nullptr); }
    void init()
    {
        env.resetDefaults();
        appState = std::make_unique<AppState>();
        models = std::make_unique<ModelManager>();
        // Three languages, one model each, of which only English is installed. The menu therefore
        // has one ready entry and two downloads, and the sizes bring out both "80 MB" and "999
        // bytes".
        models->catalog = QList<ModelDescriptor>{
            model("en-small", {"eng"}, {120'000'000, 3'456'789}),
            model("de-small", {"deu"}, {80'000'000}),
            model("fi-small", {"fin"}, {999}),
        };
        models->installedIds = QSet<QString>{"en-small"};
        models->progress = QHash<QString, double>();
        // Shared by all tests, so it is reset each time, as is the list of opened pages below.
        // Otherwise a sign-in from one test would be counted in the next.
        AuthService::shared().isAppleAuthAvailable = false;
        webAuth.opened.clear();
    }
    void cleanup()
    {
        models.reset();
        appState.reset();
    }

    void meterPushDropsTheOldest()
    {
        // Three slots, each starting at the silence level of 0.1.
        AudioLevelMeter meter(0.1, 3);
        int changes = 0;
        auto s = meter.levels.onSet([&](const QList<double>&) { ++changes; });
        meter.push(0.5);
        meter.push(0.7);
        // Each push adds at the end and drops the first slot, so the length stays at 3 and one
        // starting 0.1 is left. The silence list does not change with it.
        QCOMPARE(meter.levels.get(), (QList<double>{0.1, 0.5, 0.7}));
        QCOMPARE(meter.silence, (QList<double>{0.1, 0.1, 0.1}));
        // Observers hear of each push once; dropping the oldest level is not reported as a change
        // of its own.
        QCOMPARE(changes, 2);
    }

    void getLevel_data()
    {
        QTest::addColumn<QList<double>>("levels");
        QTest::addColumn<int>("bars");
        QTest::addColumn<QList<double>>("shown");
        QTest::newRow("an untouched 40-level meter shows every bar at 0.1")
            << QList<double>(40, 0.1) << 4 << QList<double>{0.1, 0.1, 0.1, 0.1};
        // With fewer bars than levels the newest ones are shown and the older ones left out: 2
        // bars of 4 levels give 0.4 and 0.5.
        QTest::newRow("the last levels, oldest first")
            << QList<double>{0.2, 0.3, 0.4, 0.5} << 2 << QList<double>{0.4, 0.5};
        QTest::newRow("more bars than levels: the one meeting level first, 0.1 after")
            << QList<double>{0.6} << 3 << QList<double>{0.6, 0.1, 0.1};
        // Levels are held between 0.05 and 1, so silence still leaves a visible bar and a loud
        // peak does not outgrow its space.
        QTest::newRow("0 is drawn as 0.05 and 3 as 1") << QList<double>{0.0, 3.0} << 2 << QList<double>{0.05, 1.0};
        QTest::newRow("an empty meter shows 0.1") << QList<double>{} << 2 << QList<double>{0.1, 0.1};
    }
    void getLevel()
    {
        QFETCH(QList<double>, levels);
        QFETCH(int, bars);
        QFETCH(QList<double>, shown);
        QList<double> got;
        // Asks bar by bar, as the view does when it draws, with bar 0 at the left.
        for (int i = 0; i < bars; ++i)
            got << WaveformView::getLevel(levels, bars, i);
        QCOMPARE(got, shown);
    }

    void waveformReadsItsMeter()
    {
        AudioLevelMeter meter(0.0, 1);
        // The view is made before the push, so the values below show that it reads the meter live
        // and keeps no copy.
        WaveformView view(meter, true, 3, 20, 4);
        meter.push(0.8);
        QCOMPARE(view.getLevel(0), 0.8);
        // Bar 1 has no level behind it. Its 0.1 is the value for missing levels, not the meter's
        // own silence, which is 0.0 here.
        QCOMPARE(view.getLevel(1), 0.1);
    }

    void barsSpringToNewLevels()
    {
        // Declared first so that the spring runs on virtual time, and so that the clock outlives
        // the view at the end of the test.
        VirtualClock::Installed clock;
        AudioLevelMeter meter(0.1, 4);
        WaveformView view(meter, true, 4, 20, 4);
        view.show();
        QCOMPARE(view.displayedLevel(3), 0.1);
        // The levels are now 0.1, 0.1, 0.1, 0.9, so only the last bar has somewhere to go.
        meter.push(0.9);
        clock.clock.advance(0.05);
        const double early = view.displayedLevel(3);
        // Shortly after the push the bar must be on its way: neither still at the old level nor
        // already at the new one.
        QVERIFY2(early > 0.1 && early < 0.9, qPrintable(QString::number(early)));
        clock.clock.advance(1.0);
        QCOMPARE(view.displayedLevel(3), 0.9);
        QCOMPARE(view.displayedLevel(0), 0.1);
        QCOMPARE(clock.clock.pendingCount(), 0); // the spring stops once at rest
    }

    void barHeights_data()
    {
        // The column g is the share of the way from the lowest to the greatest height. Quiet
        // levels are lifted: 0.05 already gets 0.30, and half the level gets 0.76.
        QTest::addColumn<double>("level");
        QTest::addColumn<bool>("recording");
        QTest::addColumn<double>("g");
        QTest::newRow("recording 0.05 gives 0.30") << 0.05 << true << 0.30;
        QTest::newRow("recording 0.1 gives 0.40") << 0.1 << true << 0.40;
        QTest::newRow("recording 0.5 gives 0.76") << 0.5 << true << 0.76;
        QTest::newRow("recording 1 gives the full height") << 1.0 << true << 1.0;
        QTest::newRow("recording above 1 is capped at the full height") << 2.0 << true << 1.0;
        // Without recording the level does not matter, and the two rows from both ends of the
        // range show it.
        QTest::newRow("not recording: always 0.15, low") << 0.05 << false << 0.15;
        QTest::newRow("not recording: always 0.15, high") << 1.0 << false << 0.15;
    }
    void barHeights()
    {
        QFETCH(double, level);
        QFETCH(bool, recording);
        QFETCH(double, g);
        const double minH = 4, maxH = 24;
        // Turns the height back into a share. With 4 and 24 px, a share of 0.40 is 4 + 0.40 * 20 =
        // 12 px. The tolerance of 0.005 is a tenth of a pixel here.
        const double shownG = (WaveformBar::height(level, recording, minH, maxH) - minH) / (maxH - minH);
        QVERIFY2(qAbs(shownG - g) < 0.005, qPrintable(QString::number(shownG)));
    }

    void theme_data()
    {
        // The role is stored as an int and cast back in theme(), so the enum needs no meta-type
        // declaration.
        QTest::addColumn<int>("role");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("color");
        // The alpha comes last. Several roles are black or white at partial strength, such as
        // accent light at 0.85, so the background shows through.
        auto rgb = [](double r, double g, double b, double a) { return QColor::fromRgbF(r, g, b, a); };
        using R = Theme::Role;
        QTest::newRow("foreground light") << int(R::foreground) << false << QColor(Qt::black);
        QTest::newRow("foreground dark") << int(R::foreground) << true << QColor(Qt::white);
        QTest::newRow("accent light") << int(R::accent) << false << rgb(0, 0, 0, 0.85);
        QTest::newRow("muted dark") << int(R::muted) << true << rgb(1, 1, 1, 0.5);
        QTest::newRow("surface dark") << int(R::surface) << true << rgb(1, 1, 1, 0.09);
        QTest::newRow("rule light") << int(R::rule) << false << rgb(0.16, 0.29, 0.31, 0.14);
        QTest::newRow("hover dark") << int(R::hover) << true << rgb(0.93, 0.98, 1.0, 0.11);
        QTest::newRow("warning light") << int(R::warning) << false << rgb(0.62, 0.40, 0.0, 1);
        QTest::newRow("warning dark") << int(R::warning) << true << rgb(0.95, 0.77, 0.42, 1);
        QTest::newRow("edge bottom light") << int(R::edgeBottom) << false << rgb(0.23, 0.36, 0.42, 0.08);
    }
    void theme()
    {
        QFETCH(int, role);
        QFETCH(bool, dark);
        QFETCH(QColor, color);
        QCOMPARE(Theme::color(Theme::Role(role), dark), color);
    }

    void lightOrDarkFromThePalette()
    {
        // Background and text are both set to clearly light or dark values, so the answer does not
        // depend on the palette of the machine running the test.
        QPalette light;
        light.setColor(QPalette::Window, QColor(240, 240, 240));
        light.setColor(QPalette::WindowText, Qt::black);
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(30, 30, 30));
        dark.setColor(QPalette::WindowText, Qt::white);
        QVERIFY(!Theme::isDark(light));
        QVERIFY(Theme::isDark(dark));
        // Given a palette instead of a flag, color() works out light or dark by itself.
        QCOMPARE(Theme::color(Theme::Role::foreground, dark), QColor(Qt::white));
    }

    void theAdaptiveBorderFollowsThePalette()
    {
        QPalette light;
        light.setColor(QPalette::Window, QColor(240, 240, 240));
        light.setColor(QPalette::WindowText, Qt::black);
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(30, 30, 30));
        dark.setColor(QPalette::WindowText, Qt::white);
        AdaptiveBorderView view;
        view.setPalette(light);
        // The first colour is asked for explicitly. The switch to dark below does without this
        // call, which is the point of the test.
        view.updateBorderColor();
        QCOMPARE(view.borderColor(), QColor::fromRgbF(0, 0, 0, 0.03f));
        view.setPalette(dark); // a change of appearance updates the border by itself
        QCOMPARE(view.borderColor(), QColor::fromRgbF(1, 1, 1, 0.03f));
    }

    void byteCounts_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        // Zero has a wording of its own instead of "0 bytes".
        QTest::newRow("zero") << qint64(0) << "Zero KB";
        QTest::newRow("one byte") << qint64(1) << "1 byte";
        QTest::newRow("bytes") << qint64(999) << "999 bytes";
        QTest::newRow("kilobytes in decimal units") << qint64(1000) << "1 KB";
        // Kilobytes are shown whole: 84.499 becomes 84.
        QTest::newRow("kilobytes rounded") << qint64(84'499) << "84 KB";
        QTest::newRow("megabytes with one decimal") << qint64(123'456'789) << "123.5 MB";
        // A decimal that would be zero is left off, so this reads "80 MB" and not "80.0 MB".
        QTest::newRow("a round megabyte") << qint64(80'000'000) << "80 MB";
        // 999.999 KB would round to 1000 KB, so the unit is chosen again after rounding and the
        // result is 1 MB.
        QTest::newRow("rounding carries to the next unit") << qint64(999'999) << "1 MB";
        QTest::newRow("gigabytes with two decimals") << qint64(1'523'000'000) << "1.52 GB";
    }
    void byteCounts()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatFileByteCount(bytes), text);
    }

    void shortTags_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("tag");
        QTest::newRow("English") << "eng" << "EN";
        // Why a table is needed: the first two letters of "est" would give ES, which is the tag
        // for Spanish.
        QTest::newRow("Estonian is not its first two letters") << "est" << "ET";
        QTest::newRow("Spanish") << "spa" << "ES";
        QTest::newRow("Chinese") << "zho" << "ZH";
        QTest::newRow("a code without a tag: first two letters in capitals") << "kor" << "KO";
    }
    void shortTags()
    {
        QFETCH(QString, code);
        QFETCH(QString, tag);
        QCOMPARE(LanguageTag::shortTag(code), tag);
        // The table must keep one tag for each of the 18 languages that cloudMenu() finds in the
        // menu; a language added without a tag would quietly get its first two letters.
        QCOMPARE(LanguageTag::shortTags().size(), 18);
    }

    void badge_data()
    {
        QTest::addColumn<bool>("local");
        QTest::addColumn<std::optional<QString>>("preferred");
        QTest::addColumn<std::optional<QString>>("pending");
        QTest::addColumn<double>("progress"); // of the pending language's model; < 0 for none
        QTest::addColumn<QString>("text");
        QTest::newRow("cloud, nothing chosen: Auto") << false << std::optional<QString>() << std::optional<QString>()
                                                     << -1.0 << "Auto";
        QTest::newRow("cloud, German chosen") << false << std::optional<QString>("deu") << std::optional<QString>()
                                              << -1.0 << "DE";
        QTest::newRow("on-device, nothing chosen means English")
            << true << std::optional<QString>() << std::optional<QString>() << -1.0 << "EN";
        QTest::newRow("on-device, Finnish") << true << std::optional<QString>("fin") << std::optional<QString>()
                                            << -1.0 << "FI";
        // The percentage is cut off, not rounded: 42.7 shows as 42. A pending language also takes
        // the place of the preferred one in the badge.
        QTest::newRow("a pending download at 0.427 shows 42%")
            << true << std::optional<QString>() << std::optional<QString>("deu") << 0.427 << "DE 42%";
        QTest::newRow("a pending language not yet downloading shows the ellipsis")
            << true << std::optional<QString>() << std::optional<QString>("deu") << -1.0 << "DE\u2026";
        // No model in the catalogue from init() speaks Japanese, so there is no progress to look
        // up. The badge must cope with that and still name the language.
        QTest::newRow("a pending language without a model shows the ellipsis")
            << true << std::optional<QString>() << std::optional<QString>("jpn") << -1.0 << "JA\u2026";
    }
    void badge()
    {
        QFETCH(bool, local);
        QFETCH(std::optional<QString>, preferred);
        QFETCH(std::optional<QString>, pending);
        QFETCH(double, progress);
        QFETCH(QString, text);
        appState->engineSelection = local ? EngineSelection::local : EngineSelection::cloud;
        appState->preferredLanguageCode = preferred;
        appState->pendingLanguageCode = pending;
        // Progress is kept by model id, not by language, so the badge has to get from "deu" to
        // "de-small" through the catalogue.
        if (progress >= 0)
            models->progress = QHash<QString, double>{{"de-small", progress}};
        QCOMPARE(LanguageMenuBadge::text(*appState, models.get()), text);
    }

    void onDeviceMenu_data()
    {
        QTest::addColumn<std::optional<QString>>("preferred");
        QTest::addColumn<double>("germanProgress"); // < 0: not downloading
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<QList<LanguageMenuItem>>("items");
        // A middle dot with spaces stands between the language and its size or percentage.
        const QString sep = QStringLiteral(" \u00B7 ");
        QTest::newRow("no preferred language: English carries the check mark")
            << std::optional<QString>() << -1.0 << std::optional<QString>()
            << QList<LanguageMenuItem>{section("Ready"), button("English", "eng", true), section("Download"),
                                       button("German" + sep + "80 MB", "deu"),
                                       button("Finnish" + sep + "999 bytes", "fin")};
        // While German downloads its row turns from a button into plain text, so it cannot be
        // picked a second time. 0.427 is cut to 42% here as well.
        QTest::newRow("a download in progress shows its percentage as text")
            << std::optional<QString>("eng") << 0.427 << std::optional<QString>()
            << QList<LanguageMenuItem>{section("Ready"), button("English", "eng", true), section("Download"),
                                       text("German" + sep + "42%"), button("Finnish" + sep + "999 bytes", "fin")};
        // Finnish is preferred but not installed, so no row at all carries the check mark. English
        // is marked only when it is the choice or nothing is chosen.
        QTest::newRow("a selection error follows a divider")
            << std::optional<QString>("fin") << -1.0 << std::optional<QString>("No model for Thai")
            << QList<LanguageMenuItem>{section("Ready"), button("English", "eng", false), section("Download"),
                                       button("German" + sep + "80 MB", "deu"),
                                       button("Finnish" + sep + "999 bytes", "fin"), divider(),
                                       text("No model for Thai")};
    }
    void onDeviceMenu()
    {
        QFETCH(std::optional<QString>, preferred);
        QFETCH(double, germanProgress);
        QFETCH(std::optional<QString>, error);
        QFETCH(QList<LanguageMenuItem>, items);
        appState->engineSelection = EngineSelection::local;
        appState->preferredLanguageCode = preferred;
        appState->languageSelectionError = error;
        // The value for a language that is not downloading is left out of the hash altogether; an
        // entry of 0 would be a download that has just begun.
        if (germanProgress >= 0)
            models->progress = QHash<QString, double>{{"de-small", germanProgress}};
        QCOMPARE(LanguageMenuContent::items(*appState, *models), items);
    }

    void onDeviceMenuWithoutModelsIsEmpty()
    {
        appState->engineSelection = EngineSelection::local;
        // The catalogue is not empty, but its one model speaks a language the menu does not offer.
        // The headings must then go as well, or they would stand over nothing.
        models->catalog = QList<ModelDescriptor>{model("xx", {"kor"}, {1})};
        QVERIFY(LanguageMenuContent::items(*appState, *models).isEmpty());
    }

    void cloudMenu_data()
    {
        QTest::addColumn<std::optional<QString>>("preferred");
        QTest::addColumn<int>("checkedRow");
        QTest::newRow("nothing chosen: Auto is checked") << std::optional<QString>() << 0;
        // Auto and the divider take rows 0 and 1, so the second language, Estonian, is in row 3.
        QTest::newRow("Estonian chosen") << std::optional<QString>("est") << 3;
    }
    void cloudMenu()
    {
        QFETCH(std::optional<QString>, preferred);
        QFETCH(int, checkedRow);
        appState->preferredLanguageCode = preferred;
        // The engine is left as a fresh AppState has it, and that gives the cloud menu: every
        // language, with no model needed.
        const auto items = LanguageMenuContent::items(*appState, *models);
        QCOMPARE(items.size(), 2 + 18);
        QCOMPARE(items.at(0), button("Auto", std::nullopt, checkedRow == 0));
        QCOMPARE(items.at(1), divider());
        for (int i = 0; i < 18; ++i) {
            QCOMPARE(items.at(2 + i).title, transcriptionLanguages[size_t(i)].name);
            QCOMPARE(items.at(2 + i).code, std::optional<QString>(transcriptionLanguages[size_t(i)].code));
        }
        // Covers all rows, so the check mark must be on the expected one and on no other.
        for (int i = 0; i < items.size(); ++i)
            QCOMPARE(items.at(i).checked, i == checkedRow);
    }

    void menuButtonsSelectTheirLanguage()
    {
        QMenu menu;
        QList<std::optional<QString>> selected;
        // populate() turns the rows into menu actions and calls back with the code of the one
        // chosen.
        LanguageMenuContent::populate(&menu, LanguageMenuContent::items(*appState, *models),
                                      [&](const std::optional<QString>& code) { selected << code; });
        const auto actions = menu.actions();
        QCOMPARE(actions.at(0)->text(), QStringLiteral("Auto"));
        QCOMPARE(actions.at(0)->property("symbol").toString(), QStringLiteral("checkmark"));
        QVERIFY(actions.at(1)->isSeparator());
        actions.at(0)->trigger();
        // The divider became an action too, so positions in the QMenu match the rows of the list
        // and 3 is Estonian again.
        actions.at(3)->trigger(); // Estonian
        // Auto arrives as an empty code and not as an empty string, so the receiver can tell "no
        // preference" from a language.
        QCOMPARE(selected, (QList<std::optional<QString>>{std::nullopt, QStringLiteral("est")}));
    }

    void promptProviders_data()
    {
        QTest::addColumn<bool>("apple");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("without Apple: GitHub and Google") << false << QStringList{"github", "google"};
        QTest::newRow("with Apple: Apple first") << true << QStringList{"apple", "github", "google"};
    }
    void promptProviders()
    {
        QFETCH(bool, apple);
        QFETCH(QStringList, shown);
        AuthService::shared().isAppleAuthAvailable = apple;
        LoginPromptView view(*appState, AuthService::shared(), {});
        // Needed before the checks: isVisible() is false for the children of a hidden window, and
        // the positions are read from the layout.
        view.show();
        QStringList visible;
        // The close button is a QPushButton as well but has no provider, so it is left out here
        // and checked by its position below.
        for (QPushButton* b : view.findChildren<QPushButton*>())
            if (b->isVisible() && b->objectName() != QLatin1String("loginPrompt.close"))
                visible << b->property("provider").toString();
        QCOMPARE(visible, shown);
        // In that order, before the close button.
        auto x = [&](const QString& name) { return view.findChild<QPushButton*>(name)->geometry().x(); };
        // Compares each neighbouring pair from left to right. The order in which findChildren()
        // returns the buttons says nothing about where they are drawn.
        for (int i = 1; i < shown.size(); ++i)
            QVERIFY(x("loginPrompt." + shown[i - 1]) < x("loginPrompt." + shown[i]));
        QVERIFY(x("loginPrompt." + shown.last()) < x("loginPrompt.close"));
        QCOMPARE(view.height(), 52);
    }

    void appleAppearsWhileThePromptShows()
    {
        LoginPromptView view(*appState, AuthService::shared(), {});
        view.show();
        auto* apple = view.findChild<QPushButton*>("loginPrompt.apple");
        QVERIFY(!apple->isVisible());
        // The button follows the change at once: no events are processed in between and the view
        // is not rebuilt.
        AuthService::shared().isAppleAuthAvailable = true;
        QVERIFY(apple->isVisible());
    }

    void promptActions_data()
    {
        QTest::addColumn<QString>("button");
        // Whether Apple is still available at the moment of the click. The prompt is drawn with it
        // available in every row.
        QTest::addColumn<bool>("appleAtClick");
        QTest::addColumn<QStringList>("signIns");
        QTest::newRow("Google signs in and closes") << "google" << false << QStringList{"google"};
        QTest::newRow("GitHub signs in and closes") << "github" << false << QStringList{"github"};
        QTest::newRow("Apple signs in while available") << "apple" << true << QStringList{"apple"};
        QTest::newRow("Apple gone since drawing only closes") << "apple" << false << QStringList{};
        QTest::newRow("close only closes") << "close" << false << QStringList{};
    }
    void promptActions()
    {
        QFETCH(QString, button);
        QFETCH(bool, appleAtClick);
        QFETCH(QStringList, signIns);
        // Apple is available while the view is built, so its button is on screen before the row's
        // own setting applies.
        AuthService::shared().isAppleAuthAvailable = true;
        appState->showLoginPrompt = true;
        int hides = 0;
        LoginPromptView view(*appState, AuthService::shared(), [&] { ++hides; });
        view.show();
        auto* target = view.findChild<QPushButton*>("loginPrompt." + button);
        QVERIFY(target);
        // Apple goes away between drawing and the click: the button drawn is still there.
        const bool wasVisible = target->isVisible();
        AuthService::shared().isAppleAuthAvailable = appleAtClick;
        // Losing availability hides the button, and a hidden one could not be clicked. Showing it
        // again stands for a click that was already under way.
        target->setVisible(wasVisible);
        QTest::mouseClick(target, Qt::LeftButton);
        QStringList opened;
        // Signing in opens a page whose address names the provider, so the simulated session tells
        // which sign-in began without a browser.
        for (const auto& page : webAuth.opened)
            opened << QUrlQuery(page.url).queryItemValue("provider");
        QCOMPARE(opened, signIns);
        // Every button closes the prompt, whether or not a sign-in began, and the callback runs
        // exactly once.
        QCOMPARE(appState->showLoginPrompt.get(), false);
        QCOMPARE(hides, 1);
    }

    void brandIcons_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("Apple falls back to the apple symbol") << "apple" << "apple.logo";
        QTest::newRow("GitHub falls back to the code brackets")
            << "github" << "chevron.left.forwardslash.chevron.right";
        QTest::newRow("Google falls back to the globe") << "google" << "globe";
        // An unknown name must still give an icon, so it gets the same globe as Google.
        QTest::newRow("an unknown provider gets the globe") << "other" << "globe";
    }
    void brandIcons()
    {
        QFETCH(QString, provider);
        QFETCH(QString, symbol);
        QTemporaryDir empty;
        // The folder is a static setting shared by all icons. It points at an empty directory
        // first, so no logo is found and the symbol is used.
        BrandIcon::setResourceFolder(empty.path());
        QCOMPARE(BrandIcon(provider).symbol(), symbol);
        // A logo file in the resource folder replaces the symbol.
        QImage logo(28, 28, QImage::Format_ARGB32);
        // A new QImage holds undefined pixels, so it is filled before saving.
        logo.fill(Qt::black);
        QVERIFY(logo.save(empty.filePath(provider + ".png")));
        // A new icon looks in the folder again, so the file saved a moment ago is found. An empty
        // symbol means that a logo is in use.
        QCOMPARE(BrandIcon(provider).symbol(), QString());
        // The temporary directory is deleted when the test returns, so the shared setting must not
        // go on pointing to it.
        BrandIcon::setResourceFolder(QString());
    }
};

// Supplies main() with an application object for the widgets. The include below brings in the
// generated meta-object code, because the class is declared in this .cpp file.
QTEST_MAIN(SmallViewsTest)
#include "SmallViewsTest.moc"
