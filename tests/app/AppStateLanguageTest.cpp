// Choosing the spoken language: at once with the cloud engine; with the on-device engine only
// once its model is installed (downloaded from the loopback model host when missing), with
// late steps of an outdated choice changing nothing, and a running dictation switching model.

#include "app/AppState.h"
#include "fakes/FakeModelHost.h"
#include "foundation/Clock.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "platform/sim/SimDesktop.h"
#include "recognition/LocalStreamingEngine.h"
#include "recognition/ModelManager.h"
#include "../recognition/ScriptedRecognizer.h"
#include "support/AwaitTask.h"
#include "support/SyntheticAudio.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTest>

using namespace talvenor;
using namespace talvenor::test;

// Makes language choices on an AppState whose ModelManager downloads from a fake service, and
// compares the preferred, pending and error values that are left. The init slot builds all the
// parts anew for every test row, and cleanup lets the downloads end before it takes them down. A
// typical on-device test puts a model into the catalogue with host, may lay it on disk with
// installOnDisk, calls selectLanguage, and then runs settle until the pending code is gone. Cloud
// choices are compared without settle, since they are complete when the call returns. The
// metatypes registered here let optional codes and engine values pass through the data tables.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(EngineSelection)

namespace {

// Only the joiner's serving can be varied, so a download can fail on one file while the other
// three are whole. The tokens list stands last, and the test of an unusable model relies on that
// when it removes the last entry.
QList<HostedFile> smallFiles(HostedFile::Serving joiner = HostedFile::Serving::whole)
{
    return {{"encoder.onnx", QByteArray(4000, 'e')},
            {"decoder.onnx", QByteArray(300, 'd')},
            {"joiner.onnx", QByteArray(200, 'j'), joiner},
            {"tokens.txt", QByteArray("a 0\nb 1\n")}};
}

// An entry that does not decode ends the whole run through qFatal, which does not return, so the
// optional is never dereferenced while empty.
ModelDescriptor decoded(const QJsonObject& entry)
{
    QString error;
    const auto model = ModelDescriptor::fromJson(entry, &error);
    if (!model)
        qFatal("test model does not decode: %s", qPrintable(error));
    return *model;
}

} // namespace

// The members are built in init and released by hand in cleanup, in reverse order, because later
// ones hold pointers or references to earlier ones. Only the dictation test fills world_.
class AppStateLanguageTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<TestEnv> env_;
    std::unique_ptr<SimDesktop> desktop_;
    // Virtual time moves only in the steps of 0.2 that settle, cleanup and one test give it.
    std::unique_ptr<VirtualClock::Installed> clock_;
    std::unique_ptr<FakeService> host_;
    // Built on *host_, hence made after it and released before it.
    std::unique_ptr<ModelHostOverride> trust_;
    std::unique_ptr<ModelManager> models_;
    std::unique_ptr<ScriptedWorld> world_; // outlives the controller's engine
    std::unique_ptr<AppState> state_;

    // Puts models into the catalogue, served by the fake host.
    ModelDescriptor host(const QString& id, const QString& language,
                         HostedFile::Serving joiner = HostedFile::Serving::whole)
    {
        // The model speaks exactly one language. The descriptor comes from the JSON entry through
        // the ordinary decoder, so it matches what a real catalogue entry would give.
        const ModelDescriptor model = decoded(hostModel(*host_, id, {language}, smallFiles(joiner)));
        // The list is copied, extended and assigned back whole, so models hosted earlier stay:
        // after m-deu and m-fra the catalogue holds both.
        QList<ModelDescriptor> catalog = models_->catalog();
        catalog << model;
        models_->catalog = catalog;
        return model;
    }
    // Lays a model's files and marker on disk, as a finished download leaves them.
    void installOnDisk(const ModelDescriptor& model)
    {
        const QString dir = models_->folder(model.id);
        QDir().mkpath(dir);
        // Opening for writing creates an empty file, which the temporary QFile closes at the end
        // of the statement. Empty files are enough here, because the scripted recognizer takes the
        // place of real model loading.
        for (const ModelDescriptor::File& f : model.files)
            QFile(dir + '/' + f.name).open(QIODevice::WriteOnly);
        QFile(dir + '/' + ModelManager::markerName).open(QIODevice::WriteOnly);
        // The files were written behind the manager's back, so it has to look again before a
        // choice can find the model installed.
        models_->refreshInstalled();
    }
    // Lets the network and the virtual clock run until `done` holds.
    template <typename Done>
    bool settle(Done done)
    {
        // At most 2000 rounds, which is 400 units of virtual time and about ten seconds of real
        // time. Both must move: the fake service answers through the event loop in real time,
        // while waits on the installed clock end only when it is advanced.
        for (int i = 0; i < 2000; ++i) {
            if (done())
                return true;
            clock_->clock.advance(0.2);
            QTest::qWait(5);
        }
        // The last round's wait may have fulfilled the condition, so it is asked once more before
        // giving up.
        return done();
    }

