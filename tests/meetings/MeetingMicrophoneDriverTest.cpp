// The virtual microphone host's status and installation, on files in a temporary folder,
// a systemctl stand-in that records what it was asked, and the virtual clock.

#include "foundation/Clock.h"
#include "meetings/MeetingMicrophoneDriver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace talvenor;
using Status = MeetingMicrophoneDriver::Status;
using Kind = MeetingMicrophoneDriver::InstallError::Kind;
using InstallError = MeetingMicrophoneDriver::InstallError;

// Lets test data columns and QFETCH carry the optional through Qt's meta-type system. The macro
// has to stand at global scope, ahead of its first use.
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// Creates missing parent folders and replaces what the file held. True only when every byte was
// accepted; a folder that could not be made shows up as a failed open.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// `versionElement` goes in as raw XML, unescaped, so a test can pass a wrong element type, a key
// with no value or nothing at all and still get the surrounding dictionary.
QByteArray plist(const QString& versionElement)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                          "  <key>CFBundleName</key><string>TalvenorAudio</string>\n%1\n</dict>\n</plist>\n")
        .arg(versionElement)
        .toUtf8();
}

QByteArray versionPlist(const QString& version)
{
    return plist("  <key>CFBundleIdentifier</key><string>io.talvenor.audio-driver</string>\n"
                 "  <key>CFBundleVersion</key><string>" + version + "</string>");
}

