// The model store: where the root is, which models count as installed, the engine's view of a
// model's files, and removing a model.

#include "recognition/ModelManager.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace talvenor;
using namespace talvenor::test;

namespace {

// The id doubles as the folder name under the root, and the files keep the order of fileNames,
// which the row with two encoders relies on.
ModelDescriptor modelWith(const QString& id, const QStringList& fileNames)
{
    ModelDescriptor m;
    m.id = id;
    m.name = id;
    m.languages = {"eng"};
    m.engine = "sherpa-online-transducer";
    m.license = "MIT";
    m.attribution = "test";
    for (const QString& name : fileNames)
        m.files << ModelDescriptor::File{name, QUrl("https://cdn.example/" + name), QString(64, 'a'), 10};
    return m;
}

const QStringList standardNames{"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"};

// Creates missing parent folders first, so a test can name a path several levels deep. The file is
// closed when f goes out of scope, so the content is on disk before the caller continues. QVERIFY
// returns only from this helper: if opening fails, the test is marked failed but its body runs on.
void write(const QString& path, const QByteArray& content = "x")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// Holds the root variable for one scope. Declare it before the ModelManager that should see it.
// The destructor unsets the variable instead of restoring an earlier value, so two overrides must
// not be nested.
class RootOverride {
public:
    explicit RootOverride(const QByteArray& value) { qputenv("TALVENOR_MODELS_ROOT", value); }
    ~RootOverride() { qunsetenv("TALVENOR_MODELS_ROOT"); }
};

} // namespace

