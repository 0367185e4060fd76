// The recogniser library itself: it is opened with the first use, not at start, and a
// library that cannot be opened is reported, not fatal; it loads, reports its version, refuses bad models without
// taking the process down, and runs the synthetic fixture model.

#include "foundation/Log.h"
#include "recognition/SherpaRecognizer.h"
#include "support/SyntheticAudio.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace talvenor;
using talvenor::test::operator+;

namespace {
const QString fixtureDir = QStringLiteral(TALVENOR_FIXTURES_DIR "/synthetic-transducer");
const QStringList fixtureNames{"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"};

TransducerFiles filesIn(const QString& dir)
{
    return {dir + "/encoder.onnx", dir + "/decoder.onnx", dir + "/joiner.onnx", dir + "/tokens.txt"};
}

// Feeds in blocks of 0.1 s, decoding as a dictation does; returns the text seen at each endpoint
// and the open text at the end.
QStringList recognise(RecognizerStream& stream, const std::vector<float>& samples)
{
    QStringList segments;
    for (size_t i = 0; i < samples.size(); i += 1600) {
        stream.acceptWaveform(16000, samples.data() + i, int(std::min<size_t>(1600, samples.size() - i)));
        while (stream.isReady())
            stream.decode();
        if (stream.isEndpoint()) {
            segments << stream.text().trimmed();
            stream.reset();
        }
    }
    segments << stream.text().trimmed();
    return segments;
}
} // namespace

class SherpaLibraryTest : public QObject {
    Q_OBJECT
private slots:
    void isOpenedWithItsFirstUse()
    {
        const auto mapped = [](const char* library) {
            QFile maps(QStringLiteral("/proc/self/maps"));
            return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
        };
        QVERIFY2(!mapped("libsherpa-onnx-c-api"), "mapped before any use");
        QVERIFY2(!mapped("libonnxruntime"), "mapped before any use");
        QVERIFY(SherpaOnnxLibrary::shared());
        QVERIFY(mapped("libsherpa-onnx-c-api"));
        QVERIFY(mapped("libonnxruntime"));
    }

    void aLibraryThatCannotBeOpenedIsReported_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("reason");
        QTest::newRow("the library is missing") << QString("/nonexistent/libsherpa-onnx-c-api.so")
                                                << QString("/nonexistent/libsherpa-onnx-c-api.so: cannot open");
        QTest::newRow("a library without the functions") << QString("libm.so.6")
                                                         << QString("libm.so.6 has no SherpaOnnxGetVersionStr");
    }
    void aLibraryThatCannotBeOpenedIsReported()
    {
        QFETCH(QString, file);
        QFETCH(QString, reason);
        QString error;
        QVERIFY(!SherpaOnnxLibrary::open(file.toLocal8Bit().constData(), &error));
        QVERIFY2(error.startsWith(reason), qPrintable(error));
    }

    void reportsItsVersion() { QCOMPARE(SherpaRecognizer::libraryVersion(), QStringLiteral("1.13.7")); }

    void refusesModelsItCannotLoad_data()
    {
        QTest::addColumn<QString>("damaged");
        QTest::addColumn<QByteArray>("content"); // empty: the file is removed
        QTest::newRow("no files at all") << QString("*") << QByteArray();
        QTest::newRow("encoder missing") << QString("encoder.onnx") << QByteArray();
        QTest::newRow("tokens missing") << QString("tokens.txt") << QByteArray();
        QTest::newRow("encoder is not a model") << QString("encoder.onnx") << QByteArray("this is not a network\n");
        QTest::newRow("joiner is empty") << QString("joiner.onnx") << QByteArray("\0", 1);
        QTest::newRow("decoder cut short") << QString("decoder.onnx") << QByteArray("half");
    }
    void refusesModelsItCannotLoad()
    {
        QFETCH(QString, damaged);
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        if (damaged != QLatin1String("*")) {
            for (const QString& name : fixtureNames)
                QVERIFY(QFile::copy(fixtureDir + '/' + name, dir.filePath(name)));
        }
        if (damaged == QLatin1String("decoder.onnx")) {
            QFile original(fixtureDir + "/decoder.onnx");
            QVERIFY(original.open(QIODevice::ReadOnly));
            content = original.readAll().left(original.size() / 2);
        }
        if (damaged != QLatin1String("*")) {
            QFile::remove(dir.filePath(damaged));
            if (!content.isEmpty()) {
                QFile f(dir.filePath(damaged));
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(content);
            }
        }
        QVERIFY(!SherpaRecognizer::load(filesIn(dir.path())));
        // The process is still here and a good model still loads afterwards.
        QVERIFY(SherpaRecognizer::load(filesIn(fixtureDir)));
    }

    void syntheticModelHearsWordsAndEndpoints()
    {
        auto recognizer = SherpaRecognizer::load(filesIn(fixtureDir));
        QVERIFY(recognizer);
        auto stream = recognizer->createStream();
        QVERIFY(stream);
        const auto audio = test::word("alpha") + test::silence(1.5) + test::word("bravo") + test::word("charlie") +
                           test::word("delta") + test::silence(0.5);
        QCOMPARE(recognise(*stream, audio), (QStringList{"alpha", "bravo charlie delta"}));

        // The same audio gives the same text on a second stream.
        auto again = recognizer->createStream();
        QCOMPARE(recognise(*again, audio), (QStringList{"alpha", "bravo charlie delta"}));
    }

    void silenceAloneEndsInAnEmptySegment()
    {
        auto recognizer = SherpaRecognizer::load(filesIn(fixtureDir));
        QVERIFY(recognizer);
        auto stream = recognizer->createStream();
        // 2.4 s of trailing silence close a segment even when nothing was said.
        QCOMPARE(recognise(*stream, test::silence(2.2)), QStringList{""});
        auto other = recognizer->createStream();
        QCOMPARE(recognise(*other, test::silence(3.0)), (QStringList{"", ""}));
    }
};

QTEST_GUILESS_MAIN(SherpaLibraryTest)
#include "SherpaLibraryTest.moc"
