// The secret store's rules, the session store over it, and the dictation history.

#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "platform/sim/SimSecretBackend.h"
#include "services/KeychainService.h"
#include "services/RecordingHistoryStore.h"
#include "services/SecretStore.h"
#include "support/AwaitTask.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <algorithm>
#include <thread>

using namespace talvenor;

namespace {

QByteArray item(SimSecretBackend& backend, const QString& account)
{
    const auto items = backend.items();
    const auto it = items.find({SecretStore::service, account});
    return it == items.end() ? QByteArray("<none>") : it->second;
}

// Each call draws a fresh id, so two recordings with the same text still differ. `created` counts
// seconds from 2001-01-01 UTC, the form the history is stored in.
LocalRecording recording(const QString& text, double created = 1000.5)
{
    LocalRecording r;
    r.id = QUuid::createUuid();
    r.rawTranscript = text;
    r.modeSlug = QStringLiteral("talve");
    r.modeName = QStringLiteral("Talve");
    r.duration = 2.5;
    // Scaled to milliseconds before the cast so fractions survive: 1000.5 becomes 1000500 ms,
    // which is 00:16:40.500 on that first day.
    r.createdAt = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).addMSecs(qint64(created * 1000));
    return r;
}

} // namespace

// Qt Test runs init() and cleanup() around each test function and around each row of a data table,
// so no row sees the secrets or settings of the one before.
class AccountStorageTest : public QObject {
    Q_OBJECT
    test::TestEnv env;
    // Owned here but used through the pointer given to SecretBackend::install(), so it has to stay
    // alive for as long as it is installed.
    std::unique_ptr<SimSecretBackend> backend;

private slots:
    // Replacing the backend destroys the previous one. That is in order because cleanup() has
    // already uninstalled it, so the secret store does not point at a dead object in between.
    void init()
    {
        env.resetDefaults();
        backend = std::make_unique<SimSecretBackend>();
        SecretBackend::install(backend.get());
    }
    // Runs after a failed test as well, so a check that returns early cannot leave its backend
    // installed for the next test.
    void cleanup() { SecretBackend::install(nullptr); }

    // The writes of a row all go to one account, in order, and the other two columns describe the
    // state after the last one. The deleting rows write "one" first so that there is something to
    // delete.
    void secretStoreRules_data()
    {
        QTest::addColumn<QStringList>("writes"); // in order
        QTest::addColumn<QByteArray>("stored");  // "<none>" for no item
        QTest::addColumn<bool>("lastResult");
        QTest::newRow("plain") << QStringList{"sk-1"} << QByteArray("sk-1") << true;
        QTest::newRow("trimmed both ends") << QStringList{"  sk-1 \n\t"} << QByteArray("sk-1") << true;
        QTest::newRow("trailing line break") << QStringList{"sk-1\n"} << QByteArray("sk-1") << true;
        QTest::newRow("inner blanks kept") << QStringList{"a b"} << QByteArray("a b") << true;
        QTest::newRow("twice: one item, second text") << QStringList{"one", "two"} << QByteArray("two") << true;
        QTest::newRow("blank deletes") << QStringList{"one", "   "} << QByteArray("<none>") << true;
        QTest::newRow("empty deletes") << QStringList{"one", ""} << QByteArray("<none>") << true;
        // Deleting what is not there counts as success, so a caller need not ask first whether an
        // item exists.
        QTest::newRow("blank without item") << QStringList{" \n"} << QByteArray("<none>") << true;
        QTest::newRow("utf-8") << QStringList{"ключ-é"} << QString("ключ-é").toUtf8() << true;
    }
    void secretStoreRules()
    {
        QFETCH(QStringList, writes);
        QFETCH(QByteArray, stored);
        QFETCH(bool, lastResult);
        // Only the result of the last write survives the loop and is compared; the effect of
        // earlier writes shows in what is stored at the end.
        bool result = false;
        for (const QString& w : writes)
            result = test::await(SecretStore::write(w, "acct"));
        QCOMPARE(result, lastResult);
        QCOMPARE(item(*backend, "acct"), stored);
        // Counts across all services and accounts, so a write that landed under another key would
        // show here although the lookup above found the right text.
        QCOMPARE(backend->items().size(), stored == "<none>" ? size_t(0) : size_t(1));
        const auto read = test::await(SecretStore::read("acct"));
        QCOMPARE(read.value_or("<none>"), stored == "<none>" ? QString("<none>") : QString::fromUtf8(stored));
    }

