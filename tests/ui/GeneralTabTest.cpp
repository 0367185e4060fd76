/*
 * Tests the General page of the settings window: the shortcut recorder rows, the recognition,
 * account and calls sections, the ringtone row with its preview, and the launch-at-login switch
 * with the autostart file behind it. init() builds a new desktop, shortcut store, controller and
 * model manager for each test, and makeView() puts a page on them. A test then clicks a widget or
 * sets a controller property, calls settle() where the update travels through the event loop, and
 * compares widgets with state. Sounds, the login setting and the controller's operations go to
 * fakes that record what was asked; the autostart tests write real files in temporary folders.
 */
#include "app/AppState.h"
#include "app/ShortcutStore.h"
#include "foundation/Log.h"
#include "platform/LaunchAtLogin.h"
#include "platform/VirtualKeys.h"
#include "platform/linux/XdgAutostart.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimLaunchAtLogin.h"
#include "recognition/ModelManager.h"
#include "services/AccountServices.h"
#include "support/TestEnv.h"
#include "ui/windows/GeneralSettingsView.h"
#include "phone/Ringtones.h"
#include "ui/windows/SettingsView.h"
#include "ui/windows/ShortcutRecorderRow.h"
#include "WindowsTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace talvenor;
using test::child;
using test::shownIn;

// Lets these types travel through QTest::addColumn() and QFETCH, which keep values as QVariant.
// The macro has to stand outside every namespace and before the first use of the type.
Q_DECLARE_METATYPE(talvenor::ShortcutAction)
Q_DECLARE_METATYPE(Qt::Key)
Q_DECLARE_METATYPE(Qt::KeyboardModifiers)
Q_DECLARE_METATYPE(std::optional<talvenor::KeyShortcut>)

namespace {

// The masks a KeyShortcut stores. They are not the Qt::KeyboardModifiers that key events carry;
// the data rows below pair the two.
constexpr quint32 alt = ModifierMask::optionKey;
constexpr quint32 shift = ModifierMask::shiftKey;
constexpr quint32 ctrl = ModifierMask::controlKey;

// Plays nothing; tells the preview when the sound "ends".
class FakePlayer : public TonePlayer {
public:
    // The preview owns and destroys its players, so what they did is kept in this record, which
    // the test holds as well.
    struct Shared {
        QList<QByteArray> started; // the tones' bytes
        // The callback of the sound started last. A test that copies it before the next start can
        // still fire the end of the older sound.
        std::function<void()> finish;
        bool refuse = false;
    };
    explicit FakePlayer(std::shared_ptr<Shared> shared, QByteArray bytes) : shared_(std::move(shared)), bytes_(std::move(bytes)) {}
    // The inherited callback `finished` is copied here, so it must be set before start() is
    // called. The bytes are noted at this point and not in the constructor, so a player that is
    // made but never started leaves no trace.
    bool start(bool) override
    {
        shared_->started << bytes_;
        shared_->finish = finished;
        return true;
    }
    // Does not call the callback: being stopped is not the same as a sound reaching its end.
    void stop() override {}

    // The returned function holds the record by shared pointer, so the record lives as long as any
    // copy of the factory does.
    static MakeTonePlayer factory(std::shared_ptr<Shared> shared)
    {
        return [shared](const QByteArray& bytes, QString* error) -> std::unique_ptr<TonePlayer> {
            // Looked at on each call, so a test can change it after the view or preview has been
            // made.
            if (shared->refuse) {
                *error = QStringLiteral("Not a sound");
                return nullptr;
            }
            return std::make_unique<FakePlayer>(shared, bytes);
        };
    }

private:
    std::shared_ptr<Shared> shared_;
    QByteArray bytes_;
};

// A ringtone whose file holds its own name.
Ringtone tone(Ringtone::Source source, const QString& name)
{
    // Made on the first call and kept until the program ends, so the files of earlier tones stay
    // readable; the same name simply writes its file again.
    static QTemporaryDir folder;
    QFile file(folder.filePath(name + QStringLiteral(".m4a")));
    if (file.open(QIODevice::WriteOnly))
        file.write(name.toUtf8());
    // Since the content is the name, the bytes a player receives tell which tone was chosen: the
    // tone "chime" arrives as the bytes "chime".
    return Ringtone{source, name, QUrl::fromLocalFile(file.fileName())};
}

ModelDescriptor model(const QString& id, const QString& name, QStringList languages)
{
    // The tests differ in id, name and languages; engine and licence are the same for every model
    // so that the descriptor is filled in.
    ModelDescriptor m;
    m.id = id;
    m.name = name;
    m.languages = std::move(languages);
    m.engine = QStringLiteral("transducer");
    m.license = QStringLiteral("Apache-2.0");
    return m;
}

void settle()
{
    // The first pass delivers what is queued, the second what those handlers queued in turn.
    // Neither waits for time to pass, so a change that depends on a timer is not covered.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

} // namespace

class GeneralTabTest : public QObject {
    Q_OBJECT
private:
    // Lives as long as the test object, so the folders named in the environment by initTestCase()
    // serve all tests.
    test::TestEnv env;
    std::unique_ptr<SimDesktop> desktop;
    std::unique_ptr<ShortcutStore> shortcuts;
    std::unique_ptr<AppState> appState;
    std::unique_ptr<ModelManager> models;
    std::unique_ptr<test::NotingOperations> operations;
    // A plain value, renewed by assignment in init(), so the address handed out by sources() stays
    // the same throughout.
    SimLaunchAtLogin launcher;
    // Replaced in init(). The factory given to a view shares ownership of the record that was
    // current when sources() was called.
    std::shared_ptr<FakePlayer::Shared> sounds;

    GeneralSettingsView::Sources sources()
    {
        GeneralSettingsView::Sources s;
        s.launchAtLogin = &launcher;
        // No sounds of the program's own by default, so the picker has just the desktop's section;
        // one ringtone test fills this list.
        s.appRingtones = QList<Ringtone>{};
        s.systemRingtones = QList<Ringtone>{tone(Ringtone::Source::system, QStringLiteral("bell")),
                                            tone(Ringtone::Source::system, QStringLiteral("chime"))};
        s.player = FakePlayer::factory(sounds);
        return s;
    }

