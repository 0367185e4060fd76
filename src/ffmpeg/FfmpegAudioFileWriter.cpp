/*
 * Encodes planar float audio to AAC and writes it as fragmented MPEG-4 to a file descriptor it is
 * given. After a successful open, write queues samples in a FIFO and takes them out in whole
 * encoder frames; each goes through encodeFromFifo and send to the muxer, whose bytes come back
 * through writePacket to the descriptor. A failed system write is kept in ioErrno_, so write and
 * finish can report it. finish drains what is left and closes the descriptor, and the destructor
 * runs it if the caller did not.
 */
#include "ffmpeg/FfmpegAudioFileWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace talvenor {

namespace {

QString avText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

class FfmpegWriter final : public AudioFileWriter {
public:
    // The writer owns fd from here on: finish or release closes it, even when open fails.
    explicit FfmpegWriter(int fd) : fd_(fd) {}
    // An error from this finish is lost, so a caller that needs to know the file is complete calls
    // finish itself first.
    ~FfmpegWriter() override
    {
        finish();
        release();
    }

    QString open(const AudioFileSettings& settings)
    {
        channels_ = settings.channels;
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec)
            return QStringLiteral("FFmpeg has no AAC encoder");
        // The name is only a label for the muxer: no file is opened by it, as all output goes
        // through io_.
        if (int rc = avformat_alloc_output_context2(&format_, nullptr, "ipod", "meeting.m4a"); rc < 0 || !format_)
            return QStringLiteral("Could not set up the MPEG-4 audio file: ") + avText(rc);

        constexpr int ioSize = 32768;
        auto* ioBuffer = static_cast<unsigned char*>(av_malloc(ioSize));
        if (!ioBuffer)
            return QStringLiteral("Out of memory");
        io_ = avio_alloc_context(ioBuffer, ioSize, 1, this, nullptr, &FfmpegWriter::writePacket,
                                 &FfmpegWriter::seek);
        if (!io_) {
            // Until the context exists the buffer is still ours. Afterwards FFmpeg may replace it,
            // which is why release frees io_->buffer and not this pointer.
            av_free(ioBuffer);
            return QStringLiteral("Out of memory");
        }
        io_->seekable = AVIO_SEEKABLE_NORMAL;
        format_->pb = io_;
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;

        codec_ = avcodec_alloc_context3(codec);
        if (!codec_)
            return QStringLiteral("Out of memory");
        codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        codec_->sample_rate = int(settings.sampleRate);
        av_channel_layout_default(&codec_->ch_layout, settings.channels);
        codec_->bit_rate = settings.bitRate;
        // Timestamps count samples: at 48000 Hz a pts of 1024 is about 21.3 ms.
        codec_->time_base = AVRational{1, codec_->sample_rate};
        // The flag must be set before avcodec_open2, which then puts the AAC configuration in the
        // codec context, to be copied into the stream's parameters and written in the file header.
        if (format_->oformat->flags & AVFMT_GLOBALHEADER)
            codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The default coder searches its quantisers in two nested loops: most of a recorded
        // minute's CPU time for speech that the fast coder keeps as clear at this bit rate.
        av_opt_set(codec_->priv_data, "aac_coder", "fast", 0);
        const int opened = avcodec_open2(codec_, codec, nullptr);
        if (opened < 0)
            return QStringLiteral("Could not start the AAC encoder: ") + avText(opened);

