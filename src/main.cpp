#include "ffmpeg/FfmpegAudioFileWriter.h"
#ifdef TALVENOR_PIPEWIRE_IO
#include "pwio/PipeWireDeviceIO.h"
#endif
#include "platform/linux/BrowserWebAuth.h"
#include "platform/linux/KeyringSecretBackend.h"
#include "platform/linux/LinuxDesktop.h"
#include "services/AuthService.h"
#include "services/KeychainService.h"
#include "spelling/HunspellSpellService.h"
#include "phone/VoiceClient.h"
#include "ui/TalvenorApp.h"
#include "webpage/WebVoicePage.h"

#include <QApplication>
#include <QTimer>

#include <csignal>

#ifdef TALVENOR_SHIPS_AUDIO_HOST
namespace talvenor {
void installShippedDriverFiles();
}
#endif

int main(int argc, char** argv)
{
    // The desktop hands a sign-in answer to a second process: pass it on and end.
    if (argc == 3 && qstrcmp(argv[1], talvenor::BrowserWebAuth::callbackArgument) == 0) {
        QCoreApplication forwarder(argc, argv);
        return talvenor::BrowserWebAuth::forward(QUrl::fromEncoded(argv[2], QUrl::StrictMode)) ? 0 : 1;
    }
    // The voice page's web engine shares its GL contexts with the program's windows.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Talvenor"));
    application.setApplicationVersion(QStringLiteral(TALVENOR_VERSION));
    // Lives in the status area: closing a window does not end the program.
    application.setQuitOnLastWindowClosed(false);

    talvenor::LinuxDesktop desktop;
    talvenor::KeyringSecretBackend keyring;
    talvenor::SecretBackend::install(&keyring);
    talvenor::SessionTokenStore::install(&talvenor::KeychainService::shared());
    talvenor::KeychainService::shared().getSessionToken(); // first use on this thread: see KeychainService
    // The account reads the keyring while it is made, and a keyring read spins a local event
    // loop. Made later, inside the controller, that loop could run a shortcut press whose
    // handler asks for the account again while it is still being made: the program hung at
    // the first press after start. Made here, no shortcut exists yet.
    talvenor::AuthService::shared();

    talvenor::BrowserWebAuth webAuth(*talvenor::Platform::current().workspace);
    talvenor::WebAuthSession::install(&webAuth);
    talvenor::installFfmpegAudioFileWriter();
    talvenor::installHunspellSpellService();
#ifdef TALVENOR_PIPEWIRE_IO
    talvenor::installPipeWireDeviceIO();
#endif
    talvenor::VoiceClient::setDefaultPageFactory(
        [](talvenor::VoicePageKind kind, const std::optional<QString>& library, talvenor::VoiceClient* client) {
            return std::unique_ptr<talvenor::VoicePage>(
                std::make_unique<talvenor::WebVoicePage>(kind, library, client, talvenor::WebVoicePage::Sources{}));
        });
#ifdef TALVENOR_SHIPS_AUDIO_HOST
    talvenor::installShippedDriverFiles();
#endif
    talvenor::TalvenorApp app;
    QTimer::singleShot(0, &application, [&app] { app.didFinishLaunching(); });
    return application.exec() == 0 ? 0 : 1;
}