    // Dereferences the fixtures, so init() must have run. The view is a local of the test and is
    // therefore gone before cleanup() resets what it was built on.
    std::unique_ptr<GeneralSettingsView> makeView(GeneralSettingsView::Sources s)
    {
        return std::make_unique<GeneralSettingsView>(*appState, *models, *shortcuts, *operations, std::move(s));
    }
    std::unique_ptr<GeneralSettingsView> makeView() { return makeView(sources()); }

private slots:
    void initTestCase()
    {
        // Loopback addresses, set before init() builds the first controller and model manager, so
        // that no test depends on a server elsewhere.
        qputenv("TALVENOR_MODELS_URL", "https://127.0.0.1:9");
        qputenv("TALVENOR_SERVICE_URL", "https://127.0.0.1:9");
        // qputenv() takes bytes, so the path is converted to the encoding the file system uses.
        qputenv("TALVENOR_MODELS_ROOT", QFile::encodeName(env.path(QStringLiteral("models"))));
    }
    void init()
    {
        // Runs before each test function and each data row. The defaults are cleared first, so the
        // objects made below do not pick up settings an earlier test stored.
        env.resetDefaults();
        // Needed before the controller, which grabs its shortcuts while it is being constructed.
        desktop = std::make_unique<SimDesktop>();
        AuthService::shared().isAuthenticated = false;
        shortcuts = std::make_unique<ShortcutStore>();
        appState = std::make_unique<AppState>();
        models = std::make_unique<ModelManager>();
        // One model for one language, not installed: this is what makes the explanation on the
        // page begin with "Download English Small".
        models->catalog = QList<ModelDescriptor>{model(QStringLiteral("en-small"), QStringLiteral("English Small"),
                                                       {QStringLiteral("eng")})};
        operations = std::make_unique<test::NotingOperations>(appState.get());
        // A new value drops the requests, the failure and the status left by the previous test.
        launcher = SimLaunchAtLogin{};
        sounds = std::make_shared<FakePlayer::Shared>();
    }
    void cleanup()
    {
        // Taken down in the reverse order of use: the operations hold a pointer to the controller,
        // and the desktop goes last because the controller was built on it.
        operations.reset();
        appState.reset();
        models.reset();
        shortcuts.reset();
        AuthService::shared().isAuthenticated = false;
        desktop.reset();
    }

    // ---- shortcut recorder --------------------------------------------------------

    void recorderKeys_data()
    {
        QTest::addColumn<ShortcutAction>("action");
        QTest::addColumn<Qt::Key>("key");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<bool>("stillRecording");
        QTest::addColumn<QString>("message");
        QTest::addColumn<std::optional<KeyShortcut>>("stored"); // none: the default stays

        // Key code 49 is the space bar, as the rows that press Qt::Key_Space show, so the defaults
        // are Alt+Space for pasting and Alt+Shift+Space for streaming.
        const KeyShortcut pasteDefault(49, alt);
        const KeyShortcut streamDefault(49, alt | shift);
        const Qt::KeyboardModifiers none = Qt::NoModifier;
        // Escape ends the recording whatever modifiers are held, and nothing is stored; the next
        // two rows hold some while pressing it.
        QTest::newRow("Escape cancels") << ShortcutAction::paste << Qt::Key_Escape << none << false << QString()
                                        << std::optional<KeyShortcut>();
        QTest::newRow("Ctrl+Escape cancels") << ShortcutAction::paste << Qt::Key_Escape
                                             << Qt::KeyboardModifiers(Qt::ControlModifier) << false << QString()
                                             << std::optional<KeyShortcut>();
        QTest::newRow("Super+Shift+Escape cancels")
            << ShortcutAction::stream << Qt::Key_Escape << Qt::KeyboardModifiers(Qt::MetaModifier | Qt::ShiftModifier)
            << false << QString() << std::optional<KeyShortcut>();
        QTest::newRow("a letter alone warns and keeps recording")
            << ShortcutAction::paste << Qt::Key_A << none << true << ShortcutRecorder::noModifierWarning()
            << std::optional<KeyShortcut>();
        // A function key may stand alone: F5 is stored as code 96 with the mask 0, where the
        // letter in the row above was refused.
        QTest::newRow("F5 alone is stored") << ShortcutAction::paste << Qt::Key_F5 << none << false << QString()
                                            << std::optional<KeyShortcut>(KeyShortcut(96, 0));
        // Shift alone is modifier enough for a letter. K is code 40 here and in the next row.
        QTest::newRow("Shift and a letter is stored")
            << ShortcutAction::stream << Qt::Key_K << Qt::KeyboardModifiers(Qt::ShiftModifier) << false << QString()
            << std::optional<KeyShortcut>(KeyShortcut(40, shift));
        QTest::newRow("Super and a letter is stored as Command")
            << ShortcutAction::paste << Qt::Key_K << Qt::KeyboardModifiers(Qt::MetaModifier) << false << QString()
            << std::optional<KeyShortcut>(KeyShortcut(40, ModifierMask::cmdKey));
        QTest::newRow("Ctrl+Alt+D is stored")
            << ShortcutAction::paste << Qt::Key_D << Qt::KeyboardModifiers(Qt::ControlModifier | Qt::AltModifier)
            << false << QString() << std::optional<KeyShortcut>(KeyShortcut(2, ctrl | alt));
        // Pressing Shift arrives as a key event of its own with the Shift modifier already set. It
        // is the beginning of a combination, so recording goes on and no warning appears.
        QTest::newRow("a modifier alone does nothing")
            << ShortcutAction::paste << Qt::Key_Shift << Qt::KeyboardModifiers(Qt::ShiftModifier) << true << QString()
            << std::optional<KeyShortcut>();
        QTest::newRow("Alt alone does nothing") << ShortcutAction::stream << Qt::Key_Alt
                                                << Qt::KeyboardModifiers(Qt::AltModifier) << true << QString()
                                                << std::optional<KeyShortcut>();
        // A conflict stores nothing and keeps recording, so the user can try another combination
        // at once. The warning names the action that holds the keys, not the one being recorded.
        QTest::newRow("the paste shortcut in the stream row is taken")
            << ShortcutAction::stream << Qt::Key_Space << Qt::KeyboardModifiers(Qt::AltModifier) << true
            << pasteDefault.display() + QStringLiteral(" already starts \"Auto Paste\".") << std::optional<KeyShortcut>();
        QTest::newRow("the stream shortcut in the paste row is taken")
            << ShortcutAction::paste << Qt::Key_Space << Qt::KeyboardModifiers(Qt::AltModifier | Qt::ShiftModifier)
            << true << streamDefault.display() + QStringLiteral(" already starts \"Stream\".")
            << std::optional<KeyShortcut>();
        // An action does not conflict with itself. The value equals the default but is stored all
        // the same, which the test sees in the number of stored entries.
        QTest::newRow("its own shortcut again is stored and ends recording")
            << ShortcutAction::paste << Qt::Key_Space << Qt::KeyboardModifiers(Qt::AltModifier) << false << QString()
            << std::optional<KeyShortcut>(pasteDefault);
    }

