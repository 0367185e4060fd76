#pragma once

// The meeting recording's encoder: AAC (FFmpeg's own `aac` encoder, planar float) in an
// MPEG-4 audio (.m4a) file, written through the descriptor it is given.
// Lives in its own library (talvenor_ffmpeg) so that only what encodes links FFmpeg.

#include "meetings/AudioFileWriter.h"

namespace talvenor {

std::unique_ptr<AudioFileWriter> makeFfmpegAudioFileWriter(int fd, const AudioFileSettings& settings, QString* error);

// Installs the writer above as the process's factory.
void installFfmpegAudioFileWriter();

} // namespace talvenor
