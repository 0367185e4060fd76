#include "app/AppState.h"
#include "fakes/FakeModelHost.h"
#include "foundation/Log.h"
#include "platform/sim/SimDesktop.h"
#include "recognition/BuiltInCatalog.h"
#include "recognition/ModelManager.h"
#include "services/ServiceStandIns.h"
#include "support/TestEnv.h"
#include "ui/windows/ModelsSettingsView.h"
#include "ui/windows/SettingsView.h"
#include "WindowsTestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace talvenor;
using test::child;
using test::shownIn;

namespace {

constexpr int waitMs = 20000;

ModelDescriptor model(const QString& id, QStringList languages, QList<ModelDescriptor::File> files = {})
{
    ModelDescriptor m;
    m.id = id;
    m.name = id + QStringLiteral(" model");
    m.languages = std::move(languages);
    m.engine = QStringLiteral("transducer");
    m.license = QStringLiteral("Apache-2.0");
    m.files = std::move(files);
    return m;
}

ModelDescriptor::File file(const QString& url, qint64 bytes)
{
    return ModelDescriptor::File{QStringLiteral("encoder.onnx"), QUrl(url), QString(64, QLatin1Char('0')), bytes};
}

ModelDescriptor decoded(const QJsonObject& entry)
{
    QString error;
    const std::optional<ModelDescriptor> m = ModelDescriptor::fromJson(entry, &error);
    if (!m)
        qFatal("bad entry: %s", qPrintable(error));
    return *m;
}

void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

} // namespace

class SettingsTabsTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<test::TestEnv> env;
    std::unique_ptr<SimDesktop> desktop;
    std::unique_ptr<ModelManager> models;