    void recorderKeys()
    {
        QFETCH(ShortcutAction, action);
        QFETCH(Qt::Key, key);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(bool, stillRecording);
        QFETCH(QString, message);
        QFETCH(std::optional<KeyShortcut>, stored);

        ShortcutRecorderRow row(action, *shortcuts);
        // Another window with a text field and an application-wide shortcut: neither
        // may see the keys while the row records.
        QWidget other;
        auto* field = new QLineEdit(&other);
        auto* layout = new QVBoxLayout(&other);
        layout->addWidget(field);
        int fired = 0;
        // The very combination the row is about to receive, so without the recorder the press
        // would fire this shortcut or reach the text field.
        auto* shortcut = new QShortcut(QKeySequence(int(modifiers) | int(key)), &other);
        shortcut->setContext(Qt::ApplicationShortcut);
        connect(shortcut, &QShortcut::activated, &other, [&] { ++fired; });
        other.show();
        row.show();
        // The focus lies in the other window on purpose: the recorder has to catch keys sent to
        // any widget of the program, not just to its own row.
        field->setFocus();
        QApplication::setActiveWindow(&other);

        QTest::mouseClick(row.shortcutButton(), Qt::LeftButton);
        QVERIFY(row.isRecording());
        QCOMPARE(row.shortcutButton()->text(), QStringLiteral("Press keys…"));
        // Sent to the field, not to the row.
        QTest::keyClick(field, key, modifiers);

        QCOMPARE(row.isRecording(), stillRecording);
        QCOMPARE(row.message().value_or(QString()), message);
        // isVisibleTo() asks whether the warning would be seen if the row were, so the result does
        // not depend on the state of the window.
        QCOMPARE(row.warning()->isVisibleTo(&row), !message.isEmpty());
        QCOMPARE(row.warning()->text(), message);
        // With nothing stored, shortcut() falls back to the default of the action.
        QCOMPARE(shortcuts->shortcut(action), stored.value_or(ShortcutStore::defaultShortcut(action)));
        // Tells a stored default from a missing entry. Pressing Alt+Space again in the paste row
        // reads as Alt+Space either way, but the count must then be 1 instead of 0.
        QCOMPARE(shortcuts->shortcuts.get().count(action), size_t(stored ? 1 : 0));
        QCOMPARE(row.shortcutButton()->text(),
                 stillRecording ? QStringLiteral("Press keys…") : shortcuts->shortcut(action).display());
        // An empty field and no firing show that the key press was used up by the recorder,
        // including presses that were refused or that ended the recording.
        QCOMPARE(field->text(), QString());
        QCOMPARE(fired, 0);

        // Stopped, the keys reach the field again.
        row.stopRecording();
        // Typed without starting a new recording; rows that had already stopped by themselves go
        // through the same check.
        QTest::keyClicks(field, QStringLiteral("ok"));
        QCOMPARE(field->text(), QStringLiteral("ok"));
    }

