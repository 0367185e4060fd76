// The built program on a private X server and a private sound server, dictating on this
// machine's own engine: real shortcut presses on the X server's test keyboard, real
// microphone audio through the sound server, the real recogniser with the fixture model.

#include "foundation/DefaultsStore.h"
#include "recognition/ModelManager.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include "support/PipeToneFeeder.h"

#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace talvenor;

namespace {

// X11 keysyms, not keycodes: `Keyboard::key` looks up the keycode in the server's current mapping.
constexpr quint32 altKeysym = 0xffe9;
constexpr quint32 spaceKeysym = 0x0020;

// Drives the shortcut over its own X connection through the XTEST extension, so the server treats
// the events like real key presses. A display that can't be reached ends the whole test run
// through qFatal.
class Keyboard {
public:
    Keyboard()
    {
        connection_ = xcb_connect(nullptr, nullptr);
        // xcb_connect returns a non-null object even when it fails, so the error has to be asked
        // for.
        if (xcb_connection_has_error(connection_))
            qFatal("cannot connect to DISPLAY=%s", qgetenv("DISPLAY").constData());
        symbols_ = xcb_key_symbols_alloc(connection_);
    }
    ~Keyboard()
    {
        // The symbol table refers to the connection, so it is freed before the disconnect.
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(connection_);
    }
    void key(quint32 keysym, bool down)
    {
        // The lookup returns a malloc'd list, or null if the keysym has no key. The first keycode
        // is used and the list freed here.
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE,
                            0, 0, 0);
        // Waiting for any reply flushes the queued event and proves that the server has processed
        // it, so successive calls take effect in order.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    // Alt goes down first so that Space arrives with the modifier already held; `release` undoes
    // them in reverse.
    void press() { key(altKeysym, true), key(spaceKeysym, true); }
    void release() { key(spaceKeysym, false), key(altKeysym, false); }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_key_symbols_t* symbols_ = nullptr;
};

// The microphone: 48 kHz mono float into the sound server's pipe source at real-time
// pace, 50 ms ahead of the wall clock; silence until a test sets `toneHz`.
struct Microphone : test::PipeToneFeeder {
    // The first 0 is the starting tone, so the feeder begins with silence; 0.05 is the 50 ms lead
    // in seconds.
    explicit Microphone(const QString& fifo) : PipeToneFeeder(fifo, 0, 0.3f, 0.05) {}
};

} // namespace

class DictationE2ETest : public QObject {
    Q_OBJECT
private:
    // Declared before `process` and therefore destroyed after it, so the directory outlives the
    // program that writes into it.
    QTemporaryDir home;
    QByteArray output;
    QProcess process;

