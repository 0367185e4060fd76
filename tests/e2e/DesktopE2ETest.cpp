// The built program as a user meets it, on a private desktop (tests/with-e2e-desktop.sh):
// signed in through the keyring, talking to the loopback service it trusts through
// SSL_CERT_FILE, hearing a WAV file through the sound server, started and stopped by real
// key presses, and dictating into real windows whose text is read back through
// accessibility (the terminal: through what it handed to the program running in it).

#include "e2e/E2EDesktop.h"
#include "foundation/DefaultsStore.h"
#include "platform/linux/KeyringSecretBackend.h"
#include "services/SecretStore.h"
#include "support/AwaitTask.h"
#include "support/TestEnv.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

#include <csignal>

using namespace talvenor;
using namespace talvenor::test;
using namespace talvenor::test::e2e;

namespace {

QByteArray partial(const QString& text, bool committed = false)
{
    return QJsonDocument(QJsonObject{{"partial", text}, {"committed", committed}}).toJson(QJsonDocument::Compact);
}

QByteArray final(const QString& text)
{
    return QJsonDocument(QJsonObject{{"final", text}, {"isFinal", true}}).toJson(QJsonDocument::Compact);
}

int binaryFrames(const FakeTranscriptionServer::Connection& c)
{
    int n = 0;
    for (const auto& f : c.frames)
        n += f.binary ? 1 : 0;
    return n;
}

// A recognisable clean-up key of the user's own, kept in the keyring.
const QString cleanupKey = QStringLiteral("sk-e2e-cleanup-Vb71Qe");

// Makes the desktop's keyring answer late: its daemon is held still for most of every
// cycle, so each request waits up to `heldMs` for its answer, as with a busy daemon.
class KeyringStall {
public:
    KeyringStall(pid_t daemon, int heldMs, int freeMs) : daemon_(daemon)
    {
        worker_ = std::thread([this, heldMs, freeMs] {
            while (!stop_) {
                ::kill(daemon_, SIGSTOP);
                std::this_thread::sleep_for(std::chrono::milliseconds(heldMs));
                ::kill(daemon_, SIGCONT);
                std::this_thread::sleep_for(std::chrono::milliseconds(freeMs));
            }
        });
    }
    ~KeyringStall()
    {
        stop_ = true;
        worker_.join();
        ::kill(daemon_, SIGCONT);
    }

private:
    pid_t daemon_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

bool sentEnd(const FakeTranscriptionServer::Connection& c)
{
    for (const auto& f : c.frames)
        if (!f.binary && f.json().value("type").toString() == QLatin1String("end"))
            return true;
    return false;
}

} // namespace

class DesktopE2ETest : public QObject {
    Q_OBJECT
    TestEnv env;
    Desktop desktop;
    std::unique_ptr<WavMicrophone> microphone;
    std::unique_ptr<TextWindow> qtWindow;
    std::unique_ptr<TextWindow> gtkWindow;
    std::unique_ptr<TextWindow> terminal;
    Keyboard keyboard;

    // Waits for the program's socket of this dictation to carry audio; its index.
    int awaitStreamingConnection(int before)
    {
        if (!QTest::qWaitFor(
                [&] {
                    return desktop.transcription.connectionCount() > before
                           && binaryFrames(desktop.transcription.connection(before)) > 0;
                },
                20000))
            return -1;
        return before;
    }

    bool waitForText(TextWindow& window, const QString& expected, int ms = 20000)
    {
        QString seen;
        const bool ok = QTest::qWaitFor(
            [&] {
                seen = window.text();
                return seen == expected;
            },
            ms);
        if (!ok)
            qWarning().noquote() << "the window holds" << seen << "; expected" << expected << "\nprogram log tail:\n"
                                 << QString::fromUtf8(desktop.log().right(3000));
        return ok;
    }

    // Sends the partial every 200 ms, as the service repeats what it hears, until the
    // window shows `text`.
    bool partialsUntilShown(int index, TextWindow& window, const QString& text, bool committed = false)
    {
        QString seen;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 20000) {
            desktop.transcription.sendText(index, partial(text, committed));
            if (QTest::qWaitFor([&] { return (seen = window.text()) == text; }, 200))
                return true;
        }
        qWarning().noquote() << "the window holds" << seen << "; expected" << text << "\nprogram log tail:\n"
                             << QString::fromUtf8(desktop.log().right(3000));
        return false;
    }

