/*
 * Drives the Models, Words and Cleanup tabs of the settings window through their real widgets and
 * checks what the user sees and what reaches the store behind each tab. Widgets are found by
 * object name, clicks and keys go in, and settle() or a QTRY wait lets published changes arrive
 * before the checks. The Models tests feed a ModelManager through its published catalogue,
 * progress and installed ids, or let it talk to a fake host; the Words tests and most Cleanup
 * tests use the in-memory fakes below, which record their calls. Environment, desktop and manager
 * are built in that order by init() and taken down in reverse by cleanup(). QTest calls a
 * ..._data() function first and then runs the test of the same name once for each row.
 */
#include "app/AppState.h"
#include "fakes/FakeModelHost.h"
#include "foundation/Log.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimSecretBackend.h"
#include "recognition/BuiltInCatalog.h"
#include "recognition/ModelManager.h"
#include "services/AccountServices.h"
#include "support/TestEnv.h"
#include "ui/floating/FloaterControls.h"
#include "ui/windows/ModelsSettingsView.h"
#include "ui/windows/SettingsView.h"
#include "ui/windows/WordsSettingsView.h"
#include "ui/windows/CleanupSettingsView.h"
#include "foundation/DefaultsStore.h"

#include <QComboBox>
#include <qcoro/qcorosignal.h>
#include "WindowsTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QVBoxLayout>
#include <QDir>
#include <QLineEdit>
#include <QToolButton>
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

// Upper limit for steps that wait on downloads or on the fake host. The QTRY macros go on as soon
// as their condition holds, so a passing run does not spend this time; only a failing one does.
constexpr int waitMs = 20000;

// Builds a catalogue entry in memory, without the JSON decoder. The shown name comes from the id,
// so "m" is listed as "m model". Without files the entry is still good enough for the tests of
// texts, but not for a download.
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

// Each file gets the same name whatever its address, so two of them differ only in address and
// size. The entries whose downloads are to run come from decoded() instead.
ModelDescriptor::File file(const QString& url, qint64 bytes)
{
    return ModelDescriptor::File{QStringLiteral("encoder.onnx"), QUrl(url), QString(64, QLatin1Char('0')), bytes};
}

// Takes an entry through the same decoder as real catalogue data. A bad entry ends the whole run
// with qFatal: QVERIFY returns without a value and so cannot stand in a function that returns one.
// Past that check the optional holds a value.
ModelDescriptor decoded(const QJsonObject& entry)
{
    QString error;
    const std::optional<ModelDescriptor> m = ModelDescriptor::fromJson(entry, &error);
    if (!m)
        qFatal("bad entry: %s", qPrintable(error));
    return *m;
}

// Shaped like the custom words store: it splits the heard-as text at commas, trims and
// collapses blanks, and keeps the earlier entry of a spelling already listed.
struct FakeWord {
    // Made new for each entry in add(), and the one field that remove() compares.
    QUuid id;
    QString word;
    // Already split and cleaned by add(); empty when the word was added without such spellings.
    QStringList heardAs;
};
// Fits StoreWordsAdapter by shape and not through a base class, so the names and signatures of its
// members must go on matching what that template calls.
class FakeWordsStore {
public:
    // Changed by assigning a whole new list. Both add() and remove() build a copy first and then
    // assign it, so a listener gets one change with the finished list.
    Published<QList<FakeWord>> words{{}};
    // An empty optional means there is no error to show; the tests set a text and take it away
    // again.
    Published<std::optional<QString>> syncError{std::nullopt};
    QList<QPair<QString, QString>> added; // as the tab passed them

    // Records the call, cleans the spelling, drops it if it is already listed, and otherwise
    // appends it with its cleaned heard-as spellings.
    void add(const QString& word, const QString& heardAs)
    {
        // Recorded before any cleaning or duplicate check, so this list shows the texts exactly as
        // the tab sent them, even for a call that changes nothing.
        added << qMakePair(word, heardAs);
        // "  Talvenor  " becomes "Talvenor". The duplicate check below compares this cleaned form
        // without regard to case, so "printpass" is dropped, heard-as text included, once
        // "PrintPass" is listed.
        const QString clean = word.simplified();
        for (const FakeWord& w : words.get())
            if (w.word.compare(clean, Qt::CaseInsensitive) == 0)
                return;
        // " tall vendor ,talven " splits into " tall vendor " and "talven ", which are kept as
        // "tall vendor" and "talven". An empty text splits into one empty part, which is skipped,
        // so the list stays empty.
        QStringList spellings;
        for (const QString& part : heardAs.split(QLatin1Char(',')))
            if (!part.simplified().isEmpty())
                spellings << part.simplified();
        QList<FakeWord> next = words.get();
        next << FakeWord{QUuid::createUuid(), clean, spellings};
        words = next;
    }
    // Keeps every entry whose id differs. An id that is no longer listed leaves the same entries,
    // though the list is still assigned.
    void remove(const FakeWord& entry)
    {
        QList<FakeWord> next;
        for (const FakeWord& w : words.get())
            if (w.id != entry.id)
                next << w;
        words = next;
    }
};

// The vendor's answer, given when the test says so.
class FakeVendor : public QObject {
    Q_OBJECT
signals:
    // request() waits for this signal. It must be emitted after the request has started, because a
    // signal sent while nobody waits is not kept for later.
    void answered();
};

// Shaped like the clean-up settings over an in-memory secret store, with the vendor's
// answer scripted.
class FakeCleanupBackend final : public CleanupTabBackend {
public:
    // A waiting request refers to this object and the view refers to the backend, so a test
    // declares the backend before the view; it is then destroyed after it.
    FakeVendor vendor;
    bool enabled = false;
    QString providerRaw = QStringLiteral("anthropic");
    QString modelId = QStringLiteral("claude-haiku-5-5");
    // One entry per vendor, under the name that account() builds. Changing the vendor therefore
    // leaves the keys of the others in place.
    QHash<QString, QString> secrets; // account -> key
    bool unreadable = false;         // flagged as stored, yet cannot be read back
    // The cleaned text comes first and the error text second; a refusal has no cleaned text. It is
    // read only after the vendor has answered, not when the request starts.
    Outcome answer{QStringLiteral("So this is a quick test of the cleanup step."), QString()};
    struct Request {
        QString text;
        std::optional<QString> language;
        QString provider, model, key;
    };
    // Filled before the wait for the vendor, so a test can look at a request that is still open.
    QList<Request> requests;
    // Sent by the setters for any setting. A test that writes a field such as modelId directly
    // sends nothing, and the view hears of that write only with a later change.
    Subject<> changed;

