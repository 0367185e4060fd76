/*
 * Exercises the settings store through real files in a temporary folder, mostly by writing with
 * one store and reading with a second, so that results come from disk and not from memory. The
 * tests cover type conversion, change notices, damaged or odd files, copies kept aside, file modes
 * and failed writes. They share one folder, so tests that count copies first delete those left by
 * earlier ones. Some tests change state of the whole process, such as the umask and the file size
 * limit, and put it back.
 */
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace talvenor;
using Value = DefaultsStore::Value;

// Lets a QTest data column carry an optional value and QFETCH read it back.
Q_DECLARE_METATYPE(std::optional<Value>)

class DefaultsStoreTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;
    QString file() const { return dir.filePath("defaults.json"); }

private slots:
    // QTest runs this before each test function and each data row. It removes the settings file
    // alone; copies kept aside stay in the folder.
    void init() { QFile::remove(file()); }

    void readsByType_data()
    {
        QTest::addColumn<std::optional<Value>>("stored");
        QTest::addColumn<bool>("boolValue");
        QTest::addColumn<int>("storedBool"); // -1: absent
        QTest::addColumn<qint64>("integer");
        QTest::addColumn<QString>("string"); // "<none>" when absent

        // Takes the values in column order: stored value, boolValue, storedBool, integer, string.
        auto row = [](const char* name, std::optional<Value> v, bool b, int sb, qint64 i, QString s) {
            QTest::newRow(name) << v << b << sb << i << s;
        };
        row("missing key", std::nullopt, false, -1, 0, "<none>");
        row("bool true", Value(true), true, 1, 1, "<none>");
        row("bool false", Value(false), false, 0, 0, "<none>");
        // boolValue converts strings, while storedBool answers for real bools alone, hence -1
        // here. "true" is no number, so integer gives 0.
        row("string 'true'", Value(QString("true")), true, -1, 0, "true");
        row("string 'YES'", Value(QString("YES")), true, -1, 0, "YES");
        row("string 'no'", Value(QString("no")), false, -1, 0, "no");
        // Leading space and zeros are skipped, so the integer is 7, and a non-zero number reads as
        // true. The string itself comes back unchanged.
        row("string ' 007'", Value(QString(" 007")), true, -1, 7, " 007");
        row("string '0'", Value(QString("0")), false, -1, 0, "0");
        row("string '-1'", Value(QString("-1")), true, -1, -1, "-1");
        row("empty string", Value(QString()), false, -1, 0, "");
        row("integer 2", Value(qint64(2)), true, -1, 2, "2");
        row("integer 0", Value(qint64(0)), false, -1, 0, "0");
        // The integer is cut to 0, yet boolValue is true, so truth must be judged on the double
        // before it is cut.
        row("double 0.5", Value(0.5), true, -1, 0, "0.5");
        // The explicit length makes this exactly two bytes of data, which no other type's reader
        // converts.
        row("data", Value(QByteArray("\x01\x02", 2)), false, -1, 0, "<none>");
    }

    void readsByType()
    {
        QFETCH(std::optional<Value>, stored);
        QFETCH(bool, boolValue);
        QFETCH(int, storedBool);
        QFETCH(qint64, integer);
        QFETCH(QString, string);
        {
            DefaultsStore store(file());
            // The "missing key" row writes nothing, so the second store also has to cope with a
            // file that was never created by a value.
            if (stored)
                store.set("key", *stored);
        }
        // Read back from disk, so the file keeps every type apart.
        DefaultsStore store(file());
        QCOMPARE(store.boolValue("key"), boolValue);
        // Folds the optional into one int: -1 for absent, 0 for false, 1 for true.
        QCOMPARE(store.storedBool("key") ? int(*store.storedBool("key")) : -1, storedBool);
        QCOMPARE(store.integer("key"), integer);
        QCOMPARE(store.string("key").value_or("<none>"), string);
    }

    void dataAndLargeIntegersRoundTrip()
    {
        // Holds NUL bytes, 0xff, a brace and a quote, which would not survive being put into JSON
        // text as they are.
        const QByteArray bytes = QByteArray::fromHex("00ff7b2200");
        const qint64 big = 9007199254740993LL; // 2^53 + 1: lost by a JSON number
        {
            DefaultsStore store(file());
            store.setData("blob", bytes);
            store.setInteger("big", big);
            store.setDouble("pi", 3.25);
        }
        DefaultsStore store(file());
        QCOMPARE(store.data("blob").value(), bytes);
        QCOMPARE(store.integer("big"), big);
        QCOMPARE(store.doubleValue("pi"), 3.25);
        // Asking for the wrong type gives nothing: an integer is not data, and data is not a bool.
        QVERIFY(!store.data("big"));
        QVERIFY(!store.storedBool("blob"));
    }

    void removeAndChangeNotices()
    {
        DefaultsStore store(file());
        QStringList keys;
        auto s = store.changed().subscribe([&](const QString& k) { keys << k; });
        store.setBool("a", true);
        store.setBool("a", true); // every write is announced
        store.remove("a");
        store.remove("a"); // nothing to remove: no notice
        // Two writes and the first remove make three notices.
        QCOMPARE(keys, (QStringList{"a", "a", "a"}));
        // A new store reads the file again, which shows that the removal reached the disk.
        QVERIFY(!DefaultsStore(file()).contains("a"));
    }

    // Every copy kept aside beside the settings file, by name.
    QStringList asideCopies(const QString& label = "corrupt") const
    {
        // QDir::System is needed to list a pipe and other entries that are not regular files.
        return QDir(dir.path()).entryList({"defaults.json." + label + "-*"}, QDir::Files | QDir::System, QDir::Name);
    }

    // The kind column picks how the file is made, and the bytes matter for the "bytes" kind alone.
    // The last column is the middle part of the expected log line.
    void hostileFilesAreKeptAsideAndTheStoreStartsEmpty_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("logged");
        QTest::newRow("a link to a file that never ends") << "zero" << QByteArray() << "is not a regular file";
        QTest::newRow("a pipe nobody writes to") << "fifo" << QByteArray() << "is not a regular file";
        // 16777216 is 16 * 1024 * 1024. The log text spells the number out, so it has to change
        // along with DefaultsStore::maxFileBytes.
        QTest::newRow("a file larger than the bound") << "huge" << QByteArray() << "is larger than 16777216 bytes";
        QTest::newRow("not JSON") << "bytes" << QByteArray("{not json") << "could not be read";
        QTest::newRow("invalid UTF-8") << "bytes" << QByteArray("{\"version\":1,\"values\":{\"a\":{\"type\":\"string\",\"value\":\"\xff\xfe\"}}}") << "could not be read";
        QTest::newRow("cut short") << "bytes" << QByteArray("{\"version\":1,\"values\":{\"a\":{\"type\":\"bool\",\"va") << "could not be read";
        QTest::newRow("values of the wrong type") << "bytes" << QByteArray("{\"version\":1,\"values\":[1,2]}") << "could not be read";
    }
    // Puts the odd file where the settings belong, opens a store on it, and expects three things:
    // an empty store, one log line, and one copy that is still the original object.
    void hostileFilesAreKeptAsideAndTheStoreStartsEmpty()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, logged);
        // Earlier rows leave their copies in the shared folder; without this the count of one
        // below would fail.
        for (const QString& old : asideCopies())
            QFile::remove(dir.filePath(old));
        const QByteArray path = QFile::encodeName(file());
        if (kind == "zero") {
            QVERIFY(QFile::link("/dev/zero", file()));
        } else if (kind == "fifo") {
            // Opening a pipe for reading normally blocks until a writer appears, so a plain open
            // would hang the test here.
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        } else if (kind == "huge") {
            QFile f(file());
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(DefaultsStore::maxFileBytes + 1)); // sparse: no disk needed
        } else {
            QFile f(file());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        // Must exist before the store, because the expected line is logged while the store is
        // constructed.
        Log::Capture log;
        DefaultsStore store(file()); // returns: no read without end, no wait for a writer
        QVERIFY(!store.contains("a"));
        QVERIFY2(log.contains("[Defaults] Settings file " + logged + "; kept it as "), qPrintable(log.lines().join('\n')));
        const QStringList copies = asideCopies();
        QCOMPARE(copies.size(), 1);
        const QFileInfo kept(dir.filePath(copies.first()));
        // Each kind is compared in a way that cannot hang: the link by its target, the huge file
        // by its size, plain bytes by content. For the pipe the single listed copy is enough.
        if (kind == "zero")
            QCOMPARE(kept.symLinkTarget(), QString("/dev/zero"));
        else if (kind == "huge")
            QCOMPARE(kept.size(), DefaultsStore::maxFileBytes + 1);
        else if (kind == "bytes") {
            QFile f(kept.filePath());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), bytes);
        }
        // The store works on: a new file, and the copy stays as it was.
        store.setBool("a", true);
        QVERIFY(store.lastWriteSucceeded());
        QVERIFY(DefaultsStore(file()).boolValue("a"));
        // The same list of names shows that a normal write neither adds nor removes copies.
        QCOMPARE(asideCopies(), copies);
    }

    void everyCorruptFileKeepsItsOwnCopy()
    {
        for (const QString& old : asideCopies())
            QFile::remove(dir.filePath(old));
        const QList<QByteArray> contents{"{first", "{second", "{third"};
        for (const QByteArray& bytes : contents) {
            QFile f(file());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
            // Closes the file so that the bytes are on disk before the store reads them.
            f.close();
            DefaultsStore store(file()); // within the same second: numbered names
        }
        const QStringList copies = asideCopies();
        QCOMPARE(copies.size(), 3);
        QList<QByteArray> kept;
        for (const QString& name : copies) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::ReadOnly));
            kept << f.readAll();
        }
        // Names need not sort in the order of writing, so the contents are compared as a sorted
        // set.
        std::sort(kept.begin(), kept.end());
        QCOMPARE(kept, (QList<QByteArray>{"{first", "{second", "{third"}));
    }

    void anUnreadableValueIsLoggedAndTheFileCopiedBeforeItIsLeftOut()
    {
        for (const QString& old : asideCopies("unreadable"))
            QFile::remove(dir.filePath(old));
        // Well-formed JSON with one unknown type, "colour". The damage is confined to one key, so
        // "good" must still load, unlike in the tests above where the whole file is given up.
        const QByteArray original = R"({"version":1,"values":{"good":{"type":"bool","value":true},"odd":{"type":"colour","value":"red"}}})";
        {
            QFile f(file());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(original);
        }
        Log::Capture log;
        DefaultsStore store(file());
        QVERIFY(store.boolValue("good"));
        QVERIFY(log.contains("[Defaults] Ignoring unreadable value for key odd"));
        const QStringList copies = asideCopies("unreadable");
        QCOMPARE(copies.size(), 1);
        QVERIFY(log.contains("[Defaults] Kept a copy of the settings file as " + dir.filePath(copies.first())));
        // Rewrites the settings file; the copy must still equal the original text byte for byte.
        store.setBool("next", true);
        QFile f(dir.filePath(copies.first()));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), original);
    }

    void aValueKeptAsideHoldsItsStoredForm()
    {
        DefaultsStore store(file());
        store.setData("blob", QByteArray("[{\"cut"));
        store.setInteger("number", 7);
        const QString blob = store.keepAside("blob");
        // The value has not changed between the two calls, yet the second must pick a new name.
        const QString again = store.keepAside("blob");
        QVERIFY(!blob.isEmpty() && !again.isEmpty() && blob != again); // never over an earlier copy
        QFile f(blob);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Data is kept as its raw bytes, with no JSON or text encoding around them.
        QCOMPARE(f.readAll(), QByteArray("[{\"cut"));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(blob).constData(), &info), 0);
        // The mask drops the file type bits, leaving the permissions: 0600 is read and write for
        // the owner.
        QCOMPARE(int(info.st_mode & 07777), 0600);
        // A value that is not data gives a copy too, while a key that does not exist gives an
        // empty path.
        QVERIFY(!store.keepAside("number").isEmpty());
        QVERIFY(store.keepAside("absent").isEmpty());
    }

    // What the program writes for the user is theirs alone, whatever the umask.
    void settingsAndLogAreWrittenPrivate()
    {
        // With umask 022 new files and folders would by default come out as 0644 and 0755, so the
        // private modes checked below have to be set by the code itself. The forked child inherits
        // this umask.
        const mode_t previous = ::umask(022);
        const QString base = dir.filePath("modes");
        {
            // A settings file and folder left readable by an earlier version are tightened.
            QVERIFY(QDir().mkpath(base + "/old"));
            QFile f(base + "/old/defaults.json");
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(R"({"version":1,"values":{}})");
            f.close();
            // Sets the loose modes explicitly, so the starting point does not depend on the umask.
            QCOMPARE(::chmod(QFile::encodeName(base + "/old").constData(), 0755), 0);
            QCOMPARE(::chmod(QFile::encodeName(f.fileName()).constData(), 0644), 0);
        }
        DefaultsStore fresh(base + "/new/nested/defaults.json");
        fresh.setString("lastText", "dictated words");
        DefaultsStore old(base + "/old/defaults.json");
        old.setString("lastText", "dictated words");
        // The folder already exists, so the call has to succeed on it, not just create a new one.
        QVERIFY(PrivateFiles::makePrivateDir(base + "/old"));

        // The log, written by a child: it takes the child's standard output.
        const QString logPath = base + "/state/Talvenor/Talvenor.log";
        // Redirecting standard output in this process would swallow the test report, so a child
        // does it. The child must not fall through into the checks below, hence the _exit at the
        // end of its branch.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            Log::holdEarlyLines();
            Log::write(QStringLiteral("[Defaults] an early line"));
            qWarning("an early warning");
            Log::openFile(logPath, "\n\n=== banner ===\n");
            Log::write(QStringLiteral("[AppState] a later line"));
            // _exit does not flush stdio buffers, so buffered log lines would be lost without
            // this.
            std::fflush(stdout);
            ::_exit(0);
        }
        int status = 0;
        // Waits for the child to end, so the log is complete before its mode and content are
        // checked.
        QCOMPARE(::waitpid(child, &status, 0), child);
        ::umask(previous);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        // Returns -1 when stat fails, so a missing path cannot match an expected mode.
        const auto mode = [](const QString& path) {
            struct stat info {};
            return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
        };
        // Each folder made on the way must be private, not just the innermost one.
        QCOMPARE(mode(base + "/new"), 0700);
        QCOMPARE(mode(base + "/new/nested"), 0700);
        QCOMPARE(mode(base + "/new/nested/defaults.json"), 0600);
        QCOMPARE(mode(base + "/old"), 0700);
        QCOMPARE(mode(base + "/old/defaults.json"), 0600);
        QCOMPARE(mode(base + "/state"), 0700);
        QCOMPARE(mode(base + "/state/Talvenor"), 0700);
        QCOMPARE(mode(logPath), 0600);

        // Lines written before the file opened follow the banner, in order.
        QFile f(logPath);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray log = f.readAll();
        QVERIFY2(log.startsWith("\n\n=== banner ===\n[Defaults] an early line\n"), log.constData());
        // Compares positions alone, so whatever a message handler puts before the warning text
        // does not matter.
        QVERIFY2(log.indexOf("an early warning") > log.indexOf("an early line")
                     && log.indexOf("[AppState] a later line") > log.indexOf("an early warning"),
                 log.constData());
    }

    // The bound is inclusive: five bytes with a bound of 5 are read, six are refused as too large.
    // An empty file counts as a successful read.
    void aBoundedReadNeverBlocksAndNeverExceedsItsBound_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("bound");
        QTest::addColumn<int>("status");
        QTest::newRow("within the bound") << QByteArray("12345") << qint64(5) << int(PrivateFiles::ReadStatus::ok);
        QTest::newRow("empty") << QByteArray() << qint64(5) << int(PrivateFiles::ReadStatus::ok);
        QTest::newRow("one byte over") << QByteArray("123456") << qint64(5) << int(PrivateFiles::ReadStatus::tooLarge);
    }
    void aBoundedReadNeverBlocksAndNeverExceedsItsBound()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, bound);
        QFETCH(int, status);
        const QString path = dir.filePath("bounded");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        const PrivateFiles::ReadResult read = PrivateFiles::read(path, bound);
        QCOMPARE(int(read.status), status);
        if (read.status == PrivateFiles::ReadStatus::ok)
            QCOMPARE(read.bytes, bytes);
        // A missing file and a folder get statuses of their own, so a caller can tell them from an
        // empty file.
        QCOMPARE(int(PrivateFiles::read(dir.filePath("absent"), bound).status), int(PrivateFiles::ReadStatus::missing));
        QCOMPARE(int(PrivateFiles::read(dir.path(), bound).status), int(PrivateFiles::ReadStatus::notRegular));
    }

    void failedWriteLeavesThePreviousFileIntact()
    {
        DefaultsStore store(file());
        store.setString("kept", "old value");
        QVERIFY(store.lastWriteSucceeded());
        QFile before(file());
        QVERIFY(before.open(QIODevice::ReadOnly));
        // Taken before the failure, to compare the file byte for byte afterwards.
        const QByteArray previous = before.readAll();
        before.close();

        // Make the disk refuse a large write, as a full disk would.
        std::signal(SIGXFSZ, SIG_IGN);
        // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With
        // the signal ignored, the write fails with an error that the store can report.
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit tight = old;
        // Lowers the soft limit alone; the hard limit stays, so the old value can be set again
        // without privileges. The 64 KiB value below cannot fit in 4096 bytes.
        tight.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &tight), 0);
        store.setData("huge", QByteArray(64 * 1024, 'x'));
        const bool wrote = store.lastWriteSucceeded();
        // Restored before the checks, because a failing QVERIFY returns at once and would leave
        // the limit on for later tests.
        setrlimit(RLIMIT_FSIZE, &old);

        QVERIFY(!wrote);
        QFile after(file());
        QVERIFY(after.open(QIODevice::ReadOnly));
        // Holds only if a new version replaces the file once it is fully written; truncating the
        // old file in place would fail here.
        QCOMPARE(after.readAll(), previous);
        // The value stays in memory and reaches the disk with the next write.
        QVERIFY(store.data("huge"));
        // Writing one small key has to save the whole set of values, including the one that failed
        // before.
        store.setBool("next", true);
        QVERIFY(store.lastWriteSucceeded());
        QVERIFY(DefaultsStore(file()).data("huge"));
    }
};

QTEST_GUILESS_MAIN(DefaultsStoreTest)
#include "DefaultsStoreTest.moc"
