// The meeting file's encoder as a module the program opens with its first recording:
// FFmpeg and the codec libraries beneath it are mapped only then, never at start.

#include "ffmpeg/FfmpegAudioFileWriter.h"

extern "C" {
#include <libavutil/log.h>
}

extern "C" Q_DECL_EXPORT talvenor::AudioFileWriter* talvenor_make_audio_file_writer(
    int fd, const talvenor::AudioFileSettings* settings, QString* error)
{
    // FFmpeg's own notes (encoder statistics) would go to standard error: only its errors do.
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_ERROR);
        return true;
    }();
    Q_UNUSED(quiet);
    return talvenor::makeFfmpegAudioFileWriter(fd, *settings, error).release();
}

// The program checks the entry's type against its own declaration.
static_assert(std::is_same_v<decltype(&talvenor_make_audio_file_writer), talvenor::MakeAudioFileWriterEntry>);