    // The text stays as it is for a while: nothing arrives twice or late.
    bool staysAt(TextWindow& window, const QString& expected, int ms = 800)
    {
        QTest::qWait(ms);
        return window.text() == expected;
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariable("TALVENOR_TEST_PIPE_FIFO").isEmpty() || qEnvironmentVariable("DISPLAY").isEmpty()
            || qEnvironmentVariable("TALVENOR_TEST_KEYRING_PASSWORD").isEmpty())
            QSKIP("needs tests/with-e2e-desktop.sh");
        QString error;
        QVERIFY2(desktop.prepare(&error), qPrintable(error));
        QVERIFY2(desktop.installModel(&error), qPrintable(error));
        microphone = std::make_unique<WavMicrophone>(qEnvironmentVariable("TALVENOR_TEST_PIPE_FIFO"), desktop.wavPath);
        QVERIFY(microphone->isOpen());
        QVERIFY(microphone->seconds() > 1.0);

        qtWindow = std::make_unique<TextWindow>(TextWindow::Kind::qt, env.home());
        gtkWindow = std::make_unique<TextWindow>(TextWindow::Kind::gtk, env.home());
        terminal = std::make_unique<TextWindow>(TextWindow::Kind::terminal, env.home());
        QVERIFY(qtWindow->start());
        QVERIFY(gtkWindow->start());
        QVERIFY(terminal->start());