    // The stages build on each other and cannot be reordered freely: "old" is written to "acct",
    // must survive a failed update, and must still be readable after the keyring has gone away and
    // come back.
    void secretStoreFailures()
    {
        // Missing items: delete succeeds, read gives nothing.
        QVERIFY(test::await(SecretStore::remove("nothing")));
        QCOMPARE(test::await(SecretStore::read("nothing")), std::nullopt);
        // Bytes that are not UTF-8 read as nothing.
        backend->put(SecretStore::service, "bad", QByteArray("\xff\xfe\x80", 3));
        // The item was put into the backend directly with an explicit length of 3. The bytes 0xff
        // and 0xfe occur in no valid UTF-8 text, so there is no string to return.
        QCOMPARE(test::await(SecretStore::read("bad")), std::nullopt);
        // Another service's item with the same account is not ours.
        backend->put("other.service", "acct", "x");
        QCOMPARE(test::await(SecretStore::read("acct")), std::nullopt);

        // A failed update keeps the old data and is not followed by an add.
        QVERIFY(test::await(SecretStore::write("old", "acct")));
        // Only updates are made to fail. Adds are left working, so falling back to an add after
        // the failed update would not be hidden by this switch.
        backend->setFailUpdates(true);
        QVERIFY(!test::await(SecretStore::write("new", "acct")));
        QCOMPARE(item(*backend, "acct"), QByteArray("old"));
        backend->setFailUpdates(false);

        // No keyring: writes fail, reads give nothing, said once in the log.
        Log::Capture log;
        backend->setUnavailable(true);
        QVERIFY(!test::await(SecretStore::write("x", "acct2")));
        // Unlike the removal of a missing item at the top, this one reports failure: the store
        // cannot tell whether "acct" is gone, and it is in fact still there, as the read further
        // down shows.
        QVERIFY(!test::await(SecretStore::remove("acct")));
        QCOMPARE(test::await(SecretStore::read("acct")), std::nullopt);
        QVERIFY(!SecretStore::keyringUsable());
        // The capture began just before the keyring was switched off, and three operations have
        // failed since. The bound is one line for all of them, not one for each.
        QVERIFY(log.count("[Storage] The desktop keyring is not available") <= 1);
        backend->setUnavailable(false);
        // Being unavailable hides the items without losing them, and the store needs no reset: the
        // next read succeeds and keyringUsable() turns true again.
        QCOMPARE(test::await(SecretStore::read("acct")).value_or(""), QString("old"));
        QVERIFY(SecretStore::keyringUsable());
    }

    // Follows one session through save, overwrite and clear, checking both the keyring items and
    // what the getters answer from then on.
    void sessionStoreSavesReadsAndClears()
    {
        KeychainService keychain;
        Log::Capture log;
        QVERIFY(!keychain.isAuthenticated());
        QVERIFY(test::await(keychain.saveSession("tok-1", "u1", "ada@example.org")));
        // These three account names are the stored format. Changing one would leave a session that
        // is already in the keyring unfound.
        QCOMPARE(item(*backend, "sessionToken"), QByteArray("tok-1"));
        QCOMPARE(item(*backend, "userId"), QByteArray("u1"));
        QCOMPARE(item(*backend, "userEmail"), QByteArray("ada@example.org"));
        QCOMPARE(keychain.getSessionToken(), std::optional<QString>("tok-1"));
        QCOMPARE(keychain.sessionToken(), std::optional<QString>("tok-1"));
        QCOMPARE(keychain.getUserEmail(), std::optional<QString>("ada@example.org"));
        QVERIFY(keychain.isAuthenticated());
        QVERIFY(test::await(keychain.saveSession("tok-2", "u1", "ada@example.org")));
        QCOMPARE(keychain.getSessionToken(), std::optional<QString>("tok-2"));
        // Not awaited on purpose: the getter has to answer nothing immediately, while the keyring
        // items are removed later, through the event loop.
        keychain.clearSession();
        QCOMPARE(keychain.getSessionToken(), std::nullopt); // forgotten at once
        // Polls while running the event loop, because the removal started above needs it to
        // finish. A plain QVERIFY here would look too early.
        QTRY_VERIFY(backend->items().empty());
        QVERIFY(log.contains("[Storage] Session saved"));
        QVERIFY(log.contains("[Storage] Session cleared"));
        // The prefix matches both tokens used above, so neither may appear in a log line,
        // whichever step wrote it.
        for (const QString& line : log.lines())
            QVERIFY2(!line.contains("tok-"), qPrintable(line));
    }

