// Synthesised keys on a real X11 desktop as stock programs receive them: characters the
// keyboard layout lacks typed into Tk and xterm, the layout's own keys and modifiers for
// a remote-desktop client, and the global key watch telling this program's keys from
// another program's.

#include "StockTarget.h"
#include "app/AppState.h"
#include "platform/Platform.h"
#include "platform/linux/X11HotKeyBackend.h"
#include "platform/linux/X11InputMonitor.h"
#include "platform/linux/X11TextDesktop.h"
#include "support/TestEnv.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

using namespace talvenor;
using talvenor::test::StockTarget;

namespace {

// A window of a remote-desktop client's class that records each key press it gets:
// the key code and the modifiers held, as a client forwarding key codes sees them.
class KeyRecorder {
public:
    struct Press {
        int code;
        int state;
        bool operator==(const Press&) const = default;
    };

    KeyRecorder()
    {
        c_ = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 300, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
        static const char wmClass[] = "vncviewer\0Vncviewer";
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            sizeof(wmClass), wmClass);
        xcb_map_window(c_, window_);
        xcb_flush(c_);
    }
    ~KeyRecorder() { xcb_disconnect(c_); }

    void focus()
    {
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        xcb_flush(c_);
    }

    QList<Press> presses()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
                const auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
                presses_ << Press{key->detail, key->state & 0xff};
            }
            std::free(event);
        }
        return presses_;
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    QList<Press> presses_;
};

char* toString(const KeyRecorder::Press& p)
{
    return qstrdup(qPrintable(QStringLiteral("key %1 with state 0x%2").arg(p.code).arg(p.state, 0, 16)));
}

} // namespace

Q_DECLARE_METATYPE(StockTarget::Kind)

class SyntheticKeysTest : public QObject {
    Q_OBJECT
private:
    test::TestEnv env;
    std::shared_ptr<X11Connection> x = std::make_shared<X11Connection>();
    X11FrontApplication front{x};
    X11KeySink keys{x};
    QtPasteboard pasteboard;
    X11PasteRunner paste{&keys};
    XkbKeyLayoutSource layout{x};
    TextDesktop seams{&front, nullptr, &keys, &pasteboard, &paste, &layout, [] { return std::optional<double>(1024); }};
    Platform previous;
    std::unique_ptr<AppState> app;
    std::map<StockTarget::Kind, std::unique_ptr<StockTarget>> targets;

    StockTarget* target(StockTarget::Kind kind)
    {
        auto& slot = targets[kind];
        if (!slot) {
            slot = std::make_unique<StockTarget>(kind);
            if (!slot->start()) {
                slot.reset();
                return nullptr;
            }
        }
        if (!slot->focus([&] { return front.frontmost(); }) || !slot->clear())
            return nullptr;
        return slot.get();
    }

private slots:
    void initTestCase()
    {
        previous = Platform::current();
        Platform platform = previous;
        platform.text = &seams;
        Platform::install(platform);
        QVERIFY2(keys.isAvailable(), "the X server has no XTest extension");
    }
    void cleanupTestCase()
    {
        app.reset();
        targets.clear();
        Platform::install(previous);
    }
    void init() { app = std::make_unique<AppState>(); }
    void cleanup() { app.reset(); }