// SHA-256 as 64 lower-case hex digits, the form in which the list of shipped files holds its
// checksums.
QString sha(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

// The driver's paths, file list and feed probe are static settings, shared by all tests.
// Everything the tests touch lies under `dir_`, and init() empties that folder and sets the paths
// again before each data row.
class MeetingMicrophoneDriverTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // When true, the probe finds the feed on every check, whatever the count below says.
    bool feed_ = false;
    // Counts the probe's calls, so that a test can tell how often install() looked before it
    // stopped.
    int feedChecks_ = 0;
    int feedFoundAt_ = 0; // the check on which the feed shows; 0: never

    // Has to agree with the folder init() passes to setInstallFolder: the driver adds the bundle's
    // name to that folder itself.
    QString installed() const { return dir_.filePath("data/audio/TalvenorAudio.driver"); }
    QString bundled() const { return dir_.filePath("app/PlugIns/TalvenorAudio.driver"); }
    QString systemctlLog() const { return dir_.filePath("systemctl.log"); }

    // A systemctl that writes its arguments down and fails when asked to.
    void makeSystemctl(int failOn = 0)
    {
        const QString script = dir_.filePath("systemctl");
        // Each call appends one line with its arguments joined by blanks, so the log shows both
        // the number and the order of the calls.
        QByteArray text = "#!/bin/sh\necho \"$*\" >> '" + systemctlLog().toUtf8() + "'\n";
        // `failOn` counts from 1, and 0 means no failure. The script logs its own call before it
        // counts lines, so with 2 the first call succeeds and the second finds two lines, writes
        // to stderr and exits with 5.
        if (failOn)
            text += "n=$(wc -l < '" + systemctlLog().toUtf8() + "')\nif [ \"$n\" -eq " + QByteArray::number(failOn) +
                    " ]; then echo 'Unit not found.' >&2; exit 5; fi\n";
        // QVERIFY leaves with a plain `return`, so this helper has to return void; the ones that
        // return a value cannot use it.
        QVERIFY(writeFile(script, text));
        // A newly written file is not executable, and the driver starts this one as a process.
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        MeetingMicrophoneDriver::setSystemctl(script);
    }

    // The program's bundle: an Info.plist, the host program and its checked list.
    QList<MeetingMicrophoneDriver::ShippedFile> makeBundle(const QString& version = "7")
    {
        const QByteArray info = versionPlist(version), program = "#!/bin/sh\nexit 0\n";
        writeFile(bundled() + "/Contents/Info.plist", info);
        writeFile(bundled() + "/Contents/talvenor-audio", program);
        // Left out of the list below on purpose: an installation must copy what is listed, not
        // whatever lies in the bundle.
        writeFile(bundled() + "/Contents/not-shipped", "stray");
        // The checksums come from the same bytes that were just written, so they match until a
        // test changes a file or the list.
        QList<MeetingMicrophoneDriver::ShippedFile> files{{"Contents/Info.plist", sha(info)},
                                                         {"Contents/talvenor-audio", sha(program)}};
        MeetingMicrophoneDriver::setShippedFiles(files);
        return files;
    }

    // Runs install() to its end and gives its error, or nothing on success. The coroutine and this
    // loop share the thread: it moves on only while the loop handles events or advances the clock.
    std::optional<InstallError> runInstall(VirtualClock& clock)
    {
        bool done = false;
        std::optional<InstallError> result;
        // The captures live in the lambda object, not in the coroutine's frame, so the lambda
        // needs a name that outlasts the coroutine. A temporary would be gone at the first
        // suspension.
        auto runner = [&]() -> QCoro::Task<> {
            result = co_await MeetingMicrophoneDriver::install();
            done = true;
        };
        auto task = runner();
        // systemctl is a real process, whose end arrives through the event loop; the waits
        // between the steps run on the virtual clock.
        QElapsedTimer real;
        // The limit of 60 s is measured in real time, as the loop itself drives the virtual clock.
        // It catches an installation that hangs.
        real.start();
        while (!done && real.elapsed() < 60000) {
            // Each round gives the process 2 ms of real time and the waits 0.05 s of virtual time.
            // A wait of 0.2 s takes four rounds, and ten virtual seconds take 200, well under a
            // second of real waiting if events are handled quickly.
            QTest::qWait(2);
            clock.advance(0.05);
        }
        // Aborts rather than returns: the unfinished coroutine holds references to `done` and
        // `result`, which end with this function.
        if (!done)
            qFatal("install did not finish");
        return result;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        // Set once for all tests, since it reads the fields afresh at each call. With
        // `feedFoundAt_` 3, checks 1 and 2 find nothing and check 3 and later ones find the feed;
        // with 0 the count never matters.
        MeetingMicrophoneDriver::setFeedProbe([this] {
            ++feedChecks_;
            return feed_ || (feedFoundAt_ && feedChecks_ >= feedFoundAt_);
        });
    }

    void init()
    {
        // removeRecursively deletes the folder itself too, so it is made again under the same
        // path. This also clears the systemctl script and its log, which is why a test that
        // installs has to call makeSystemctl() first.
        QDir(dir_.path()).removeRecursively();
        QDir().mkpath(dir_.path());
        MeetingMicrophoneDriver::setInstallFolder(dir_.filePath("data/audio"));
        MeetingMicrophoneDriver::setBundledPath(bundled());
        MeetingMicrophoneDriver::setUnitFolder(dir_.filePath("config/systemd/user"));
        // Without makeBundle() a test has no list of shipped files.
        MeetingMicrophoneDriver::setShippedFiles({});
        feed_ = false;
        feedChecks_ = 0;
        feedFoundAt_ = 0;
    }

    void parseVersion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<qint64>>("expected");
        // The whole text has to be one decimal number with an optional sign. Blanks, dots or a
        // lone sign give no value rather than a partly read one.
        QTest::newRow("12") << "12" << std::optional<qint64>(12);
        QTest::newRow("plus") << "+12" << std::optional<qint64>(12);
        QTest::newRow("minus") << "-3" << std::optional<qint64>(-3);
        QTest::newRow("dotted") << "1.2" << std::optional<qint64>();
        QTest::newRow("leading blank") << " 12" << std::optional<qint64>();
        QTest::newRow("trailing blank") << "12 " << std::optional<qint64>();
        QTest::newRow("empty") << "" << std::optional<qint64>();
        QTest::newRow("sign only") << "+" << std::optional<qint64>();
        // The largest 64-bit number still parses. One more gives no value instead of wrapping
        // round to a negative version, which would look older than any real one.
        QTest::newRow("largest") << "9223372036854775807" << std::optional<qint64>(9223372036854775807LL);
        QTest::newRow("too large") << "9223372036854775808" << std::optional<qint64>();
        // The digits are Arabic-Indic: a parser that took any Unicode digit would read 12 here.
        QTest::newRow("other digits") << "١٢" << std::optional<qint64>();
    }
    void parseVersion()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<qint64>, expected);
        QCOMPARE(MeetingMicrophoneDriver::parseVersion(text), expected);
    }

    void versionAt_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<std::optional<qint64>>("expected");
        // Only a string that parses, directly under the top dictionary's key, counts as a version.
        // All other rows give no value, so a caller cannot tell a damaged bundle from an absent
        // one.
        QTest::newRow("string") << versionPlist("12") << std::optional<qint64>(12);
        QTest::newRow("dotted") << versionPlist("1.0") << std::optional<qint64>();
        QTest::newRow("integer element") << plist("<key>CFBundleVersion</key><integer>12</integer>")
                                         << std::optional<qint64>();
        QTest::newRow("missing entry") << plist("") << std::optional<qint64>();
        QTest::newRow("key without value") << plist("<key>CFBundleVersion</key>") << std::optional<qint64>();
        // The key appears, but one level down. A reader that searched for the key anywhere would
        // wrongly return 3.
        QTest::newRow("nested dict only")
            << plist("<key>Other</key><dict><key>CFBundleVersion</key><string>3</string></dict>")
            << std::optional<qint64>();
        QTest::newRow("not a property list") << QByteArray("CFBundleVersion=12") << std::optional<qint64>();
        // A null array, unlike an empty one, tells the test to write no file.
        QTest::newRow("no file") << QByteArray() << std::optional<qint64>();
    }
    void versionAt()
    {
        QFETCH(QByteArray, contents);
        QFETCH(std::optional<qint64>, expected);
        const QString bundle = dir_.filePath("x.driver");
        if (!contents.isNull())
            QVERIFY(writeFile(bundle + "/Contents/Info.plist", contents));
        QCOMPARE(MeetingMicrophoneDriver::version(bundle), expected);
    }

    void status_data()
    {
        QTest::addColumn<QString>("installedVersion"); // "" none
        QTest::addColumn<QString>("carriedVersion");   // "-": the program has no copy
        QTest::addColumn<bool>("feed");
        QTest::addColumn<Status>("expected");
        // An older installed version is outdated whether or not the feed shows: the versions are
        // compared first, and the feed decides only between ready and notLoaded.
        QTest::newRow("3 < 4, feed") << "3" << "4" << true << Status::outdated;
        QTest::newRow("3 < 4, no feed") << "3" << "4" << false << Status::outdated;
        QTest::newRow("4 = 4, feed") << "4" << "4" << true << Status::ready;
        QTest::newRow("4 = 4, no feed") << "4" << "4" << false << Status::notLoaded;
        QTest::newRow("5 > 4, feed") << "5" << "4" << true << Status::ready;
        QTest::newRow("5 > 4, no feed") << "5" << "4" << false << Status::notLoaded;
        // As text "10" sorts before "9", which would make this installation look up to date.
        QTest::newRow("10 > 9 numerically") << "9" << "10" << true << Status::outdated;
        // An installed version that cannot be read counts as none at all, even while the feed
        // shows.
        QTest::newRow("installed 1.0") << "1.0" << "4" << true << Status::notInstalled;
        QTest::newRow("none installed") << "" << "4" << true << Status::notInstalled;
        // With an unreadable version in the program's own copy there is nothing to compare, so the
        // installed one is not called outdated.
        QTest::newRow("carried unreadable") << "2" << "x" << true << Status::ready;
        QTest::newRow("no copy, installed, feed") << "4" << "-" << true << Status::ready;
        // With no copy in the program a missing feed means unavailable, not notLoaded as in the
        // rows above that have one.
        QTest::newRow("no copy, installed, no feed") << "4" << "-" << false << Status::unavailable;
        QTest::newRow("no copy, none installed") << "" << "-" << true << Status::unavailable;
    }
    void status()
    {
        QFETCH(QString, installedVersion);
        QFETCH(QString, carriedVersion);
        QFETCH(bool, feed);
        QFETCH(Status, expected);
        // An empty version writes no bundle, and "-" does the same for the program's copy. That
        // differs from "x", which writes a bundle whose version cannot be parsed.
        if (!installedVersion.isEmpty())
            QVERIFY(writeFile(installed() + "/Contents/Info.plist", versionPlist(installedVersion)));
        if (carriedVersion != "-")
            QVERIFY(writeFile(bundled() + "/Contents/Info.plist", versionPlist(carriedVersion)));
        feed_ = feed;
        QCOMPARE(MeetingMicrophoneDriver::status(), expected);
    }

    void descriptions_data()
    {
        QTest::addColumn<InstallError>("error");
        QTest::addColumn<QString>("expected");
        QTest::newRow("failed") << InstallError{Kind::failed, "disk full."}
                                << "Talvenor Microphone could not be installed: disk full.";
        QTest::newRow("notBundled") << InstallError{Kind::notBundled, {}}
                                    << "This copy of Talvenor has no Talvenor Microphone to install.";
        // A cancelled installation has an empty description, so callers have to expect an error
        // without any text.
        QTest::newRow("cancelled") << InstallError{Kind::cancelled, {}} << QString();
        QTest::newRow("didNotLoad")
            << InstallError{Kind::didNotLoad, {}}
            << "Talvenor Microphone is installed but did not start. Restarting the computer starts it.";
    }
    void descriptions()
    {
        QFETCH(InstallError, error);
        QFETCH(QString, expected);
        QCOMPARE(error.description(), expected);
    }

    void execStartLine_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "/home/a/x" << "ExecStart=\"/home/a/x\"";
        QTest::newRow("blank and apostrophe") << "/home/a b/it's" << "ExecStart=\"/home/a b/it's\"";
        QTest::newRow("quote and backslash") << "/h/\"q\\" << "ExecStart=\"/h/\\\"q\\\\\"";
        // In a systemd unit % starts a specifier and $ a variable. Doubled, they stay plain
        // characters; otherwise %h would turn into the home folder and the unit would start a
        // different path.
        QTest::newRow("specifier and variable") << "/h/%h$HOME" << "ExecStart=\"/h/%%h$$HOME\"";
    }
    void execStartLine()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(MeetingMicrophoneDriver::execStartLine(path), expected);
    }

    void installCopiesChecksEnablesAndWaits_data()
    {
        QTest::addColumn<int>("foundAt");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("at once") << 1 << true;
        QTest::newRow("on the 50th check") << 50 << true;
        QTest::newRow("never") << 0 << false;
    }
    void installCopiesChecksEnablesAndWaits()
    {
        QFETCH(int, foundAt);
        QFETCH(bool, succeeds);
        VirtualClock::Installed clock;
        makeSystemctl();
        makeBundle("7");
        // An older copy is replaced whole.
        QVERIFY(writeFile(installed() + "/Contents/Info.plist", versionPlist("6")));
        QVERIFY(writeFile(installed() + "/Contents/old-file", "old"));
        // `feed_` stays false after init(), so the number of the check alone decides when the feed
        // appears.
        feedFoundAt_ = foundAt;
        const double started = clock.clock.uptime();

        const auto result = runInstall(clock.clock);
        if (succeeds) {
            QVERIFY(!result);
            // The checks stop at the first success: a feed found on check 1 leaves the count at 1.
            QCOMPARE(feedChecks_, foundAt);
        } else {
            QVERIFY(result);
            QCOMPARE(result->kind, Kind::didNotLoad);
            // Install gives up after 50 checks, and at 0.2 s for each at least 10 virtual seconds
            // have passed. The 1e-9 allows for rounding in the sum of many 0.05 s steps.
            QCOMPARE(feedChecks_, 50);
            QVERIFY(clock.clock.uptime() - started >= 50 * 0.2 - 1e-9);
        }
        // From here on the checks hold for all rows: when the feed never shows, the new files, the
        // unit and the systemctl calls stay as they are and nothing is rolled back.
        QCOMPARE(MeetingMicrophoneDriver::version(installed()), std::optional<qint64>(7));
        QVERIFY(!QFile::exists(installed() + "/Contents/old-file"));
        QVERIFY(!QFile::exists(installed() + "/Contents/not-shipped"));
        // makeBundle() wrote the program without execute permission, so the installation has to
        // set it; systemd could not start the host otherwise.
        QVERIFY(QFileInfo(installed() + "/Contents/talvenor-audio").isExecutable());
        QFile unit(dir_.filePath("config/systemd/user/talvenor-audio.service"));
        QVERIFY(unit.open(QIODevice::ReadOnly));
        QVERIFY(unit.readAll().contains(("ExecStart=\"" + installed() + "/Contents/talvenor-audio\"\n").toUtf8()));
        QFile log(systemctlLog());
        QVERIFY(log.open(QIODevice::ReadOnly));
        // The order matters: systemd has to reload before it knows the new unit, and `restart`
        // also replaces a host still running from the older copy, where `start` would leave it
        // alone.
        QCOMPARE(log.readAll(), QByteArray("--user daemon-reload\n--user enable talvenor-audio.service\n"
                                           "--user restart talvenor-audio.service\n"));
    }

    void installRefuses_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("no copy") << "no bundle" << Kind::notBundled << QString();
        QTest::newRow("no checked list") << "no list" << Kind::failed << "the installer could not be prepared.";
        QTest::newRow("changed program") << "tamper" << Kind::failed
                                         << "Contents/talvenor-audio is not the file this copy of Talvenor was built with.";
        // The link leads to a file with exactly the listed bytes, so a checksum alone would accept
        // it. It is refused as missing because it is not a regular file.
        QTest::newRow("program made a link") << "link" << Kind::failed
                                             << "Contents/talvenor-audio is missing from this copy of Talvenor.";
        QTest::newRow("path leaving the bundle") << "escape" << Kind::failed
                                                 << "../outside is missing from this copy of Talvenor.";
        QTest::newRow("systemctl fails") << "systemctl" << Kind::failed
                                         << "systemctl --user enable talvenor-audio.service failed: Unit not found.";
    }
    void installRefuses()
    {
        QFETCH(QString, change);
        QFETCH(Kind, kind);
        QFETCH(QString, text);
        VirtualClock::Installed clock;
        // The second call is `enable`, so daemon-reload has already succeeded and the files are in
        // place by then. The script's stderr becomes the end of the error text.
        makeSystemctl(change == "systemctl" ? 2 : 0);
        auto files = makeBundle();
        if (change == "no bundle")
            QDir(bundled()).removeRecursively();
        if (change == "no list")
            MeetingMicrophoneDriver::setShippedFiles({});
        // The list keeps the checksum of the original program, so the new bytes no longer match
        // it.
        if (change == "tamper")
            QVERIFY(writeFile(bundled() + "/Contents/talvenor-audio", "#!/bin/sh\nrm -rf ~\n"));
        if (change == "link") {
            const QString program = bundled() + "/Contents/talvenor-audio";
            QVERIFY(QFile::rename(program, bundled() + "/Contents/real"));
            QVERIFY(QFile::link(bundled() + "/Contents/real", program));
        }
        if (change == "escape") {
            // The file exists beside the bundle and its checksum is right, which leaves the path
            // as the only ground for refusal. It goes first in the list, ahead of the entries that
            // are good.
            QVERIFY(writeFile(bundled() + "/../outside", "x"));
            files.prepend({"../outside", sha("x")});
            MeetingMicrophoneDriver::setShippedFiles(files);
        }
        // The feed is there from the first check, so an installation that wrongly went ahead would
        // succeed and fail the next check, instead of ending in didNotLoad.
        feed_ = true;
        const auto result = runInstall(clock.clock);
        QVERIFY(result);
        QCOMPARE(result->kind, kind);
        QCOMPARE(result->text, text);
        // Nothing was put in place unless the files were good.
        if (change != "systemctl")
            QVERIFY(!QFile::exists(installed()));
    }
};

QTEST_GUILESS_MAIN(MeetingMicrophoneDriverTest)
#include "MeetingMicrophoneDriverTest.moc"
