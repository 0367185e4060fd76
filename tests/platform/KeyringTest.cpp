// The secret store on the real desktop keyring: GNOME Keyring on a private D-Bus session
// (tests/with-keyring.sh), and, with TALVENOR_EXPECT_NO_KEYRING=1, a process without any.

#include "foundation/Log.h"
#include "platform/linux/KeyringSecretBackend.h"
#include "services/KeychainService.h"
#include "services/SecretStore.h"
#include "support/AwaitTask.h"
#include "support/EventLoopWatch.h"
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <thread>

using namespace talvenor;

namespace {

// Items of our service and account as the Secret Service lists them.
int itemsInKeyring(const QString& account)
{
    QProcess search;
    // Asks the keyring through a separate program, so the count does not rest on the code under
    // test. Without --all the search would stop at one match and hide duplicates.
    search.start("secret-tool", {"search", "--all", "--unlock", "server", SecretStore::service, "user", account});
    search.waitForFinished(10000);
    return QString::fromUtf8(search.readAllStandardOutput() + search.readAllStandardError()).count("\nlabel = ")
        + (QString::fromUtf8(search.readAllStandardOutput()).startsWith("label = ") ? 1 : 0);
}

bool expectNoKeyring()
{
    // Any value other than 1, or none, means that a keyring is expected, and then the tests that
    // need one are not skipped.
    return qEnvironmentVariable("TALVENOR_EXPECT_NO_KEYRING") == QLatin1String("1");
}

} // namespace

class KeyringTest : public QObject {
    Q_OBJECT
    KeyringSecretBackend keyring;

private slots:
    // The backend is installed as a plain pointer to this object's member. It is taken out again
    // in cleanupTestCase(), before the member is destroyed.
    void initTestCase() { SecretBackend::install(&keyring); }
    void cleanupTestCase() { SecretBackend::install(nullptr); }

    void rules_data()
    {
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<QString>("stored"); // "<none>"
        QTest::newRow("trimmed") << QStringList{" sk-1 \n"} << "sk-1";
        QTest::newRow("twice, one item") << QStringList{"one", "two"} << "two";
        // A write that is blank after trimming removes the item stored before it and still reports
        // success.
        QTest::newRow("blank deletes") << QStringList{"one", " \t"} << "<none>";
        QTest::newRow("utf-8") << QStringList{"ключ"} << "ключ";
    }
    void rules()
    {
        if (expectNoKeyring())
            QSKIP("no keyring in this run");
        QFETCH(QStringList, writes);
        QFETCH(QString, stored);
        // The row's tag is part of the account name, so rows do not see each other's items.
        const QString account = QStringLiteral("test-") + QTest::currentDataTag();
        for (const QString& w : writes)
            QVERIFY(test::await(SecretStore::write(w, account)));
        QCOMPARE(test::await(SecretStore::read(account)).value_or("<none>"), stored);
        // Counting the items shows what reading cannot: a second write must replace the first item
        // and not add another beside it.
        QCOMPARE(itemsInKeyring(account), stored == "<none>" ? 0 : 1);
        QVERIFY(test::await(SecretStore::remove(account)));
        QVERIFY(test::await(SecretStore::remove(account))); // a missing item deletes fine
        QCOMPARE(test::await(SecretStore::read(account)), std::nullopt);
    }

    void unreadableBytesReadAsNothing()
    {
        if (expectNoKeyring())
            QSKIP("no keyring in this run");
        // Goes straight to the backend, because SecretStore takes text and could not store these
        // bytes. The length is given since the last byte is zero, and 0xff cannot occur in UTF-8,
        // so reading finds no valid text.
        QCOMPARE(test::await(keyring.add(SecretStore::service, "bytes", QByteArray("\xff\xfe\x00", 3))),
                 SecretStatus::success);
        QCOMPARE(test::await(SecretStore::read("bytes")), std::nullopt);
        // Updating does not create a missing item; it reports that there is none.
        QCOMPARE(test::await(keyring.update(SecretStore::service, "none-such", "x")), SecretStatus::itemNotFound);
        QVERIFY(test::await(SecretStore::remove("bytes")));
    }