    void sessionStoreAnswersOtherThreadsFromMemory()
    {
        KeychainService keychain;
        // The blanks around the token are there to show that the copy in memory is trimmed like
        // the one in the keyring; the other thread reads "tok-1".
        QVERIFY(test::await(keychain.saveSession(" tok-1 ", "u", "e")));
        const int before = backend->operations();
        std::optional<QString> seen;
        std::thread reader([&] { seen = keychain.getSessionToken(); });
        // Joining before `seen` is read orders the two threads, so the plain local needs no lock.
        reader.join();
        QCOMPARE(seen, std::optional<QString>("tok-1"));
        QCOMPARE(backend->operations(), before); // no keyring call off the main thread
        // The waiting form is needed here: with clearSession() the removals could still be
        // running, and the operation count taken next would not have settled.
        test::await(keychain.clearSessionAndWait());
        const int cleared = backend->operations();
        std::thread again([&] { seen = keychain.getSessionToken(); });
        again.join();
        QCOMPARE(seen, std::nullopt);
        QCOMPARE(backend->operations(), cleared);
    }

    // Control characters have no place in a token that travels in an HTTP header, where a line
    // break would end the header line. The rows also cover the values a check for codes below 0x20
    // would miss: 0x7f and U+0085.
    void sessionStoreRefusesUnusableTokens_data()
    {
        QTest::addColumn<QString>("token");
        QTest::newRow("line feed") << "tok\nX-Evil: 1";
        QTest::newRow("carriage return") << "tok\rx";
        // The length of 5 is passed because without it the conversion would stop at the NUL and
        // yield a plain "tok".
        QTest::newRow("nul") << QString::fromUtf16(u"tok\u0000x", 5);
        QTest::newRow("delete") << "tok\x7f";
        QTest::newRow("C1 control") << QString::fromUtf16(u"to\u0085k");
        // SecretStore takes a blank write as a deletion and reports success. The session store
        // must refuse it instead, or a blank token would sign the user out.
        QTest::newRow("blank") << "  ";
    }
    void sessionStoreRefusesUnusableTokens()
    {
        QFETCH(QString, token);
        KeychainService keychain;
        QVERIFY(test::await(keychain.saveSession("good", "u", "e")));
        QVERIFY(!test::await(keychain.saveSession(token, "u2", "e2")));
        // A refusal happens before the old session is touched, so the earlier token stays in use.
        QCOMPARE(keychain.getSessionToken(), std::optional<QString>("good"));
        // One planted in the keyring by something else is never handed out.
        backend->put(SecretStore::service, "sessionToken", token.toUtf8());
        // A second instance is needed because the first holds "good" in memory; only a new one has
        // to take its token from the keyring.
        KeychainService fresh;
        test::await(fresh.load());
        QCOMPARE(fresh.getSessionToken(), std::nullopt);
    }

    void sessionStoreLeavesNothingWhenTheKeyringRefuses()
    {
        KeychainService keychain;
        // The keyring starts out empty, so saving has to add items, and that is what fails here.
        backend->setFailAdds(true);
        QVERIFY(!test::await(keychain.saveSession("tok", "u", "e")));
        QVERIFY(backend->items().empty());
        QCOMPARE(keychain.getSessionToken(), std::nullopt);
        // Nothing was written anywhere else either.
        QVERIFY(!DefaultsStore::standard().contains("sessionToken"));
    }