    void theProgramsShortcutsFireOnlyWhileNotRecording()
    {
        ShortcutRecorderRow row(ShortcutAction::paste, *shortcuts);
        QWidget other;
        auto* field = new QLineEdit(&other);
        int fired = 0;
        auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_D), &other);
        shortcut->setContext(Qt::ApplicationShortcut);
        connect(shortcut, &QShortcut::activated, &other, [&] { ++fired; });
        other.show();
        row.show();
        field->setFocus();
        QApplication::setActiveWindow(&other);
        // Pressed once before recording, to show that the shortcut works at all; without this, the
        // unchanged count further down would prove nothing.
        QTest::keyClick(field, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(fired, 1);
        row.startRecording();
        QTest::keyClick(field, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(fired, 1);
        // The second press went to the recorder instead: D is code 2, stored with Ctrl and Alt.
        QCOMPARE(shortcuts->shortcut(ShortcutAction::paste), KeyShortcut(2, ctrl | alt));
    }

    void aRefusedPressKeepsItsWarningUntilTheNextRecording()
    {
        ShortcutRecorderRow row(ShortcutAction::paste, *shortcuts);
        row.show();
        row.startRecording();
        // B without a modifier leaves a warning and F7, code 98, is then stored. The warning
        // outlasts that success and is cleared by the next startRecording().
        QTest::keyClick(&row, Qt::Key_B);
        QTest::keyClick(&row, Qt::Key_F7);
        QVERIFY(!row.isRecording());
        QCOMPARE(shortcuts->shortcut(ShortcutAction::paste), KeyShortcut(98, 0));
        QCOMPARE(row.message(), std::optional<QString>(ShortcutRecorder::noModifierWarning()));
        row.startRecording();
        QCOMPARE(row.message(), std::nullopt);
        QVERIFY(!row.warning()->isVisibleTo(&row));
    }

    void resetShowsOnlyWhenChangedAndKeepsRecording()
    {
        ShortcutRecorderRow row(ShortcutAction::stream, *shortcuts);
        row.show();
        QVERIFY(!row.resetButton()->isVisibleTo(&row));
        // Written to the store directly, not through the row. The row has to follow at once, as no
        // events are processed before the checks.
        shortcuts->set(KeyShortcut(96, 0), ShortcutAction::stream);
        QVERIFY(row.resetButton()->isVisibleTo(&row));
        QCOMPARE(row.shortcutButton()->text(), KeyShortcut(96, 0).display());
        // The same key with another mask is not the default either.
        shortcuts->set(KeyShortcut(49, alt), ShortcutAction::paste);
        // The default of the stream action is the same key 49 with Alt and Shift, so only the mask
        // differs here; a comparison by key alone would hide the reset button.
        shortcuts->set(KeyShortcut(49, alt | ctrl), ShortcutAction::stream);
        QVERIFY(row.resetButton()->isVisibleTo(&row));

        row.startRecording();
        // A letter alone, to put up a warning that the reset then has to clear.
        QTest::keyClick(&row, Qt::Key_Q);
        QVERIFY(row.message());
        QTest::mouseClick(row.resetButton(), Qt::LeftButton);
        // Reset puts the default back but does not end the recording, so a combination pressed
        // next would still be stored.
        QVERIFY(row.isRecording());
        QCOMPARE(row.message(), std::nullopt);
        QCOMPARE(shortcuts->shortcut(ShortcutAction::stream), ShortcutStore::defaultShortcut(ShortcutAction::stream));
        QVERIFY(!row.resetButton()->isVisibleTo(&row));
        row.stopRecording();
    }

    void hidingTheRowOrClosingTheWindowEndsRecording_data()
    {
        QTest::addColumn<bool>("closeWindow");
        QTest::newRow("another tab is chosen") << false;
        QTest::newRow("the settings window closes") << true;
    }
    void hidingTheRowOrClosingTheWindowEndsRecording()
    {
        QFETCH(bool, closeWindow);
        SettingsView settings(*appState, models.get());
        settings.tabs()->setCurrentIndex(int(SettingsTab::general));
        settings.show();
        auto* general = qobject_cast<GeneralSettingsView*>(settings.page(SettingsTab::general));
        QVERIFY(general);
        // The rows have a fixed order: 0 records the paste shortcut and 1 the stream shortcut.
        ShortcutRecorderRow* row = general->recorder(0);
        QCOMPARE(row->action(), ShortcutAction::paste);
        QCOMPARE(general->recorder(1)->action(), ShortcutAction::stream);
        QTest::mouseClick(row->shortcutButton(), Qt::LeftButton);
        QVERIFY(row->isRecording());
        // Both ways hide the row without destroying it. close() merely hides the window, which is
        // a local of this test, so the row can still be asked afterwards.
        if (closeWindow)
            settings.close();
        else
            settings.tabs()->setCurrentIndex(int(SettingsTab::about));
        QVERIFY(!row->isRecording());

        // A row still recording would swallow these letters wherever they were typed, so a new
        // field receiving all of them shows that it has let go of the keyboard.
        QLineEdit field;
        field.show();
        QTest::keyClicks(&field, QStringLiteral("typed"));
        QCOMPARE(field.text(), QStringLiteral("typed"));
        QCOMPARE(shortcuts->shortcut(ShortcutAction::paste), ShortcutStore::defaultShortcut(ShortcutAction::paste));
    }

    void theWarningTextsNameLinuxKeys()
    {
        QCOMPARE(ShortcutRecorder::label(ShortcutAction::paste), QStringLiteral("Dictate, paste when done"));
        QCOMPARE(ShortcutRecorder::label(ShortcutAction::stream), QStringLiteral("Dictate, type as you speak"));
        const QString warning = ShortcutRecorder::noModifierWarning();
        // The warning has to name all four modifiers by their Linux names; the second argument
        // prints the one that is absent.
        for (const char* key : {"Ctrl", "Alt", "Shift", "Super"})
            QVERIFY2(warning.contains(QLatin1String(key)), key);
        QCOMPARE(ShortcutRecorder::conflictWarning(KeyShortcut(96, 0), ShortcutAction::stream),
                 KeyShortcut(96, 0).display() + QStringLiteral(" already starts \"Stream\"."));
    }

    // ---- recognition, account and calls ---------------------------------------------

    void engineExplanation_data()
    {
        // The engine travels as an int, because no metatype is declared for the enum here, and is
        // cast back in the test.
        QTest::addColumn<int>("engine");
        QTest::addColumn<bool>("hasModel");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("text");
        QTest::newRow("cloud") << int(EngineSelection::cloud) << true << true
                               << QStringLiteral("Audio goes to Talvenor for transcription; sign in to use it. "
                                                 "Recognition on this computer stays free.");
        // Without a model there is nothing to download or to name, so the text sends the user to
        // the language menu.
        QTest::newRow("on-device, no model for the language")
            << int(EngineSelection::local) << false << false
            << QStringLiteral("No on-device model exists for this language. Pick one of the languages shown in the local "
                              "language menu.");
        QTest::newRow("on-device, installed")
            << int(EngineSelection::local) << true << true
            << QStringLiteral("Recognised on this computer with English Small. Free, offline, no account needed.");
        QTest::newRow("on-device, not installed")
            << int(EngineSelection::local) << true << false
            << QStringLiteral("Download English Small to dictate in this language. Local mode never sends audio to the "
                              "cloud.");
    }
    void engineExplanation()
    {
        QFETCH(int, engine);
        QFETCH(bool, hasModel);
        QFETCH(bool, installed);
        QFETCH(QString, text);
        // The same model serves all rows. Its id "en-small" is in the installed set or the set is
        // empty, and the model is passed or left out.
        const ModelDescriptor m = model(QStringLiteral("en-small"), QStringLiteral("English Small"), {QStringLiteral("eng")});
        QCOMPARE(GeneralSettings::engineExplanation(EngineSelection(engine),
                                                    hasModel ? std::optional(m) : std::nullopt,
                                                    installed ? QSet<QString>{m.id} : QSet<QString>{}),
                 text);
    }

    void theTabFollowsTheControllerAndWritesIt()
    {
        auto view = makeView();
        view->show();
        auto* local = child<QToolButton>(view.get(), QStringLiteral("general.engine.local"));
        auto* explanation = child<QLabel>(view.get(), QStringLiteral("general.engineExplanation"));
        // The click writes the controller at once. The explanation below is read after settle(),
        // because the page's texts follow the state through the event loop.
        QTest::mouseClick(local, Qt::LeftButton);
        QCOMPARE(appState->engineSelection.get(), EngineSelection::local);
        settle();
        // Automatic detection with the on-device engine speaks of the English model.
        QVERIFY(explanation->text().startsWith(QStringLiteral("Download English Small")));
        QVERIFY(local->isChecked());

        auto* spinner = child<QProgressBar>(view.get(), QStringLiteral("general.languageSpinner"));
        QVERIFY(!shownIn(spinner, view.get()));
        // A pending language is one chosen but not yet in force; the spinner is shown for as long
        // as the code is set.
        appState->pendingLanguageCode = QStringLiteral("fra");
        settle();
        QVERIFY(shownIn(spinner, view.get()));
        QCOMPARE(child<QToolButton>(view.get(), QStringLiteral("general.language"))->text(),
                 appState->displayedLanguageName());

        // The language menu chooses through the controller's operation.
        QMenu* menu = view->languageMenu();
        // Stands for opening the menu, so its entries can be read and triggered without a popup on
        // screen.
        emit menu->aboutToShow();
        QAction* english = nullptr;
        for (QAction* a : menu->actions())
            if (a->text().startsWith(QStringLiteral("English")))
                english = a;
        QVERIFY(english);
        english->trigger();
        // The operations note the call and its argument as text, so this shows that English was
        // passed on as "eng", exactly once and with no other call beside it.
        QCOMPARE(operations->calls, QStringList{QStringLiteral("selectLanguage(eng)")});

        auto* error = child<QLabel>(view.get(), QStringLiteral("general.registrationError"));
        // The controller grabs its shortcuts at construction; this desktop may refuse them.
        appState->shortcutRegistrationError = std::nullopt;
        settle();
        QVERIFY(!shownIn(error, view.get()));
        // Setting the property plays the part of a refused registration. This label shows the text
        // as it is, without added advice.
        appState->shortcutRegistrationError = QStringLiteral("Another program holds Alt+Space.");
        settle();
        QVERIFY(shownIn(error, view.get()));
        QCOMPARE(error->text(), QStringLiteral("Another program holds Alt+Space."));
        QCOMPARE(error->property("tone").toString(), QStringLiteral("orange"));
        appState->shortcutRegistrationError = std::nullopt;
        settle();
        QVERIFY(!shownIn(error, view.get()));

        auto* sync = child<QCheckBox>(view.get(), QStringLiteral("general.cloudSync"));
        QVERIFY(sync->isEnabled()); // signed out too
        // Read first and compared inverted, so the test does not depend on the default of the
        // setting.
        const bool before = appState->cloudSyncLocal.get();
        sync->click();
        QCOMPARE(appState->cloudSyncLocal.get(), !before);
        QCOMPARE(child<QLabel>(view.get(), QStringLiteral("general.accountText"))->text(), GeneralSettings::accountText(false));
        // Signing in happens outside the page, in the shared account service, and the text has to
        // follow it.
        AuthService::shared().isAuthenticated = true;
        settle();
        QCOMPARE(child<QLabel>(view.get(), QStringLiteral("general.accountText"))->text(), GeneralSettings::accountText(true));
    }

    void theCallsSection_data()
    {
        QTest::addColumn<bool>("signedIn");
        // Three states: an empty optional means the line is not known yet, and the section then
        // stays hidden just as it does for false.
        QTest::addColumn<std::optional<bool>>("canAdd");
        QTest::addColumn<bool>("shown");
        QTest::newRow("signed out with a verified line") << false << std::optional<bool>(true) << false;
        QTest::newRow("signed in, line not known yet") << true << std::optional<bool>() << false;
        QTest::newRow("signed in, no line") << true << std::optional<bool>(false) << false;
        QTest::newRow("signed in with a line") << true << std::optional<bool>(true) << true;
    }
    void theCallsSection()
    {
        QFETCH(bool, signedIn);
        QFETCH(std::optional<bool>, canAdd);
        QFETCH(bool, shown);
        // Set before the view is made, so the row checks what the page shows from the start and no
        // settle() is needed.
        AuthService::shared().isAuthenticated = signedIn;
        appState->canAddParticipants = canAdd;
        auto view = makeView();
        view->show();
        QCOMPARE(shownIn(child<QGroupBox>(view.get(), QStringLiteral("general.calls")), view.get()), shown);
        // The rule is also checked by itself, so a failure tells whether the rule or the page is
        // wrong.
        QCOMPARE(GeneralSettings::callsVisible(signedIn, canAdd), shown);
    }

    void ringingOffDisablesTheRingtoneRow()
    {
        // The calls section appears only for a signed-in user with a line; without both settings
        // the ringtone row would be hidden, not disabled.
        AuthService::shared().isAuthenticated = true;
        appState->canAddParticipants = true;
        appState->ringForIncomingCalls = false;
        auto view = makeView();
        view->show();
        RingtoneRow* row = view->ringtoneRow();
        QVERIFY(shownIn(row->picker(), view.get()));
        QVERIFY(!row->picker()->isEnabled());
        QVERIFY(!row->previewButton()->isEnabled());
        // Switching ringing on writes the controller at once; the row is enabled when that change
        // comes back through the event loop.
        child<QCheckBox>(view.get(), QStringLiteral("general.ring"))->click();
        QVERIFY(appState->ringForIncomingCalls.get());
        settle();
        QVERIFY(row->picker()->isEnabled());
    }

    // ---- ringtones ------------------------------------------------------------------

    void ringtonePickerSectionsAndPreview()
    {
        AuthService::shared().isAuthenticated = true;
        appState->canAddParticipants = true;
        appState->ringForIncomingCalls = true;
        // A ringtone id is its source, a colon and its name.
        appState->ringtoneID = QStringLiteral("system:bell");
        auto view = makeView();
        view->show();
        RingtoneRow* row = view->ringtoneRow();
        QComboBox* picker = row->picker();
        // No sounds of the program's own: only the desktop's section.
        QCOMPARE(picker->count(), 3);
        QCOMPARE(picker->itemText(0), QStringLiteral("Desktop sounds"));
        QCOMPARE(picker->itemText(1), QStringLiteral("bell"));
        QCOMPARE(picker->currentText(), QStringLiteral("bell"));
        QCOMPARE(row->previewButton()->property("symbol").toString(), QStringLiteral("play.fill"));
        QCOMPARE(row->previewButton()->toolTip(), QStringLiteral("Play"));

        row->previewButton()->click();
        // The preview holds the id of the tone being played, or nothing; the symbol and the
        // tooltip of the button follow it.
        QCOMPARE(row->preview().playing.get(), std::optional<QString>(QStringLiteral("system:bell")));
        QCOMPARE(row->previewButton()->property("symbol").toString(), QStringLiteral("stop.fill"));
        QCOMPARE(row->previewButton()->toolTip(), QStringLiteral("Stop"));

        // Choosing another ringtone while one plays: stored, and the new one plays.
        emit picker->activated(2);
        // activated() is the signal QComboBox sends for a choice by the user, not for one set by
        // code. Index 2 is chime.
        QCOMPARE(appState->ringtoneID.get(), QStringLiteral("system:chime"));
        QCOMPARE(row->preview().playing.get(), std::optional<QString>(QStringLiteral("system:chime")));
        QCOMPARE(sounds->started.last(), QByteArray("chime"));

        // The sound ends by itself.
        sounds->finish();
        // The natural end is looked at after a settle(), whereas stopping by the button further
        // down takes effect within the click.
        settle();
        QCOMPARE(row->preview().playing.get(), std::nullopt);
        QCOMPARE(row->previewButton()->property("symbol").toString(), QStringLiteral("play.fill"));

        // The one button starts and stops: the first click plays and the second ends it.
        row->previewButton()->click();
        QVERIFY(row->isPlaying());
        row->previewButton()->click();
        QVERIFY(!row->isPlaying());

        // Leaving the tab stops the preview.
        row->previewButton()->click();
        QVERIFY(row->isPlaying());
        view->hide();
        QCOMPARE(row->preview().playing.get(), std::nullopt);
    }

    void ringtoneSectionsWithTheProgramsOwnSounds()
    {
        AuthService::shared().isAuthenticated = true;
        appState->canAddParticipants = true;
        auto s = sources();
        s.appRingtones = QList<Ringtone>{tone(Ringtone::Source::app, QStringLiteral("Marimba"))};
        auto view = makeView(std::move(s));
        QComboBox* picker = view->ringtoneRow()->picker();
        // Two titles and three tones: Talvenor, Marimba, Desktop sounds, bell and chime, at 0 to
        // 4.
        QCOMPARE(picker->count(), 5);
        QCOMPARE(picker->itemText(0), QStringLiteral("Talvenor"));
        // The id lies in the item's user data, so the visible text need not be unique between the
        // two sections.
        QCOMPARE(picker->itemData(1, Qt::UserRole).toString(), QStringLiteral("app:Marimba"));
        QCOMPARE(picker->itemText(2), QStringLiteral("Desktop sounds"));
    }

    void aStaleEndDoesNotClearANewerPreview()
    {
        const QList<Ringtone> tones{tone(Ringtone::Source::system, QStringLiteral("a")),
                                    tone(Ringtone::Source::system, QStringLiteral("b"))};
        // The function that turns an id into a file gets its own copy of the list; the empty
        // braces are the program's own sounds.
        RingtonePreview preview(FakePlayer::factory(sounds), [tones](const QString& id) { return Ringtones::url(id, {}, tones); });
        preview.play(QStringLiteral("system:a"));
        // Copied now, because starting the second tone replaces the callback in the record.
        const auto endOfA = sounds->finish;
        preview.play(QStringLiteral("system:b"));
        // The end of the first tone arrives while the second is playing. It has to be recognised
        // as stale, or the button would show Play during a sound.
        endOfA();
        settle();
        QCOMPARE(preview.playing.get(), std::optional<QString>(QStringLiteral("system:b")));
        // The callback in the record now belongs to the second tone, and this one does clear the
        // preview.
        sounds->finish();
        settle();
        QCOMPARE(preview.playing.get(), std::nullopt);
    }

    void aRingtoneThatWillNotPlayIsLoggedAndNotShownAsPlaying_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("refuse");
        // Two ways to fail: the player factory refuses the file, or the id leads to no file
        // because no listed tone has it. Both must end in the same state and the same log line.
        QTest::newRow("a file that makes no sound") << QStringLiteral("system:a") << true;
        QTest::newRow("an id no longer listed") << QStringLiteral("system:gone") << false;
    }
    void aRingtoneThatWillNotPlayIsLoggedAndNotShownAsPlaying()
    {
        QFETCH(QString, id);
        QFETCH(bool, refuse);
        sounds->refuse = refuse;
        const QList<Ringtone> tones{tone(Ringtone::Source::system, QStringLiteral("a"))};
        RingtonePreview preview(FakePlayer::factory(sounds), [tones](const QString& i) { return Ringtones::url(i, {}, tones); });
        // Capturing starts before play(), which writes its line before it returns.
        Log::Capture log;
        preview.play(id);
        QCOMPARE(preview.playing.get(), std::nullopt);
        QVERIFY(log.contains(QStringLiteral("[Ringtones] ") + id + QStringLiteral(" would not play: ")));
    }