    // With the vendor "anthropic" this gives "cleanup-api-key-anthropic", the name the tests use
    // when they put a key into secrets themselves.
    QString account() const { return QStringLiteral("cleanup-api-key-") + providerRaw; }
    QList<CleanupProviderOption> providers() const override { return CleanupTab::catalogue(); }
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool on) override { enabled = on; changed.send(); }
    QString provider() const override { return providerRaw; }
    // Switches the vendor and moves the model along only when the user had not picked one: an
    // empty model, or the old vendor's first, becomes the new vendor's first. From "xai" with
    // "grok-4.3" to Google the model turns into "gemini-3.5-flash-lite", while "hand-typed" stays
    // as it is.
    void setProvider(const QString& raw) override
    {
        // The vendor's first model is its default. A vendor that is not in the catalogue gives an
        // empty id; a listed one must have at least one model.
        const auto first = [](const QString& r) {
            for (const CleanupProviderOption& p : CleanupTab::catalogue())
                if (p.rawValue == r)
                    return p.models.first().id;
            return QString();
        };
        // Has to run before providerRaw is overwritten, since it compares the model with the old
        // vendor's default.
        if (modelId.isEmpty() || modelId == first(providerRaw))
            modelId = first(raw);
        providerRaw = raw;
        changed.send();
    }
    QString model() const override { return modelId; }
    void setModel(const QString& m) override { modelId = m; changed.send(); }
    // Does not look at unreadable. That is how a test gets a key that counts as stored but comes
    // back empty from readAPIKey().
    bool hasAPIKey() const override { return !secrets.value(account()).isEmpty(); }
    // A QCoro task starts running when it is called, and this one never suspends, so the key is
    // stored and the change sent by the time the call returns. Tests with this fake can check
    // right after the click, without settle().
    QCoro::Task<bool> setAPIKey(QString key) override
    {
        // A blank key deletes the entry rather than storing an empty one. Other keys lose the
        // blanks around them: "  sk-test-123\n" is stored as "sk-test-123".
        if (key.trimmed().isEmpty())
            secrets.remove(account());
        else
            secrets[account()] = key.trimmed();
        changed.send();
        co_return true;
    }
    // Gives no value both for a key that was never stored and for one that is flagged as stored
    // but unreadable, so the caller cannot tell the two apart.
    QCoro::Task<std::optional<QString>> readAPIKey() override
    {
        if (unreadable || !secrets.contains(account()))
            co_return std::nullopt;
        co_return secrets.value(account());
    }
    // Stays open until the test emits answered(), which gives the test time to look at the tab
    // while a request is running.
    QCoro::Task<Outcome> request(const QString& text, const std::optional<QString>& language, const QString& provider,
                                 const QString& model, const QString& key) override
    {
        // The parameters are references and may no longer be valid once the coroutine has been
        // suspended. Everything needed later is copied here, before the wait.
        requests << Request{text, language, provider, model, key};
        co_await qCoro(&vendor, &FakeVendor::answered);
        co_return answer;
    }
    // All settings share one subject, so a single subscription covers them. The caller gets the
    // handle and decides how long to keep it.
    std::vector<Subscription> observe(std::function<void()> onChange) override
    {
        std::vector<Subscription> out;
        out.push_back(changed.subscribe(onChange));
        return out;
    }
};

// Delivers what is queued, with a second round for events that the first one left behind. It does
// not wait, so results that depend on the network, a timer or another thread need a QTRY macro
// instead.
void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

} // namespace

// Each private slot is a test case of its own, apart from init(), cleanup() and the ..._data()
// functions. QTest runs init() before and cleanup() after every data row too, so rows do not share
// a manager or a desktop.
class SettingsTabsTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<test::TestEnv> env;
    std::unique_ptr<SimDesktop> desktop;
    std::unique_ptr<ModelManager> models;

