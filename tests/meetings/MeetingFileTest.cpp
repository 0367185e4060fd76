// The recording as a real file: encoded by the FFmpeg writer, which the program opens as a
// module with its first file, decoded back by FFmpeg.

#include "ffmpeg/FfmpegAudioFileWriter.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "meetings/MeetingFiles.h"
#include "meetings/MeetingRecorder.h"
#include "support/AwaitTask.h"
#include "AudioFileCheck.h"
#include "FakeTimedSource.h"

#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

using namespace talvenor;
using talvenor::test::FakeSource;
using namespace talvenor::test;

namespace {

// The phase comes from the absolute position `from + i` at 16000 samples a second, so blocks made
// with `from` = 0, 320, 640 join without a click. A tone that restarted in each block would smear
// its spectrum and spoil the amplitude checks. `count` must not be negative: it is cast to size_t.
std::vector<float> tone(int64_t from, int count, double hz, float amplitude)
{
    std::vector<float> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        out[size_t(i)] = amplitude * float(std::sin(2 * M_PI * hz * double(from + i) / 16000));
    return out;
}

// Linux lists the path of each mapped file in /proc/self/maps, so a library opened at run time
// shows up there by name. A maps file that cannot be opened also gives false, the same answer as
// "not mapped".
bool mappedHere(const char* library)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

// The encoder module as the program installs it: beside the program, in the build tree.
const QString encoderModule = QStringLiteral(TALVENOR_PROGRAM_DIR "/") + QLatin1String(AudioFileWriter::moduleFileName);

} // namespace

class MeetingFileTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first test. The module setting is shared by the whole process, so a
    // test that installs something else has to install `encoderModule` again before it ends.
    void initTestCase() { AudioFileWriter::installModule(encoderModule); }

    // Has to stay the first test: Qt Test runs the slots in the order of their declaration, and an
    // earlier one that made a writer would already have mapped the module.
    void theEncoderModuleOpensWithTheFirstFile()
    {
        QVERIFY2(!mappedHere("talvenor-meetingfile.so"), "opened before any file was made");
        QTemporaryDir dir;
        const QString path = dir.filePath("first.m4a");
        // O_EXCL makes sure the file is new. From makeWriter on, the descriptor belongs to the
        // writer, so the test never closes it.
        const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
        QVERIFY(fd >= 0);
        QString error;
        auto writer = AudioFileWriter::makeWriter(fd, AudioFileSettings{}, &error);
        QVERIFY2(writer, qPrintable(error));
        QVERIFY(mappedHere("talvenor-meetingfile.so"));
        // One second of audio, with the tone on the left and silence on the right: swapped or
        // mixed channels would show in the amplitudes below.
        const std::vector<float> samples = tone(0, 16000, 440, 0.4f);
        const std::vector<float> silence(samples.size(), 0.0f);
        const float* channels[] = {samples.data(), silence.data()};
        QCOMPARE(writer->write(channels, int(samples.size())), QString());
        // An empty string means success. The file is finished and the writer gone before the
        // decoder opens the path.
        QCOMPARE(writer->finish(), QString());
        writer.reset();

        const Decoded d = decode(path);
        QVERIFY2(d.error.isEmpty(), qPrintable(d.error));
        QCOMPARE(d.codec, int(AV_CODEC_ID_AAC));
        QCOMPARE(d.channels, 2);
        // 8000 samples from 4000 on cover 0.25 s to 0.75 s, clear of both ends of the file. The
        // tone went in at 0.4, so 0.3 leaves room for what lossy coding changes.
        QVERIFY(amplitudeAt(d.left, 4000, 8000, 440) > 0.3);
        QVERIFY(amplitudeAt(d.right, 4000, 8000, 440) < 0.01);
    }

    void anEncoderModuleThatDoesNotLoadFailsEachFileClearly_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("the module is missing") << false;
        QTest::newRow("the module is not a library") << true;
    }

    void anEncoderModuleThatDoesNotLoadFailsEachFileClearly()
    {
        QFETCH(bool, exists);
        QTemporaryDir dir;
        const QString module = dir.filePath(QLatin1String(AudioFileWriter::moduleFileName));
        // Without the file the load fails because nothing is there; with it, the path exists but
        // holds plain text that the loader rejects. Both must end in the same kind of error.
        if (exists) {
            QFile file(module);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not an ELF file\n");
        }
        Log::Capture log;
        AudioFileWriter::installModule(module);
        // Two attempts, because the error and the log follow different rules: each failed call has
        // to fill `error` and close its descriptor, while the log gets one line for both.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const QString path = dir.filePath(QStringLiteral("meeting-%1.m4a").arg(attempt));
            const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
            QVERIFY(fd >= 0);
            QString error;
            QVERIFY(!AudioFileWriter::makeWriter(fd, AudioFileSettings{}, &error));
            QVERIFY2(error.startsWith("The audio file encoder could not be loaded: ") && error.contains(module),
                     qPrintable(error));
            // The descriptor was the writer's to close.
            QCOMPARE(::fcntl(fd, F_GETFD), -1);
        }
        const QStringList lines = log.lines().filter("could not be loaded");
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith("[MeetingRecorder] The audio file encoder could not be loaded: "),
                 qPrintable(lines.first()));
        // The later recording test takes its writer from the installed module.
        AudioFileWriter::installModule(encoderModule);
    }

    void recordingDecodesBackWithBothChannels_data()
    {
        QTest::addColumn<bool>("systemPlays");
        QTest::newRow("microphone and system audio") << true;
        QTest::newRow("microphone alone") << false;
    }

    void recordingDecodesBackWithBothChannels()
    {
        QFETCH(bool, systemPlays);
        // Declared before the recorder, so destroyed after it: the recorder goes while the clock,
        // the log capture and the folder still exist.
        VirtualClock::Installed clock;
        Log::Capture log;
        QTemporaryDir dir;
        MeetingRecorder::Parts parts;
        auto mic = std::make_unique<FakeSource>();
        auto sys = std::make_unique<FakeSource>();
        // Plain pointers are taken before ownership moves into `parts` and on into the recorder.
        // They let the test feed the sources, and must not be used once the recorder has let go of
        // them.
        FakeSource* microphone = mic.get();
        FakeSource* system = sys.get();
        parts.microphone = std::move(mic);
        parts.system = std::move(sys);
        const QString folder = dir.filePath("talvenor-meetings");
        parts.createFile = [folder] { return MeetingFiles::createIn(folder, 1800000000); };
        MeetingRecorder recorder(std::move(parts)); // the installed writer: the program's module
        test::await(recorder.start());
        QVERIFY(mappedHere("talvenor-meetingfile.so"));

        // Three seconds: the microphone says 440 Hz, the system plays 1000 Hz, 5 ms later.
        constexpr int block = 320;
        // 150 blocks of 320 samples, 20 ms each, make 3 s or 48000 frames. When the system is
        // silent its source sends nothing at all, and the file must still have a right channel.
        for (int k = 0; k < 150; ++k) {
            const double time = 50.0 + k * 0.02;
            if (systemPlays)
                system->send(tone(int64_t(k) * block, block, 1000, 0.4f), time + 0.005);
            microphone->send(tone(int64_t(k) * block, block, 440, 0.4f), time);
            recorder.processDeliveries();
        }
        const auto url = test::await(recorder.stop());
        QVERIFY(url);
        // 150 * 320 = 48000: the 5 ms lag of the system audio neither lengthens nor shortens the
        // recording.
        QCOMPARE(recorder.framesWritten(), 48000);

        const Decoded d = decode(*url);
        QVERIFY2(d.error.isEmpty(), qPrintable(d.error));
        QCOMPARE(d.codec, int(AV_CODEC_ID_AAC));
        QCOMPARE(d.sampleRate, 16000);
        QCOMPARE(d.channels, 2);
        // The length the recorder wrote after the encoder's 1024 priming samples (a file written
        // in fragments has no edit list to hide them), give or take the encoder's last frame.
        QVERIFY2(std::abs(int64_t(d.left.size()) - 48000 - 1024) <= 1024, qPrintable(QString::number(d.left.size())));

        // The last 1.5 s: the first second is spent nudging the late system audio into step.
        const size_t from = 24000, count = 16000;
        // The window runs from 1.5 s to 2.5 s. In its 16000 samples both 440 Hz and 1000 Hz
        // complete whole cycles, which keeps either tone out of the other's measurement.
        QVERIFY(amplitudeAt(d.left, from, count, 440) > 0.3);
        QVERIFY(amplitudeAt(d.left, from, count, 1000) < 0.02);
        if (systemPlays) {
            QVERIFY(amplitudeAt(d.right, from, count, 1000) > 0.3);
            QVERIFY(amplitudeAt(d.right, from, count, 440) < 0.02);
        } else {
            QVERIFY(amplitudeAt(d.right, from, count, 1000) < 0.01);
            QVERIFY(amplitudeAt(d.right, from, count, 440) < 0.01);
        }
        // 0x0077 covers Qt's permission bits for group and others; none may be set, so only the
        // owner can read a recording.
        QCOMPARE(QFileInfo(*url).permissions() & 0x0077, QFile::Permissions());
    }

    void writerReportsAFileItCannotWrite()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("read-only.m4a");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        QString error;
        // Calls the FFmpeg factory directly, past the installed module, with a descriptor that is
        // open for reading only. The failure has to come back as an error when the writer is made,
        // not at a later write.
        auto writer = makeFfmpegAudioFileWriter(fd, AudioFileSettings{}, &error);
        QVERIFY(!writer);
        QVERIFY2(error.startsWith("Could not"), qPrintable(error));
    }

    void withoutAnEncoderTheFactoryFailsClearly()
    {
        // An empty factory stands for a build with no encoder. No file is needed, so -1 serves as
        // the descriptor.
        AudioFileWriter::installFactory({});
        QString error;
        QVERIFY(!AudioFileWriter::makeWriter(-1, AudioFileSettings{}, &error));
        QCOMPARE(error, QStringLiteral("This build has no audio file encoder"));
        AudioFileWriter::installModule(encoderModule);
    }
};

QTEST_GUILESS_MAIN(MeetingFileTest)
#include "MeetingFileTest.moc"
