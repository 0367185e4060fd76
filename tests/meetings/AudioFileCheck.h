/*
 * Decodes a whole audio file into two float channels and measures how strong a chosen frequency is
 * in a stretch of one of them. A test first checks the error of the decoded result, since a failed
 * open or an unexpected sample format is reported there and not thrown. It then passes the left or
 * right channel to the tone measurement, with the rate the samples were recorded at.
 */
#pragma once

// Reads a recording back through FFmpeg, and measures a tone in it.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QString>

#include <algorithm>
#include <cmath>
#include <vector>

namespace talvenor::test {

struct Decoded {
    QString error;
    int codec = 0;
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> left, right;
};

// Reads every sample of the file's audio stream back, as planar float.
inline Decoded decode(const QString& path)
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
    // One packet can yield no frame or several, so this takes frames until the decoder has none
    // ready. Only planar stereo float passes, because the copy below reads one plane for each
    // side.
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
    // A null packet tells the decoder that the input has ended; without it, the frames it still
    // holds back would be missing from the end.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    avformat_close_input(&format);
    return d;
}

// Power of one frequency in a stretch of samples (Goertzel), as an amplitude.
inline double amplitudeAt(const std::vector<float>& x, size_t from, size_t count, double hz, double rate = 16000)
{
    const double w = 2 * M_PI * hz / rate;
    double s1 = 0, s2 = 0;
    // Stops at the end of x, while the divisor below stays count, so a stretch that runs past the
    // end reads too low.
    for (size_t i = from; i < from + count && i < x.size(); ++i) {
        const double s = x[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    // A sine of amplitude A over N samples gives a root of about A * N / 2: 0.4 over 16000 samples
    // gives 3200, and 2 * 3200 / 16000 is 0.4 again. Rounding can push the power just below zero,
    // where the root would be NaN.
    return 2 * std::sqrt(std::max(power, 0.0)) / double(count);
}

} // namespace talvenor::test