    // The second column says how many loads overlap. The last row checks that an old session is
    // not lost when it cannot be moved.
    void legacySessionMovesIntoTheKeyringOnce_data()
    {
        QTest::addColumn<bool>("keyringWorks");
        QTest::addColumn<int>("loads");
        QTest::newRow("moved") << true << 1;
        QTest::newRow("moved once while a second load waits for the first") << true << 2;
        QTest::newRow("kept in the settings while the keyring refuses") << false << 1;
    }
    void legacySessionMovesIntoTheKeyringOnce()
    {
        QFETCH(bool, keyringWorks);
        QFETCH(int, loads);
        DefaultsStore& defaults = DefaultsStore::standard();
        defaults.setString("sessionToken", "legacy-tok");
        defaults.setString("userId", "u9");
        defaults.setString("userEmail", "old@example.org");
        backend->setUnavailable(!keyringWorks);
        // The delay keeps the first load unfinished while the second begins; with immediate
        // answers the two would simply run one after the other.
        backend->setAnswerDelay(std::chrono::milliseconds(20));
        KeychainService keychain;
        // A QCoro task starts running when it is called, not when it is awaited, so this load is
        // already under way on the next line.
        QCoro::Task<void> first = keychain.load();
        if (loads == 2)
            test::await(keychain.load()); // ends only once the first has answered
        test::await(std::move(first));
        // Loading counts as finished even when the keyring refused; isLoaded() says that an answer
        // came, not that there is a session.
        QVERIFY(keychain.isLoaded());
        QCOMPARE(keychain.getSessionToken(), keyringWorks ? std::optional<QString>("legacy-tok") : std::nullopt);
        QCOMPARE(keychain.getUserEmail(), keyringWorks ? std::optional<QString>("old@example.org") : std::nullopt);
        // The settings entries go only once the keyring holds the values. While it refuses, the
        // session is not used but stays there for a later load.
        QCOMPARE(defaults.contains("sessionToken"), !keyringWorks);
        QCOMPARE(defaults.contains("userId"), !keyringWorks);
        QCOMPARE(defaults.contains("userEmail"), !keyringWorks);
        if (keyringWorks) {
            QCOMPARE(item(*backend, "sessionToken"), QByteArray("legacy-tok"));
            QCOMPARE(item(*backend, "userEmail"), QByteArray("old@example.org"));
            // One item each for the token, the user id and the address. A second overlapping load
            // adds nothing to them.
            QCOMPARE(backend->items().size(), size_t(3));
        }
    }