private slots:
    // Runs before each case. The environment variables are set before the desktop and the manager
    // exist, so neither can start with other values.
    void init()
    {
        env = std::make_unique<test::TestEnv>();
        // Both addresses point at this computer, so a test that sets up no fake host does not
        // reach out to a real service.
        qputenv("TALVENOR_MODELS_URL", "https://127.0.0.1:9");
        qputenv("TALVENOR_SERVICE_URL", "https://127.0.0.1:9");
        // The models folder lies inside the test's own environment, which keeps the installs and
        // removals below away from the user's own models.
        qputenv("TALVENOR_MODELS_ROOT", QFile::encodeName(env->path(QStringLiteral("models"))));
        desktop = std::make_unique<SimDesktop>();
        models = std::make_unique<ModelManager>();
    }
    // Waits for downloads to end before the manager is destroyed. The cancel test, for one, checks
    // the row and the folder but not this count, so a download could still be winding down when it
    // returns.
    void cleanup()
    {
        QTRY_COMPARE_WITH_TIMEOUT(models->unfinishedDownloads(), 0, waitMs);
        // Reverse of the order in init(): the manager goes while the desktop and the environment
        // with its folder still exist.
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

    // Checks the text alone first and then the label in a live view, where the note has to come
    // back when the catalogue changes.
    void theCloudOnlyNote()
    {
        // Depends on the languages of the built-in catalogue. A new model for Finnish or Ukrainian
        // there changes this text and the next one.
        QCOMPARE(ModelsTab::cloudOnlyLanguages(builtInCatalog()), QStringLiteral("Finnish, Ukrainian"));
        QCOMPARE(ModelsTab::cloudOnlyNote(builtInCatalog()),
                 QStringLiteral("No on-device model yet for Finnish, Ukrainian: those use the Talvenor cloud."));
        QStringList all;
        for (const TranscriptionLanguage& language : transcriptionLanguages)
            all << language.code;
        // Splits all languages over two models, the first nine in one and the rest in the other.
        // Neither covers everything alone, so the note goes away only if the languages of all
        // models are taken together.
        const QList<ModelDescriptor> everything{model(QStringLiteral("a"), all.mid(0, 9)), model(QStringLiteral("b"), all.mid(9))};
        QCOMPARE(ModelsTab::cloudOnlyNote(everything), QString());

        models->catalog = everything;
        ModelsSettingsView view(*models);
        view.show();
        // The label exists but is hidden when there is nothing to say; it is not left standing
        // empty.
        QVERIFY(!shownIn(child<QLabel>(&view, QStringLiteral("models.cloudOnly")), &view));
        QCOMPARE(child<QLabel>(&view, QStringLiteral("models.note"))->text(),
                 QStringLiteral("Models download on first use and never ship inside the app. Each runs entirely on this "
                                "computer."));
        // Replaced while the view is open: the view has to follow the published catalogue and not
        // just read it once when it is built.
        models->catalog = builtInCatalog();
        settle();
        QVERIFY(shownIn(child<QLabel>(&view, QStringLiteral("models.cloudOnly")), &view));
    }

    void captionLine()
    {
        // The sizes add up to 312,500,000 bytes. The expected 312.5 MB therefore counts a million
        // bytes to the megabyte; with 1,048,576 it would be about 298.
        ModelDescriptor m = model(QStringLiteral("m"), {"eng", "fra"},
                                  {file("https://h.test/a", 312'000'000), file("https://h.test/b", 500'000)});
        QCOMPARE(ModelsTab::captionLine(m), QStringLiteral("English, French \u00B7 312.5 MB \u00B7 Apache-2.0"));
        // Cut off and not rounded: 42.9 per cent shows as 42%, so a download does not claim 100%
        // before it is done.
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
        // Without a hosting word the entry counts as our own. It gets no note, and no link either,
        // even though it has a usable https source.
        QTest::newRow("our own model") << QString() << "https://cdn.test/x" << "https://src.test" << QString() << QString();
        // The hosting word is compared exactly, so different capitals do not make a model
        // third-party.
        QTest::newRow("another hosting word") << "Third-Party" << "https://cdn.test/x" << "-" << QString() << QString();
        QTest::newRow("publisher with an https source")
            << "third-party" << "https://files.pub.test/x" << "https://pub.test/model" << head + "files.pub.test" + tail
            << "https://pub.test/model";
        QTest::newRow("publisher with an http source") << "third-party" << "https://files.pub.test/x"
                                                       << "http://pub.test/" << head + "files.pub.test" + tail
                                                       << "http://pub.test/";
        QTest::newRow("publisher without a source") << "third-party" << "https://files.pub.test/x" << "-"
                                                    << head + "files.pub.test" + tail << QString();
        // A source becomes a link only with http or https. The note does not depend on the source
        // and is the same in these rows with or without a link.
        QTest::newRow("publisher with an ftp source") << "third-party" << "https://files.pub.test/x"
                                                      << "ftp://pub.test/m" << head + "files.pub.test" + tail << QString();
        QTest::newRow("publisher with a script source") << "third-party" << "https://files.pub.test/x"
                                                        << "javascript:alert(1)" << head + "files.pub.test" + tail
                                                        << QString();
        QTest::newRow("publisher with text for a source") << "third-party" << "https://files.pub.test/x"
                                                          << "see the web site" << head + "files.pub.test" + tail
                                                          << QString();
        // The scheme is right here but the host part is empty, and that too is not enough for a
        // link.
        QTest::newRow("publisher with an address without host") << "third-party" << "https://files.pub.test/x"
                                                                << "https:///path" << head + "files.pub.test" + tail
                                                                << QString();
        // With no file, or with a first file whose address has no host as in the next row, the
        // note falls back to "the publisher".
        QTest::newRow("publisher without files") << "third-party" << QString() << "-" << head + "the publisher" + tail
                                                 << QString();
        QTest::newRow("publisher whose file has no host") << "third-party" << "file:///tmp/x" << "-"
                                                          << head + "the publisher" + tail << QString();
    }
    // Checks each row twice: first the functions that make the texts, then the widgets of a single
    // ModelRow.
    void thirdPartyNoteAndSourceLink()
    {
        QFETCH(QString, hosting);
        QFETCH(QString, firstFile);
        QFETCH(QString, source);
        QFETCH(QString, note);
        QFETCH(QString, link);
        ModelDescriptor m = model(QStringLiteral("m"), {"eng"});
        // The second file lies on another host. The expected notes name the first file's host
        // only, so this shows which file is used.
        if (!firstFile.isEmpty())
            m.files = {file(firstFile, 10), file(QStringLiteral("https://second.test/y"), 10)};
        // An empty column leaves the field as the entry was built instead of assigning an empty
        // text; "-" does the same for the source below.
        if (!hosting.isEmpty())
            m.hosting = hosting;
        if (source != QLatin1String("-"))
            m.source = source;
        // A missing note and an empty expected text are made equal here, which lets the data rows
        // use an empty column for "none".
        QCOMPARE(ModelsTab::thirdPartyNote(m).value_or(QString()), note);
        QCOMPARE(ModelsTab::sourceLink(m).value_or(QUrl()).toString(), link);

        // The row shows the same, and the link opens the address through the desktop.
        ModelRow row(*models, m);
        row.show();
        // Looked up with findChild because the label may rightly be missing: a row without a note
        // does not create it at all. The same goes for the link button.
        auto* noteLabel = row.findChild<QLabel*>(QStringLiteral("model.thirdParty"));
        QCOMPARE(noteLabel != nullptr, !note.isEmpty());
        if (noteLabel)
            QCOMPARE(noteLabel->text(), note);
        auto* linkButton = row.findChild<QPushButton*>(QStringLiteral("model.source"));
        QCOMPARE(linkButton != nullptr, !link.isEmpty());
        if (linkButton) {
            QCOMPARE(linkButton->text(), QStringLiteral("Source"));
            linkButton->click();
            // Compares the whole list, so one click must open exactly one address. The desktop is
            // new for each data row, and nothing is left over from the row before.
            QCOMPARE(desktop->workspace.opened, QList<QUrl>{QUrl(link)});
        }
    }

    // ---- Models tab: rows -------------------------------------------------------------

    void rowStates_data()
    {
        QTest::addColumn<bool>("installed");
        // Stands for the manager's map of progress by model id; a negative number means that the
        // id is not in the map.
        QTest::addColumn<double>("progress"); // negative: none
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("percent");
        QTest::newRow("neither") << false << -1.0 << int(ModelsTab::RowState::download) << QString();
        // Being in the progress map is what counts, not the size of the number: 0.0 is already a
        // running download and shows "0%".
        QTest::newRow("starting") << false << 0.0 << int(ModelsTab::RowState::downloading) << QStringLiteral("0%");
        QTest::newRow("at 42.9 per cent") << false << 0.429 << int(ModelsTab::RowState::downloading)
                                          << QStringLiteral("42%");
        QTest::newRow("installed beats a leftover progress") << true << 0.5 << int(ModelsTab::RowState::installed)
                                                             << QString();
        QTest::newRow("installed") << true << -1.0 << int(ModelsTab::RowState::installed) << QString();
    }
    // Starts each case from a plain row, publishes the state through the manager and checks that
    // the open row follows.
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
        // Makes sure of the starting state, so that the check after settle() shows a change and
        // not something that was there from the beginning.
        QCOMPARE(int(row->state()), int(ModelsTab::RowState::download));
        // What the manager publishes reaches the row by itself.
        if (installed)
            models->installedIds = QSet<QString>{m.id};
        if (progress >= 0)
            models->progress = QHash<QString, double>{{m.id, progress}};
        settle();
        QCOMPARE(int(row->state()), state);
        // These three checks together demand that exactly one of the three parts is visible in
        // each state.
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

    // Goes the whole way against a host in the test: download, install, remove, with the row and
    // the folder on disk checked at the end of each half.
    void downloadInstallAndRemoveAgainstTheModelHost()
    {
        test::FakeService host;
        // Declared after the host it is built on, so it is destroyed before it.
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
        // Only asks that the row has left the download state. It may be downloading or, with files
        // this small, perhaps installed already, so naming one state would make the test depend on
        // timing.
        QVERIFY(row->state() != ModelsTab::RowState::download);
        QTRY_COMPARE_WITH_TIMEOUT(row->state(), ModelsTab::RowState::installed, waitMs);
        QVERIFY(QDir(models->folder(m.id)).exists());

        child<QPushButton>(row, QStringLiteral("model.remove"))->click();
        settle();
        // No long wait here: after the click and one settle() the row must offer the download
        // again and the folder must be gone.
        QCOMPARE(row->state(), ModelsTab::RowState::download);
        QVERIFY(!QDir(models->folder(m.id)).exists());
    }

    // Cancels a download that has really begun, and expects the row and the disk to be back where
    // they started.
    void cancelEndsADownloadAndDeletesItsFolder()
    {
        test::FakeService host;
        test::ModelHostOverride trust(host);
        // The first file is served stalled because the download must still be running when Cancel
        // is clicked; a host that sent everything at once could win that race.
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
        // Waits for either sign of a real start, the folder or some progress. Without it the later
        // check that the folder is gone could pass although there never was one.
        QTRY_VERIFY_WITH_TIMEOUT(QDir(models->folder(m.id)).exists() || models->progress.get().value(m.id) > 0, waitMs);
        child<QPushButton>(row, QStringLiteral("model.cancel"))->click();
        settle();
        QCOMPARE(row->state(), ModelsTab::RowState::download);
        QVERIFY(!QDir(models->folder(m.id)).exists());
    }

    // A third-party entry asks before it downloads. After a Cancel there must have been one
    // question, and no progress entry and no open download may remain.
    void decliningAPublishersDownloadStartsNothing()
    {
        ModelDescriptor m = model(QStringLiteral("pub"), {"eng"}, {file("https://files.pub.test/x", 10)});
        m.hosting = QStringLiteral("third-party");
        models->catalog = QList<ModelDescriptor>{m};
        // Must be set before the click, because the simulated alert gives this answer when the row
        // asks.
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
    // One test for both outcomes: the button's busy state is the same in each, and only the list
    // at the end differs.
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
        // The list in place before the refresh. A failed refresh must leave it untouched, which
        // the last check compares entry by entry.
        const QList<ModelDescriptor> before{model(QStringLiteral("old"), {"eng"})};
        models->catalog = before;
        ModelsSettingsView view(*models);
        view.show();
        QPushButton* button = view.refreshButton();
        QCOMPARE(button->text(), QStringLiteral("Refresh list"));
        button->click();
        // Checked without running the event loop in between, so the click itself must switch the
        // button to its busy state. That keeps a second click from starting another refresh.
        QCOMPARE(button->text(), QStringLiteral("Refreshing…"));
        QVERIFY(!button->isEnabled());
        QVERIFY(view.isRefreshing());
        QTRY_VERIFY_WITH_TIMEOUT(!view.isRefreshing(), waitMs);
        QCOMPARE(button->text(), QStringLiteral("Refresh list"));
        QVERIFY(button->isEnabled());
        // The rows are rebuilt from the published catalogue, which may reach the view a little
        // after the refresh is over.
        settle();
        QCOMPARE(view.rows().size(), 1);
        QCOMPARE(view.rows().first()->model().id, succeeds ? QStringLiteral("fresh") : QStringLiteral("old"));
        if (!succeeds)
            QCOMPARE(models->catalog.get(), before);
    }

    // ---- Words tab ------------------------------------------------------------------------

    void wordsAddAndReturnRules_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("heardAs");
        // The "enter in spelling" row is a fourth way in. A word that the test does not know is
        // treated as "return in spelling".
        QTest::addColumn<QString>("how"); // "button", "return in heard as", "return in spelling"
        QTest::addColumn<bool>("adds");
        QTest::addColumn<QString>("focusAfter");
        QTest::newRow("the button adds") << "VozadEdaz" << "" << "button" << true << "words.spelling";
        QTest::newRow("Return in Heard as adds") << "VozadEdaz" << "vows a dead" << "return in heard as" << true
                                                 << "words.spelling";
        QTest::newRow("Return in Spelling only moves on") << "VozadEdaz" << "vows a dead" << "return in spelling"
                                                          << false << "words.heardAs";
        QTest::newRow("Enter in Spelling only moves on") << "VozadEdaz" << "" << "enter in spelling" << false
                                                         << "words.heardAs";
        // Return in Heard as does not add a blank spelling but takes the user back to the field
        // that needs text; the heard-as text stays as typed.
        QTest::newRow("blank spelling, Return in Heard as") << " \t  " << "print pass" << "return in heard as" << false
                                                            << "words.spelling";
        // Trimming and splitting are the store's work. The tab hands over both texts unchanged,
        // blanks and commas included.
        QTest::newRow("untrimmed texts go to the store as typed") << "  Talvenor  " << " tall vendor ,talven "
                                                                  << "button" << true << "words.spelling";
    }
    // Fills both fields, triggers one of the ways to add, and then checks the store, the fields
    // and the focus together.
    void wordsAddAndReturnRules()
    {
        QFETCH(QString, word);
        QFETCH(QString, heardAs);
        QFETCH(QString, how);
        QFETCH(bool, adds);
        QFETCH(QString, focusAfter);
        AppState appState;
        FakeWordsStore store;
        StoreWordsAdapter<FakeWordsStore> adapter(store);
        // In a dialog, a Return that a field lets through presses the default button.
        QDialog window;
        auto* layout = new QVBoxLayout(&window);
        auto* view = new WordsSettingsView(appState, adapter, &window);
        layout->addWidget(view);
        window.show();
        // Keyboard focus needs an active window. Once it is active the spelling field must have
        // the focus by itself, before anything is clicked.
        QApplication::setActiveWindow(&window);
        QCOMPARE(QApplication::focusWidget(), view->spellingField());

        view->spellingField()->setText(word);
        view->heardAsField()->setText(heardAs);
        // The button and WordsTab::canAdd() must agree for each text, including the blank one.
        QCOMPARE(view->addButton()->isEnabled(), WordsTab::canAdd(word));
        if (how == QLatin1String("button")) {
            view->addButton()->click();
        } else if (how == QLatin1String("return in heard as")) {
            view->heardAsField()->setFocus();
            QTest::keyClick(view->heardAsField(), Qt::Key_Return);
        } else if (how == QLatin1String("enter in spelling")) {
            view->spellingField()->setFocus();
            // Qt gives the keypad's Enter a key code of its own, Key_Enter, apart from Key_Return.
            // A handler for only one of them would let the other through to the dialog.
            QTest::keyClick(view->spellingField(), Qt::Key_Enter, Qt::KeypadModifier);
        } else {
            view->spellingField()->setFocus();
            QTest::keyClick(view->spellingField(), Qt::Key_Return);
        }
        if (adds) {
            // Compares the whole record, so a Return that was handled twice, by the field and by
            // the default button, would fail here.
            QCOMPARE(store.added, (QList<QPair<QString, QString>>{qMakePair(word, heardAs)}));
            QCOMPARE(view->spellingField()->text(), QString());
            QCOMPARE(view->heardAsField()->text(), QString());
        } else {
            QVERIFY(store.added.isEmpty());
            // When nothing is added the user's texts must survive, whether the key only moved the
            // focus or the spelling was blank.
            QCOMPARE(view->spellingField()->text(), word);
            QCOMPARE(view->heardAsField()->text(), heardAs);
        }
        QCOMPARE(QApplication::focusWidget()->objectName(), focusAfter);
    }

    void wordsBlanks_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<bool>("canAdd");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("spaces and tabs") << QStringLiteral(" \t ") << false;
        QTest::newRow("no-break and ideographic spaces") << QStringLiteral("\u00A0\u3000") << false;
        // So the rule is not the one of QString::trimmed(), which would strip the line break and
        // leave nothing. The key field on the Cleanup tab does count line breaks as blank.
        QTest::newRow("a line break is not a blank") << QStringLiteral("\n") << true;
        QTest::newRow("a word between blanks") << QStringLiteral("  x\t") << true;
    }
    void wordsBlanks()
    {
        QFETCH(QString, word);
        QFETCH(bool, canAdd);
        QCOMPARE(WordsTab::canAdd(word), canAdd);
    }

    // Follows one list from empty through two words and back to empty, with a duplicate in
    // between.
    void wordsListDuplicatesAndRemoval()
    {
        AppState appState;
        FakeWordsStore store;
        StoreWordsAdapter<FakeWordsStore> adapter(store);
        WordsSettingsView view(appState, adapter);
        view.show();
        QVERIFY(shownIn(child<QLabel>(&view, QStringLiteral("words.none")), &view));
        QCOMPARE(child<QLabel>(&view, QStringLiteral("words.none"))->text(), QStringLiteral("None yet"));

        view.spellingField()->setText(QStringLiteral("PrintPass"));
        view.heardAsField()->setText(QStringLiteral("print pass, bring best"));
        view.add();
        settle();
        QVERIFY(!shownIn(child<QLabel>(&view, QStringLiteral("words.none")), &view));
        // Rows are named by their place in the list, counted from 0, and not by word.
        QWidget* row = child<QWidget>(&view, QStringLiteral("words.row.0"));
        QCOMPARE(child<QLabel>(row, QStringLiteral("words.word"))->text(), QStringLiteral("PrintPass"));
        QCOMPARE(child<QLabel>(row, QStringLiteral("words.insteadOf"))->text(),
                 QStringLiteral("instead of print pass, bring best"));

        // The same spelling in other letters: the store keeps the first, the fields empty.
        view.spellingField()->setText(QStringLiteral("printpass"));
        view.heardAsField()->setText(QStringLiteral("prince pass"));
        view.add();
        settle();
        // The store dropped the entry without a sign to the view, so the fields are cleared as
        // after any other add.
        QCOMPARE(store.words.get().size(), 1);
        QCOMPARE(view.spellingField()->text(), QString());
        QCOMPARE(view.heardAsField()->text(), QString());

        // A word without heard-as spellings shows no second line.
        view.spellingField()->setText(QStringLiteral("Kaljuvee"));
        view.add();
        settle();
        QWidget* second = child<QWidget>(&view, QStringLiteral("words.row.1"));
        QVERIFY(!second->findChild<QLabel*>(QStringLiteral("words.insteadOf")));

        child<QToolButton>(child<QWidget>(&view, QStringLiteral("words.row.0")), QStringLiteral("words.remove"))->click();
        settle();
        QCOMPARE(store.words.get().size(), 1);
        QCOMPARE(store.words.get().first().word, QStringLiteral("Kaljuvee"));
        // With the first row removed, "Kaljuvee" moves up and is now row 0. It has to be looked up
        // again; a pointer taken before the change may belong to a row that has been replaced.
        auto* remaining = child<QWidget>(&view, QStringLiteral("words.row.0"));
        QCOMPARE(child<QToolButton>(remaining, QStringLiteral("words.remove"))->toolTip(), QStringLiteral("Remove"));
        child<QToolButton>(remaining, QStringLiteral("words.remove"))->click();
        settle();
        QVERIFY(store.words.get().isEmpty());
        QVERIFY(shownIn(child<QLabel>(&view, QStringLiteral("words.none")), &view));
    }

    // Three parts of the tab that follow outside state: the error line follows the store, the
    // introduction the sign-in, and the check box the app setting.
    void wordsSyncErrorIntroAndLearning()
    {
        AppState appState;
        FakeWordsStore store;
        StoreWordsAdapter<FakeWordsStore> adapter(store);
        WordsSettingsView view(appState, adapter);
        view.show();
        auto* error = child<QLabel>(&view, QStringLiteral("words.syncError"));
        QVERIFY(!shownIn(error, &view));
        store.syncError = QStringLiteral("Could not load your words from the account.");
        settle();
        QVERIFY(shownIn(error, &view));
        QCOMPARE(error->text(), QStringLiteral("Could not load your words from the account."));
        // The label's colour is set through this dynamic property, so the test can check it
        // without looking at pixels.
        QCOMPARE(error->property("tone").toString(), QStringLiteral("orange"));
        store.syncError = std::nullopt;
        settle();
        QVERIFY(!shownIn(error, &view));

        auto* intro = child<QLabel>(&view, QStringLiteral("words.intro"));
        QCOMPARE(intro->text(), WordsTab::introduction(false));
        // The service is shared by the whole process, so the value is put back below; otherwise
        // later cases would start signed in.
        AuthService::shared().isAuthenticated = true;
        settle();
        QCOMPARE(intro->text(), WordsTab::introduction(true));
        AuthService::shared().isAuthenticated = false;

        auto* learn = child<QCheckBox>(&view, QStringLiteral("words.learn"));
        // Read first and compared with its opposite, so the test does not depend on what the
        // setting's default is.
        const bool before = appState.learnWordsFromFixes.get();
        QCOMPARE(learn->isChecked(), before);
        learn->click();
        QCOMPARE(appState.learnWordsFromFixes.get(), !before);
    }

    // ---- Cleanup tab ----------------------------------------------------------------------

    void cleanupModelPicker_data()
    {
        // Each row gives the stored vendor and model and says whether the picker should show
        // "Custom…" with the text field open.
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("custom");
        QTest::newRow("a listed model") << "anthropic" << "claude-sonnet-5-5" << false;
        QTest::newRow("an empty model") << "anthropic" << "" << true;
        QTest::newRow("a model typed by hand") << "openai" << "gpt-my-own" << true;
        // Whether a model is listed is decided within the chosen vendor. An id that another vendor
        // offers is custom here.
        QTest::newRow("another vendor's model") << "xai" << "claude-haiku-5-5" << true;
    }
    void cleanupModelPicker()
    {
        QFETCH(QString, provider);
        QFETCH(QString, model);
        QFETCH(bool, custom);
        FakeCleanupBackend backend;
        backend.providerRaw = provider;
        backend.modelId = model;
        CleanupSettingsView view(backend);
        view.show();
        auto* picker = child<QComboBox>(&view, QStringLiteral("cleanup.model"));
        auto* field = child<QLineEdit>(&view, QStringLiteral("cleanup.modelId"));
        // The picker's entries carry the model id as data, and the last one carries the word
        // "custom". An empty stored model gives "custom" as well, not an empty choice.
        QCOMPARE(picker->currentData().toString(), custom ? QStringLiteral("custom") : model);
        QCOMPARE(shownIn(field, &view), custom);
        QCOMPARE(picker->itemText(picker->count() - 1), QStringLiteral("Custom…"));
        QCOMPARE(child<QComboBox>(&view, QStringLiteral("cleanup.provider"))->currentData().toString(), provider);
        if (custom) {
            QCOMPARE(field->text(), model);
            // Uses the picker's index directly on the catalogue, so both must keep the same order
            // of vendors.
            QCOMPARE(field->placeholderText(), CleanupTab::catalogue()[child<QComboBox>(&view, QStringLiteral("cleanup.provider"))->currentIndex()].models.first().id);
        }
    }

    // "Custom…" can come about in two ways, and they behave differently once a listed id is typed;
    // each block checks one of them in a view of its own.
    void cleanupCustomRuleBothWays()
    {
        FakeCleanupBackend backend;
        backend.modelId = QStringLiteral("claude-sonnet-5-5");
        {
            // Chosen in this view: typing a listed id keeps "Custom…" and the field.
            CleanupSettingsView view(backend);
            view.show();
            auto* picker = child<QComboBox>(&view, QStringLiteral("cleanup.model"));
            auto* field = child<QLineEdit>(&view, QStringLiteral("cleanup.modelId"));
            QCOMPARE(picker->itemText(1), QStringLiteral("Claude Sonnet 5.5 (balanced)"));
            // Qt emits activated only for a choice by the user, not for setCurrentIndex(), so the
            // test sends the signal itself. The picker's own current index is not moved by that.
            emit picker->activated(picker->findData(QStringLiteral("custom")));
            QVERIFY(shownIn(field, &view));
            QCOMPARE(field->text(), QStringLiteral("claude-sonnet-5-5"));
            QCOMPARE(field->placeholderText(), QStringLiteral("claude-haiku-5-5"));
            QCOMPARE(backend.modelId, QStringLiteral("claude-sonnet-5-5"));
            field->clear();
            // keyClicks sends one letter at a time, so the view also sees each unfinished id on
            // the way to "claude-opus-5".
            QTest::keyClicks(field, QStringLiteral("claude-opus-5"));
            QCOMPARE(backend.modelId, QStringLiteral("claude-opus-5"));
            settle();
            // The field stays because the user asked for it. If a listed id closed it, the field
            // could vanish in the middle of typing a longer one.
            QCOMPARE(picker->currentData().toString(), QStringLiteral("custom"));
            QVERIFY(shownIn(field, &view));
            // Choosing a listed model leaves custom.
            emit picker->activated(0);
            QCOMPARE(backend.modelId, QStringLiteral("claude-haiku-5-5"));
            QVERIFY(!shownIn(field, &view));
        }
        {
            // Custom only because the stored model is not listed: typing a listed id selects it.
            backend.modelId = QStringLiteral("my-model");
            // A new view, because the choice of "Custom…" belongs to the view it was made in and
            // must not carry over from the first block.
            CleanupSettingsView view(backend);
            view.show();
            auto* picker = child<QComboBox>(&view, QStringLiteral("cleanup.model"));
            auto* field = child<QLineEdit>(&view, QStringLiteral("cleanup.modelId"));
            QCOMPARE(picker->currentData().toString(), QStringLiteral("custom"));
            field->clear();
            // QLineEdit::clear() sends no textEdited signal, and this direct write sends no change
            // either. Emptying both by hand makes the stored model and the field agree before the
            // typing starts.
            backend.modelId.clear();
            QTest::keyClicks(field, QStringLiteral("claude-opus-5"));
            settle();
            QCOMPARE(picker->currentData().toString(), QStringLiteral("claude-opus-5"));
            QVERIFY(!shownIn(field, &view));
        }
    }

    void cleanupProviderSwitch()
    {
        FakeCleanupBackend backend;
        backend.providerRaw = QStringLiteral("xai");
        backend.modelId = QStringLiteral("grok-4.3");
        CleanupSettingsView view(backend);
        view.show();
        auto* providers = child<QComboBox>(&view, QStringLiteral("cleanup.provider"));
        QCOMPARE(providers->count(), 4);
        QCOMPARE(providers->itemText(0), QStringLiteral("Anthropic (Claude)"));
        QCOMPARE(providers->itemText(3), QStringLiteral("Google (Gemini)"));
        // Index 3 is Google, as checked just above. The stored model was the old vendor's default,
        // so it must change along with the vendor.
        emit providers->activated(3);
        QCOMPARE(backend.modelId, QStringLiteral("gemini-3.5-flash-lite"));
        QCOMPARE(child<QComboBox>(&view, QStringLiteral("cleanup.model"))->currentData().toString(),
                 QStringLiteral("gemini-3.5-flash-lite"));
        // Written straight into the backend, as a model of the user's own. The switch that follows
        // must keep it, and the picker then shows "Custom…" because the new vendor does not list
        // it.
        backend.modelId = QStringLiteral("hand-typed");
        emit providers->activated(1);
        QCOMPARE(backend.modelId, QStringLiteral("hand-typed"));
        QCOMPARE(child<QComboBox>(&view, QStringLiteral("cleanup.model"))->currentData().toString(), QStringLiteral("custom"));
    }

    void cleanupSaveKeyRules_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("saves");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("blanks") << QStringLiteral("   ") << false;
        // Tabs and line breaks alone count as blank too; they come along easily when a key is
        // pasted.
        QTest::newRow("tabs and line breaks") << QStringLiteral("\t\n \r\n") << false;
        QTest::newRow("a key") << QStringLiteral("sk-test-123") << true;
        QTest::newRow("a key between blanks") << QStringLiteral("  sk-test-123\n") << true;
    }
    void cleanupSaveKeyRules()
    {
        QFETCH(QString, typed);
        QFETCH(bool, saves);
        FakeCleanupBackend backend;
        CleanupSettingsView view(backend);
        view.show();
        auto* key = child<QLineEdit>(&view, QStringLiteral("cleanup.key"));
        auto* save = child<QPushButton>(&view, QStringLiteral("cleanup.save"));
        QCOMPARE(key->echoMode(), QLineEdit::Password);
        QCOMPARE(key->placeholderText(), QStringLiteral("API key from console.anthropic.com"));
        key->setText(typed);
        QCOMPARE(save->isEnabled(), saves);
        // The button and the blank rule must be exact opposites for each typed text.
        QCOMPARE(CleanupTab::isBlankKey(typed), !saves);
        // Return does what the button does, and nothing when it is disabled.
        key->setFocus();
        // Sent for the blank rows as well: with the button disabled the key press must store
        // nothing and leave the text where it is.
        QTest::keyClick(key, Qt::Key_Return);
        QCOMPARE(backend.hasAPIKey(), saves);
        if (saves) {
            QCOMPARE(backend.secrets.value(QStringLiteral("cleanup-api-key-anthropic")), QStringLiteral("sk-test-123"));
            QCOMPARE(key->text(), QString());
            QCOMPARE(key->placeholderText(), QStringLiteral("Saved in your desktop keyring; paste to replace"));
            QVERIFY(shownIn(child<QPushButton>(&view, QStringLiteral("cleanup.forget")), &view));
            auto* result = child<QLabel>(&view, QStringLiteral("cleanup.result"));
            QCOMPARE(result->text(), QStringLiteral("Key saved."));
            // Saving is shown in orange even though it worked. In these tests green appears only
            // after a test request that succeeded.
            QCOMPARE(result->property("tone").toString(), QStringLiteral("orange"));
        } else {
            QCOMPARE(key->text(), typed);
            QVERIFY(!shownIn(child<QLabel>(&view, QStringLiteral("cleanup.result")), &view));
        }
    }

    // Through the real clean-up settings and secret store, over a keyring that answers
    // late, or refuses.
    void cleanupKeyResultFollowsTheKeyring_data()
    {
        QTest::addColumn<bool>("keyringWorks");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("testEnabled");
        QTest::newRow("the keyring takes the key") << true << "Key saved." << true;
        QTest::newRow("no usable keyring: the failure is said")
            << false << "Not saved: the desktop keyring did not take the key." << false;
    }
    // Both rows run the same steps; only the keyring's answer differs, and with it the line shown,
    // the Test button and the number of stored items.
    void cleanupKeyResultFollowsTheKeyring()
    {
        QFETCH(bool, keyringWorks);
        QFETCH(QString, line);
        QFETCH(bool, testEnabled);
        SimSecretBackend keyring;
        // Installs a plain pointer to a local object for the whole process. It must happen before
        // the shared backend is fetched, and it is taken back at the end while the keyring still
        // exists.
        SecretBackend::install(&keyring);
        keyring.setUnavailable(!keyringWorks);
        // The delay makes the waiting visible. With an immediate answer the checks right after the
        // click could find the tab already done.
        keyring.setAnswerDelay(std::chrono::milliseconds(30));
        std::unique_ptr<CleanupTabBackend> backend = CleanupTab::sharedBackend();
        {
            // The inner block destroys the view before the keyring is uninstalled, so no open view
            // is left when the secret store loses its backend.
            CleanupSettingsView view(*backend);
            view.show();
            auto* key = child<QLineEdit>(&view, QStringLiteral("cleanup.key"));
            auto* save = child<QPushButton>(&view, QStringLiteral("cleanup.save"));
            auto* test = child<QPushButton>(&view, QStringLiteral("cleanup.test"));
            auto* result = child<QLabel>(&view, QStringLiteral("cleanup.result"));
            key->setText(QStringLiteral("sk-typed-77"));
            save->click();
            // The typed key leaves the field at once, before it is known whether the keyring takes
            // it. The row with the refusing keyring expects this too.
            QCOMPARE(key->text(), QString());
            QVERIFY(view.isWaitingForKeyring());
            QVERIFY(!save->isEnabled());
            QTRY_VERIFY(!view.isWaitingForKeyring());
            QCOMPARE(result->text(), line);
            QVERIFY(shownIn(result, &view));
            QCOMPARE(result->property("tone").toString(), QStringLiteral("orange"));
            // Waits because the news that a key is stored may reach the button separately from the
            // end of the keyring call.
            QTRY_COMPARE(test->isEnabled(), testEnabled);
            QCOMPARE(keyring.items().size(), size_t(keyringWorks ? 1 : 0));
            if (keyringWorks) {
                child<QPushButton>(&view, QStringLiteral("cleanup.forget"))->click();
                QTRY_VERIFY(!view.isWaitingForKeyring());
                // The view may stop waiting before the item is gone, so the keyring itself is
                // polled as well.
                QTRY_VERIFY(keyring.items().empty());
                QVERIFY(!test->isEnabled());
            }
        }
        SecretBackend::install(nullptr);
    }

    void cleanupForgetKey()
    {
        FakeCleanupBackend backend;
        backend.secrets[QStringLiteral("cleanup-api-key-anthropic")] = QStringLiteral("sk-old");
        CleanupSettingsView view(backend);
        view.show();
        auto* key = child<QLineEdit>(&view, QStringLiteral("cleanup.key"));
        QCOMPARE(key->text(), QString()); // never filled from the stored key
        key->setText(QStringLiteral("sk-new"));
        // Gives a result line that Forget has to take away. With this fake the save is finished
        // when the call returns.
        view.saveKey();
        QVERIFY(view.testResult());
        key->setText(QStringLiteral("half typed"));
        auto* forget = child<QPushButton>(&view, QStringLiteral("cleanup.forget"));
        auto* test = child<QPushButton>(&view, QStringLiteral("cleanup.test"));
        // Test depends on the stored key and not on the field, which holds only half-typed text at
        // this point.
        QVERIFY(test->isEnabled());
        forget->click();
        QVERIFY(!backend.hasAPIKey());
        // Forget clears the unfinished text along with the stored key, the result line and both
        // buttons' reason to be there.
        QCOMPARE(key->text(), QString());
        QCOMPARE(view.testResult(), std::nullopt);
        QVERIFY(!shownIn(forget, &view));
        QVERIFY(!test->isEnabled());
    }

    void cleanupTest_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("tone");
        QTest::addColumn<QString>("modelSent");
        QTest::newRow("the vendor cleans the sample")
            << "claude-sonnet-5-5" << true << "Works. Sample result: So this is a quick test of the cleanup step."
            << "green" << "claude-sonnet-5-5";
        // The vendor's message is shown in full after "Failed: ", so the user can read the cause.
        QTest::newRow("the vendor refuses the key")
            << "claude-sonnet-5-5" << false << "Failed: The provider answered 401: {\"error\":\"invalid x-api-key\"}"
            << "orange" << "claude-sonnet-5-5";
        // An empty model is replaced by the vendor's first for the request only; the stored
        // setting stays empty, which the test checks at the end.
        QTest::newRow("no model: the vendor's first") << "" << true
                                                      << "Works. Sample result: So this is a quick test of the cleanup step."
                                                      << "green" << "claude-haiku-5-5";
    }
    // Saves a key, starts a test request, looks at the tab while the request is open, then lets
    // the vendor answer and checks the line.
    void cleanupTest()
    {
        QFETCH(QString, model);
        QFETCH(bool, succeeds);
        QFETCH(QString, line);
        QFETCH(QString, tone);
        QFETCH(QString, modelSent);
        FakeCleanupBackend backend;
        backend.modelId = model;
        const QString secret = QStringLiteral("sk-secret-4f9a");
        if (!succeeds)
            backend.answer = {std::nullopt, QStringLiteral("The provider answered 401: {\"error\":\"invalid x-api-key\"}")};
        // Capturing starts before the view exists, so the lines logged while the key is typed,
        // saved and used are all searched below.
        Log::Capture log;
        CleanupSettingsView view(backend);
        view.show();
        auto* key = child<QLineEdit>(&view, QStringLiteral("cleanup.key"));
        key->setText(secret);
        QTest::keyClick(key, Qt::Key_Return);
        auto* test = child<QPushButton>(&view, QStringLiteral("cleanup.test"));
        test->click();
        QCOMPARE(test->text(), QStringLiteral("Testing…"));
        QVERIFY(!test->isEnabled());
        QVERIFY(view.isTesting());
        // The "Key saved." line from the step before must go when the test starts, or it could be
        // taken for the test's result.
        QCOMPARE(view.testResult(), std::nullopt);
        test->click(); // disabled: no second request
        QCOMPARE(backend.requests.size(), 1);
        QCOMPARE(backend.requests[0].text, QStringLiteral("um so this is uh a quick test of the the cleanup step okay"));
        QCOMPARE(backend.requests[0].language, std::nullopt);
        QCOMPARE(backend.requests[0].provider, QStringLiteral("anthropic"));
        QCOMPARE(backend.requests[0].model, modelSent);
        QCOMPARE(backend.requests[0].key, secret);
        // Resumes the waiting request, which then returns the answer set above. settle() gives the
        // view time to show it.
        emit backend.vendor.answered();
        settle();
        QVERIFY(!view.isTesting());
        QCOMPARE(test->text(), QStringLiteral("Test"));
        auto* result = child<QLabel>(&view, QStringLiteral("cleanup.result"));
        QCOMPARE(result->text(), line);
        QCOMPARE(result->property("tone").toString(), tone);
        QCOMPARE(backend.modelId, model); // a test changes no setting
        // The key never reaches a log or the settings file.
        for (const QString& l : log.lines())
            QVERIFY2(!l.contains(secret), qPrintable(l));
        const QString settingsFile = DefaultsStore::standard().filePath();
        QFile file(settingsFile);
        // The settings file may not exist if nothing has been written to it; then there is nothing
        // to search.
        if (file.open(QIODevice::ReadOnly))
            QVERIFY(!file.readAll().contains(secret.toUtf8()));
    }

    // The store says there is a key, so Test can be clicked, but reading it gives nothing. The
    // test must then stop without a request and without staying in its busy state.
    void cleanupTestWithAKeyThatCannotBeRead()
    {
        FakeCleanupBackend backend;
        backend.secrets[QStringLiteral("cleanup-api-key-anthropic")] = QStringLiteral("sk-x");
        backend.unreadable = true;
        CleanupSettingsView view(backend);
        view.show();
        auto* test = child<QPushButton>(&view, QStringLiteral("cleanup.test"));
        QVERIFY(test->isEnabled());
        test->click();
        QVERIFY(!view.isTesting());
        QVERIFY(backend.requests.isEmpty());
        QCOMPARE(view.testResult(), std::nullopt);
    }

    // Closes the tab while a request is open. The backend outlives the view, so the answer still
    // arrives and must not touch the deleted widgets.
    void cleanupAViewClosedDuringATestIsLeftAlone()
    {
        FakeCleanupBackend backend;
        backend.secrets[QStringLiteral("cleanup-api-key-anthropic")] = QStringLiteral("sk-x");
        auto view = std::make_unique<CleanupSettingsView>(backend);
        view->runTest();
        QVERIFY(view->isTesting());
        // The request is suspended at this moment. What resumes after the answer has to notice
        // that the view is gone; otherwise it would use freed memory.
        view.reset();
        emit backend.vendor.answered();
        settle();
        QCOMPARE(backend.requests.size(), 1);
    }

    void cleanupSwitchAndTexts()
    {
        FakeCleanupBackend backend;
        CleanupSettingsView view(backend);
        view.show();
        auto* enabled = child<QCheckBox>(&view, QStringLiteral("cleanup.enabled"));
        QCOMPARE(enabled->text(), QStringLiteral("Enable cleanup with my own API key"));
        enabled->click();
        QVERIFY(backend.enabled);
        QCOMPARE(child<QLabel>(&view, QStringLiteral("cleanup.note"))->text(),
                 QStringLiteral("The key stays in your desktop keyring and is used only for this step."));
    }

    // In the settings window's width, each row keeps its buttons in view and a name longer
    // than the row ends in "…"; nothing scrolls sideways.
    void modelRowsFitTheWindow_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("to download") << "download";
        QTest::newRow("downloading") << "downloading";
        QTest::newRow("installed") << "installed";
    }
    // Builds the whole settings window, since the width that matters is the one its pages get
    // there and not that of a view shown alone.
    void modelRowsFitTheWindow()
    {
        QFETCH(QString, state);
        const QString longName =
            QStringLiteral("Streaming Zipformer Bilingual Chinese English Multi Dataset Transducer 2023-02-20 Int8");
        // Eight languages make the caption long as well, so the name is not the only text that
        // presses on the row's width.
        ModelDescriptor wide = model(QStringLiteral("wide"), {"zho", "eng", "jpn", "tha", "vie", "ind", "ara", "rus"});
        wide.name = longName;
        models->catalog = QList<ModelDescriptor>{wide};
        // This state is in place before the window is built, while the installed state is
        // published after it is shown. The layout must hold both ways.
        if (state == QLatin1String("downloading"))
            models->progress = QHash<QString, double>{{QStringLiteral("wide"), 0.5}};
        AppState appState;
        SettingsView settings(appState, models.get());
        settings.tabs()->setCurrentIndex(int(SettingsTab::models));
        settings.show();
        QVERIFY(QTest::qWaitForWindowExposed(&settings));
        if (state == QLatin1String("installed")) {
            // As the manager reports a model whose files are all in place.
            models->installedIds = QSet<QString>{QStringLiteral("wide")};
            settle();
        }
        auto* view = qobject_cast<ModelsSettingsView*>(settings.page(SettingsTab::models));
        QCOMPARE(view->rows().size(), 1);
        ModelRow* row = view->rows().first();
        auto* scroll = child<QWidget>(view, QStringLiteral("models.scroll"));
        QVERIFY(row->width() <= scroll->width());
        // Each state has its own button at the end of the row: Download, Cancel or Remove.
        const QString button = state == QLatin1String("download")      ? QStringLiteral("model.download")
                               : state == QLatin1String("downloading") ? QStringLiteral("model.cancel")
                                                                       : QStringLiteral("model.remove");
        auto* target = child<QPushButton>(row, button);
        QVERIFY(shownIn(target, row));
        // The button's rectangle in the coordinates of the tab. The whole of it must lie inside,
        // so a button that is cut off at the edge fails too.
        const QRect inView(target->mapTo(view, QPoint(0, 0)), target->size());
        QVERIFY2(view->rect().contains(inView), "the row's button lies outside the tab");
        auto* name = child<OneLineLabel>(row, QStringLiteral("model.name"));
        // The character 0x2026 is the single "…". The full name must still be available as the
        // tool tip, which the next line checks.
        QVERIFY(name->shownText().endsWith(QChar(0x2026)));
        QCOMPARE(name->toolTip(), longName);
        // Takes the invented progress and install back while the window is still open, before the
        // manager is taken down in cleanup().
        models->progress = QHash<QString, double>{};
        models->installedIds = QSet<QString>{};
    }

    // Guards the link between SettingsTab::models and the page behind it, on which the layout test
    // above relies for its cast.
    void theSettingsWindowHoldsTheModelsTab()
    {
        AppState appState;
        SettingsView settings(appState, models.get());
        QVERIFY(qobject_cast<ModelsSettingsView*>(settings.page(SettingsTab::models)));
        QCOMPARE(settings.page(SettingsTab::models)->objectName(), QStringLiteral("settings.models"));
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc include after it is
// required because FakeVendor and this test class declare Q_OBJECT in a source file and not in a
// header.
QTEST_MAIN(SettingsTabsTest)
#include "SettingsTabsTest.moc"