        stream_ = avformat_new_stream(format_, nullptr);
        if (!stream_)
            return QStringLiteral("Out of memory");
        // This is a request: avformat_write_header may choose another time base, so send rescales
        // each packet.
        stream_->time_base = codec_->time_base;
        if (int rc = avcodec_parameters_from_context(stream_->codecpar, codec_); rc < 0)
            return QStringLiteral("Could not describe the audio stream: ") + avText(rc);
        // Fragmented MPEG-4: an empty index up front, then one self-contained fragment per
        // second of audio, each handed to the file as soon as it is complete. A process that
        // is killed mid-meeting leaves a file that plays up to its last whole fragment; a
        // file written in one piece would have its index only at the end, and nothing plays.
        // The index up front is written before any audio, so it carries no edit list: a
        // player plays the encoder's 1024 priming samples (64 ms) at the start of both channels.
        AVDictionary* options = nullptr;
        av_dict_set(&options, "movflags", "empty_moov+default_base_moof", 0);
        av_dict_set(&options, "frag_duration", "1000000", 0);
        // Without this flag a finished fragment could wait in the 32768-byte IO buffer and be lost
        // if the process is killed.
        format_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
        const int header = avformat_write_header(format_, &options);
        // FFmpeg leaves the options it did not use in the dictionary, so it is freed before the
        // result is checked.
        av_dict_free(&options);
        if (header < 0)
            return QStringLiteral("Could not write the file header: ") + avText(header);
        headerWritten_ = true;

        frameSize_ = codec_->frame_size > 0 ? codec_->frame_size : 1024;
        // Four encoder frames is only the starting size: av_audio_fifo_write grows the FIFO for
        // larger blocks.
        fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels_, frameSize_ * 4);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!fifo_ || !frame_ || !packet_)
            return QStringLiteral("Out of memory");
        return {};
    }

    // Accepts blocks of any length. With 1024-sample encoder frames and an empty FIFO, 2500 frames
    // give two encoded frames, and 452 samples wait for the next write or finish.
    QString write(const float* const* channels, int frames) override
    {
        if (finished_)
            return QStringLiteral("The file is already finished");
        if (frames <= 0)
            return {};
        void* planes[8] = {};
        for (int c = 0; c < channels_ && c < 8; ++c)
            planes[c] = const_cast<float*>(channels[c]);
        if (av_audio_fifo_write(fifo_, planes, frames) < frames)
            return QStringLiteral("Out of memory");
        while (av_audio_fifo_size(fifo_) >= frameSize_)
            if (QString error = encodeFromFifo(frameSize_); !error.isEmpty())
                return error;
        return ioError();
    }

    // Returns the first error but still runs the trailer, flush and close after it. A second call
    // returns an empty string, even if the first one failed.
    QString finish() override
    {
        if (finished_ || !headerWritten_)
            return {};
        finished_ = true;
        QString error;
        // The encoder takes a frame shorter than frameSize_ only as the last one, so the remainder
        // is sent here and nowhere else.
        if (const int left = av_audio_fifo_size(fifo_); left > 0)
            error = encodeFromFifo(left);
        // A null frame makes the encoder give up the packets it still holds; it accepts no audio
        // afterwards.
        if (error.isEmpty())
            error = send(nullptr);
        if (int rc = av_write_trailer(format_); rc < 0 && error.isEmpty())
            error = QStringLiteral("Could not complete the file: ") + avText(rc);
        // The flush may call writePacket, so ioError is read after it and before the descriptor is
        // closed.
        avio_flush(io_);
        if (error.isEmpty())
            error = ioError();
        if (fd_ >= 0 && ::close(fd_) != 0 && error.isEmpty())
            error = QStringLiteral("Could not close the file: ") + QString::fromLocal8Bit(strerror(errno));
        // Cleared even when close fails, so release cannot close a number the system has since
        // given to another file.
        fd_ = -1;
        return error;
    }