    // The stored session answers late, and the rows differ in what the user does before that. The
    // newer action has to win over the older answer.
    void sessionStoreHoldsNothingUntilTheKeyringAnswers_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::newRow("nothing happens meanwhile") << "";
        QTest::newRow("a sign-out meanwhile stands") << "sign out";
        QTest::newRow("a sign-in meanwhile stands") << "sign in";
    }
    void sessionStoreHoldsNothingUntilTheKeyringAnswers()
    {
        QFETCH(QString, meanwhile);
        backend->put(SecretStore::service, "sessionToken", "stored-tok");
        backend->put(SecretStore::service, "userEmail", "ada@example.org");
        // Long enough that the checks and the user's action below take place before load() has its
        // answer.
        backend->setAnswerDelay(std::chrono::milliseconds(50));
        KeychainService keychain;
        QCoro::Task<void> loading = keychain.load();
        QVERIFY(!keychain.isLoaded());
        QCOMPARE(keychain.getSessionToken(), std::nullopt);
        if (meanwhile == "sign out") {
            keychain.clearSession();
        } else if (meanwhile == "sign in") {
            QVERIFY(test::await(keychain.saveSession("new-tok", "u2", "bea@example.org")));
        }
        test::await(std::move(loading));
        const std::optional<QString> expected = meanwhile == "sign out" ? std::nullopt
            : meanwhile == "sign in"                                     ? std::optional<QString>("new-tok")
                                                                         : std::optional<QString>("stored-tok");
        QCOMPARE(keychain.getSessionToken(), expected);
        // Signing out removes the items in the background, so the keyring is polled until it is
        // empty.
        if (meanwhile == "sign out")
            QTRY_VERIFY(backend->items().empty());
    }

    // History

    void historyKeepsNewestFirstAndAtMostTheLimit()
    {
        // The key and the limit are pinned because the other history tests write under the literal
        // name, and the loop below goes one past the limit: texts "0" to "100" make 101
        // recordings.
        RecordingHistoryStore store;
        QCOMPARE(store.storageKey, QString("recordingHistory"));
        QCOMPARE(store.maxRecordings, 100);
        for (int i = 0; i < 101; ++i)
            store.addRecording(recording(QString::number(i)));
        QCOMPARE(store.recordings.get().size(), size_t(100));
        QCOMPARE(store.recordings.get().front().rawTranscript, QString("100"));
        QCOMPARE(store.recordings.get().back().rawTranscript, QString("1")); // "0" fell off

        // A same id is added again, not merged.
        const LocalRecording again = store.recordings.get().front();
        store.addRecording(again);
        QCOMPARE(store.recordings.get()[0], store.recordings.get()[1]);

        // A new store has only the settings to read from, so equality shows that each change was
        // written and that every compared field survives the round trip.
        RecordingHistoryStore reloaded;
        QCOMPARE(reloaded.recordings.get(), store.recordings.get());
    }

    void historyStoredForm()
    {
        RecordingHistoryStore store;
        // A quarter of a second is exact in a double and is 250 whole milliseconds, so the value
        // passes through QDateTime and back without rounding.
        LocalRecording bare = recording("bare", 725846400.25);
        LocalRecording full = recording("full", 0);
        full.remoteId = "r-1";
        full.processedText = "Full.";
        store.addRecording(bare);
        store.addRecording(full);
        const QJsonArray stored = QJsonDocument::fromJson(*DefaultsStore::standard().data("recordingHistory")).array();
        QCOMPARE(stored.size(), 2);
        // The newest recording comes first, so `bare`, added before `full`, sits at index 1.
        const QJsonObject b = stored[1].toObject();
        // An optional value that is not set is left out altogether, not written as null.
        QVERIFY(!b.contains("remoteId"));
        QVERIFY(!b.contains("processedText"));
        QCOMPARE(b.value("createdAt").toDouble(), 725846400.25); // seconds since 2001-01-01 UTC
        QCOMPARE(b.value("id").toString(), bare.id.toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(b.value("duration").toDouble(), 2.5);
        QCOMPARE(stored[0].toObject().value("remoteId").toString(), QString("r-1"));
        QCOMPARE(stored[0].toObject().value("processedText").toString(), QString("Full."));
        QCOMPARE(stored[0].toObject().value("createdAt").toDouble(), 0.0);

        RecordingHistoryStore reloaded;
        QCOMPARE(reloaded.recordings.get().size(), size_t(2));
        QCOMPARE(reloaded.recordings.get()[1].remoteId, std::nullopt);
        QCOMPARE(reloaded.recordings.get()[1].createdAt, bare.createdAt);
        // 978307200 is the number of seconds from 1970 to 2001-01-01 UTC. Adding it to the stored
        // number gives the Unix time; the quarter second is dropped by toSecsSinceEpoch().
        QCOMPARE(reloaded.recordings.get()[1].createdAt.toSecsSinceEpoch(), qint64(978307200 + 725846400));
    }

    void historyReadsFromAnEarlierRunInAnyMemberOrder()
    {
        // Besides the changed order, the record carries an upper-case id, which has to equal the
        // lower-case one below, and an unknown member, which must be ignored.
        const QByteArray earlier = R"([{"createdAt":10,"modeName":"Voice","modeSlug":"voice","rawTranscript":"hi",)"
                                   R"("duration":1,"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","extra":true}])";
        DefaultsStore::standard().setData("recordingHistory", earlier);
        RecordingHistoryStore store;
        QCOMPARE(store.recordings.get().size(), size_t(1));
        QCOMPARE(store.recordings.get()[0].id, QUuid("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"));
        QCOMPARE(store.recordings.get()[0].modeSlug, QString("voice"));
    }

    // Each record is judged on its own: `readable` counts the good ones that must come through,
    // and `keptAside` says whether a copy of the original must be left, which is the case as soon
    // as anything was unreadable.
    void historyBadRecordsAreSkippedNotFatal_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("asText"); // stored as a text value instead of data
        QTest::addColumn<int>("readable");
        QTest::addColumn<bool>("keptAside");
        const QByteArray good1 = R"({"id":"11111111-1111-1111-1111-111111111111","rawTranscript":"a","modeSlug":"talve","modeName":"Talve","duration":1,"createdAt":1})";
        const QByteArray good2 = R"({"id":"22222222-2222-2222-2222-222222222222","rawTranscript":"b","modeSlug":"talve","modeName":"Talve","duration":1,"createdAt":2})";
        QTest::newRow("missing member") << "[" + good1 + R"(,{"id":"33333333-3333-3333-3333-333333333333"},)" + good2 + "]" << false << 2 << true;
        QTest::newRow("wrong type") << "[" + good1 + R"(,{"id":"33333333-3333-3333-3333-333333333333","rawTranscript":5,"modeSlug":"t","modeName":"T","duration":1,"createdAt":1})" + "]" << false << 1 << true;
        QTest::newRow("date as text") << "[" + good1 + R"(,{"id":"33333333-3333-3333-3333-333333333333","rawTranscript":"x","modeSlug":"t","modeName":"T","duration":1,"createdAt":"2024-01-01"})" + "]" << false << 1 << true;
        QTest::newRow("bad id") << "[" + good1 + R"(,{"id":"nope","rawTranscript":"x","modeSlug":"t","modeName":"T","duration":1,"createdAt":1})" + "]" << false << 1 << true;
        QTest::newRow("not an object") << "[" + good1 + ",7," + good2 + "]" << false << 2 << true;
        QTest::newRow("a truncated last record") << "[" + good1 + ",{\"id\":\"33333333-3333-3333-3333-333333333333\",\"rawTrans" << false << 1 << true;
        // Dropping the closing brace of good2 makes it the cut record. The brackets inside its
        // last text must not count as structure, or the record would seem to end there.
        QTest::newRow("cut inside a text holding brackets") << "[" + good1 + "," + good2.left(good2.size() - 1) + ",\"x\":\"} ] {" << false << 1 << true;
        QTest::newRow("invalid UTF-8 in one record") << "[" + good1 + ",{\"id\":\"33333333-3333-3333-3333-333333333333\",\"rawTranscript\":\"\xff\xfe\",\"modeSlug\":\"t\",\"modeName\":\"T\",\"duration\":1,\"createdAt\":1}]" << false << 1 << true;
        QTest::newRow("not an array") << QByteArray(R"({"a":1})") << false << 0 << true;
        QTest::newRow("not json") << QByteArray("\xff garbage") << false << 0 << true;
        // The text would parse as a good record, but the history is accepted only as data, so
        // nothing is read from it and the value is kept aside.
        QTest::newRow("a text instead of data") << "[" + good1 + "]" << true << 0 << true;
        QTest::newRow("all readable") << "[" + good1 + "," + good2 + "]" << false << 2 << false;
    }
    void historyBadRecordsAreSkippedNotFatal()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, asText);
        QFETCH(int, readable);
        QFETCH(bool, keptAside);
        if (asText)
            DefaultsStore::standard().setString("recordingHistory", QString::fromUtf8(stored));
        else
            DefaultsStore::standard().setData("recordingHistory", stored);
        const QDir folder = QFileInfo(DefaultsStore::standard().filePath()).dir();
        const QStringList filter{"defaults.json.recordingHistory.unreadable-*"};
        // Copies from earlier rows are files beside the settings file. They are removed so that
        // the count further down belongs to this row alone.
        for (const QString& old : folder.entryList(filter, QDir::Files))
            QFile::remove(folder.filePath(old));
        Log::Capture log;
        RecordingHistoryStore store;
        QCOMPARE(int(store.recordings.get().size()), readable);
        // A copy, because addRecording() changes the list it comes from.
        const std::vector<LocalRecording> older = store.recordings.get();
        store.addRecording(recording("new"));
        // The readable older records survive the next write, after the new one.
        RecordingHistoryStore reloaded;
        QCOMPARE(int(reloaded.recordings.get().size()), readable + 1);
        QCOMPARE(reloaded.recordings.get().front().rawTranscript, QString("new"));
        // The size check above guarantees the reloaded list is one longer than `older`, so
        // comparing from its second element cannot run past the end.
        QVERIFY(std::equal(older.begin(), older.end(), reloaded.recordings.get().begin() + 1));
        QVERIFY(log.count("[Storage] Skipped") <= 1);
        // What could not be read stays, as it was, in a file of its own.
        const QStringList copies = folder.entryList(filter, QDir::Files);
        QCOMPARE(copies.size(), keptAside ? 1 : 0);
        if (keptAside) {
            QVERIFY(log.contains("[Storage] Kept the stored history as " + folder.filePath(copies.first())));
            QFile copy(folder.filePath(copies.first()));
            QVERIFY(copy.open(QIODevice::ReadOnly));
            const QByteArray kept = copy.readAll();
            // Stored data must be kept byte for byte. A text value is not kept in that form, so
            // there only the key name is looked for.
            QVERIFY2(asText ? kept.contains("recordingHistory") : kept == stored, kept.constData());
        }
    }
};

// No display is needed, but the event loop of the core application is: awaited tasks and the
// polling checks depend on it.
QTEST_GUILESS_MAIN(AccountStorageTest)
#include "AccountStorageTest.moc"