    void theDesktopSoundOutputRefusesAFileThatIsNoTone()
    {
        // The real output: a file that is no sound fails before any sound device is opened.
        QFile junk(env.path(QStringLiteral("junk.m4a")));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("not a sound at all");
        // Closed first, so that the bytes are in the file before the preview reads it.
        junk.close();
        // The empty first argument leaves the choice of player to the preview; the second gives
        // the junk file for any id.
        RingtonePreview preview({}, [&](const QString&) { return QUrl::fromLocalFile(junk.fileName()); });
        Log::Capture log;
        preview.play(QStringLiteral("system:x"));
        QCOMPARE(preview.playing.get(), std::nullopt);
        QVERIFY(log.contains(QStringLiteral("[Ringtones] system:x would not play: ")));
    }

    // ---- launch at login --------------------------------------------------------------

    void theSwitchShowsTheDesktopsAnswerEachTimeItShows()
    {
        // Enabled before the view exists, and yet the box starts unchecked below: the state is
        // asked for when the page is shown, not when it is built.
        launcher.enabled = true;
        auto view = makeView();
        auto* box = child<QCheckBox>(view.get(), QStringLiteral("general.launchAtLogin"));
        QVERIFY(!box->isChecked()); // off until it comes on screen
        view->show();
        QVERIFY(box->isChecked());
        view->hide();
        // Changed behind the page's back, as another program could do; the next show has to pick
        // it up.
        launcher.enabled = false;
        view->show();
        QVERIFY(!box->isChecked());
    }

