// Makes the program's own ringtones at build time: synthesised tones encoded as AAC in
// .m4a files, so nothing has to be downloaded or kept as a binary in the sources.
// Usage: make_ringtones <output folder>

#include "ffmpeg/FfmpegAudioFileWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <vector>

namespace {

constexpr double rate = 48000;
constexpr double pi = 3.14159265358979323846;

// A tone of `seconds` whose sample at time t is `shape(t)`, gently faded in and out.
std::vector<float> synthesise(double seconds, const std::function<double(double)>& shape)
{
    const int frames = int(seconds * rate);
    std::vector<float> samples(frames);
    for (int i = 0; i < frames; ++i) {
        const double t = i / rate;
        const double fade = std::min({1.0, t / 0.01, (seconds - t) / 0.05});
        samples[i] = float(0.5 * fade * shape(t));
    }
    return samples;
}

// Two short bursts of a two-frequency ring, then a pause.
double aurora(double t)
{
    const double inCycle = std::fmod(t, 3.0);
    const bool on = inCycle < 0.4 || (inCycle >= 0.6 && inCycle < 1.0);
    return on ? 0.5 * (std::sin(2 * pi * 440 * t) + std::sin(2 * pi * 480 * t)) : 0.0;
}

// A rising three-note figure with a decaying, bell-like timbre.
double marimba(double t)
{
    static const double notes[] = {523.25, 659.25, 783.99};
    const double inCycle = std::fmod(t, 2.0);
    const int note = int(inCycle / 0.25);
    if (note > 2)
        return 0.0;
    const double since = inCycle - note * 0.25;
    const double f = notes[note];
    return std::exp(-since * 9) * (0.8 * std::sin(2 * pi * f * t) + 0.2 * std::sin(2 * pi * 4 * f * t));
}

bool write(const QString& path, const std::vector<float>& samples)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    QString error;
    auto writer = talvenor::makeFfmpegAudioFileWriter(fd, talvenor::AudioFileSettings{rate, 1, 96000}, &error);
    if (!writer) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(error));
        return false;
    }
    const float* channels[] = {samples.data()};
    error = writer->write(channels, int(samples.size()));
    if (error.isEmpty())
        error = writer->finish();
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(error));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_ringtones <output folder>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path()))
        return 1;
    const bool ok = write(out.filePath(QStringLiteral("Aurora.m4a")), synthesise(6.0, aurora))
        && write(out.filePath(QStringLiteral("Marimba.m4a")), synthesise(4.0, marimba));
    return ok ? 0 : 1;
}