        QVERIFY2(desktop.startProgram(false, &error), qPrintable(error));
        // Signed in from the keyring: the program refreshed its session with the stored token.
        QTRY_VERIFY_WITH_TIMEOUT(!desktop.service.requests("/api/native/refresh").isEmpty(), 20000);
        QCOMPARE(desktop.service.requests("/api/native/refresh").first().header("Authorization"),
                 ("Bearer " + sessionToken).toUtf8());
    }

    void cleanupTestCase()
    {
        desktop.stopProgram();
        // For a look after a failed run.
        if (const QString copy = qEnvironmentVariable("TALVENOR_E2E_LOG_COPY"); !copy.isEmpty()) {
            QFile f(copy);
            if (f.open(QIODevice::WriteOnly))
                f.write(desktop.log());
        }
        microphone.reset();
        qtWindow.reset();
        gtkWindow.reset();
        terminal.reset();
    }

    // Hold to talk, Auto Paste, cloud: exactly the final text lands; the clipboard is untouched.
    void holdToTalkPastesTheFinalTextIntoAQtWindow()
    {
        QVERIFY(qtWindow->focus());
        QVERIFY(qtWindow->clear());
        QGuiApplication::clipboard()->setText(QStringLiteral("the user's own clipboard"));
        const QString spoken = QStringLiteral("Hello from the Qt window.");
        desktop.transcription.setRepliesToEnd({final(spoken)});
        const int before = desktop.transcription.connectionCount();

        keyboard.press({keysyms::alt, keysyms::space});
        microphone->play();
        const int index = awaitStreamingConnection(before);
        QVERIFY2(index >= 0, desktop.log().right(3000).constData());
        desktop.transcription.sendText(index, partial("hello"));
        desktop.transcription.sendText(index, partial("hello from the"));
        QTest::qWait(int(microphone->seconds() * 1000));
        keyboard.release({keysyms::alt, keysyms::space});

        QTRY_VERIFY_WITH_TIMEOUT(desktop.log().contains("[AppState] Hold released, stopping"), 10000);
        QVERIFY(waitForText(*qtWindow, spoken));
        QVERIFY(staysAt(*qtWindow, spoken));
        QVERIFY(sentEnd(desktop.transcription.connection(index)));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("the user's own clipboard"));
    }

    // Tap, streaming, cloud: partials type live with a revision; the final text, with an
    // emoji and a right-to-left word, stands in the GTK window.
    void tapStreamsLiveIntoAGtkWindow()
    {
        QVERIFY(gtkWindow->focus());
        QVERIFY(gtkWindow->clear());
        const QString spoken = QStringLiteral("hello world 😀 שלום");
        desktop.transcription.setRepliesToEnd({final(spoken)});
        const int before = desktop.transcription.connectionCount();

        keyboard.tap({keysyms::alt, keysyms::shift, keysyms::space});
        microphone->play();
        const int index = awaitStreamingConnection(before);
        QVERIFY2(index >= 0, desktop.log().right(3000).constData());
        QVERIFY(partialsUntilShown(index, *gtkWindow, QStringLiteral("hello word")));
        // A revision: the program holds it back until the service repeats it.
        QVERIFY(partialsUntilShown(index, *gtkWindow, QStringLiteral("hello world")));
        QVERIFY(partialsUntilShown(index, *gtkWindow, spoken, true));

        keyboard.tap({keysyms::alt, keysyms::shift, keysyms::space});
        QTRY_VERIFY_WITH_TIMEOUT(desktop.log().contains("[AppState] Streaming fast finish"), 10000);
        QVERIFY(staysAt(*gtkWindow, spoken, 1500));
    }

    // Each stock terminal family gets exactly the text by the paste it binds: xterm the
    // primary selection with Shift+Insert (Ctrl+Shift+V would reach the shell as a ^V byte),
    // the VTE family, alacritty and kitty the clipboard with Ctrl+Shift+V.
    void terminalGetsThePasteChord_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("xterm") << QStringLiteral("xterm");
        QTest::newRow("a VTE terminal (lxterminal)") << QStringLiteral("lxterminal");
        QTest::newRow("alacritty") << QStringLiteral("alacritty");
        QTest::newRow("kitty") << QStringLiteral("kitty");
    }

    void terminalGetsThePasteChord()
    {
        QFETCH(QString, program);
        std::unique_ptr<TextWindow> started;
        TextWindow* window = terminal.get();
        if (program != QLatin1String("xterm")) {
            started = std::make_unique<TextWindow>(TextWindow::Kind::terminal, env.home(), program);
            QVERIFY(started->start());
            window = started.get();
        }
        QVERIFY(window->focus());
        QVERIFY(window->clear());
        const QString spoken = QStringLiteral("echo dictated into the terminal");
        desktop.transcription.setRepliesToEnd({final(spoken)});
        const int before = desktop.transcription.connectionCount();

        keyboard.press({keysyms::alt, keysyms::space});
        microphone->play();
        const int index = awaitStreamingConnection(before);
        QVERIFY2(index >= 0, desktop.log().right(3000).constData());
        QTest::qWait(int(microphone->seconds() * 1000));
        keyboard.release({keysyms::alt, keysyms::space});

        QVERIFY(waitForText(*window, spoken));
        QVERIFY(staysAt(*window, spoken));
    }

    // Escape during a dictation: nothing delivered, nothing more sent.
    void escapeCancels()
    {
        QVERIFY(qtWindow->focus());
        QVERIFY(qtWindow->clear());
        desktop.transcription.setRepliesToEnd({final(QStringLiteral("must never appear"))});
        const int before = desktop.transcription.connectionCount();
        const int cancelsBefore = desktop.logCount("[AppState] Recording cancelled");

        keyboard.tap({keysyms::alt, keysyms::space}); // hands-free
        microphone->play();
        const int index = awaitStreamingConnection(before);
        QVERIFY2(index >= 0, desktop.log().right(3000).constData());
        desktop.transcription.sendText(index, partial("never mind"));
        QTest::qWait(300);
        keyboard.tap({keysyms::escape});

        QTRY_VERIFY_WITH_TIMEOUT(desktop.logCount("[AppState] Recording cancelled") > cancelsBefore, 10000);
        QVERIFY(desktop.log().contains("ESC pressed - cancelling recording"));
        QTRY_VERIFY_WITH_TIMEOUT(desktop.transcription.connection(index).closed, 10000);
        const int framesAtCancel = int(desktop.transcription.connection(index).frames.size());
        microphone->play(); // the user goes on talking
        QTest::qWait(1500);
        QCOMPARE(int(desktop.transcription.connection(index).frames.size()), framesAtCancel);
        QVERIFY(!sentEnd(desktop.transcription.connection(index)));
        QCOMPARE(desktop.transcription.connectionCount(), before + 1);
        QCOMPARE(qtWindow->text(), QString());
        QVERIFY(!desktop.log().contains("must never appear"));
    }

    // The service drops the socket mid-dictation: the dictation ends with what was heard,
    // nothing hangs, and the next dictation works.
    void serviceDropMidDictation()
    {
        QVERIFY(qtWindow->focus());
        QVERIFY(qtWindow->clear());
        desktop.transcription.setRepliesToEnd({});
        const int before = desktop.transcription.connectionCount();
        const int finalsBefore = desktop.logCount("[AppState] Final text:");

        keyboard.tap({keysyms::alt, keysyms::space}); // hands-free
        microphone->play();
        const int index = awaitStreamingConnection(before);
        QVERIFY2(index >= 0, desktop.log().right(3000).constData());
        desktop.transcription.sendText(index, partial("words before the drop"));
        QTest::qWait(300);
        desktop.transcription.close(index, QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("restarting"));
        QTRY_VERIFY2_WITH_TIMEOUT(desktop.log().contains("WebSocket disconnected: restarting (code: 1001)"),
                                  desktop.log().right(3000).constData(), 10000);
        QTest::qWait(500);
        keyboard.tap({keysyms::alt, keysyms::space}); // the user stops

        // The 0.75 s stop delay and the 5 s wait for a final that cannot come, then what was heard.
        QTRY_VERIFY_WITH_TIMEOUT(desktop.logCount("[AppState] Final text:") > finalsBefore, 15000);
        QVERIFY(waitForText(*qtWindow, QStringLiteral("words before the drop")));
        QCOMPARE(desktop.transcription.connectionCount(), before + 1);

        // The next dictation works.
        QVERIFY(qtWindow->clear());
        desktop.transcription.setRepliesToEnd({final(QStringLiteral("Back again."))});
        keyboard.press({keysyms::alt, keysyms::space});
        microphone->play();
        const int next = awaitStreamingConnection(before + 1);
        QVERIFY2(next >= 0, desktop.log().right(3000).constData());
        QTest::qWait(int(microphone->seconds() * 1000));
        keyboard.release({keysyms::alt, keysyms::space});
        QVERIFY(waitForText(*qtWindow, QStringLiteral("Back again.")));
    }

    // On device: the fixture model in the program's model folder recognises the WAV.
    void onDeviceDictationLandsInTheWindow()
    {
        desktop.stopProgram();
        QVERIFY(qtWindow->focus());
        QVERIFY(qtWindow->clear());
        QString error;
        QVERIFY2(desktop.startProgram(true, &error), qPrintable(error));
        const int connections = desktop.transcription.connectionCount();

        // Pressed as soon as the shortcuts exist, while the program may still be reading the
        // keyring (this once hung the program for good).
        const int startsBefore = desktop.logCount("[AppState] Recording started successfully");
        keyboard.press({keysyms::alt, keysyms::space});
        // The model loads first; the user speaks once the microphone is open.
        QTRY_VERIFY_WITH_TIMEOUT(desktop.logCount("[AppState] Recording started successfully") > startsBefore, 30000);
        microphone->play();
        QTest::qWait(int(microphone->seconds() * 1000));
        keyboard.release({keysyms::alt, keysyms::space});

        QVERIFY(waitForText(*qtWindow, QStringLiteral("alpha"), 30000));
        QVERIFY(staysAt(*qtWindow, QStringLiteral("alpha")));
        QCOMPARE(desktop.transcription.connectionCount(), connections);
    }

    // A press as soon as the shortcuts exist, while a slow keyring still holds the stored
    // session: the dictation waits for the session and goes to the service, and the signed-in
    // user is never asked to sign in.
    void aPressBeforeTheKeyringAnswersDictatesForTheStoredAccount()
    {
        desktop.stopProgram();
        QVERIFY(qtWindow->focus());
        QVERIFY(qtWindow->clear());
        const uint daemon =
            QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets")).value();
        QVERIFY2(daemon > 0, "no keyring daemon on the session bus");
        const int prompts = desktop.logCount("[AppState] User not authenticated - showing login prompt");
        const QString spoken = QStringLiteral("Signed in from the first moment.");
        desktop.transcription.setRepliesToEnd({final(spoken)});
        const int before = desktop.transcription.connectionCount();
        int index = -1;
        {
            KeyringStall stall(pid_t(daemon), 400, 10);
            QString error;
            QVERIFY2(desktop.startProgram(false, &error), qPrintable(error));
            keyboard.press({keysyms::alt, keysyms::space});
            microphone->play();
            index = awaitStreamingConnection(before);
        }
        QVERIFY2(index >= 0, desktop.log().right(3000).constData());
        QTest::qWait(int(microphone->seconds() * 1000));
        keyboard.release({keysyms::alt, keysyms::space});
        QVERIFY(waitForText(*qtWindow, spoken));
        QCOMPARE(desktop.logCount("[AppState] User not authenticated - showing login prompt"), prompts);
    }

    // Start-up never waits on the keyring. With the session and a clean-up key stored, a
    // keyring that answers late and the service answering every request at once, answers
    // land while keyring reads are on their way; launch after launch the program comes up,
    // signs in and answers its shortcut.
    void startsAndAnswersWhileTheKeyringAnswersLate()
    {
        desktop.stopProgram();
        {
            KeyringSecretBackend keyring;
            SecretBackend::install(&keyring);
            const bool stored = test::await(SecretStore::write(cleanupKey, QStringLiteral("cleanup-api-key-anthropic")));
            SecretBackend::install(nullptr);
            QVERIFY2(stored, "the keyring did not take the clean-up key");
        }
        DefaultsStore(desktop.home.filePath(QStringLiteral("config/Talvenor/defaults.json")))
            .setBool(QStringLiteral("cleanupEnabled"), true);
        const uint daemon =
            QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets")).value();
        QVERIFY2(daemon > 0, "no keyring daemon on the session bus");
        for (int launch = 1; launch <= 10; ++launch) {
            const qsizetype refreshes = desktop.service.requests("/api/native/refresh").size();
            const int starts = desktop.logCount("[AppState] Starting in clipboard mode");
            {
                KeyringStall stall(pid_t(daemon), 250, 15);
                QString error;
                QVERIFY2(desktop.startProgram(false, &error), qPrintable(QStringLiteral("launch %1: ").arg(launch) + error));
                // Signed in from the keyring once it has answered.
                QTRY_VERIFY_WITH_TIMEOUT(desktop.service.requests("/api/native/refresh").size() > refreshes, 30000);
                keyboard.tap({keysyms::alt, keysyms::space});
                QTRY_VERIFY2_WITH_TIMEOUT(desktop.logCount("[AppState] Starting in clipboard mode") > starts,
                                          qPrintable(QStringLiteral("launch %1: the shortcut went unanswered\n").arg(launch)
                                                     + QString::fromUtf8(desktop.log().right(3000))),
                                          30000);
            }
            desktop.stopProgram();
        }
    }

    // An account whose phone is verified brings its phone line up at start: the program opens
    // the web page of the line and stays up (it once crashed as the web engine started).
    void aVerifiedPhoneBringsThePhoneLineUp()
    {
        desktop.stopProgram();
        desktop.backend.answerGraphQLData("getMyPhoneStatus",
                                          QJsonObject{{"phoneVerified", true}, {"outgoingCallerIdVerified", true}});
        QString error;
        QVERIFY2(desktop.startProgram(false, &error), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(desktop.logCount("[VoiceClient] ready") > 0 || !desktop.programRunning(), 120000);
        QVERIFY2(desktop.programRunning(), qPrintable(QStringLiteral("the program ended (exit code %1)\n")
                                                          .arg(desktop.program.exitCode())
                                                      + QString::fromUtf8(desktop.log().right(3000))));
        QVERIFY(desktop.log().contains("[AppState] Registering this Mac for incoming calls"));
        desktop.stopProgram();
        desktop.backend.answerGraphQLData("getMyPhoneStatus", QJsonObject{});
    }

    // After everything: no output of the program holds the session token or the keyring's password.
    void nothingWrittenHoldsASecret()
    {
        desktop.stopProgram();
        const QList<QByteArray> secrets{sessionToken.toUtf8(), qgetenv("TALVENOR_TEST_KEYRING_PASSWORD"),
                                        cleanupKey.toUtf8()};
        const auto written = desktop.everythingWritten();
        QVERIFY(written.size() > 1);
        bool sawLog = false;
        for (const auto& [name, bytes] : written) {
            sawLog = sawLog || name.endsWith(QLatin1String("Talvenor.log"));
            for (const QByteArray& secret : secrets)
                QVERIFY2(!bytes.contains(secret), qPrintable(name + QStringLiteral(" holds a secret")));
        }
        QVERIFY(sawLog);
        // The sweep looks in the right place: the log holds the dictations.
        QVERIFY(desktop.log().contains("Hello from the Qt window."));
    }
};

QTEST_MAIN(DesktopE2ETest)
#include "DesktopE2ETest.moc"