    void charactersOffTheLayoutArriveExactly_data()
    {
        QTest::addColumn<StockTarget::Kind>("kind");
        QTest::addColumn<QString>("text");
        // Each text holds more characters the US layout lacks than there are spare key
        // codes to bind them to, so codes are bound again while the text is typed.
        const QList<std::pair<const char*, QString>> texts = {
            {"Cyrillic", QStringLiteral("Съешь же ещё этих мягких французских булок, да выпей чаю. ЭЮЯ ЖЩЦ")},
            {"Japanese", QStringLiteral("日本語の文章を正しく入力できるか確かめます。東京と大阪")},
            {"Devanagari", QStringLiteral("नमस्ते दुनिया, यह एक परीक्षण है। क्या सब ठीक है?")},
            {"Hebrew and Arabic", QStringLiteral("שלום עולם זהו מבחן צפוף מרחב — مرحبا بالعالم هذا اختبار ضخم")},
            {"every script at once", QStringLiteral("Жук ёж 日本 नमस्ते שלום مرحبا Ωμέγα ĀĒĪŌŪ ŁŚŹŻ ЯЭЮ 東京 ज्ञ")},
        };
        for (const auto& [name, text] : texts) {
            QTest::addRow("Tk receives %s exactly", name) << StockTarget::Kind::tk << text;
            QTest::addRow("xterm receives %s exactly", name) << StockTarget::Kind::xterm << text;
        }
    }
    void charactersOffTheLayoutArriveExactly()
    {
        QFETCH(StockTarget::Kind, kind);
        QFETCH(QString, text);
        StockTarget* t = target(kind);
        QVERIFY2(t, "the target window did not start or take the focus");
        // Several runs: a binding changed under a key press the target had not read yet
        // shows as a wrong letter only now and then.
        for (int run = 0; run < 3; ++run) {
            QVERIFY(t->clear());
            app->typeText(text);
            QCOMPARE(t->settle(text), text);
        }
    }

    void windowBusyForAMomentGetsEveryCharacter_data()
    {
        QTest::addColumn<QString>("text");
        // More characters off the layout than spare key codes: codes are bound again while
        // the window still holds presses it has not read.
        QTest::newRow("Tk busy after the first key gets Cyrillic exactly")
            << QStringLiteral("Съешь же ещё этих мягких французских булок, да выпей чаю. ЭЮЯ ЖЩЦ");
        QTest::newRow("Tk busy after the first key gets every script exactly")
            << QStringLiteral("Жук ёж 日本 नमस्ते שלום مرحبا Ωμέγα ĀĒĪŌŪ ŁŚŹŻ ЯЭЮ 東京 ज्ञ");
    }
    void windowBusyForAMomentGetsEveryCharacter()
    {
        QFETCH(QString, text);
        StockTarget* t = target(StockTarget::Kind::tk);
        QVERIFY2(t, "the target window did not start or take the focus");
        // Asleep but not waiting for input: the window waits three seconds for a helper
        // program and reads nothing meanwhile, longer than a spare key code stays bound
        // after its press when nobody is watched.
        QVERIFY(t->busyAfterNextKey(3000));
        app->typeText(text);
        QCOMPARE(t->settle(text), text);
    }

    void spaceTypedWhileTheUserHoldsSpace_data()
    {
        QTest::addColumn<StockTarget::Kind>("kind");
        QTest::newRow("Tk gets every space") << StockTarget::Kind::tk;
        QTest::newRow("xterm gets every space") << StockTarget::Kind::xterm;
    }
    void spaceTypedWhileTheUserHoldsSpace()
    {
        QFETCH(StockTarget::Kind, kind);
        StockTarget* t = target(kind);
        QVERIFY2(t, "the target window did not start or take the focus");
        // Alt+Space held as press-to-talk: the text typed meanwhile holds spaces.
        X11HotKeyBackend hotKeys;
        int presses = 0;
        int releases = 0;
        const QString text = QStringLiteral("a b c d ");
        hotKeys.setEventHandler([&](quint32, HotKeyBackend::EventKind kind) {
            if (kind == HotKeyBackend::EventKind::pressed) {
                ++presses;
                app->typeText(text);
            } else {
                ++releases;
            }
        });
        QCOMPARE(hotKeys.registerHotKey(1, 49, 0x800), HotKeyStatus::ok); // Option (Alt) + Space
        const auto user = [](const QStringList& args) { QProcess::execute(QStringLiteral("xdotool"), args); };
        auto letGo = qScopeGuard([&] { user({"keyup", "space", "alt"}); });
        user({"keydown", "alt+space"});
        QVERIFY(QTest::qWaitFor([&] { return presses == 1; }, 10000));
        QCOMPARE(t->settle(text), text);
        user({"keyup", "space"});
        QVERIFY(QTest::qWaitFor([&] { return releases == 1; }, 10000));
        user({"keyup", "alt"});
        // A space typed after the hold is the plain key again.
        app->typeText(QStringLiteral("e f"));
        QCOMPARE(t->settle(text + QStringLiteral("e f")), text + QStringLiteral("e f"));
    }

