// Starts the built program on a private X server as a user would and presses its
// shortcut with the X server's test keyboard: the program must answer the real key.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace {

constexpr quint32 altKeysym = 0xffe9;   // Alt_L
constexpr quint32 spaceKeysym = 0x0020; // space

// The user's keyboard, through XTest.
class Keyboard {
public:
    Keyboard()
    {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_))
            qFatal("cannot connect to DISPLAY=%s", qgetenv("DISPLAY").constData());
        symbols_ = xcb_key_symbols_alloc(connection_);
    }
    ~Keyboard()
    {
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(connection_);
    }
    void key(quint32 keysym, bool down)
    {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE,
                            0, 0, 0);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_key_symbols_t* symbols_ = nullptr;
};

} // namespace

class HotkeyE2ETest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir home;
    QByteArray output;

    QByteArray logText() const
    {
        QFile f(home.filePath("state/Talvenor/Talvenor.log"));
        return output + (f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
    }

private slots:
    // A failure's cause is in the program's own words.
    void cleanup()
    {
        if (QTest::currentTestFailed())
            qWarning().noquote() << "The program's output and log:\n" << logText();
    }

    void altSpaceOnTheXServerReachesTheProgram()
    {
        QVERIFY(home.isValid());
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_STATE_HOME", home.filePath("state"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("QT_QPA_PLATFORM", "xcb");
        // Nothing listens there: network work fails at once, on this machine.
        env.insert("TALVENOR_SERVICE_URL", "https://127.0.0.1:9");
        env.insert("TALVENOR_MODELS_URL", "https://127.0.0.1:9");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        connect(&process, &QProcess::readyRead, this, [&] { output += process.readAll(); });
        process.start(qEnvironmentVariable("TALVENOR_BINARY"), {});
        QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));

        QTRY_VERIFY_WITH_TIMEOUT(logText().contains("[AppState] Hotkeys registered: Alt+Space, Alt+Shift+Space"), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains("=== Talvenor launched at "), 60000);

        // Signed out, the program at rest has not mapped the web engine, Qt Quick or a
        // software OpenGL stack: they come with the first phone page only. Nor the meeting
        // file's encoder (FFmpeg and its codecs), which comes with the first recording, nor
        // the on-device recogniser (onnxruntime), which comes with the first local model.
        QTest::qWait(1500); // past the launch's delayed steps (guide, phone refresh)
        QFile maps(QStringLiteral("/proc/%1/maps").arg(process.processId()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        QVERIFY(mapped.contains("libQt6Widgets")); // the look is at the right process
        for (const char* library : {"libQt6WebEngineCore", "libQt6Quick.so", "libLLVM", "talvenor-webpage",
                                    "talvenor-meetingfile", "libavcodec", "libavformat", "libsherpa-onnx", "libonnxruntime"})
            QVERIFY2(!mapped.contains(library), library);

        // Signed out, the cloud engine chosen: the press asks for a sign-in.
        Keyboard keyboard;
        keyboard.key(altKeysym, true);
        keyboard.key(spaceKeysym, true);
        keyboard.key(spaceKeysym, false);
        keyboard.key(altKeysym, false);
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains("[AppState] User not authenticated - showing login prompt"), 30000);
        // Space alone is the user's, not ours.
        keyboard.key(spaceKeysym, true);
        keyboard.key(spaceKeysym, false);
        QTest::qWait(300);
        QCOMPARE(logText().count("[AppState] User not authenticated - showing login prompt"), 1);

        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

QTEST_GUILESS_MAIN(HotkeyE2ETest)
#include "HotkeyE2ETest.moc"
