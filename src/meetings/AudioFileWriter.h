#pragma once

// Where a meeting recording is encoded: the recorder hands over planar float frames and
// never sees the encoder. The program installs the real (AAC in MPEG-4) writer at start;
// tests install their own or link the real one.

#include <QString>

#include <functional>
#include <memory>

namespace talvenor {

struct AudioFileSettings {
    double sampleRate = 16000;
    int channels = 2;
    int bitRate = 96000;
};

// An open file's encoder. Not thread-safe: its owner writes from one thread at a time.
class AudioFileWriter {
public:
    virtual ~AudioFileWriter() = default;

    // Encodes `frames` frames, one array per channel. Returns an error text, empty on success.
    virtual QString write(const float* const* channels, int frames) = 0;
    // Flushes the encoder and completes the file; later calls do nothing. Error text or empty.
    virtual QString finish() = 0;

    // Makes a writer on an open, empty, seekable file descriptor, which it then owns (it is
    // closed even when making fails). Null with `error` set on failure.
    using Factory = std::function<std::unique_ptr<AudioFileWriter>(int fd, const AudioFileSettings& settings,
                                                                   QString* error)>;
    static void installFactory(Factory factory);
    // The installed factory; without one, makeWriter fails with a clear error.
    static std::unique_ptr<AudioFileWriter> makeWriter(int fd, const AudioFileSettings& settings, QString* error);

    // Installs the encoder module at `path` as the factory (the program's: `moduleFileName`
    // beside it). It is opened with the first file, so FFmpeg is not mapped before a meeting
    // is recorded. A module that is missing or does not load fails each file with the
    // reason (logged once), never the program.
    static constexpr const char* moduleFileName = "talvenor-meetingfile.so";
    static void installModule(const QString& path);
};

// The module's entry: a writer it owns until the caller takes it, null with `error` set.
using MakeAudioFileWriterEntry = AudioFileWriter* (*)(int fd, const AudioFileSettings* settings,
                                                      QString* error);
inline constexpr const char* makeAudioFileWriterSymbol = "talvenor_make_audio_file_writer";

} // namespace talvenor
