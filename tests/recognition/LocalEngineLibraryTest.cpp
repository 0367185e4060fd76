// The on-device engine over the real recogniser library and the synthetic fixture model.

#include "foundation/Log.h"
#include "recognition/LocalStreamingEngine.h"
#include "support/AwaitTask.h"
#include "support/SyntheticAudio.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <mutex>

using namespace talvenor;
using talvenor::test::operator+;

namespace {

const QString fixtureDir = QStringLiteral(TALVENOR_FIXTURES_DIR "/synthetic-transducer");

// The id is free to choose and separate from the files, so one test can offer the same model under
// two names. The file order is encoder, decoder, joiner, tokens.
InstalledModel modelIn(const QString& id, const QString& dir)
{
    return {id, {dir + "/encoder.onnx", dir + "/decoder.onnx", dir + "/joiner.onnx", dir + "/tokens.txt"}};
}

// Records everything the engine publishes, with " [c]" appended to committed partials. The
// callbacks may run on another thread than the test, so both lists are guarded by the mutex.
class Listener {
public:
    explicit Listener(LocalStreamingEngine& engine) : engine_(engine)
    {
        a_ = engine.partialPublisher().subscribe([this](const QString& text, const bool& committed) {
            std::lock_guard l(lock_);
            partials_ << (committed ? text + QStringLiteral(" [c]") : text);
        });
        b_ = engine.transcriptionPublisher().subscribe([this](const QString& text) {
            std::lock_guard l(lock_);
            finals_ << text;
        });
    }
    // Feeds in 0.1 s blocks, as the capture does.
    void speak(const std::vector<float>& audio)
    {
        // 1600 samples are 0.1 s at 16 kHz. The last block may be shorter: 4000 samples are sent
        // as 1600, 1600 and 800.
        for (size_t i = 0; i < audio.size(); i += 1600)
            engine_.sendAudio(test::bytes(std::vector<float>(audio.begin() + long(i),
                                                             audio.begin() + long(std::min(audio.size(), i + 1600)))));
    }
    QStringList partials()
    {
        // Waits before taking the lock. The callbacks need the same lock, so waiting while holding
        // it could block the engine's remaining work for good.
        engine_.waitUntilIdle();
        std::lock_guard l(lock_);
        return partials_;
    }
    QStringList finals()
    {
        engine_.waitUntilIdle();
        std::lock_guard l(lock_);
        return finals_;
    }

private:
    LocalStreamingEngine& engine_;
    std::mutex lock_;
    QStringList partials_;
    QStringList finals_;
    // Declared last and therefore destroyed first, before the lists and the mutex that their
    // callbacks use.
    Subscription a_, b_;
};

} // namespace

class LocalEngineLibraryTest : public QObject {
    Q_OBJECT
private slots:
    void twoDictationsInARowOnOneEngine()
    {
        Log::Capture cap;
        LocalStreamingEngine engine;
        Listener listener(engine);
        const InstalledModel model = modelIn(QStringLiteral("synthetic"), fixtureDir);

        test::await(engine.start(model));
        // The long pause lets the recogniser end the first utterance by itself, which gives the
        // committed "alpha", while "bravo" is still open when the commit comes.
        listener.speak(test::word("alpha") + test::silence(1.5) + test::word("bravo"));
        engine.commit();
        QCOMPARE(listener.finals(), QStringList{"alpha bravo"});
        QVERIFY(listener.partials().contains(QStringLiteral("alpha [c]")));
        // The last partial has no mark: commit delivers its result through the final publisher
        // instead of committing another partial.
        QCOMPARE(listener.partials().last(), QStringLiteral("alpha bravo"));

        // The second dictation is heard as freshly as the first.
        test::await(engine.start(model));
        listener.speak(test::word("charlie") + test::word("delta"));
        engine.commit();
        // The list holds the finals of both dictations. The second entry must not begin with the
        // words of the first.
        QCOMPARE(listener.finals(), (QStringList{"alpha bravo", "charlie delta"}));
        // Both starts name the same model, so the second one must reuse what is already loaded.
        QCOMPARE(cap.count(QStringLiteral("[LocalStreamingEngine] Loaded synthetic in ")), 1);
        QVERIFY(cap.contains(QStringLiteral("[LocalStreamingEngine] Final: charlie delta")));
    }

    void wordsAtTheVeryEndAreFlushedByCommit()
    {
        LocalStreamingEngine engine;
        Listener listener(engine);
        test::await(engine.start(modelIn(QStringLiteral("synthetic"), fixtureDir)));
        // Too short for the recogniser to decode before the flush.
        listener.speak(test::word("delta", 0.1));
        engine.commit();
        QCOMPARE(listener.finals(), QStringList{"delta"});
    }

    void aCorruptModelIsRefusedWithTheError()
    {
        QTemporaryDir dir;
        // The other three files are good copies, so the refusal can be due to the encoder alone.
        for (const QString name : {"decoder.onnx", "joiner.onnx", "tokens.txt"})
            QVERIFY(QFile::copy(fixtureDir + '/' + name, dir.filePath(name)));
        QFile encoder(dir.filePath(QStringLiteral("encoder.onnx")));
        QVERIFY(encoder.open(QIODevice::WriteOnly));
        // The file exists and has a size but holds one repeated byte, so this tests unusable
        // content rather than an absent file.
        encoder.write(QByteArray(4096, '\x5a'));
        // Closed before the engine starts, so that the buffered bytes are on disk when the file is
        // read.
        encoder.close();

        LocalStreamingEngine engine;
        Listener listener(engine);
        try {
            test::await(engine.start(modelIn(QStringLiteral("broken-model"), dir.path())));
            QFAIL("a corrupt model was accepted");
        } catch (const LocalEngineError& e) {
            QCOMPARE(e.description(), QStringLiteral("The model broken-model could not be loaded."));
        }
        listener.speak(test::word("alpha"));
        engine.commit();
        // After a refused start no dictation is running, so the commit must produce no final text,
        // not even an empty one.
        QCOMPARE(listener.finals(), QStringList{});

        // The engine still works with a good model afterwards.
        test::await(engine.start(modelIn(QStringLiteral("synthetic"), fixtureDir)));
        listener.speak(test::word("bravo"));
        engine.commit();
        QCOMPARE(listener.finals(), QStringList{"bravo"});
    }

    void switchingModelsKeepsTheText()
    {
        QTemporaryDir copy;
        // The second model is a copy in another directory: its id and paths differ, but it
        // recognises the same words.
        for (const QString name : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"})
            QVERIFY(QFile::copy(fixtureDir + '/' + name, copy.filePath(name)));
        Log::Capture cap;
        LocalStreamingEngine engine;
        Listener listener(engine);
        test::await(engine.start(modelIn(QStringLiteral("first"), fixtureDir)));
        listener.speak(test::word("alpha") + test::word("bravo") + test::silence(0.3));
        test::await(engine.switchModel(modelIn(QStringLiteral("second"), copy.path())));
        // "alpha bravo" is 5 + 1 + 5 = 11 characters, the text carried over to the new model.
        QVERIFY(cap.contains(QStringLiteral("[LocalStreamingEngine] Switched to second, keeping 11 characters")));
        listener.speak(test::word("charlie"));
        engine.commit();
        // The text heard before the switch must appear as committed, since the new model cannot
        // revise what it has not heard.
        QVERIFY(listener.partials().contains(QStringLiteral("alpha bravo [c]")));
        QCOMPARE(listener.finals(), QStringList{"alpha bravo charlie"});
    }
};

QTEST_GUILESS_MAIN(LocalEngineLibraryTest)
#include "LocalEngineLibraryTest.moc"