    void remoteClientGetsTheLayoutsOwnKeys_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<KeyRecorder::Press>>("expected");
        // German layout key codes (evdev); Mod5 (0x80) is AltGr, Shift 0x1.
        QTest::newRow("AltGr characters go on their keys with AltGr")
            << QStringLiteral("@€{[]}\\|µ")
            << QList<KeyRecorder::Press>{{24, 0x80}, {26, 0x80}, {16, 0x80}, {17, 0x80}, {18, 0x80},
                                         {19, 0x80}, {20, 0x80}, {94, 0x80}, {58, 0x80}};
        QTest::newRow("plain and shifted characters go without AltGr")
            << QStringLiteral("zZy?ä")
            << QList<KeyRecorder::Press>{{29, 0}, {29, 0x1}, {52, 0}, {20, 0x1}, {48, 0}};
    }
    void remoteClientGetsTheLayoutsOwnKeys()
    {
        QFETCH(QString, text);
        QFETCH(QList<KeyRecorder::Press>, expected);
        QCOMPARE(QProcess::execute(QStringLiteral("setxkbmap"), {"de"}), 0);
        auto us = qScopeGuard([] { QProcess::execute(QStringLiteral("setxkbmap"), {"us"}); });
        KeyRecorder recorder;
        QVERIFY(QTest::qWaitFor(
            [&] {
                recorder.focus();
                return app->isRemoteDesktopClient();
            },
            10000));
        app->typeText(text);
        const auto keyPresses = [&] {
            QList<KeyRecorder::Press> out;
            for (const KeyRecorder::Press& p : recorder.presses()) {
                // The modifier keys themselves: Shift, and AltGr on its two keys.
                if (p.code != 50 && p.code != 62 && p.code != 92 && p.code != 108)
                    out << p;
            }
            return out;
        };
        QTRY_COMPARE_WITH_TIMEOUT(keyPresses().size(), expected.size(), 10000);
        QCOMPARE(keyPresses(), expected);
    }

    void watchTellsThisProgramsKeysFromOthers_data()
    {
        QTest::addColumn<bool>("ours");
        QTest::newRow("keys this program types are its own") << true;
        QTest::newRow("keys another program types are the user's") << false;
    }
    void watchTellsThisProgramsKeysFromOthers()
    {
        QFETCH(bool, ours);
        StockTarget* t = target(StockTarget::Kind::xterm);
        QVERIFY2(t, "the target window did not start or take the focus");
        X11InputMonitor monitor;
        QList<GlobalKeyEvent> seen;
        Subscription watch = monitor.watchKeyDowns([&](const GlobalKeyEvent& key) {
            if (!key.modifierOnly)
                seen << key;
        });
        QVERIFY(watch.isActive());
        // Capitals (Shift), a character off the layout (a spare key code) and plain keys.
        const QString text = ours ? QStringLiteral("Own ключ") : QStringLiteral("Other");
        if (ours)
            app->typeText(text);
        else
            QProcess::execute(QStringLiteral("xdotool"), {"type", "--delay", "5", text});
        QCOMPARE(t->settle(text), text);
        QTRY_COMPARE_WITH_TIMEOUT((monitor.sync(), seen.size()), text.size(), 10000);
        for (const GlobalKeyEvent& key : seen)
            QCOMPARE(key.madeByUs, ours);
    }
};

int runSyntheticKeysTest(int argc, char** argv)
{
    SyntheticKeysTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SyntheticKeysTest.moc"
