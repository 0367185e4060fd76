// A process that records a meeting on the sound server until it is killed: the recording
// test SIGKILLs it and reads what it left behind. Prints "file <path>" once recording, then
// "frames <written>" every 100 ms.
//   meeting_recording_child <folder>

#include "audio/AudioInputSelection.h"
#include "ffmpeg/FfmpegAudioFileWriter.h"
#include "meetings/MeetingFiles.h"
#include "meetings/MeetingRecorder.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

using namespace talvenor;

namespace {

QCoro::Task<void> record(MeetingRecorder& recorder)
{
    try {
        co_await recorder.start();
    } catch (...) {
        std::printf("failed\n");
        std::fflush(stdout);
        QCoreApplication::exit(1);
        co_return;
    }
    std::printf("file %s\n", qPrintable(*recorder.fileURL()));
    std::fflush(stdout);
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [&recorder] {
        std::printf("frames %lld\n", static_cast<long long>(recorder.framesWritten()));
        std::fflush(stdout);
    });
    timer->start(100);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    installFfmpegAudioFileWriter();
    AudioInputSelection::shared().preferredUID = std::nullopt;
    MeetingRecorder::Parts parts = MeetingRecorder::defaultParts();
    const QString folder = QString::fromLocal8Bit(argv[1]);
    parts.createFile = [folder] { return MeetingFiles::createIn(folder, 1800000001); };
    MeetingRecorder recorder(std::move(parts));
    QCoro::Task<void> task = record(recorder);
    return app.exec();
}
