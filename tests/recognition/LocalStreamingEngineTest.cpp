// The on-device engine's logic over a scripted recogniser: what it publishes and when, how it
// commits, how it treats audio blocks, models and switches.

#include "ScriptedRecognizer.h"

#include "foundation/Log.h"
#include "recognition/LocalStreamingEngine.h"
#include "support/AwaitTask.h"
#include "support/SyntheticAudio.h"

#include <QTest>

#include <qcoro/qcorotask.h>

#include <cstring>
#include <mutex>

using namespace talvenor;
using test::ScriptStep;

namespace {

// Builds four paths from the id. They serve as names here: different ids give different encoder
// paths, by which the tests pick out loads and failures.
InstalledModel model(const QString& id)
{
    const QString dir = QStringLiteral("/models/") + id;
    return {id, {dir + "/encoder.onnx", dir + "/decoder.onnx", dir + "/joiner.onnx", dir + "/tokens.txt"}};
}

// One engine over a scripted recogniser, with everything it publishes written down as
// "text" (open) or "text [c]" (committed).
class Harness {
public:
    // Engine and subscriptions are set up before any audio is sent, so the lists hold everything
    // from the first text on.
    Harness() : engine(std::make_unique<LocalStreamingEngine>(world.loader()))
    {
        partialSub = engine->partialPublisher().subscribe([this](const QString& text, const bool& committed) {
            std::lock_guard l(lock);
            partials << (committed ? text + QStringLiteral(" [c]") : text);
        });
        finalSub = engine->transcriptionPublisher().subscribe([this](const QString& text) {
            std::lock_guard l(lock);
            finals << text;
        });
    }

    // Returns once the start has completed, and passes on its exception if the model does not
    // load.
    void start(const QString& id = QStringLiteral("m1")) { test::await(engine->start(model(id))); }
    // One block of audio: the scripted recogniser decodes one step per block.
    void block(int samples = 1600) { engine->sendAudio(test::bytes(test::tone(440, samples / 16000.0))); }
    QStringList published()
    {
        // Lets the queued blocks finish first, and takes the lock afterwards because the callbacks
        // need it to record their texts.
        engine->waitUntilIdle();
        std::lock_guard l(lock);
        return partials;
    }
    QStringList finalTexts()
    {
        engine->waitUntilIdle();
        std::lock_guard l(lock);
        return finals;
    }

    // Declared before the engine, so it exists when its loader is handed over and is destroyed
    // after the engine has gone. The subscriptions at the end are destroyed first, before the
    // lists they write to.
    test::ScriptedWorld world;
    std::unique_ptr<LocalStreamingEngine> engine;
    std::mutex lock;
    QStringList partials;
    QStringList finals;
    Subscription partialSub;
    Subscription finalSub;
};

} // namespace

class LocalStreamingEngineTest : public QObject {
    Q_OBJECT
private slots:
    void publishesWholeTextsAndSuppressesOpenRepeats()
    {
        Harness h;
        h.start();
        // Each step is a text and, if true, an endpoint. The ten steps give eight published lines:
        // the second "a" is an open repeat, and the empty step after the first endpoint leaves the
        // whole text at "a" again. Steps with an endpoint are published even when the text stays
        // the same.
        h.world.script({{"a"}, {"a"}, {"a", true}, {""}, {"b"}, {"b", true}, {"c"}, {"c", true}, {"", true}, {"d"}});
        for (int i = 0; i < 10; ++i)
            h.block();
        QCOMPARE(h.published(), (QStringList{
                                    "a",
                                    "a [c]",        // committed although the text is unchanged
                                    "a b",          // the empty open text after the endpoint is a repeat
                                    "a b [c]",
                                    "a b c",
                                    "a b c [c]",
                                    "a b c [c]",    // an endpoint with nothing new is still sent
                                    "a b c d",
                                }));
        // The script has four endpoints, after "a", "b", "c" and the empty text, and each must
        // reset the recogniser once.
        QVERIFY(h.world.events().count(QStringLiteral("reset")) == 4);
    }

    void recognisedTextIsTrimmed()
    {
        Harness h;
        h.start();
        // Spaces, tabs and line breaks around each text are removed, and one space joins it to the
        // committed part. The endpoint's "\thello world " becomes "hello world", and " again "
        // then makes "hello world again".
        h.world.script({{"  hello \n"}, {"\thello world ", true}, {" again "}});
        for (int i = 0; i < 3; ++i)
            h.block();
        QCOMPARE(h.published(), (QStringList{"hello", "hello world [c]", "hello world again"}));
    }