// Each test builds a small model store on disk, points a ModelManager at it and checks what the
// manager reports or deletes. The manager is built inside each test, after any override or files
// its constructor has to see.
class ModelStoreTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before each test function and again before each data row, so files written
    // by one row are gone from the next row's environment.
    void init() { env_ = std::make_unique<TestEnv>(); }
    void cleanup() { env_.reset(); }

    void theRootIsTheDataFolderUnlessOverridden()
    {
        {
            ModelManager manager;
            QCOMPARE(manager.root(), env_->path("data/Talvenor/models"));
            QVERIFY(QFileInfo(manager.root()).isDir());
        }
        {
            // Set but empty counts as no override: the root falls back to the data folder.
            RootOverride empty("");
            QCOMPARE(ModelManager().root(), env_->path("data/Talvenor/models"));
        }
        {
            // Neither this folder nor its parents were made by the test, so the isDir check shows
            // that the manager creates the whole path.
            RootOverride absent(env_->path("elsewhere/deeper/models").toUtf8());
            ModelManager manager;
            QCOMPARE(manager.root(), env_->path("elsewhere/deeper/models"));
            QVERIFY(QFileInfo(manager.root()).isDir());
        }
        {
            // The working directory belongs to the whole process, so it is put back before
            // QCOMPARE, which leaves the function on failure. Restoring it before root() is read
            // also shows that the relative path was made absolute at construction, against the
            // directory current at that time.
            const QString before = QDir::currentPath();
            QDir::setCurrent(env_->home());
            RootOverride relative("relative/models");
            ModelManager manager;
            QDir::setCurrent(before);
            QCOMPARE(manager.root(), env_->path("relative/models"));
        }
    }

    void installedRules_data()
    {
        QTest::addColumn<QStringList>("filesOnDisk");
        QTest::addColumn<QByteArray>("marker"); // null: no marker
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<bool>("installed");
        QTest::newRow("marker and every file") << standardNames << QByteArray("{}") << standardNames << true;
        QTest::newRow("every file, no marker") << standardNames << QByteArray() << standardNames << false;
        // mid(0, 3) keeps encoder, decoder and joiner and drops tokens.txt. The marker is present,
        // yet one missing file is enough to make the model not installed.
        QTest::newRow("tokens deleted by hand") << standardNames.mid(0, 3) << QByteArray("{}") << standardNames << false;
        // This row and the next show that only the marker's existence counts: no content, or bytes
        // that cannot be parsed, still mean installed.
        QTest::newRow("an empty marker") << standardNames << QByteArray("") << standardNames << true;
        QTest::newRow("a marker of garbage") << standardNames << QByteArray("\xff\xfe garbage") << standardNames << true;
        // With nothing listed, no file can be missing, so the marker alone decides.
        QTest::newRow("empty file list, marker only") << QStringList{} << QByteArray("") << QStringList{} << true;
        QTest::newRow("empty file list, no marker") << QStringList{} << QByteArray() << QStringList{} << false;
    }
    void installedRules()
    {
        QFETCH(QStringList, filesOnDisk);
        QFETCH(QByteArray, marker);
        QFETCH(QStringList, listed);
        QFETCH(bool, installed);
        ModelManager manager;
        const ModelDescriptor model = modelWith("test-model", listed);
        for (const QString& name : filesOnDisk)
            write(manager.folder(model.id) + '/' + name);
        // isNull, not isEmpty: QByteArray("") is empty but not null, so the empty-marker rows
        // still write a file of zero bytes.
        if (!marker.isNull())
            write(manager.folder(model.id) + "/installed.json", marker);
        manager.catalog = {model};
        int announcements = 0;
        // Attached after construction and after the catalog is set, so it counts only what
        // refreshInstalled does. One announcement is expected in the rows that end not installed
        // too: the set is published even when it stays empty.
        auto watch = manager.installedIds.onSet([&](const QSet<QString>&) { ++announcements; });
        manager.refreshInstalled();
        QCOMPARE(manager.installedIds.get().contains(model.id), installed);
        QCOMPARE(announcements, 1);
    }

    void foldersOutsideTheCatalogAreIgnoredAndKept()
    {
        ModelManager manager;
        // The folder has a marker and a model file, but no catalog entry has its id, so it is
        // neither listed nor cleaned up.
        write(manager.root() + "/stray-model/installed.json");
        write(manager.root() + "/stray-model/encoder.onnx");
        write(manager.root() + "/notes.txt");
        manager.refreshInstalled();
        QVERIFY(manager.installedIds.get().isEmpty());
        QVERIFY(QFile::exists(manager.root() + "/stray-model/encoder.onnx"));
        QVERIFY(QFile::exists(manager.root() + "/notes.txt"));
    }

    void installedAtConstructionAgainstTheBuiltInCatalog()
    {
        // The files must exist before the manager is constructed, because no refresh is called
        // here: the constructor does the scan. The id has to be in the built-in catalog, with no
        // listed file outside standardNames, so a catalog change may need a change here.
        const QString root = env_->path("data/Talvenor/models/kroko-de-2025-08-06");
        for (const QString& name : standardNames)
            write(root + '/' + name);
        write(root + "/installed.json");
        ModelManager manager;
        QCOMPARE(manager.installedIds.get(), QSet<QString>{"kroko-de-2025-08-06"});
    }

    void theEnginesViewOfAModel_data()
    {
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QStringList>("expected"); // encoder, decoder, joiner, tokens; empty: none
        QTest::newRow("int8 names") << QStringList{"encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx", "tokens.txt"}
                                    << QStringList{"encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx", "tokens.txt"};
        // Roles are found by how the name starts, not by position: tokens.txt is listed first but
        // still comes out last.
        QTest::newRow("long names, any order")
            << QStringList{"tokens.txt", "joiner-epoch-75.int8.onnx", "decoder-epoch-75.onnx", "encoder-epoch-75.int8.onnx"}
            << QStringList{"encoder-epoch-75.int8.onnx", "decoder-epoch-75.onnx", "joiner-epoch-75.int8.onnx", "tokens.txt"};
        // When two names fit a role, the one listed first wins, so encoder-b.onnx is ignored.
        QTest::newRow("the first of two encoders")
            << QStringList{"encoder-a.onnx", "encoder-b.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}
            << QStringList{"encoder-a.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"};
        QTest::newRow("no joiner") << QStringList{"encoder.onnx", "decoder.onnx", "tokens.txt"} << QStringList{};
        // Matching is case-sensitive, and one unfilled role means no view at all, not a partial
        // one.
        QTest::newRow("capital Encoder") << QStringList{"Encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}
                                         << QStringList{};
        QTest::newRow("tokens under another name")
            << QStringList{"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.TXT"} << QStringList{};
        QTest::newRow("no files") << QStringList{} << QStringList{};
    }
    void theEnginesViewOfAModel()
    {
        QFETCH(QStringList, listed);
        QFETCH(QStringList, expected);
        ModelManager manager;
        // No file is written in this test, so the view is worked out from the descriptor alone and
        // does not tell whether the model is installed.
        const auto installed = manager.installedModel(modelWith("m", listed));
        QCOMPARE(bool(installed), !expected.isEmpty());
        if (!installed)
            return;
        const QString dir = manager.root() + "/m/";
        QCOMPARE(installed->id, QStringLiteral("m"));
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        QCOMPARE((QStringList{installed->files.encoder, installed->files.decoder, installed->files.joiner,
                              installed->files.tokens}),
                 (QStringList{dir + expected[0], dir + expected[1], dir + expected[2], dir + expected[3]}));
    }

    void removingCancelsTheDownloadAndDeletesTheFolder()
    {
        ModelManager manager;
        const ModelDescriptor model = modelWith("busy", standardNames);
        // The second model is a control: its progress entry has to survive the removal of the
        // first.
        manager.catalog = {model, modelWith("other", standardNames)};
        for (const QString& name : standardNames)
            write(manager.folder(model.id) + '/' + name);
        write(manager.folder(model.id) + "/installed.json");
        manager.refreshInstalled();
        QVERIFY(manager.installedIds.get().contains(model.id));
        int cancelled = 0;
        manager.trackDownload(model.id, [&] { ++cancelled; });
        manager.progress = {{model.id, 0.4}, {"other", 0.1}};
        manager.lastError = QStringLiteral("Download failed: earlier");

        manager.remove(model);
        QCOMPARE(cancelled, 1);
        QVERIFY(!manager.isDownloading(model.id));
        QCOMPARE(manager.progress.get(), (QHash<QString, double>{{"other", 0.1}}));
        QVERIFY(!QFileInfo::exists(manager.folder(model.id)));
        QVERIFY(!manager.installedIds.get().contains(model.id));
        // Removal leaves an earlier error message in place, though it clears the model's own
        // progress.
        QCOMPARE(manager.lastError.get(), std::optional<QString>("Download failed: earlier"));
        QVERIFY(QFileInfo(manager.root()).isDir());
    }

    void removingAModelNeverDownloadedRecomputesOnly()
    {
        ModelManager manager;
        int announcements = 0;
        auto watch = manager.installedIds.onSet([&](const QSet<QString>&) { ++announcements; });
        manager.remove(modelWith("never-here", standardNames));
        // There is no folder to delete, yet the installed set is still recomputed and published
        // exactly once.
        QCOMPARE(announcements, 1);
    }

    void namesThatLeaveTheRootAreNeverFollowed()
    {
        QTemporaryDir outside;
        // The root sits two levels below the temporary folder, so ".." lands on outside/root,
        // where keep.txt shows whether anything was deleted.
        RootOverride root((outside.path() + "/root/models").toUtf8());
        ModelManager manager;
        write(outside.path() + "/root/keep.txt");
        // The marker and model files lie directly in the root, so the id "." would pass as
        // installed if it were followed.
        write(outside.path() + "/root/models/installed.json");
        for (const QString& name : standardNames)
            write(outside.path() + "/root/models/" + name);

        // Removing ".." would take the root's parent with it; "." the root itself.
        manager.remove(modelWith("..", standardNames));
        manager.remove(modelWith(".", standardNames));
        QVERIFY(QFile::exists(outside.path() + "/root/keep.txt"));
        QVERIFY(QFile::exists(outside.path() + "/root/models/encoder.onnx"));

        manager.catalog = {modelWith(".", standardNames), modelWith("m", {"../models/encoder.onnx", "tokens.txt"})};
        write(manager.folder("m") + "/installed.json");
        manager.refreshInstalled();
        QVERIFY(manager.installedIds.get().isEmpty());
        // The descriptor lists all four roles, which gives a view for the id "m" in the earlier
        // test, so here the id alone is the reason for getting none.
        QVERIFY(!manager.installedModel(modelWith("..", standardNames)));
    }

private:
    // Qt Test uses one object for all test functions, so the environment is held by pointer and
    // replaced between them.
    std::unique_ptr<TestEnv> env_;
};

QTEST_GUILESS_MAIN(ModelStoreTest)
#include "ModelStoreTest.moc"
