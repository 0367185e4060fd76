#include "ffmpeg/FfmpegAudioFileWriter.h"
#include "platform/linux/LinuxDesktop.h"
#include "ui/TalvenorApp.h"

#include <QApplication>
#include <QTimer>

#include <csignal>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Talvenor"));
    application.setApplicationVersion(QStringLiteral(TALVENOR_VERSION));
    // Lives in the status area: closing a window does not end the program.
    application.setQuitOnLastWindowClosed(false);

    talvenor::LinuxDesktop desktop;
    talvenor::installFfmpegAudioFileWriter();
    talvenor::TalvenorApp app;
    QTimer::singleShot(0, &application, [&app] { app.didFinishLaunching(); });
    return application.exec() == 0 ? 0 : 1;
}