private:
    QString encodeFromFifo(int frames)
    {
        // The encoder may still hold a reference to the previous samples, so each frame gets a new
        // buffer. av_frame_get_buffer sizes it from the sample count, format and layout set first.
        av_frame_unref(frame_);
        frame_->nb_samples = frames;
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = codec_->sample_rate;
        av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
        if (int rc = av_frame_get_buffer(frame_, 0); rc < 0)
            return QStringLiteral("Out of memory");
        if (av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame_->data), frames) < frames)
            return QStringLiteral("Could not read the queued audio");
        frame_->pts = nextPts_;
        nextPts_ += frames;
        return send(frame_);
    }

    // Hands a frame (null: the end) to the encoder and writes every packet it gives back.
    QString send(AVFrame* frame)
    {
        if (int rc = avcodec_send_frame(codec_, frame); rc < 0)
            return QStringLiteral("The AAC encoder refused the audio: ") + avText(rc);
        for (;;) {
            const int rc = avcodec_receive_packet(codec_, packet_);
            // Both are normal ends: the encoder wants more input, or it is fully drained. One
            // frame may yield no packet at all.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return {};
            if (rc < 0)
                return QStringLiteral("The AAC encoder failed: ") + avText(rc);
            packet_->stream_index = stream_->index;
            av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
            const int wrc = av_interleaved_write_frame(format_, packet_);
            av_packet_unref(packet_);
            if (wrc < 0)
                return QStringLiteral("Could not write to the file: ") + avText(wrc);
        }
    }

    QString ioError()
    {
        if (ioErrno_ == 0)
            return {};
        return QStringLiteral("Could not write to the file: ") + QString::fromLocal8Bit(strerror(ioErrno_));
    }

    static int writePacket(void* opaque, uint8_t* data, int size)
    {
        auto* self = static_cast<FfmpegWriter*>(opaque);
        int done = 0;
        // A system write may take only part of the data, and an interrupted one is retried. Zero
        // bytes counts as EIO, so the loop cannot spin forever.
        while (done < size) {
            const ssize_t n = ::write(self->fd_, data + done, size_t(size - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                self->ioErrno_ = n < 0 ? errno : EIO;
                return AVERROR(self->ioErrno_);
            }
            done += int(n);
        }
        return size;
    }

    static int64_t seek(void* opaque, int64_t offset, int whence)
    {
        auto* self = static_cast<FfmpegWriter*>(opaque);
        // With AVSEEK_SIZE FFmpeg asks for the file's size and the position must not move.
        // AVSEEK_FORCE is masked out below because lseek does not know it.
        if (whence & AVSEEK_SIZE) {
            struct stat info {};
            return ::fstat(self->fd_, &info) == 0 ? int64_t(info.st_size) : AVERROR(errno);
        }
        const off_t at = ::lseek(self->fd_, off_t(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : int64_t(at);
    }

    // The format context goes before io_, which its pb points to, and takes stream_ with it.
    void release()
    {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        if (fifo_)
            av_audio_fifo_free(fifo_);
        fifo_ = nullptr;
        avcodec_free_context(&codec_);
        if (format_)
            avformat_free_context(format_);
        format_ = nullptr;
        if (io_) {
            av_freep(&io_->buffer);
            avio_context_free(&io_);
        }
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int fd_;
    int channels_ = 2;
    int frameSize_ = 1024;
    int64_t nextPts_ = 0;
    // The errno of the latest failed write, never reset: after a disk error, later writes that
    // reach ioError fail too.
    int ioErrno_ = 0;
    bool headerWritten_ = false;
    bool finished_ = false;
    AVFormatContext* format_ = nullptr;
    AVIOContext* io_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVStream* stream_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

} // namespace

// Takes over fd in both outcomes: on failure it returns null, and destroying the writer closes the
// descriptor. error may be null and is set only on failure.
std::unique_ptr<AudioFileWriter> makeFfmpegAudioFileWriter(int fd, const AudioFileSettings& settings, QString* error)
{
    auto writer = std::make_unique<FfmpegWriter>(fd);
    if (QString failure = writer->open(settings); !failure.isEmpty()) {
        if (error)
            *error = failure;
        return nullptr;
    }
    return writer;
}

// The module build has no factory to install into: the program does that with the module.
#ifndef TALVENOR_MEETINGFILE_MODULE
void installFfmpegAudioFileWriter()
{
    // FFmpeg's own notes (encoder statistics) would go to standard error: only its errors do.
    av_log_set_level(AV_LOG_ERROR);
    AudioFileWriter::installFactory(&makeFfmpegAudioFileWriter);
}
#endif

} // namespace talvenor
