// The recording as a real file: encoded by the FFmpeg writer, decoded back by FFmpeg.

#include "ffmpeg/FfmpegAudioFileWriter.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "meetings/MeetingFiles.h"
#include "meetings/MeetingRecorder.h"
#include "support/AwaitTask.h"
#include "FakeTimedSource.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

using namespace talvenor;
using talvenor::test::FakeSource;

namespace {

struct Decoded {
    QString error;
    int codec = 0;
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> left, right;
};

// Reads every sample of the file's audio stream back, as planar float.
Decoded decode(const QString& path)
{
    Decoded d;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.toLocal8Bit().constData(), nullptr, nullptr) < 0) {
        d.error = "cannot open";
        return d;
    }
    avformat_find_stream_info(format, nullptr);
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        d.error = "no audio stream";
        avformat_close_input(&format);
        return d;
    }
    const AVCodecParameters* par = format->streams[index]->codecpar;
    d.codec = par->codec_id;
    d.sampleRate = par->sample_rate;
    d.channels = par->ch_layout.nb_channels;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, par);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            if (frame->format != AV_SAMPLE_FMT_FLTP || frame->ch_layout.nb_channels != 2) {
                d.error = "unexpected decoded format";
                return;
            }
            // Priming samples the container says to skip are cut by the demuxer's side data.
            const auto* l = reinterpret_cast<const float*>(frame->data[0]);
            const auto* r = reinterpret_cast<const float*>(frame->data[1]);
            d.left.insert(d.left.end(), l, l + frame->nb_samples);
            d.right.insert(d.right.end(), r, r + frame->nb_samples);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index && avcodec_send_packet(ctx, packet) == 0)
            drain();
        av_packet_unref(packet);
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    avformat_close_input(&format);
    return d;
}

// Power of one frequency in a stretch of samples (Goertzel), as an amplitude.
double amplitudeAt(const std::vector<float>& x, size_t from, size_t count, double hz, double rate = 16000)
{
    const double w = 2 * M_PI * hz / rate;
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < from + count && i < x.size(); ++i) {
        const double s = x[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / double(count);
}

std::vector<float> tone(int64_t from, int count, double hz, float amplitude)
{
    std::vector<float> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        out[size_t(i)] = amplitude * float(std::sin(2 * M_PI * hz * double(from + i) / 16000));
    return out;
}

} // namespace

class MeetingFileTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { installFfmpegAudioFileWriter(); }

    void recordingDecodesBackWithBothChannels_data()
    {
        QTest::addColumn<bool>("systemPlays");
        QTest::newRow("microphone and system audio") << true;
        QTest::newRow("microphone alone") << false;
    }

    void recordingDecodesBackWithBothChannels()
    {
        QFETCH(bool, systemPlays);
        VirtualClock::Installed clock;
        Log::Capture log;
        QTemporaryDir dir;
        MeetingRecorder::Parts parts;
        auto mic = std::make_unique<FakeSource>();
        auto sys = std::make_unique<FakeSource>();
        FakeSource* microphone = mic.get();
        FakeSource* system = sys.get();
        parts.microphone = std::move(mic);
        parts.system = std::move(sys);
        const QString folder = dir.filePath("talvenor-meetings");
        parts.createFile = [folder] { return MeetingFiles::createIn(folder, 1800000000); };
        MeetingRecorder recorder(std::move(parts)); // the installed (FFmpeg) writer
        test::await(recorder.start());

        // Three seconds: the microphone says 440 Hz, the system plays 1000 Hz, 5 ms later.
        constexpr int block = 320;
        for (int k = 0; k < 150; ++k) {
            const double time = 50.0 + k * 0.02;
            if (systemPlays)
                system->send(tone(int64_t(k) * block, block, 1000, 0.4f), time + 0.005);
            microphone->send(tone(int64_t(k) * block, block, 440, 0.4f), time);
            recorder.processDeliveries();
        }
        const auto url = test::await(recorder.stop());
        QVERIFY(url);
        QCOMPARE(recorder.framesWritten(), 48000);

        const Decoded d = decode(*url);
        QVERIFY2(d.error.isEmpty(), qPrintable(d.error));
        QCOMPARE(d.codec, int(AV_CODEC_ID_AAC));
        QCOMPARE(d.sampleRate, 16000);
        QCOMPARE(d.channels, 2);
        // The length the recorder wrote, give or take the encoder's last frame.
        QVERIFY2(std::abs(int64_t(d.left.size()) - 48000) <= 1024, qPrintable(QString::number(d.left.size())));

        // The last 1.5 s: the first second is spent nudging the late system audio into step.
        const size_t from = 24000, count = 16000;
        QVERIFY(amplitudeAt(d.left, from, count, 440) > 0.3);
        QVERIFY(amplitudeAt(d.left, from, count, 1000) < 0.02);
        if (systemPlays) {
            QVERIFY(amplitudeAt(d.right, from, count, 1000) > 0.3);
            QVERIFY(amplitudeAt(d.right, from, count, 440) < 0.02);
        } else {
            QVERIFY(amplitudeAt(d.right, from, count, 1000) < 0.01);
            QVERIFY(amplitudeAt(d.right, from, count, 440) < 0.01);
        }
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
        auto writer = makeFfmpegAudioFileWriter(fd, AudioFileSettings{}, &error);
        QVERIFY(!writer);
        QVERIFY2(error.startsWith("Could not"), qPrintable(error));
    }

    void withoutAnEncoderTheFactoryFailsClearly()
    {
        AudioFileWriter::installFactory({});
        QString error;
        QVERIFY(!AudioFileWriter::makeWriter(-1, AudioFileSettings{}, &error));
        QCOMPARE(error, QStringLiteral("This build has no audio file encoder"));
        installFfmpegAudioFileWriter();
    }
};

QTEST_GUILESS_MAIN(MeetingFileTest)
#include "MeetingFileTest.moc"
