// Starts the built program as a user would (headless, offscreen) and checks what it
// leaves in its log file and folders, a second start, and the sign-in hand-over.

#include "platform/linux/BrowserWebAuth.h"
#include "platform/linux/LocalRequestServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

class LaunchE2ETest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir home;
    QString logPath() const { return home.filePath("state/Talvenor/Talvenor.log"); }

    QByteArray readLog() const
    {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static int mode(const QString& path)
    {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    }

    void start(QProcess& process, const QStringList& arguments = {"-floaterPreview"})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_STATE_HOME", home.filePath("state"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("XDG_RUNTIME_DIR", home.filePath("runtime"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // Nothing listens there: any network work fails at once, on this machine.
        env.insert("TALVENOR_SERVICE_URL", "https://127.0.0.1:9");
        env.insert("TALVENOR_MODELS_URL", "https://127.0.0.1:9");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(qEnvironmentVariable("TALVENOR_BINARY"), arguments);
        QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
    }

    void stop(QProcess& process)
    {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        QVERIFY(QDir().mkpath(home.filePath("runtime")));
        QVERIFY(QFile::setPermissions(home.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // As a desktop session usually has it: new files readable by everyone unless the
        // program says otherwise.
        ::umask(022);
    }

    void headlessLaunchAppendsItsBannerAndKeepsRunning()
    {
        QVERIFY(QDir().mkpath(home.filePath("state/Talvenor")));
        {
            QFile f(logPath());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[Earlier] a line from yesterday\n");
        }
        // A settings file that cannot be read: said while the controller is made, before
        // the log file opens, and still found in the log file.
        QVERIFY(QDir().mkpath(home.filePath("config/Talvenor")));
        {
            QFile f(home.filePath("config/Talvenor/defaults.json"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("{cut sh");
        }

        for (int run = 1; run <= 2; ++run) {
            QProcess process;
            start(process);
            QTRY_VERIFY_WITH_TIMEOUT(readLog().count("=== Talvenor launched at ") == run, 60000);
            // Still running a while later: a headless launch waits to be stopped.
            QTest::qWait(1500);
            QCOMPARE(process.state(), QProcess::Running);
            stop(process);
        }

        const QString log = QString::fromUtf8(readLog());
        QVERIFY(log.startsWith("[Earlier] a line from yesterday\n"));
        static const QRegularExpression banner(
            R"(\n\n\n=== Talvenor launched at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 ===\n)");
        QVERIFY2(banner.match(log).hasMatch(), qPrintable(log));
        QVERIFY(log.contains("[Permissions] Microphone access granted"));
        QCOMPARE(log.count("=== Talvenor launched at "), 2);
        QCOMPARE(log.count("[Defaults] Settings file could not be read; kept it as "), 1);
        QVERIFY(log.indexOf("[Defaults] Settings file could not be read") > log.indexOf("=== Talvenor launched at "));

        // The folders and the log are the user's alone, whatever the umask.
        for (const char* folder : {"config/Talvenor", "state/Talvenor", "data/Talvenor"})
            QCOMPARE(mode(home.filePath(folder)), 0700);
        QCOMPARE(mode(logPath()), 0600);
    }

    void aSecondStartHandsOverToTheFirstAndEnds()
    {
        QProcess first;
        start(first);
        QTRY_VERIFY_WITH_TIMEOUT(readLog().count("=== Talvenor launched at ") == 3, 60000);
        QProcess second;
        start(second, {});
        QVERIFY(second.waitForFinished(60000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(readLog().contains("[AppState] Another start of Talvenor handed over to this one"), 30000);
        QCOMPARE(readLog().count("=== Talvenor launched at "), 3); // the second never launched
        QCOMPARE(first.state(), QProcess::Running);
        stop(first);
    }

    // The desktop starts `talvenor --signin-callback <address>`; the address holds the
    // session token, which no other local user may read in the process list.
    void theSignInAnswerIsPassedOnWithItsTokenHidden_data()
    {
        QTest::addColumn<QByteArray>("answer"); // what the running program says; empty: none runs
        QTest::addColumn<int>("exitCode");
        QTest::newRow("taken") << QByteArray("ok") << 0;
        QTest::newRow("refused") << QByteArray("refused") << 1;
        QTest::newRow("no program runs") << QByteArray() << 1;
    }
    void theSignInAnswerIsPassedOnWithItsTokenHidden()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, exitCode);
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
        qputenv("XDG_RUNTIME_DIR", home.filePath("runtime").toUtf8());
        const QString path = talvenor::BrowserWebAuth::defaultSocketPath();
        QProcess forwarder;
        QByteArray received;
        QByteArray commandLine;
        talvenor::LocalRequestServer program(path, QStringLiteral("Test"), [&](const QByteArray& line) {
            received = line;
            // The forwarder waits for this answer: its command line is readable now.
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(forwarder.processId()));
            if (cmdline.open(QIODevice::ReadOnly))
                commandLine = cmdline.readAll();
            return answer;
        }, talvenor::LocalRequestServer::Limits{});
        if (!answer.isEmpty())
            QVERIFY(program.listen());
        const QString address = QStringLiteral("talvenor://auth?token=secret-tok-9&userId=u1&email=ada%40example.org");
        start(forwarder, {"--signin-callback", address});
        QTRY_VERIFY_WITH_TIMEOUT(forwarder.state() == QProcess::NotRunning, 30000);
        QCOMPARE(forwarder.exitStatus(), QProcess::NormalExit);
        QCOMPARE(forwarder.exitCode(), exitCode);
        if (answer.isEmpty())
            return;
        QCOMPARE(received, address.toUtf8());
        QVERIFY2(commandLine.contains("--signin-callback"), commandLine.constData());
        QVERIFY2(!commandLine.contains("secret-tok-9") && !commandLine.contains("talvenor:"), commandLine.constData());
    }
};

QTEST_GUILESS_MAIN(LaunchE2ETest)
#include "LaunchE2ETest.moc"