    void sessionAcrossStoresAndThreads()
    {
        if (expectNoKeyring())
            QSKIP("no keyring in this run");
        test::TestEnv env;
        {
            KeychainService first;
            QVERIFY(test::await(first.saveSession("tok-real", "u1", "ada@example.org")));
        }
        KeychainService second; // another launch reads what the first kept
        // A new service has to load from the keyring first; the getters below answer directly,
        // without being awaited.
        test::await(second.load());
        std::optional<QString> fromWorker;
        std::thread worker([&] { fromWorker = second.getSessionToken(); });
        QTRY_VERIFY(fromWorker.has_value() || !worker.joinable());
        worker.join();
        QCOMPARE(fromWorker, std::optional<QString>("tok-real"));
        QCOMPARE(second.getUserEmail(), std::optional<QString>("ada@example.org"));
        // Waits for the removal to finish, otherwise the third service could still find the old
        // session.
        test::await(second.clearSessionAndWait());
        KeychainService third;
        test::await(third.load());
        QCOMPARE(third.getSessionToken(), std::nullopt);
        QCOMPARE(itemsInKeyring("sessionToken"), 0);
    }

    // The keyring answers over D-Bus; meanwhile the caller's event loop keeps turning and no
    // other loop is entered (one would run any queued work inside the caller).
    void aKeyringAnswerIsAwaitedWithoutAnEventLoopOfItsOwn_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("write") << "write";
        QTest::newRow("read") << "read";
        QTest::newRow("remove") << "remove";
    }
    void aKeyringAnswerIsAwaitedWithoutAnEventLoopOfItsOwn()
    {
        if (expectNoKeyring())
            QSKIP("no keyring in this run");
        QFETCH(QString, operation);
        const QString account = QStringLiteral("loop-") + operation;
        // Reading and removing need an item to work on, so it is stored before the watch starts
        // and does not affect the measurement.
        if (operation != "write")
            QVERIFY(test::await(SecretStore::write("sk-loop", account)));
        test::EventLoopWatch watch;
        bool done = false;
        bool queuedRan = false;
        // The coroutine reaches its captures through the lambda object, so the lambda is kept in a
        // variable that still exists when the coroutine resumes.
        auto run = [&]() -> QCoro::Task<void> {
            if (operation == "write")
                co_await SecretStore::write("sk-loop", account);
            else if (operation == "read")
                co_await SecretStore::read(account);
            else
                co_await SecretStore::remove(account);
            done = true;
        };
        // Has to be queued before run(). A zero timer fires as soon as an event loop turns, so it
        // would give away a loop entered inside the call.
        QTimer::singleShot(0, [&] { queuedRan = true; });
        // A QCoro task starts at once and runs to its first real wait, so both flags are checked
        // right after this, before the test's own loop turns.
        auto task = run();
        QVERIFY2(!done, "the call returns before the keyring has answered");
        QVERIFY2(!queuedRan, "nothing queued ran inside the call");
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        QVERIFY(queuedRan);
        // Zero means that no loop was entered inside another while the answer was awaited.
        QCOMPARE(watch.deepestNesting(), 0);
        test::await(SecretStore::remove(account));
    }

    void withoutAKeyringNothingIsKept()
    {
        if (!expectNoKeyring())
            QSKIP("a keyring runs in this run");
        test::TestEnv env;
        Log::Capture log;
        QVERIFY(!test::await(SecretStore::write("secret", "acct")));
        QCOMPARE(test::await(SecretStore::read("acct")), std::nullopt);
        QVERIFY(!SecretStore::keyringUsable());
        KeychainService keychain;
        // Saving must report the failure, and the token must not be left readable in memory, as
        // the next check shows.
        QVERIFY(!test::await(keychain.saveSession("tok", "u", "e")));
        QCOMPARE(keychain.getSessionToken(), std::nullopt);
        // Several operations have failed by now, but the missing keyring is reported once and not
        // for each of them.
        QCOMPARE(log.count("[Storage] The desktop keyring is not available"), 1);
        // Nothing landed in a file of the private home either.
        QProcess grep;
        // Lists the files under the private home that contain the token, so empty output means
        // that none was written there.
        grep.start("grep", {"-rl", "tok", env.home()});
        grep.waitForFinished();
        QCOMPARE(grep.readAllStandardOutput(), QByteArray());
    }
};

QTEST_GUILESS_MAIN(KeyringTest)
#include "KeyringTest.moc"