private slots:
    // The flags hold for the whole process and are set once, before the first AppState is built.
    void initTestCase() { LaunchFlags::overrideForTesting(LaunchFlags::fromArguments({"-floaterPreview"})); }

    void init()
    {
        env_ = std::make_unique<TestEnv>();
        // Must come before AppState is built, so that a language stored by an earlier test is not
        // found again.
        env_->resetDefaults();
        desktop_ = std::make_unique<SimDesktop>();
        clock_ = std::make_unique<VirtualClock::Installed>();
        host_ = std::make_unique<FakeService>();
        trust_ = std::make_unique<ModelHostOverride>(*host_);
        models_ = std::make_unique<ModelManager>();
        // With an empty catalogue a test knows just the models it hosts, which is why Ukrainian
        // has none later on.
        models_->catalog = QList<ModelDescriptor>{};
        state_ = std::make_unique<AppState>();
        // AppState gets a plain pointer and does not own the manager, so state_ has to be reset
        // before models_.
        state_->languageModels = models_.get();
    }
    void cleanup()
    {
        // Every download ends before the manager goes.
        QVERIFY(settle([this] { return models_->unfinishedDownloads() == 0; }));
        // A waiting choice notices the end of its download at its next look.
        for (int i = 0; i < 3; ++i) {
            clock_->clock.advance(0.2);
            QCoreApplication::processEvents();
        }
        // AppState goes first, since it uses the manager and may own an engine made from world_'s
        // loader. The host override then goes before the service it was built on.
        state_.reset();
        world_.reset();
        models_.reset();
        trust_.reset();
        host_.reset();
        clock_.reset();
        desktop_.reset();
        env_.reset();
    }

    // The rows cover no code, a listed code and an unlisted one. An unlisted code is shown as its
    // own capitals, so xyz gives XYZ.
    void theCloudChoiceTakesEffectAtOnce_data()
    {
        QTest::addColumn<std::optional<QString>>("code");
        QTest::addColumn<QString>("name");
        QTest::newRow("Auto") << std::optional<QString>() << "Auto";
        QTest::newRow("German") << std::optional<QString>("deu") << "German";
        QTest::newRow("not in the list") << std::optional<QString>("xyz") << "XYZ";
    }
    void theCloudChoiceTakesEffectAtOnce()
    {
        QFETCH(std::optional<QString>, code);
        QFETCH(QString, name);
        // Old values are put in all three places, so that a choice which forgets to replace or
        // clear one of them is noticed.
        state_->preferredLanguageCode = QStringLiteral("fra");
        state_->pendingLanguageCode = QStringLiteral("spa");
        state_->languageSelectionError = QStringLiteral("an older failure");
        const int before = state_->languageSelectionGeneration;

        state_->selectLanguage(code);

        // Nothing runs between the call and these comparisons, so the whole change has to happen
        // inside selectLanguage.
        QCOMPARE(state_->preferredLanguageCode(), code);
        QCOMPARE(state_->pendingLanguageCode(), std::nullopt);
        QCOMPARE(state_->languageSelectionError(), std::nullopt);
        // An accepted choice raises the generation by one. A refused choice leaves it alone, as
        // aMissingModelIsDownloadedFirst checks.
        QCOMPARE(state_->languageSelectionGeneration, before + 1);
        // Auto is stored as a missing key, not as an empty text: the key is absent in the first
        // row and present for deu and xyz.
        QCOMPARE(DefaultsStore::standard().contains("preferredLanguageCode"), code.has_value());
        QCOMPARE(state_->displayedLanguageName(), name);
    }

    // On the device an empty choice turns into eng right away, but only as the pending code. The
    // preferred code follows when the model has been activated, so both moments are checked.
    void anInstalledModelIsActivatedAndAutoMeansEnglish()
    {
        installOnDisk(host("m-eng", "eng"));
        state_->engineSelection = EngineSelection::local;
        Log::Capture log;

        state_->selectLanguage(std::nullopt);
        QCOMPARE(state_->pendingLanguageCode(), QString("eng"));
        QCOMPARE(state_->displayedLanguageCode(), QString("eng"));
        QCOMPARE(state_->preferredLanguageCode(), std::nullopt);

        QVERIFY(settle([this] { return !state_->pendingLanguageCode(); }));
        QCOMPARE(state_->preferredLanguageCode(), QString("eng"));
        QCOMPARE(DefaultsStore::standard().string("preferredLanguageCode"), std::optional<QString>("eng"));
        // The counted text stops before the code, so a second switch to whatever language would
        // raise the count as well.
        QCOMPARE(log.count("[AppState] Spoken language is now "), 1);
        QVERIFY(log.contains("[AppState] Spoken language is now eng"));
        // No request reached the service, which shows that the model on disk was used without a
        // download.
        QVERIFY(host_->requests().isEmpty());
    }

    void aMissingModelIsDownloadedFirst()
    {
        const ModelDescriptor german = host("m-deu", "deu");
        state_->engineSelection = EngineSelection::local;

        state_->selectLanguage(QStringLiteral("deu"));
        QCOMPARE(state_->pendingLanguageCode(), QString("deu"));
        // The progress entry exists as soon as selectLanguage returns, before the event loop has
        // run.
        QVERIFY(models_->progress().contains(german.id));

        // A language without a model while that one is pending: the message shows, the pending
        // choice goes on and clears it when it completes.
        const int generation = state_->languageSelectionGeneration;
        state_->selectLanguage(QStringLiteral("ukr"));
        QCOMPARE(state_->languageSelectionError(), QString("No on-device model is available for Ukrainian."));
        QCOMPARE(state_->pendingLanguageCode(), QString("deu"));
        // The unchanged generation keeps the German choice the current one, so its completion can
        // still set the language below.
        QCOMPARE(state_->languageSelectionGeneration, generation);

        QVERIFY(settle([this] { return !state_->pendingLanguageCode(); }));
        QVERIFY(models_->installedIds().contains(german.id));
        QCOMPARE(state_->preferredLanguageCode(), QString("deu"));
        QCOMPARE(state_->languageSelectionError(), std::nullopt);
    }

    void twoQuickChoicesOnlyTheSecondTakesEffect()
    {
        const ModelDescriptor german = host("m-deu", "deu");
        const ModelDescriptor french = host("m-fra", "fra");
        state_->engineSelection = EngineSelection::local;
        QList<std::optional<QString>> chosen;
        // Records every value set rather than the final one, so a brief change to deu before fra
        // would show up too.
        Subscription watch = state_->preferredLanguageCode.onSet(
            [&chosen](const std::optional<QString>& code) { chosen << code; });

        state_->selectLanguage(QStringLiteral("deu"));
        state_->selectLanguage(QStringLiteral("fra"));
        QCOMPARE(state_->pendingLanguageCode(), QString("fra"));

        // Waiting for the pending code alone could stop too early: French may be done while German
        // still downloads, and the late end of the German choice is the step to be watched.
        QVERIFY(settle([&] {
            return !state_->pendingLanguageCode() && models_->installedIds().contains(german.id) &&
                   models_->unfinishedDownloads() == 0;
        }));
        // Both downloads ran; only the second choice ever set the language.
        QVERIFY(models_->installedIds().contains(french.id));
        QCOMPARE(chosen, (QList<std::optional<QString>>{QString("fra")}));
        QCOMPARE(state_->languageSelectionError(), std::nullopt);
    }

    void aCloudChoiceReplacesAPendingOnDeviceChoice()
    {
        const ModelDescriptor german = host("m-deu", "deu");
        state_->engineSelection = EngineSelection::local;
        state_->selectLanguage(QStringLiteral("deu"));
        QCOMPARE(state_->pendingLanguageCode(), QString("deu"));

        // The engine is changed before the second choice, so fra is handled as a cloud choice and
        // takes effect within the call.
        state_->engineSelection = EngineSelection::cloud;
        state_->selectLanguage(QStringLiteral("fra"));
        QCOMPARE(state_->pendingLanguageCode(), std::nullopt);
        QCOMPARE(state_->preferredLanguageCode(), QString("fra"));

        // The download runs on and installs its model; the outdated choice changes nothing.
        QVERIFY(settle([&] { return models_->installedIds().contains(german.id); }));
        // Seeing the model installed is not enough. The outdated choice may still be waiting, so
        // it gets three more looks before the values are compared.
        for (int i = 0; i < 3; ++i) {
            clock_->clock.advance(0.2);
            QCoreApplication::processEvents();
        }
        QCOMPARE(state_->preferredLanguageCode(), QString("fra"));
        QCOMPARE(state_->pendingLanguageCode(), std::nullopt);
        QCOMPARE(state_->languageSelectionError(), std::nullopt);
    }

    void aFailedDownloadLeavesTheLanguageAndSaysWhy()
    {
        // Only joiner.onnx is missing on the service, so the message must name that file and its
        // status 404.
        host("m-deu", "deu", HostedFile::Serving::missing);
        state_->engineSelection = EngineSelection::local;
        // A value other than deu and other than empty, so both an unwanted switch and an unwanted
        // reset would be seen.
        state_->preferredLanguageCode = QStringLiteral("eng");

        state_->selectLanguage(QStringLiteral("deu"));
        QVERIFY(settle([this] { return !state_->pendingLanguageCode(); }));
        QCOMPARE(state_->languageSelectionError(), QString("Download failed: The server answered joiner.onnx with status 404."));
        QCOMPARE(state_->preferredLanguageCode(), QString("eng"));
    }

    void anInstalledButUnusableModelGivesTheDefaultText()
    {
        // Listed as installed, but without a tokens list the engine cannot use it.
        ModelDescriptor italian = host("m-ita", "ita");
        italian.files.removeLast();
        // host has already put the full descriptor into the catalogue. It is replaced by the
        // shortened copy, so that the choice meets a model with no tokens list.
        models_->catalog = QList<ModelDescriptor>{italian};
        installOnDisk(italian);
        QVERIFY(models_->installedIds().contains(italian.id));
        state_->engineSelection = EngineSelection::local;

        state_->selectLanguage(QStringLiteral("ita"));
        QVERIFY(settle([this] { return !state_->pendingLanguageCode(); }));
        // No download took place, so there is no download error to quote, and the fixed text with
        // the language's name appears instead.
        QCOMPARE(state_->languageSelectionError(), QString("The Italian model could not be downloaded."));
        QCOMPARE(state_->preferredLanguageCode(), std::nullopt);
        QVERIFY(host_->requests().isEmpty());
    }

    void aDeclinedDownloadEndsTheChoiceQuietly()
    {
        ModelDescriptor spanish = host("m-spa", "spa");
        // This hosting value is what makes the choice ask through an alert first. Only the local
        // copy changes here, so the catalogue is assigned again on the next line.
        spanish.hosting = QStringLiteral("third-party");
        models_->catalog = QList<ModelDescriptor>{spanish};
        state_->engineSelection = EngineSelection::local;
        // The prepared answer declines the download. It must be set before selectLanguage, because
        // the alert is shown and answered inside that call.
        desktop_->alerts.answer = 1;

        state_->selectLanguage(QStringLiteral("spa"));
        QCOMPARE(desktop_->alerts.shown.size(), 1);
        QCOMPARE(state_->pendingLanguageCode(), std::nullopt);
        QCOMPARE(state_->languageSelectionError(), std::nullopt);
        QCOMPARE(state_->preferredLanguageCode(), std::nullopt);
        QVERIFY(!models_->progress().contains(spanish.id));
    }

    void aRunningDictationSwitchesModel_data()
    {
        QTest::addColumn<bool>("switchFails");
        QTest::newRow("switched") << false;
        QTest::newRow("the new model does not load") << true;
    }
    void aRunningDictationSwitchesModel()
    {
        QFETCH(bool, switchFails);
        const ModelDescriptor english = host("m-eng", "eng");
        const ModelDescriptor german = host("m-deu", "deu");
        installOnDisk(english);
        installOnDisk(german);
        world_ = std::make_unique<ScriptedWorld>();
        ScriptedWorld& world = *world_;
        // Dereferenced without a check, since installOnDisk has just made the model known as
        // installed.
        const InstalledModel germanFiles = *models_->installedModel(german);
        // Only the German encoder is refused, so the English start still succeeds and the failure
        // falls on the switch itself.
        if (switchFails)
            world.failingEncoders = {germanFiles.files.encoder};
        state_->localEngine = std::make_unique<LocalStreamingEngine>(world.loader());
        QStringList published;
        Subscription partials = state_->localEngine->partialPublisher().subscribe(
            [&published](const QString& text, const bool&) { published << text; });
        // The engine already runs on English before the choice is made, so selectLanguage has to
        // change the model of a running engine.
        await(state_->localEngine->start(*models_->installedModel(english)));
        // The script is given before the audio, because the recognized text comes from it and not
        // from the tone.
        world.script({{"hello"}});
        state_->localEngine->sendAudio(bytes(tone(440, 0.1)));
        state_->localEngine->waitUntilIdle();
        // The state of a running dictation is set by hand, without a real recording. The log
        // capture starts after this, so it holds only what the switch writes.
        state_->engineSelection = EngineSelection::local;
        state_->preferredLanguageCode = QStringLiteral("eng");
        state_->isUsingLocalEngine = true;
        state_->isRecording = true;
        Log::Capture log;

        state_->selectLanguage(QStringLiteral("deu"));
        QVERIFY(settle([this] { return !state_->pendingLanguageCode(); }));
        // The engine's queue is emptied and the event loop is run once, so that texts still on
        // their way reach published before it is read.
        state_->localEngine->waitUntilIdle();
        QCoreApplication::processEvents();

        // A failed switch keeps eng, and its message joins the language's name to the engine's own
        // reason.
        if (switchFails) {
            QCOMPARE(state_->preferredLanguageCode(), QString("eng"));
            QCOMPARE(state_->languageSelectionError(),
                     QString("Could not switch to German: The model m-deu could not be loaded."));
            QCOMPARE(log.count("[AppState] Language switch failed: "), 1);
            QVERIFY(!log.contains("Spoken language is now"));
        } else {
            QCOMPARE(state_->preferredLanguageCode(), QString("deu"));
            QCOMPARE(state_->languageSelectionError(), std::nullopt);
            // The last encoder loaded is the German one, so the engine really changed its model
            // and not just the stored code.
            QCOMPARE(world.loadedEncoders().last(), germanFiles.files.encoder);
            // The text so far stays in the dictation.
            QVERIFY(!published.isEmpty());
            QCOMPARE(published.last(), QString("hello"));
        }
        // The engine is brought to rest while published still exists, since the subscription
        // writes into that local list.
        state_->localEngine->disconnect();
        state_->localEngine->waitUntilIdle();
        partials.cancel();
    }

    // The rows show the precedence: a pending code wins over the preferred one, and without either
    // the device shows eng while the cloud shows Auto. With deu preferred and fra pending, the
    // result is fra and French.
    void theDisplayedLanguage_data()
    {
        QTest::addColumn<EngineSelection>("engine");
        QTest::addColumn<std::optional<QString>>("preferred");
        QTest::addColumn<std::optional<QString>>("pending");
        QTest::addColumn<std::optional<QString>>("code");
        QTest::addColumn<QString>("name");
        const std::optional<QString> none;
        QTest::newRow("on-device, nothing stored") << EngineSelection::local << none << none << std::optional<QString>("eng") << "English";
        QTest::newRow("cloud, nothing stored") << EngineSelection::cloud << none << none << none << "Auto";
        QTest::newRow("cloud, a pending choice") << EngineSelection::cloud << std::optional<QString>("deu")
                                                 << std::optional<QString>("fra") << std::optional<QString>("fra") << "French";
        QTest::newRow("on-device, a code not listed") << EngineSelection::local << std::optional<QString>("xyz") << none
                                                      << std::optional<QString>("xyz") << "XYZ";
    }
    void theDisplayedLanguage()
    {
        QFETCH(EngineSelection, engine);
        QFETCH(std::optional<QString>, preferred);
        QFETCH(std::optional<QString>, pending);
        QFETCH(std::optional<QString>, code);
        QFETCH(QString, name);
        // The values are assigned directly and not through selectLanguage, so no download or
        // activation can disturb the display rule.
        state_->engineSelection = engine;
        state_->preferredLanguageCode = preferred;
        state_->pendingLanguageCode = pending;
        QCOMPARE(state_->displayedLanguageCode(), code);
        QCOMPARE(state_->displayedLanguageName(), name);
    }
};

// The moc include below is needed because the Q_OBJECT class is declared in a source file and not
// in a header.
QTEST_MAIN(AppStateLanguageTest)
#include "AppStateLanguageTest.moc"