    void changingLaunchAtLogin_data()
    {
        QTest::addColumn<bool>("startEnabled");
        QTest::addColumn<bool>("turnOn");
        QTest::addColumn<QString>("failure");
        // What the desktop reports after a request that succeeded, where this differs from what
        // was asked; empty means it reports the value asked for.
        QTest::addColumn<std::optional<bool>>("statusAfterSet");
        // Two columns, because the box keeps the user's choice after a successful request and
        // shows the desktop's own answer at the next show. They differ in the row waiting for
        // approval: on, then off.
        QTest::addColumn<bool>("shownAfter");
        QTest::addColumn<bool>("shownAfterReshow");
        QTest::newRow("turned on") << false << true << QString() << std::optional<bool>() << true << true;
        QTest::newRow("turned off") << true << false << QString() << std::optional<bool>() << false << false;
        // With a failure the box falls back to off by itself.
        QTest::newRow("the desktop refuses") << false << true << QStringLiteral("Could not write the entry.")
                                             << std::optional<bool>() << false << false;
        QTest::newRow("registered but waiting for approval")
            << false << true << QString() << std::optional<bool>(false) << true << false;
    }
    void changingLaunchAtLogin()
    {
        QFETCH(bool, startEnabled);
        QFETCH(bool, turnOn);
        QFETCH(QString, failure);
        QFETCH(std::optional<bool>, statusAfterSet);
        QFETCH(bool, shownAfter);
        QFETCH(bool, shownAfterReshow);
        launcher.enabled = startEnabled;
        if (!failure.isEmpty())
            launcher.failure = failure;
        launcher.statusAfterSet = statusAfterSet;
        auto view = makeView();
        view->show();
        auto* box = child<QCheckBox>(view.get(), QStringLiteral("general.launchAtLogin"));
        auto* error = child<QLabel>(view.get(), QStringLiteral("general.launchAtLoginError"));
        QCOMPARE(box->isChecked(), startEnabled);
        box->click();
        // Exactly one request with the value asked for. After a refusal the box is set back, and
        // that must not be sent on as a second request.
        QCOMPARE(launcher.requests, QList<bool>{turnOn});
        QCOMPARE(box->isChecked(), shownAfter);
        QCOMPARE(shownIn(error, view.get()), !failure.isEmpty());
        // Without a failure the text is empty as well as hidden.
        QCOMPARE(error->text(), failure);
        view->hide();
        view->show();
        QCOMPARE(box->isChecked(), shownAfterReshow);

        // A later success clears the message.
        if (!failure.isEmpty()) {
            // The desktop now agrees. The box stands at off after the refusal, so this click asks
            // for on again.
            launcher.failure.reset();
            box->click();
            QVERIFY(box->isChecked());
            QVERIFY(!shownIn(error, view.get()));
        }
    }

