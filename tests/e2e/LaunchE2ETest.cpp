// Starts the built program as a user would (headless, offscreen) and checks what it
// leaves in its log file.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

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

    void start(QProcess& process)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_STATE_HOME", home.filePath("state"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // Nothing listens there: any network work fails at once, on this machine.
        env.insert("TALVENOR_SERVICE_URL", "https://127.0.0.1:9");
        env.insert("TALVENOR_MODELS_URL", "https://127.0.0.1:9");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(qEnvironmentVariable("TALVENOR_BINARY"), {"-floaterPreview"});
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
    void headlessLaunchAppendsItsBannerAndKeepsRunning()
    {
        QVERIFY(home.isValid());
        QVERIFY(QDir().mkpath(home.filePath("state/Talvenor")));
        {
            QFile f(logPath());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[Earlier] a line from yesterday\n");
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
    }
};

QTEST_GUILESS_MAIN(LaunchE2ETest)
#include "LaunchE2ETest.moc"