    void commitFlushesWithSilenceAndSendsOneFinalText()
    {
        Harness h;
        Log::Capture cap;
        h.start();
        // Three steps for two blocks: the third is left for the decoding that commit itself
        // performs, so the final text shows whether that result is used.
        h.world.script({{"one", true}, {"two"}, {"two three"}});
        h.block();
        h.block();
        h.engine->commit();
        QCOMPARE(h.finalTexts(), QStringList{"one two three"});
        // 1.5 s of zeros, then the end of input, then the drain that took "two three".
        const QStringList events = h.world.events();
        QCOMPARE(events.mid(events.size() - 3), (QStringList{"feed 24000", "finish", "decode"}));
        const std::vector<float> fed = h.world.fed();
        // The last 24000 samples fed, 1.5 s at 16 kHz, must be exact zeros, so the flush adds no
        // sound of its own.
        QVERIFY(std::all_of(fed.end() - 24000, fed.end(), [](float s) { return s == 0.0f; }));
        QVERIFY(cap.contains(QStringLiteral("[LocalStreamingEngine] Final: one two three")));

        // Committed again, and audio in between: nothing more, and the audio is dropped.
        const size_t fedBefore = h.world.fed().size();
        h.block();
        h.engine->commit();
        QCOMPARE(h.finalTexts(), QStringList{"one two three"});
        // The sample count is unchanged, which shows that the late block did not reach the
        // recogniser and that the second commit added no new silence.
        QCOMPARE(h.world.fed().size(), fedBefore);
        QCOMPARE(h.world.misuse(), 0);
    }

    void dictationWithoutSpeechEndsInAnEmptyFinalText()
    {
        Harness h;
        h.start();
        h.engine->commit();
        // One final text that is empty differs from no final text: a listener still learns that
        // the dictation has ended. No partial is published on the way.
        QCOMPARE(h.finalTexts(), QStringList{""});
        QCOMPARE(h.published(), QStringList{});
    }

    void finalLogLineHoldsTheFirst80Characters()
    {
        Harness h;
        Log::Capture cap;
        h.start();
        // 79 letters and one emoji with a skin tone make 80 characters as a reader counts them.
        // The emoji alone takes four UTF-16 units, so the string has 83 units before " tail", and
        // cutting at 80 units would split it.
        const QString longText = QString(79, QLatin1Char('x')) + QStringLiteral("👍🏽 tail");
        h.world.script({{longText}});
        // No block was sent, so the text comes entirely from the decoding during commit.
        h.engine->commit();
        // The limit applies to the log line; the published text keeps its full length.
        QCOMPARE(h.finalTexts(), QStringList{longText});
        QVERIFY(cap.contains(QStringLiteral("[LocalStreamingEngine] Final: ") + QString(79, QLatin1Char('x')) +
                             QStringLiteral("👍🏽")));
        QVERIFY(!cap.contains(QStringLiteral("tail")));
    }

