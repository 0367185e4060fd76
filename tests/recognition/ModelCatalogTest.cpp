// The model catalogue: the built-in list, choosing a model for a language, the manifest
// document's rules, and refreshing the catalogue from the model host (a loopback fake over TLS).

#include "fakes/FakeModelHost.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "recognition/BuiltInCatalog.h"
#include "recognition/ModelManager.h"
#include "support/AwaitTask.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <limits>

using namespace talvenor;
using namespace talvenor::test;

namespace {

// Keeps list order, so comparing the result checks the order of the models as well as which ones
// are there.
QStringList ids(const QList<ModelDescriptor>& list)
{
    QStringList out;
    for (const ModelDescriptor& m : list)
        out << m.id;
    return out;
}

// Wraps one model in a version 1 document after setting or removing a single member. An undefined
// value means "remove", while a JSON null is stored as a real null, so the two give different
// documents. The model is taken by value, which lets one good object seed many data rows
// unchanged.
QByteArray withMember(QJsonObject model, const QString& key, const QJsonValue& value)
{
    if (value.isUndefined())
        model.remove(key);
    else
        model.insert(key, value);
    return QJsonDocument(QJsonObject{{"version", 1}, {"models", QJsonArray{model}}}).toJson();
}

// Does for a file entry what withMember does for a model: the change goes into the first file of
// model "m" and the rest stays as manifestModel made it.
QByteArray withFileMember(const QString& key, const QJsonValue& value)
{
    QJsonObject model = manifestModel("m", {"eng"});
    QJsonArray files = model.value("files").toArray();
    QJsonObject first = files.at(0).toObject();
    if (value.isUndefined())
        first.remove(key);
    else
        first.insert(key, value);
    // Qt's JSON arrays and objects are values, so the edited copy has to go back into the array
    // and the array back into the model. Leaving out either step would send the unedited file
    // entry to the decoder.
    files.replace(0, first);
    model.insert("files", files);
    return QJsonDocument(QJsonObject{{"version", 1}, {"models", QJsonArray{model}}}).toJson();
}

// Imitates a finished download on disk: the folder, the marker and one file for each descriptor
// entry, all empty. The installed-set test expects this to count as installed, so that check does
// not depend on file contents.
void install(const ModelManager& manager, const ModelDescriptor& model)
{
    QDir().mkpath(manager.folder(model.id));
    // The temporary QFile creates an empty file and closes it at the end of the statement.
    QFile(manager.folder(model.id) + '/' + ModelManager::markerName).open(QIODevice::WriteOnly);
    for (const ModelDescriptor::File& f : model.files)
        QFile(manager.folder(model.id) + '/' + f.name).open(QIODevice::WriteOnly);
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. The refresh tests share one path: start a FakeService, point the model
// host at it with ModelHostOverride, serve a manifest, build a ModelManager, await
// refreshManifest(), then compare the catalogue, the log and the requests the fake received. A
// manager that has not refreshed still holds the built-in list, which is what "nothing changed" is
// measured against.
class ModelCatalogTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test and each data row, so no two rows share a TestEnv.
    void init() { env_ = std::make_unique<TestEnv>(); }
    void cleanup()
    {
        // The environment goes first and the variable is set afterwards, so the closed port is
        // what stays in force until the next init().
        env_.reset();
        // Back to a closed loopback port: no test may reach the real host.
        qputenv("TALVENOR_MODELS_URL", "https://127.0.0.1:1");
    }

    void builtInCatalogListsElevenModelsInOrder()
    {
        const QList<ModelDescriptor> list = builtInCatalog();
        // The order is part of the contract, because a language goes to the first model listing
        // it. Russian is covered by the small model at index 8 and by the multilingual one at
        // index 9; swapping them would change the model chosen for "rus".
        QCOMPARE(ids(list), (QStringList{"kroko-en-2025-08-06", "kroko-fr-2025-08-06", "kroko-de-2025-08-06",
                                         "kroko-es-2025-08-06", "kroko-it-2025-08-06", "kroko-nl-2025-08-06",
                                         "kroko-pt-2025-08-06", "kroko-sv-2025-08-06", "vosk-ru-small-int8-2025-08-16",
                                         "pcstarling-multilingual-int8-2025-02-10",
                                         "taltech-et-en-large-int8-2026-08-10"}));
        QCOMPARE(list[9].languages, (QStringList{"rus", "ara", "ind", "jpn", "tha", "vie", "zho"}));
        QCOMPARE(list[0].files[0].bytes, 70092599);
        QCOMPARE(list[9].files[0].name, QStringLiteral("encoder-epoch-75-avg-11-chunk-16-left-128.int8.onnx"));
        // A SHA-256 digest is 32 bytes, written as 64 hexadecimal digits, in either case here.
        const QRegularExpression hexDigest(QStringLiteral("^[0-9a-fA-F]{64}$"));
        for (const ModelDescriptor& m : list) {
            QCOMPARE(m.engine, QStringLiteral("sherpa-online-transducer"));
            QVERIFY(!m.source && !m.hosting);
            QCOMPARE(m.files.size(), 4);
            QVERIFY(!m.attribution.isEmpty());
            QVERIFY(m.hasSafeNames());
            for (const ModelDescriptor::File& f : m.files) {
                // No digest is known yet, and the stand-in can never match a real one.
                QCOMPARE(f.sha256, ModelDescriptor::unknownDigest);
                QVERIFY(!hexDigest.match(f.sha256).hasMatch());
                QVERIFY(f.url.scheme() == QLatin1String("https"));
            }
        }
        QCOMPARE(list[0].files[0].url.path(), QStringLiteral("/models/kroko-en-2025-08-06/encoder.onnx"));
        QCOMPARE(list[0].files[0].url.host(), modelsHost().host());
        // The multilingual model is served from somewhere other than modelsHost(), so its
        // addresses cannot be rebuilt from the host and the id as those of index 0 can.
        QVERIFY(list[9].files[0].url.host() != modelsHost().host());
    }

    // The variable is unset and then set within one process, so the host has to be read from the
    // environment on each call; a value cached at the first call would fail the later checks.
    void theModelHostCanBeOverridden()
    {
        qunsetenv("TALVENOR_MODELS_URL");
        QCOMPARE(modelsHost(), QUrl(QStringLiteral(TALVENOR_DEFAULT_MODELS_URL)));
        // The override ends in a slash on purpose: joining it to the path must still give
        // "/models/models.json" with a single slash.
        qputenv("TALVENOR_MODELS_URL", "https://127.0.0.1:4443/");
        QCOMPARE(manifestURL(), QUrl("https://127.0.0.1:4443/models/models.json"));
        // The built-in list is made anew by this call and follows the override too, here seen in
        // the fourth file of the model at index 8.
        QCOMPARE(builtInCatalog()[8].files[3].url, QUrl("https://127.0.0.1:4443/models/vosk-ru-small-int8-2025-08-16/tokens.txt"));
    }

    // The "given" column keeps "no code at all" apart from a code that matches nothing: the first
    // falls back to English, the second finds no model.
    void choosesTheFirstModelListingTheLanguage_data()
    {
        QTest::addColumn<bool>("given");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected"); // empty: none
        QTest::newRow("no code: English") << false << QString() << "kroko-en-2025-08-06";
        QTest::newRow("eng") << true << "eng" << "kroko-en-2025-08-06";
        QTest::newRow("fra") << true << "fra" << "kroko-fr-2025-08-06";
        QTest::newRow("rus: the small model, not the multilingual") << true << "rus" << "vosk-ru-small-int8-2025-08-16";
        QTest::newRow("zho: multilingual") << true << "zho" << "pcstarling-multilingual-int8-2025-02-10";
        QTest::newRow("est") << true << "est" << "taltech-et-en-large-int8-2026-08-10";
        QTest::newRow("ukr: none") << true << "ukr" << "";
        // Codes are compared exactly, so "ENG" does not find the model that lists "eng".
        QTest::newRow("ENG in capitals: none") << true << "ENG" << "";
        QTest::newRow("empty code: none") << true << "" << "";
    }
    void choosesTheFirstModelListingTheLanguage()
    {
        QFETCH(bool, given);
        QFETCH(QString, code);
        QFETCH(QString, expected);
        ModelManager manager;
        // No refresh has run on this manager, so the choice is made from the built-in list.
        const auto chosen = manager.model(given ? std::optional<QString>(code) : std::nullopt);
        QCOMPARE(chosen ? chosen->id : QString(), expected);
    }

    void descriptorsRoundTripThroughJson()
    {
        // Built-in entries leave source and hosting unset. Both are filled in first, so that the
        // round trip covers the optional members as well.
        ModelDescriptor m = builtInCatalog()[9];
        m.source = QStringLiteral("https://example.org/model");
        m.hosting = QStringLiteral("third-party");
        QString error;
        const auto back = ModelDescriptor::fromJson(QJsonDocument::fromJson(m.encoded()).object(), &error);
        QVERIFY2(back, qPrintable(error));
        QCOMPARE(*back, m);
        // The encoded form is a single line.
        QVERIFY(!m.encoded().contains('\n'));
        QCOMPARE(m.file(QStringLiteral("tokens.txt"))->bytes, 195244);
        // File lookup is case-sensitive and gives an empty result for an unknown name.
        QVERIFY(!m.file(QStringLiteral("Tokens.txt")));
        // Absent optional members are left out.
        QVERIFY(!builtInCatalog()[0].toJson().contains(QStringLiteral("source")));
    }

    // Most rows start from a document that decodes and spoil one thing, so a refusal can be traced
    // to that one change; the last five give the whole document as text.
    void manifestDocumentRules_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("accepted");
        const QJsonObject good = manifestModel("m", {"eng"});
        // A member the decoder does not know is ignored rather than refused.
        QTest::newRow("complete") << withMember(good, "x-extra", 1) << true;
        // For an optional member, null counts as absent. A value of the wrong type is still
        // refused, as the row with source 3 shows.
        QTest::newRow("hosting null, no source") << withMember(good, "hosting", QJsonValue::Null) << true;
        QTest::newRow("upper-case digest") << withFileMember("sha256", QString(64, 'A')) << true;
        QTest::newRow("no attribution") << withMember(good, "attribution", QJsonValue::Undefined) << false;
        QTest::newRow("languages not a list") << withMember(good, "languages", "eng") << false;
        QTest::newRow("source of the wrong type") << withMember(good, "source", 3) << false;
        QTest::newRow("file without bytes") << withFileMember("bytes", QJsonValue::Undefined) << false;
        QTest::newRow("bytes as text") << withFileMember("bytes", "1000") << false;
        QTest::newRow("bytes not whole") << withFileMember("bytes", 1.5) << false;
        QTest::newRow("url relative") << withFileMember("url", "models/m/encoder.onnx") << false;
        QTest::newRow("url empty") << withFileMember("url", "") << false;
        QTest::newRow("no version") << QByteArray(R"({"models": []})") << false;
        QTest::newRow("version as text") << QByteArray(R"({"version": "1", "models": []})") << false;
        QTest::newRow("models not a list") << QByteArray(R"({"version": 1, "models": {}})") << false;
        QTest::newRow("not JSON") << QByteArray("<html>") << false;
        QTest::newRow("a list, not an object") << QByteArray("[]") << false;
    }
    void manifestDocumentRules()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, accepted);
        QString error;
        const auto manifest = ModelManifest::decode(document, &error);
        QCOMPARE(bool(manifest), accepted);
        // The error text and the result must agree: a decoded manifest leaves the text empty, and
        // a refused one must say why.
        QCOMPARE(error.isEmpty(), accepted);
    }

    // Sizes are whole 64-bit numbers, read and written exactly, never through a double.
    void manifestSizesAreExactIntegers_data()
    {
        // The size is given as raw text, because a QJsonValue would already have turned it into a
        // number and lost the spelling under test, such as "12.0" or "1e3".
        QTest::addColumn<QByteArray>("bytesText");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("the largest 64-bit value") << QByteArray("9223372036854775807") << true << Q_INT64_C(9223372036854775807);
        // Decoding checks only that the number is whole and fits, so a negative size passes here.
        // The download tests show it being refused later, before any transfer.
        QTest::newRow("the smallest 64-bit value") << QByteArray("-9223372036854775808") << true << std::numeric_limits<qint64>::min();
        // A double holds consecutive whole numbers only up to 2^53. Read through one,
        // 9007199254740993 would become 9007199254740992, so this row catches any detour through
        // floating point.
        QTest::newRow("2^53 + 1, odd") << QByteArray("9007199254740993") << true << Q_INT64_C(9007199254740993);
        QTest::newRow("zero") << QByteArray("0") << true << qint64(0);
        QTest::newRow("whole in exponent form") << QByteArray("1e3") << true << qint64(1000);
        QTest::newRow("whole with a fraction part") << QByteArray("12.0") << true << qint64(12);
        QTest::newRow("minus zero") << QByteArray("-0") << true << qint64(0);
        QTest::newRow("2^53 + 1 with a fraction part, still exact") << QByteArray("9007199254740993.0") << true
                                                                    << Q_INT64_C(9007199254740993);
        // The digits alone exceed 64 bits, but the exponent takes one place off and leaves
        // 9223372036854775807. The range can therefore be judged only after the exponent has been
        // applied.
        QTest::newRow("the largest value in exponent form") << QByteArray("92233720368547758070e-1") << true
                                                            << Q_INT64_C(9223372036854775807);
        // In the refused rows the expected value is a filler; the test returns before comparing
        // it.
        QTest::newRow("2^63, one past the range") << QByteArray("9223372036854775808") << false << qint64(0);
        QTest::newRow("below the range") << QByteArray("-9223372036854775809") << false << qint64(0);
        QTest::newRow("past the range with a fraction part") << QByteArray("9223372036854775808.0") << false << qint64(0);
        // As a double this is exactly 1, so only a check on the digits themselves can see that the
        // number is not whole.
        QTest::newRow("a fraction too small for a double to keep") << QByteArray("1.00000000000000001") << false << qint64(0);
        QTest::newRow("1e300") << QByteArray("1e300") << false << qint64(0);
        QTest::newRow("fraction") << QByteArray("0.5") << false << qint64(0);
        QTest::newRow("leading zeros are no JSON") << QByteArray("007") << false << qint64(0);
    }
    void manifestSizesAreExactIntegers()
    {
        QFETCH(QByteArray, bytesText);
        QFETCH(bool, accepted);
        QFETCH(qint64, expected);
        // 424242 is a marker to be swapped for the row's text. The check below makes sure it was
        // written literally; if it were not, replace() would change nothing and each row would
        // test the same document. As replace() changes each occurrence, the marker must not turn
        // up elsewhere in the document.
        QByteArray document = withFileMember("bytes", 424242);
        QVERIFY(document.contains("424242"));
        document.replace("424242", bytesText);
        QString error;
        const auto manifest = ModelManifest::decode(document, &error);
        QCOMPARE(bool(manifest), accepted);
        if (!manifest)
            return;
        const ModelDescriptor& model = manifest->models.at(0);
        QCOMPARE(model.files.at(0).bytes, expected);
        // The install marker keeps the exact size too.
        const auto back = ModelDescriptor::fromJson(QJsonDocument::fromJson(model.encoded()).object(), &error);
        // This second trip is parsed by QJsonDocument instead of ModelManifest::decode, so it
        // shows that encoded() writes digits which Qt's own parser reads back to the same integer.
        QVERIFY2(back, qPrintable(error));
        QCOMPARE(back->files.at(0).bytes, expected);
    }

    void aManifestReplacesTheCatalog()
    {
        FakeService fake;
        ModelHostOverride host(fake);
        QJsonObject upper = manifestModel("second", {"eng"});
        serveManifest(fake, manifestResponse({manifestModel("multi", {"ara", "rus"}), upper}));
        ModelManager manager;
        int changes = 0;
        auto watch = manager.catalog.onSet([&](const QList<ModelDescriptor>&) { ++changes; });
        Log::Capture cap;
        test::await(manager.refreshManifest());
        QCOMPARE(ids(manager.catalog.get()), (QStringList{"multi", "second"}));
        // One notification for two models: the catalogue is replaced as a whole, so a watcher
        // never sees it half filled.
        QCOMPARE(changes, 1);
        QCOMPARE(manager.model(QStringLiteral("rus"))->id, QStringLiteral("multi"));
        // Without a code the manager looks for English, and "second" is the one model here that
        // lists it.
        QCOMPARE(manager.model()->id, QStringLiteral("second"));
        // A successful refresh writes nothing to the log.
        QVERIFY(cap.lines().isEmpty());
        const QList<FakeRequest> requests = fake.requests(QStringLiteral("/models/models.json"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
    }

    // An answer with a status other than 200 is passed over silently, even with a valid body. A
    // 200 whose body cannot be decoded is logged. An empty model list decodes, so it is not
    // logged, yet it does not empty the catalogue.
    void unusableAnswersChangeNothing_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("logged");
        const QByteArray valid = manifestResponse({manifestModel("m", {"eng"})}).body;
        QTest::newRow("304") << 304 << QByteArray() << false;
        QTest::newRow("500 with a valid body") << 500 << valid << false;
        QTest::newRow("404") << 404 << QByteArray("missing") << false;
        QTest::newRow("no models") << 200 << QByteArray(R"({"version": 2, "models": []})") << false;
        QTest::newRow("missing attribution") << 200
                                             << withMember(manifestModel("m", {"eng"}), "attribution", QJsonValue::Undefined)
                                             << true;
        QTest::newRow("not JSON") << 200 << QByteArray("{\"version\": 1, ") << true;
    }
    void unusableAnswersChangeNothing()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, logged);
        FakeService fake;
        ModelHostOverride host(fake);
        serveManifest(fake, FakeResponse::text(body, status, "application/json"));
        ModelManager manager;
        const QList<ModelDescriptor> before = manager.catalog.get();
        int changes = 0;
        auto watch = manager.catalog.onSet([&](const QList<ModelDescriptor>&) { ++changes; });
        Log::Capture cap;
        test::await(manager.refreshManifest());
        QCOMPARE(manager.catalog.get(), before);
        // The catalogue must not even be set to an equal value, since that would still notify
        // watchers.
        QCOMPARE(changes, 0);
        QCOMPARE(cap.count(QStringLiteral("[ModelManager] Manifest fetch failed, keeping the built-in catalog: ")),
                 logged ? 1 : 0);
        // The total is compared as well as the prefix count, so an extra line with other wording
        // fails the test.
        QCOMPARE(cap.lines().size(), logged ? 1 : 0);
    }

    // The id and the file names become parts of a path below the model folder, where "..", a slash
    // or an absolute path could lead elsewhere. The same six names are tried in both places,
    // giving twelve rows.
    void entriesWhoseNamesCouldLeaveTheModelFolderAreLeftOut_data()
    {
        QTest::addColumn<bool>("inFileName");
        QTest::addColumn<QString>("name");
        for (const bool inFile : {false, true}) {
            const char* where = inFile ? "file" : "id";
            QTest::addRow("%s empty", where) << inFile << QString();
            QTest::addRow("%s .", where) << inFile << ".";
            QTest::addRow("%s ..", where) << inFile << "..";
            QTest::addRow("%s with a slash", where) << inFile << "a/b";
            // The NUL is added as a QChar because a C string literal would end there and leave
            // just "a".
            QTest::addRow("%s with NUL", where) << inFile << QString("a") + QChar(0) + "b";
            QTest::addRow("%s absolute", where) << inFile << "/etc/passwd";
        }
    }
    void entriesWhoseNamesCouldLeaveTheModelFolderAreLeftOut()
    {
        QFETCH(bool, inFileName);
        QFETCH(QString, name);
        QJsonObject bad = manifestModel("bad", {"eng"});
        if (inFileName) {
            QJsonArray files = bad.value("files").toArray();
            // The third file is changed rather than the first, so the check has to look beyond the
            // start of the list.
            QJsonObject joiner = files.at(2).toObject();
            joiner.insert("name", name);
            files.replace(2, joiner);
            bad.insert("files", files);
        } else {
            bad.insert("id", name);
        }
        FakeService fake;
        ModelHostOverride host(fake);
        // Good models stand on both sides of the bad one. Their survival, in order, shows that one
        // bad entry is dropped by itself and does not spoil the whole manifest.
        serveManifest(fake, manifestResponse({manifestModel("before", {"fra"}), bad, manifestModel("after", {"eng"})}));
        ModelManager manager;
        test::await(manager.refreshManifest());
        QCOMPARE(ids(manager.catalog.get()), (QStringList{"before", "after"}));
    }

    void aManifestOfOnlyBadNamesChangesNothing()
    {
        FakeService fake;
        ModelHostOverride host(fake);
        // Once the only entry is dropped the list is empty, and that is treated like a manifest
        // with no models: the built-in list stays.
        serveManifest(fake, manifestResponse({manifestModel("..", {"eng"})}));
        ModelManager manager;
        test::await(manager.refreshManifest());
        QCOMPARE(manager.catalog.get(), builtInCatalog());
    }

    void anUntrustedHostIsRefused()
    {
        FakeService fake;
        ModelHostOverride host(fake, /*trust=*/false);
        serveManifest(fake, manifestResponse({manifestModel("m", {"eng"})}));
        ModelManager manager;
        Log::Capture cap;
        test::await(manager.refreshManifest());
        QCOMPARE(manager.catalog.get(), builtInCatalog());
        QCOMPARE(cap.count(QStringLiteral("[ModelManager] Manifest fetch failed, keeping the built-in catalog: ")), 1);
        // The TLS handshake fails before any HTTP is sent, so the fake records no request at all.
        QVERIFY(fake.requests().isEmpty());
    }

    void aHostThatNeverAnswersTimesOutAfter15Seconds()
    {
        // With the virtual clock installed the limit can pass without real waiting.
        VirtualClock::Installed vc;
        FakeService fake;
        ModelHostOverride host(fake);
        serveManifest(fake, FakeResponse::never());
        ModelManager manager;
        Log::Capture cap;
        // The task is started and held instead of awaited: awaiting it here would wait for a
        // timeout that comes only when the test moves the clock.
        QCoro::Task<void> refresh = manager.refreshManifest();
        QTRY_COMPARE(fake.requests().size(), 1); // the request is out; no answer follows
        vc.clock.advance(14.9);
        // A timeout that fired too early would need the event loop to show itself, so the loop
        // gets a turn before the log is checked.
        QCoreApplication::processEvents();
        QVERIFY(!cap.contains(QStringLiteral("Manifest fetch failed")));
        // 14.9 and 0.2 make 15.1 seconds, just past the limit.
        vc.clock.advance(0.2);
        test::await(std::move(refresh));
        QVERIFY(cap.contains(QStringLiteral("[ModelManager] Manifest fetch failed, keeping the built-in catalog: ")));
        QCOMPARE(manager.catalog.get(), builtInCatalog());
    }

    // The status line and a whole document arrive, then the connection drops before the
    // announced length: a failed transfer, never a catalogue.
    void aBodyCutOffAfterTheStatusIsAFailedFetch()
    {
        FakeService fake;
        ModelHostOverride host(fake);
        FakeResponse cutOff = manifestResponse({manifestModel("m", {"eng"})});
        // The announced length is 100 bytes more than is sent. The body is complete, valid JSON,
        // so the short transfer is the one sign that something went wrong.
        cutOff.headers.append({"Content-Length", QByteArray::number(cutOff.body.size() + 100)});
        cutOff.closeAfterWriting = true;
        serveManifest(fake, cutOff);
        ModelManager manager;
        Log::Capture cap;
        test::await(manager.refreshManifest());
        QCOMPARE(manager.catalog.get(), builtInCatalog());
        QCOMPARE(cap.lines().size(), 1);
        QVERIFY2(cap.lines().constFirst().startsWith(
                     QStringLiteral("[ModelManager] Manifest fetch failed, keeping the built-in catalog: ")),
                 qPrintable(cap.lines().constFirst()));
    }

    // The installed set holds models that are both in the catalogue and on disk. The three stages
    // change only the catalogue while the files stay put.
    void aDroppedModelLeavesTheInstalledSetAndComesBackWithoutADownload()
    {
        FakeService fake;
        ModelHostOverride host(fake);
        ModelManager manager;
        const ModelDescriptor english = builtInCatalog()[0];
        install(manager, english);
        // The files were written behind the manager's back, so it has to be told to look at the
        // disk again.
        manager.refreshInstalled();
        QCOMPARE(manager.installedIds.get(), QSet<QString>{english.id});

        serveManifest(fake, manifestResponse({manifestModel("other", {"eng"})}));
        test::await(manager.refreshManifest());
        QCOMPARE(manager.installedIds.get(), QSet<QString>{});
        QVERIFY(QFile::exists(manager.folder(english.id) + "/installed.json"));

        // The entry is made from the same descriptor, so it comes back under the id whose folder
        // is still there.
        serveManifest(fake, manifestResponse({english.toJson(), manifestModel("other", {"eng"})}));
        test::await(manager.refreshManifest());
        // refreshInstalled() is not called again: refreshing the manifest brings the installed set
        // up to date by itself.
        QCOMPARE(manager.installedIds.get(), QSet<QString>{english.id});
    }

private:
    std::unique_ptr<TestEnv> env_;
};

// Runs the tests on a QCoreApplication, which gives an event loop without needing a display. The
// .moc include that follows is needed because a Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(ModelCatalogTest)
#include "ModelCatalogTest.moc"