    void anAutostartEntryIsWrittenAndRemoved()
    {
        QTemporaryDir config;
        // The folder does not exist yet, so set(true) has to create it.
        const QString folder = config.filePath(QStringLiteral("autostart"));
        XdgAutostart autostart(folder, QStringLiteral("/opt/Talvenor Apps/bin/talvenor"));
        QVERIFY(!autostart.isEnabled());
        // set() returns nothing on success and a message on failure; switching off what is already
        // off counts as success.
        QCOMPARE(autostart.set(false), std::nullopt); // nothing to remove
        QCOMPARE(autostart.set(true), std::nullopt);
        QVERIFY(autostart.isEnabled());
        QCOMPARE(autostart.entryPath(), folder + QStringLiteral("/talvenor.desktop"));

        // A desktop entry as the autostart readers read it.
        QSettings entry(autostart.entryPath(), QSettings::IniFormat);
        entry.beginGroup(QStringLiteral("Desktop Entry"));
        QCOMPARE(entry.value(QStringLiteral("Type")).toString(), QStringLiteral("Application"));
        QCOMPARE(entry.value(QStringLiteral("Name")).toString(), QStringLiteral("Talvenor"));
        // Read once more as raw text, because QSettings hides the quoting and the order of lines
        // that other readers depend on. The group title must come first, and the line breaks
        // around Exec make the comparison cover the whole line.
        QFile file(autostart.entryPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        QVERIFY(text.contains("\nExec=\"/opt/Talvenor Apps/bin/talvenor\"\n"));
        QVERIFY(!text.contains("Hidden=true"));

        QCOMPARE(autostart.set(false), std::nullopt);
        // Switching off deletes the file; it does not leave an entry marked as hidden.
        QVERIFY(!QFile::exists(autostart.entryPath()));
        QVERIFY(!autostart.isEnabled());
    }

    void anEntryTheUserSwitchedOffReadsOff_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("enabled");
        // An entry that says nothing about being hidden or disabled counts as on.
        QTest::newRow("plain entry") << QByteArray("[Desktop Entry]\nType=Application\nExec=talvenor\n") << true;
        QTest::newRow("hidden") << QByteArray("[Desktop Entry]\nType=Application\nHidden=true\n") << false;
        QTest::newRow("switched off in the session settings")
            << QByteArray("[Desktop Entry]\nType=Application\nX-GNOME-Autostart-enabled=false\n") << false;
        // Keys count only within the [Desktop Entry] group; here Hidden=true belongs to an action
        // group and changes nothing.
        QTest::newRow("hidden only in another group")
            << QByteArray("[Desktop Entry]\nType=Application\n[Desktop Action x]\nHidden=true\n") << true;
        // A file without the group title is no entry at all, so it reads off even though it says
        // Hidden=false.
        QTest::newRow("not a desktop entry") << QByteArray("Hidden=false\n") << false;
    }
    void anEntryTheUserSwitchedOffReadsOff()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, enabled);
        QTemporaryDir config;
        XdgAutostart autostart(config.path(), QStringLiteral("/usr/bin/talvenor"));
        // Written by hand at the place the launcher looks, as if another program had left it
        // there.
        QFile file(autostart.entryPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        QCOMPARE(autostart.isEnabled(), enabled);
        // Turning it on writes an entry of our own that reads on.
        QCOMPARE(autostart.set(true), std::nullopt);
        // Rows that began as off read on now, so set(true) must replace what the file said and not
        // leave an old Hidden=true standing.
        QVERIFY(autostart.isEnabled());
    }

    void execQuoting_data()
    {
        // Both strings are C++ literals, where every backslash is written twice; the expected text
        // in the file has half as many as are seen here.
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << QStringLiteral("/usr/bin/talvenor") << QStringLiteral("\"/usr/bin/talvenor\"");
        QTest::newRow("blank") << QStringLiteral("/a b/t") << QStringLiteral("\"/a b/t\"");
        // Escaping happens twice: within the quotes a dollar gets one backslash, and the desktop
        // file's own string rule doubles that backslash. The file thus holds two backslashes
        // before the dollar, and likewise before the backtick.
        QTest::newRow("dollar and backtick") << QStringLiteral("/a$b`c/t") << QStringLiteral("\"/a\\\\$b\\\\`c/t\"");
        QTest::newRow("double quote") << QStringLiteral("/a\"b/t") << QStringLiteral("\"/a\\\\\"b/t\"");
        // One backslash becomes two by the quoting rule and four by the string rule.
        QTest::newRow("backslash") << QStringLiteral("/a\\b/t") << QStringLiteral("\"/a\\\\\\\\b/t\"");
        // A per cent sign begins a field code in an Exec line, so a literal one is doubled.
        QTest::newRow("per cent") << QStringLiteral("/100%/t") << QStringLiteral("\"/100%%/t\"");
    }
    void execQuoting()
    {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        QCOMPARE(XdgAutostart::quotedExec(program), exec);
    }

    void aFolderThatCannotBeWrittenShowsTheFailure()
    {
        QTemporaryDir config;
        // The autostart folder's place is taken by a file, so nothing can be written
        // there (a read-only folder would not stop a test run as root).
        const QString folder = config.filePath(QStringLiteral("autostart"));
        {
            // Opening for writing creates the file, and the end of the block closes it. The path
            // now exists but can neither be used nor be created as a folder.
            QFile blocker(folder);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        XdgAutostart autostart(folder, QStringLiteral("/usr/bin/talvenor"));
        const std::optional<QString> failure = autostart.set(true);
        QVERIFY(failure);
        // The message names the folder, so the user can see which place could not be written.
        QVERIFY2(failure->contains(folder), qPrintable(*failure));

        auto s = sources();
        // The real launcher stands behind the page this time; it is declared before the view and
        // so outlives it.
        s.launchAtLogin = &autostart;
        auto view = makeView(std::move(s));
        view->show();
        auto* box = child<QCheckBox>(view.get(), QStringLiteral("general.launchAtLogin"));
        box->click();
        QVERIFY(!box->isChecked());
        auto* error = child<QLabel>(view.get(), QStringLiteral("general.launchAtLoginError"));
        QVERIFY(shownIn(error, view.get()));
        // The page shows the launcher's message word for word, the same as the direct call gave.
        QCOMPARE(error->text(), *failure);

        // An entry that cannot be removed: its place is a folder.
        QTemporaryDir other;
        // Makes talvenor.desktop a folder with another one inside; as it is not empty, it can be
        // removed neither as a file nor as an empty folder.
        QDir().mkpath(other.filePath(QStringLiteral("talvenor.desktop/x")));
        XdgAutostart stuck(other.path(), QStringLiteral("/usr/bin/talvenor"));
        // The result is the optional message, so this checks that there is one.
        QVERIFY(stuck.set(false));
    }

    void theProgramsLauncherUsesTheXdgFolder()
    {
        // With nothing installed, current() falls back to the program's own launcher, which is
        // asked for its type here.
        LaunchAtLogin::install(nullptr);
        auto* autostart = dynamic_cast<XdgAutostart*>(&LaunchAtLogin::current());
        QVERIFY(autostart);
        // The folder lies under the test environment's own configuration folder, so the real
        // autostart folder of the user is not touched.
        QCOMPARE(autostart->folder(), env.path(QStringLiteral("config/autostart")));
        SimLaunchAtLogin sim;
        LaunchAtLogin::install(&sim);
        // The cast gives both sides the same pointer type, as QCOMPARE needs.
        QCOMPARE(&LaunchAtLogin::current(), static_cast<LaunchAtLogin*>(&sim));
        // The simulated launcher is a local, so it is withdrawn before it goes out of scope.
        LaunchAtLogin::install(nullptr);
    }
};

// Makes the QApplication that the widgets need before the test object is built. The generated file
// included below holds the meta-object code, which is needed here because the Q_OBJECT class is
// defined in a source file and not in a header.
QTEST_MAIN(GeneralTabTest)
#include "GeneralTabTest.moc"
