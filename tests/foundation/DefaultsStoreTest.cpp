#include "foundation/DefaultsStore.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using namespace talvenor;
using Value = DefaultsStore::Value;

Q_DECLARE_METATYPE(std::optional<Value>)

class DefaultsStoreTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;
    QString file() const { return dir.filePath("defaults.json"); }

private slots:
    void init() { QFile::remove(file()); }

    void readsByType_data()
    {
        QTest::addColumn<std::optional<Value>>("stored");
        QTest::addColumn<bool>("boolValue");
        QTest::addColumn<int>("storedBool"); // -1: absent
        QTest::addColumn<qint64>("integer");
        QTest::addColumn<QString>("string"); // "<none>" when absent

        auto row = [](const char* name, std::optional<Value> v, bool b, int sb, qint64 i, QString s) {
            QTest::newRow(name) << v << b << sb << i << s;
        };
        row("missing key", std::nullopt, false, -1, 0, "<none>");
        row("bool true", Value(true), true, 1, 1, "<none>");
        row("bool false", Value(false), false, 0, 0, "<none>");
        row("string 'true'", Value(QString("true")), true, -1, 0, "true");
        row("string 'YES'", Value(QString("YES")), true, -1, 0, "YES");
        row("string 'no'", Value(QString("no")), false, -1, 0, "no");
        row("string ' 007'", Value(QString(" 007")), true, -1, 7, " 007");
        row("string '0'", Value(QString("0")), false, -1, 0, "0");
        row("string '-1'", Value(QString("-1")), true, -1, -1, "-1");
        row("empty string", Value(QString()), false, -1, 0, "");
        row("integer 2", Value(qint64(2)), true, -1, 2, "2");
        row("integer 0", Value(qint64(0)), false, -1, 0, "0");
        row("double 0.5", Value(0.5), true, -1, 0, "0.5");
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
            if (stored)
                store.set("key", *stored);
        }
        // Read back from disk, so the file keeps every type apart.
        DefaultsStore store(file());
        QCOMPARE(store.boolValue("key"), boolValue);
        QCOMPARE(store.storedBool("key") ? int(*store.storedBool("key")) : -1, storedBool);
        QCOMPARE(store.integer("key"), integer);
        QCOMPARE(store.string("key").value_or("<none>"), string);
    }

    void dataAndLargeIntegersRoundTrip()
    {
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
        QCOMPARE(keys, (QStringList{"a", "a", "a"}));
        QVERIFY(!DefaultsStore(file()).contains("a"));
    }

    void corruptFileIsKeptAsideAndStoreStartsEmpty()
    {
        {
            QFile f(file());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("{not json");
        }
        DefaultsStore store(file());
        QVERIFY(!store.contains("anything"));
        QFile aside(file() + ".corrupt");
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), QByteArray("{not json"));
    }

    void failedWriteLeavesThePreviousFileIntact()
    {
        DefaultsStore store(file());
        store.setString("kept", "old value");
        QVERIFY(store.lastWriteSucceeded());
        QFile before(file());
        QVERIFY(before.open(QIODevice::ReadOnly));
        const QByteArray previous = before.readAll();
        before.close();

        // Make the disk refuse a large write, as a full disk would.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit tight = old;
        tight.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &tight), 0);
        store.setData("huge", QByteArray(64 * 1024, 'x'));
        const bool wrote = store.lastWriteSucceeded();
        setrlimit(RLIMIT_FSIZE, &old);

        QVERIFY(!wrote);
        QFile after(file());
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), previous);
        // The value stays in memory and reaches the disk with the next write.
        QVERIFY(store.data("huge"));
        store.setBool("next", true);
        QVERIFY(store.lastWriteSucceeded());
        QVERIFY(DefaultsStore(file()).data("huge"));
    }
};

QTEST_GUILESS_MAIN(DefaultsStoreTest)
#include "DefaultsStoreTest.moc"