    // Joins the captured output with the log file; a log file that can't be opened adds nothing.
    // The tests compare exact counts in this joined text, so a line that reached both places would
    // count twice.
    QByteArray log() const
    {
        QFile f(home.filePath("state/Talvenor/Talvenor.log"));
        return output + (f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
    }

    // The fixture model as the catalogue's English model, where the program looks for models.
    void installModel()
    {
        // The same path that initTestCase later hands to the program, so the files land where it
        // will look.
        qputenv("TALVENOR_MODELS_ROOT", home.filePath("models").toUtf8());
        ModelManager models;
        const auto descriptor = models.model(QStringLiteral("eng"));
        QVERIFY(descriptor);
        const QString dir = models.folder(descriptor->id);
        QVERIFY(QDir().mkpath(dir));
        const QString fixtures = QStringLiteral(TALVENOR_FIXTURES_DIR "/synthetic-transducer/");
        for (const auto& file : descriptor->files) {
            QString source;
            // The name's prefix picks the fixture: a name starting with "encoder" is filled from
            // encoder.onnx, one starting with "tokens" from tokens.txt.
            for (const char* part : {"encoder", "decoder", "joiner", "tokens"})
                if (file.name.startsWith(QLatin1String(part)))
                    source = fixtures + QLatin1String(part)
                             + (QLatin1String(part) == QLatin1String("tokens") ? ".txt" : ".onnx");
            // A catalogue file with no fixture counterpart is created empty, so that the folder
            // holds the full list of names.
            if (source.isEmpty()) {
                QFile f(dir + "/" + file.name);
                QVERIFY(f.open(QIODevice::WriteOnly));
            } else {
                QVERIFY(QFile::copy(source, dir + "/" + file.name));
            }
        }
        // Written last: a failed check above returns first, so the marker exists only beside a
        // complete set of files.
        QFile marker(dir + "/" + ModelManager::markerName);
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.write("{}");
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariable("TALVENOR_TEST_PIPE_FIFO").isEmpty() || qEnvironmentVariable("DISPLAY").isEmpty())
            QSKIP("needs tests/with-xvfb.sh and tests/with-pulse.sh");
        // Writing to the microphone FIFO with no reader would otherwise kill the test process; now
        // the write fails with EPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        QVERIFY(home.isValid());
        installModel();
        // Must be written before the program starts. The path is the XDG_CONFIG_HOME set below
        // plus Talvenor/defaults.json.
        DefaultsStore settings(home.filePath("config/Talvenor/defaults.json"));
        settings.setString(QStringLiteral("dictationEngine"), QStringLiteral("local"));
        settings.setBool(QStringLiteral("hasSeenOnboarding"), true);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Keeps configuration, state and data inside the temporary home. log() depends on the
        // XDG_STATE_HOME value to find the log file.
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_STATE_HOME", home.filePath("state"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("TALVENOR_MODELS_ROOT", home.filePath("models"));
        env.insert("QT_QPA_PLATFORM", "xcb");
        // Loopback addresses, so the on-device run does not depend on a remote service or model
        // host.
        env.insert("TALVENOR_SERVICE_URL", "https://127.0.0.1:9");
        env.insert("TALVENOR_MODELS_URL", "https://127.0.0.1:9");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        // Connected before the start so that early output is kept. The QTRY macros run the event
        // loop, which is what lets this handler fill `output` while a test waits.
        connect(&process, &QProcess::readyRead, this, [this] { output += process.readAll(); });
        process.start(qEnvironmentVariable("TALVENOR_BINARY"), {});
        QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("=== Talvenor launched at "), 60000);
        // Keys pressed before the shortcuts are registered would be lost, so no test may begin
        // earlier.
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("[AppState] Hotkeys registered: Alt+Space, Alt+Shift+Space"), 60000);
    }

    // Qt Test runs slots in declaration order, and this one must stay first: it expects exactly
    // one recording in the log, and the next test expects the second.
    void holdRecordsAndTheRecognisedTextIsDelivered()
    {
        Microphone mic(qEnvironmentVariable("TALVENOR_TEST_PIPE_FIFO"));
        QVERIFY(mic.isOpen());
        Keyboard keyboard;
        keyboard.press();
        // The tone waits for the recording to start, so that none of it is cut off.
        QTRY_VERIFY_WITH_TIMEOUT(log().count("[AppState] Recording started successfully") == 1, 30000);
        mic.toneHz = 300; // heard as "alpha"
        QTest::qWait(600);
        // Silence after the tone, still within the recording: 600 ms of tone plus 600 ms of
        // silence keeps the key down for at least 1200 ms.
        mic.toneHz = 0;
        QTest::qWait(600); // held well past the 1 s threshold
        keyboard.release();
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("[AppState] Hold released, stopping"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(log().contains("[AppState] handleTranscription called with: alpha"), 30000);
        QVERIFY(log().contains("[AppState] Final text: alpha"));
    }

    void tapStartsHandsFreeAndTheNextTapStops()
    {
        Microphone mic(qEnvironmentVariable("TALVENOR_TEST_PIPE_FIFO"));
        QVERIFY(mic.isOpen());
        Keyboard keyboard;
        // Press and release follow each other with no wait, which keeps the hold far below the 1 s
        // threshold.
        keyboard.press();
        keyboard.release();
        QTRY_VERIFY_WITH_TIMEOUT(log().count("[AppState] Recording started successfully") == 2, 30000);
        mic.toneHz = 300;
        QTest::qWait(600);
        mic.toneHz = 0;
        QTest::qWait(1500); // recording on without the key held
        // The one result is the previous test's. After at least 2100 ms without the key, a second
        // would mean that the release had ended the recording.
        QCOMPARE(log().count("[AppState] Final text:"), 1);
        keyboard.press();
        keyboard.release();
        QTRY_VERIFY_WITH_TIMEOUT(log().count("[AppState] Final text:") == 2, 30000);
        // Counts both tests: one "alpha" from the hold and one from this recording.
        QTRY_VERIFY_WITH_TIMEOUT(log().count("[AppState] handleTranscription called with: alpha") == 2, 30000);
    }

    void cleanupTestCase()
    {
        // Also covers a program that never started or has already exited. Otherwise it gets 10 s
        // to end on its own before it is killed.
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

QTEST_MAIN(DictationE2ETest)
#include "DictationE2ETest.moc"