private slots:
    void init()
    {
        env = std::make_unique<test::TestEnv>();
        qputenv("TALVENOR_MODELS_URL", "https://127.0.0.1:9");
        qputenv("TALVENOR_SERVICE_URL", "https://127.0.0.1:9");
        qputenv("TALVENOR_MODELS_ROOT", QFile::encodeName(env->path(QStringLiteral("models"))));
        desktop = std::make_unique<SimDesktop>();
        models = std::make_unique<ModelManager>();
    }
    void cleanup()
    {
        QTRY_COMPARE_WITH_TIMEOUT(models->unfinishedDownloads(), 0, waitMs);
        models.reset();
        desktop.reset();
        env.reset();
    }

    // ---- Models tab: texts ----------------------------------------------------------

    void languageNames_data()
    {
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<QString>("names");
        QTest::newRow("one") << QStringList{"eng"} << QStringLiteral("English");
        QTest::newRow("several, in the model's order") << QStringList{"fra", "eng", "deu"}
                                                       << QStringLiteral("French, English, German");
        QTest::newRow("an unlisted code in capitals") << QStringList{"eng", "kal"} << QStringLiteral("English, KAL");
        QTest::newRow("none") << QStringList{} << QString();
    }
    void languageNames()
    {
        QFETCH(QStringList, codes);
        QFETCH(QString, names);
        QCOMPARE(ModelsTab::languageNames(model(QStringLiteral("m"), codes)), names);
    }

    void theCloudOnlyNote()
    {
        QCOMPARE(ModelsTab::cloudOnlyLanguages(builtInCatalog()), QStringLiteral("Finnish, Ukrainian"));
        QCOMPARE(ModelsTab::cloudOnlyNote(builtInCatalog()),
                 QStringLiteral("No on-device model yet for Finnish, Ukrainian: those use the Talvenor cloud."));
        QStringList all;
        for (const TranscriptionLanguage& language : transcriptionLanguages)
            all << language.code;
        const QList<ModelDescriptor> everything{model(QStringLiteral("a"), all.mid(0, 9)), model(QStringLiteral("b"), all.mid(9))};
        QCOMPARE(ModelsTab::cloudOnlyNote(everything), QString());

        models->catalog = everything;
        ModelsSettingsView view(*models);
        view.show();
        QVERIFY(!shownIn(child<QLabel>(&view, QStringLiteral("models.cloudOnly")), &view));
        QCOMPARE(child<QLabel>(&view, QStringLiteral("models.note"))->text(),
                 QStringLiteral("Models download on first use and never ship inside the app. Each runs entirely on this "
                                "computer."));
        models->catalog = builtInCatalog();
        settle();
        QVERIFY(shownIn(child<QLabel>(&view, QStringLiteral("models.cloudOnly")), &view));
    }

    void captionLine()
    {
        ModelDescriptor m = model(QStringLiteral("m"), {"eng", "fra"},
                                  {file("https://h.test/a", 312'000'000), file("https://h.test/b", 500'000)});
        QCOMPARE(ModelsTab::captionLine(m), QStringLiteral("English, French \u00B7 312.5 MB \u00B7 Apache-2.0"));
        QCOMPARE(ModelsTab::percentText(0.429), QStringLiteral("42%"));
        QCOMPARE(ModelsTab::percentText(0.0), QStringLiteral("0%"));
        QCOMPARE(ModelsTab::percentText(1.0), QStringLiteral("100%"));
    }

    void thirdPartyNoteAndSourceLink_data()
    {
        QTest::addColumn<QString>("hosting");
        QTest::addColumn<QString>("firstFile"); // empty: no files
        QTest::addColumn<QString>("source");    // "-": none
        QTest::addColumn<QString>("note");      // empty: no note
        QTest::addColumn<QString>("link");      // empty: no link
        const QString tail = QStringLiteral(" under the publisher's terms.");
        const QString head = QStringLiteral("Not published by Talvenor: downloads from ");
        QTest::newRow("our own model") << QString() << "https://cdn.test/x" << "https://src.test" << QString() << QString();
        QTest::newRow("another hosting word") << "Third-Party" << "https://cdn.test/x" << "-" << QString() << QString();
        QTest::newRow("publisher with an https source")
            << "third-party" << "https://files.pub.test/x" << "https://pub.test/model" << head + "files.pub.test" + tail
            << "https://pub.test/model";
        QTest::newRow("publisher with an http source") << "third-party" << "https://files.pub.test/x"
                                                       << "http://pub.test/" << head + "files.pub.test" + tail
                                                       << "http://pub.test/";
        QTest::newRow("publisher without a source") << "third-party" << "https://files.pub.test/x" << "-"
                                                    << head + "files.pub.test" + tail << QString();
        QTest::newRow("publisher with an ftp source") << "third-party" << "https://files.pub.test/x"
                                                      << "ftp://pub.test/m" << head + "files.pub.test" + tail << QString();
        QTest::newRow("publisher with a script source") << "third-party" << "https://files.pub.test/x"
                                                        << "javascript:alert(1)" << head + "files.pub.test" + tail
                                                        << QString();
        QTest::newRow("publisher with text for a source") << "third-party" << "https://files.pub.test/x"
                                                          << "see the web site" << head + "files.pub.test" + tail
                                                          << QString();
        QTest::newRow("publisher with an address without host") << "third-party" << "https://files.pub.test/x"
                                                                << "https:///path" << head + "files.pub.test" + tail
                                                                << QString();
        QTest::newRow("publisher without files") << "third-party" << QString() << "-" << head + "the publisher" + tail
                                                 << QString();
        QTest::newRow("publisher whose file has no host") << "third-party" << "file:///tmp/x" << "-"
                                                          << head + "the publisher" + tail << QString();
    }
    void thirdPartyNoteAndSourceLink()
    {
        QFETCH(QString, hosting);
        QFETCH(QString, firstFile);
        QFETCH(QString, source);
        QFETCH(QString, note);
        QFETCH(QString, link);
        ModelDescriptor m = model(QStringLiteral("m"), {"eng"});
        if (!firstFile.isEmpty())
            m.files = {file(firstFile, 10), file(QStringLiteral("https://second.test/y"), 10)};
        if (!hosting.isEmpty())
            m.hosting = hosting;
        if (source != QLatin1String("-"))
            m.source = source;
        QCOMPARE(ModelsTab::thirdPartyNote(m).value_or(QString()), note);
        QCOMPARE(ModelsTab::sourceLink(m).value_or(QUrl()).toString(), link);

        // The row shows the same, and the link opens the address through the desktop.
        ModelRow row(*models, m);
        row.show();
        auto* noteLabel = row.findChild<QLabel*>(QStringLiteral("model.thirdParty"));
        QCOMPARE(noteLabel != nullptr, !note.isEmpty());
        if (noteLabel)
            QCOMPARE(noteLabel->text(), note);
        auto* linkButton = row.findChild<QPushButton*>(QStringLiteral("model.source"));
        QCOMPARE(linkButton != nullptr, !link.isEmpty());
        if (linkButton) {
            QCOMPARE(linkButton->text(), QStringLiteral("Source"));
            linkButton->click();
            QCOMPARE(desktop->workspace.opened, QList<QUrl>{QUrl(link)});
        }
    }

    // ---- Models tab: rows -------------------------------------------------------------

    void rowStates_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<double>("progress"); // negative: none
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("percent");
        QTest::newRow("neither") << false << -1.0 << int(ModelsTab::RowState::download) << QString();
        QTest::newRow("starting") << false << 0.0 << int(ModelsTab::RowState::downloading) << QStringLiteral("0%");
        QTest::newRow("at 42.9 per cent") << false << 0.429 << int(ModelsTab::RowState::downloading)
                                          << QStringLiteral("42%");
        QTest::newRow("installed beats a leftover progress") << true << 0.5 << int(ModelsTab::RowState::installed)
                                                             << QString();
        QTest::newRow("installed") << true << -1.0 << int(ModelsTab::RowState::installed) << QString();
    }
    void rowStates()
    {
        QFETCH(bool, installed);
        QFETCH(double, progress);
        QFETCH(int, state);
        QFETCH(QString, percent);
        const ModelDescriptor m = model(QStringLiteral("m"), {"eng"}, {file("https://cdn.test/x", 1000)});
        models->catalog = QList<ModelDescriptor>{m};
        ModelsSettingsView view(*models);
        view.show();
        QCOMPARE(view.rows().size(), 1);
        ModelRow* row = view.rows().first();
        QCOMPARE(int(row->state()), int(ModelsTab::RowState::download));
        // What the manager publishes reaches the row by itself.
        if (installed)
            models->installedIds = QSet<QString>{m.id};
        if (progress >= 0)
            models->progress = QHash<QString, double>{{m.id, progress}};
        settle();
        QCOMPARE(int(row->state()), state);
        QCOMPARE(shownIn(child<QPushButton>(row, QStringLiteral("model.download")), row),
                 state == int(ModelsTab::RowState::download));
        QCOMPARE(shownIn(child<QWidget>(row, QStringLiteral("model.downloading")), row),
                 state == int(ModelsTab::RowState::downloading));
        QCOMPARE(shownIn(child<QWidget>(row, QStringLiteral("model.installed")), row),
                 state == int(ModelsTab::RowState::installed));
        if (!percent.isEmpty()) {
            QCOMPARE(child<QLabel>(row, QStringLiteral("model.percent"))->text(), percent);
            QCOMPARE(child<QProgressBar>(row, QStringLiteral("model.progress"))->width(), 90);
        }
    }

    void downloadInstallAndRemoveAgainstTheModelHost()
    {
        test::FakeService host;
        test::ModelHostOverride trust(host);
        const QList<test::HostedFile> files{{"encoder.onnx", QByteArray(64 * 1024, 'e')},
                                            {"decoder.onnx", QByteArray(1024, 'd')},
                                            {"joiner.onnx", QByteArray(1024, 'j')},
                                            {"tokens.txt", QByteArray("<blk> 0\n")}};
        const ModelDescriptor m = decoded(test::hostModel(host, QStringLiteral("hosted"), {"eng"}, files));
        models->catalog = QList<ModelDescriptor>{m};
        ModelsSettingsView view(*models);
        view.show();
        ModelRow* row = view.rows().first();
        child<QPushButton>(row, QStringLiteral("model.download"))->click();
        settle();
        QVERIFY(row->state() != ModelsTab::RowState::download);
        QTRY_COMPARE_WITH_TIMEOUT(row->state(), ModelsTab::RowState::installed, waitMs);
        QVERIFY(QDir(models->folder(m.id)).exists());

        child<QPushButton>(row, QStringLiteral("model.remove"))->click();
        settle();
        QCOMPARE(row->state(), ModelsTab::RowState::download);
        QVERIFY(!QDir(models->folder(m.id)).exists());
    }

    void cancelEndsADownloadAndDeletesItsFolder()
    {
        test::FakeService host;
        test::ModelHostOverride trust(host);
        const QList<test::HostedFile> files{{"encoder.onnx", QByteArray(256 * 1024, 'e'), test::HostedFile::Serving::stalled},
                                            {"decoder.onnx", QByteArray(1024, 'd')},
                                            {"joiner.onnx", QByteArray(1024, 'j')},
                                            {"tokens.txt", QByteArray("<blk> 0\n")}};
        const ModelDescriptor m = decoded(test::hostModel(host, QStringLiteral("slow"), {"eng"}, files));
        models->catalog = QList<ModelDescriptor>{m};
        ModelsSettingsView view(*models);
        view.show();
        ModelRow* row = view.rows().first();
        child<QPushButton>(row, QStringLiteral("model.download"))->click();
        settle();
        QCOMPARE(row->state(), ModelsTab::RowState::downloading);
        QTRY_VERIFY_WITH_TIMEOUT(QDir(models->folder(m.id)).exists() || models->progress.get().value(m.id) > 0, waitMs);
        child<QPushButton>(row, QStringLiteral("model.cancel"))->click();
        settle();
        QCOMPARE(row->state(), ModelsTab::RowState::download);
        QVERIFY(!QDir(models->folder(m.id)).exists());
    }

    void decliningAPublishersDownloadStartsNothing()
    {
        ModelDescriptor m = model(QStringLiteral("pub"), {"eng"}, {file("https://files.pub.test/x", 10)});
        m.hosting = QStringLiteral("third-party");
        models->catalog = QList<ModelDescriptor>{m};
        desktop->alerts.answer = 1; // Cancel
        ModelsSettingsView view(*models);
        view.show();
        ModelRow* row = view.rows().first();
        child<QPushButton>(row, QStringLiteral("model.download"))->click();
        settle();
        QCOMPARE(desktop->alerts.shown.size(), 1);
        QCOMPARE(row->state(), ModelsTab::RowState::download);
        QVERIFY(models->progress.get().isEmpty());
        QCOMPARE(models->unfinishedDownloads(), 0);
    }

    void refreshingTheList_data()
    {
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("the host answers") << true;
        QTest::newRow("the host fails") << false;
    }
    void refreshingTheList()
    {
        QFETCH(bool, succeeds);
        test::FakeService host;
        test::ModelHostOverride trust(host);
        if (succeeds)
            test::serveManifest(host, test::manifestResponse(QJsonArray{test::manifestModel(QStringLiteral("fresh"), {"fin"},
                                                                                  host.baseUrl().toString())}));
        else
            test::serveManifest(host, test::FakeResponse::text("broken", 500));
        const QList<ModelDescriptor> before{model(QStringLiteral("old"), {"eng"})};
        models->catalog = before;
        ModelsSettingsView view(*models);
        view.show();
        QPushButton* button = view.refreshButton();
        QCOMPARE(button->text(), QStringLiteral("Refresh list"));
        button->click();
        QCOMPARE(button->text(), QStringLiteral("Refreshing…"));
        QVERIFY(!button->isEnabled());
        QVERIFY(view.isRefreshing());
        QTRY_VERIFY_WITH_TIMEOUT(!view.isRefreshing(), waitMs);
        QCOMPARE(button->text(), QStringLiteral("Refresh list"));
        QVERIFY(button->isEnabled());
        settle();
        QCOMPARE(view.rows().size(), 1);
        QCOMPARE(view.rows().first()->model().id, succeeds ? QStringLiteral("fresh") : QStringLiteral("old"));
        if (!succeeds)
            QCOMPARE(models->catalog.get(), before);
    }

    void theSettingsWindowHoldsTheModelsTab()
    {
        AppState appState;
        SettingsView settings(appState, models.get());
        QVERIFY(qobject_cast<ModelsSettingsView*>(settings.page(SettingsTab::models)));
        QCOMPARE(settings.page(SettingsTab::models)->objectName(), QStringLiteral("settings.models"));
    }
};

QTEST_MAIN(SettingsTabsTest)
#include "SettingsTabsTest.moc"