    void audioBlocksAreCutIntoWholeSamples_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("samples");
        QTest::newRow("empty") << 0 << 0;
        QTest::newRow("1 byte") << 1 << 0;
        QTest::newRow("3 bytes") << 3 << 0;
        QTest::newRow("4 bytes") << 4 << 1;
        // The expected count is the byte count divided by four, rounded down: 22 bytes give 5
        // samples, and 1603 bytes in the next row give 400.
        QTest::newRow("4n+2 bytes") << 4 * 5 + 2 << 5;
        QTest::newRow("4n+3 bytes") << 4 * 400 + 3 << 400;
    }
    void audioBlocksAreCutIntoWholeSamples()
    {
        QFETCH(int, bytes);
        QFETCH(int, samples);
        Harness h;
        h.start();
        QByteArray data(bytes, Qt::Uninitialized);
        for (int i = 0; i < bytes / 4; ++i) {
            // Each sample has its own value, 0.25, 0.5, 0.75 and so on, so a shift or a swapped
            // order would show and not just a wrong count.
            const float v = 0.25f * float(i + 1);
            std::memcpy(data.data() + 4 * i, &v, 4);
        }
        // Fills the one to three spare bytes with a nonzero value. Together with the loop above
        // this sets every byte of the uninitialised array.
        for (int i = (bytes / 4) * 4; i < bytes; ++i)
            data[i] = char(0x7f);
        h.engine->sendAudio(data);
        h.engine->waitUntilIdle();
        const std::vector<float> fed = h.world.fed();
        QCOMPARE(int(fed.size()), samples);
        for (int i = 0; i < samples; ++i)
            QCOMPARE(fed[size_t(i)], 0.25f * float(i + 1));
        // A block without a single whole sample must not reach the recogniser at all, not even as
        // an empty block.
        QCOMPARE(h.world.blocks().size(), size_t(samples > 0 ? 1 : 0));
    }

    void audioOutsideADictationIsDropped()
    {
        Harness h;
        h.block(); // before any start
        // The block sent before this start must not be held back and fed to the new dictation.
        h.start();
        h.engine->disconnect();
        h.block(); // after disconnect
        h.engine->commit(); // not running: no final text
        QCOMPARE(h.finalTexts(), QStringList{});
        // Covers both dropped blocks at once: neither the early nor the late one may have been
        // fed.
        QVERIFY(h.world.fed().empty());
    }

    void disconnectDropsTheTextAndCommitBeforeItStillDelivers()
    {
        Harness h;
        h.start();
        // One committed and one open text, so the final shows that commit takes both parts: "kept"
        // and "pending" become "kept pending".
        h.world.script({{"kept", true}, {"pending"}});
        h.block();
        h.block();
        h.engine->commit();
        h.engine->disconnect(); // queued behind the commit
        QCOMPARE(h.finalTexts(), QStringList{"kept pending"});

        h.start();
        h.world.script({{"dropped", true}});
        h.block();
        h.engine->disconnect();
        // Now the order is reversed. The disconnect has already ended the dictation, so this
        // commit finds nothing running and the list of finals stays as it was.
        h.engine->commit();
        QCOMPARE(h.finalTexts(), QStringList{"kept pending"});
        // A new dictation starts from nothing.
        h.start();
        h.world.script({{"fresh"}});
        h.block();
        // Neither "dropped" nor the earlier "kept pending" may appear in front of the new text.
        QCOMPARE(h.published().last(), QStringLiteral("fresh"));
    }

    void eachDictationGetsAFreshStreamAndTheModelLoadsOnce()
    {
        Harness h;
        Log::Capture cap;
        h.start();
        h.world.script({{"first"}});
        h.block();
        h.engine->commit();
        h.start();
        h.world.script({{"second"}});
        h.block();
        h.engine->commit();
        QCOMPARE(h.finalTexts(), (QStringList{"first", "second"}));
        // The model outlives the dictation, while the streams do not: one load serves both starts,
        // and after the second commit no stream is left alive.
        QCOMPARE(h.world.loadedEncoders().size(), 1);
        QCOMPARE(cap.count(QStringLiteral("[LocalStreamingEngine] Loaded m1 in ")), 1);
        // The finished stream was never fed again: the second dictation had its own.
        QCOMPARE(h.world.streamsCreated(), 2);
        QCOMPARE(h.world.streamsAlive(), 0);
        QCOMPARE(h.world.misuse(), 0);
        // One end of input per dictation, each on its own stream.
        QCOMPARE(h.world.events().count(QStringLiteral("finish")), 2);
    }

    void aModelThatFailsToLoadIsReportedAndChangesNothing()
    {
        Harness h;
        // Failures are chosen by encoder path, and the path must be listed before the start that
        // is meant to fail.
        h.world.failingEncoders << model(QStringLiteral("bad")).files.encoder;
        try {
            h.start(QStringLiteral("bad"));
            QFAIL("the start succeeded");
        } catch (const LocalEngineError& e) {
            QCOMPARE(e.kind(), LocalEngineError::Case::modelFailedToLoad);
            QCOMPARE(e.modelId(), QStringLiteral("bad"));
            QCOMPARE(e.description(), QStringLiteral("The model bad could not be loaded."));
        }
        h.block();
        h.engine->commit();
        // The failed start must leave the engine idle. A running dictation would have answered the
        // commit with at least an empty final text.
        QCOMPARE(h.finalTexts(), QStringList{});

        // A loaded model survives a failed start of another one.
        h.start(QStringLiteral("m1"));
        h.engine->commit();
        QVERIFY_THROWS_EXCEPTION(LocalEngineError, h.start(QStringLiteral("bad")));
        // The recogniser for m1 must still be there after the failed attempt, so a new model has
        // to load before the old one is given up.
        QCOMPARE(h.world.recognizersAlive(), 1);
        h.start(QStringLiteral("m1"));
        // The last start reuses m1. The list counts successful loads, so it holds m1 once and no
        // entry for "bad".
        QCOMPARE(h.world.loadedEncoders().size(), 1);
    }

    void switchingKeepsTheTextSoFar()
    {
        Harness h;
        Log::Capture cap;
        h.start(QStringLiteral("m1"));
        // Leaves "hello" committed and "world" open at the moment of the switch, so both kinds of
        // text have to be carried over.
        h.world.script({{"hello", true}, {"world"}});
        h.block();
        h.block();
        test::await(h.engine->switchModel(model(QStringLiteral("m2"))));
        // "hello world" has 5 + 1 + 5 = 11 characters, so the open word is kept along with the
        // committed one.
        QVERIFY(cap.contains(QStringLiteral("[LocalStreamingEngine] Switched to m2, keeping 11 characters")));
        h.world.script({{"again"}});
        h.block();
        h.engine->commit();
        // The third entry comes from the switch itself: the open text is published again as
        // committed, and the new model's words are appended after it.
        QCOMPARE(h.published(), (QStringList{"hello [c]", "hello world", "hello world [c]", "hello world again"}));
        QCOMPARE(h.finalTexts(), QStringList{"hello world again"});
        QCOMPARE(h.world.loadedEncoders(), (QStringList{model("m1").files.encoder, model("m2").files.encoder}));
        // After the switch the recogniser for m1 must have been released, leaving the one for m2.
        QCOMPARE(h.world.recognizersAlive(), 1);
        QCOMPARE(h.world.misuse(), 0);
    }

    void switchingDoesNothingWhenIdleOrToTheSameModel()
    {
        Harness h;
        Log::Capture cap;
        test::await(h.engine->switchModel(model(QStringLiteral("m2")))); // nothing runs
        h.start(QStringLiteral("m1"));
        h.world.script({{"text"}});
        h.block();
        // The model named here is already running, so the open "text" must neither be committed
        // nor published again.
        test::await(h.engine->switchModel(model(QStringLiteral("m1"))));
        h.engine->commit();
        test::await(h.engine->switchModel(model(QStringLiteral("m2")))); // committed: nothing runs
        QCOMPARE(h.published(), QStringList{"text"});
        // Just m1 was loaded. The two switches made while idle must not even load m2 for later
        // use.
        QCOMPARE(h.world.loadedEncoders().size(), 1);
        QVERIFY(!cap.contains(QStringLiteral("Switched")));
    }

    void switchingWithNoTextPublishesNothing()
    {
        Harness h;
        h.start(QStringLiteral("m1"));
        test::await(h.engine->switchModel(model(QStringLiteral("m2"))));
        h.world.script({{"new"}});
        h.block();
        // With no text to carry over, the switch must not publish an empty committed line before
        // the first word.
        QCOMPARE(h.published(), QStringList{"new"});
    }

    void aFailedSwitchGoesOnWithTheOldModel()
    {
        Harness h;
        h.world.failingEncoders << model(QStringLiteral("bad")).files.encoder;
        h.start(QStringLiteral("m1"));
        h.world.script({{"one", true}, {"two"}});
        h.block();
        h.block();
        // The error reaches the caller, but the dictation on m1 keeps its stream and its texts.
        QVERIFY_THROWS_EXCEPTION(LocalEngineError, test::await(h.engine->switchModel(model(QStringLiteral("bad")))));
        h.world.script({{"two more"}});
        h.block();
        h.engine->commit();
        // "two" is still open after the failed switch, so the next step replaces it and "one two
        // more" follows. A successful switch would have put "one two [c]" in between.
        QCOMPARE(h.published(), (QStringList{"one [c]", "one two", "one two more"}));
        QCOMPARE(h.finalTexts(), QStringList{"one two more"});
    }

    void theStreamIsReleasedBeforeItsRecognizer()
    {
        Harness h;
        h.start(QStringLiteral("m1"));
        h.block();
        // Makes the engine replace a stream and its recogniser in the middle of a dictation;
        // destroying the engine below does the same at the end.
        test::await(h.engine->switchModel(model(QStringLiteral("m2"))));
        // Destroys the engine while the scripted world lives on, so the counters can still be read
        // afterwards.
        h.engine.reset();
        QCOMPARE(h.world.recognizersAlive(), 0);
        QCOMPARE(h.world.streamsAlive(), 0);
        QCOMPARE(h.world.misuse(), 0);
    }
};

QTEST_GUILESS_MAIN(LocalStreamingEngineTest)
#include "LocalStreamingEngineTest.moc"
