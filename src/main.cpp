#include "ffmpeg/FfmpegAudioFileWriter.h"
#include "foundation/Log.h"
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

#include <QApplication>
#include <QLibrary>
#include <QTimer>

#include <csignal>

#ifdef TALVENOR_SHIPS_AUDIO_HOST
namespace talvenor {
void installShippedDriverFiles();
}
#endif

namespace {

using MakeWebPage = talvenor::VoicePage* (*)(int kind, const std::optional<QString>* library, QObject* client);

// The web engine, Qt Quick and the graphics stack beneath them are mapped only when the
// first phone page is made (an account with calls): the voice page is a module next to the
// program, opened then. Without it a page fails to load, and the phone line says so.
std::unique_ptr<talvenor::VoicePage> makeWebVoicePage(talvenor::VoicePageKind kind,
                                                      const std::optional<QString>& library,
                                                      talvenor::VoiceClient* client)
{
    static const MakeWebPage make = [] {
        static QLibrary module(QCoreApplication::applicationDirPath() + QStringLiteral("/talvenor-webpage.so"));
        const auto entry = reinterpret_cast<MakeWebPage>(module.resolve("talvenor_make_web_voice_page"));
        if (!entry)
            talvenor::Log::write(QStringLiteral("[VoiceClient] The voice page could not be loaded: ") + module.errorString());
        return entry;
    }();
    if (!make)
        return nullptr;
    return std::unique_ptr<talvenor::VoicePage>(make(int(kind), &library, client));
}

} // namespace

int main(int argc, char** argv)
{
    // The desktop hands a sign-in answer to a second process: pass it on and end.
    if (argc == 3 && qstrcmp(argv[1], talvenor::BrowserWebAuth::callbackArgument) == 0) {
        QCoreApplication forwarder(argc, argv);
        return talvenor::BrowserWebAuth::forward(QUrl::fromEncoded(argv[2], QUrl::StrictMode)) ? 0 : 1;
    }
    QApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Talvenor"));
    application.setApplicationVersion(QStringLiteral(TALVENOR_VERSION));
    // Lives in the status area: closing a window does not end the program.
    application.setQuitOnLastWindowClosed(false);

    talvenor::LinuxDesktop desktop;
    talvenor::KeyringSecretBackend keyring;
    talvenor::SecretBackend::install(&keyring);
    talvenor::SessionTokenStore::install(&talvenor::KeychainService::shared());
    // The keyring answers when it answers: the stored session is read as a task, and the
    // account counts as signed in once it has arrived. Nothing waits for it.
    talvenor::KeychainService::shared().load();
    talvenor::AuthService::shared();

    talvenor::BrowserWebAuth webAuth(*talvenor::Platform::current().workspace);
    talvenor::WebAuthSession::install(&webAuth);
    talvenor::installFfmpegAudioFileWriter();
    talvenor::installHunspellSpellService();
#ifdef TALVENOR_PIPEWIRE_IO
    talvenor::installPipeWireDeviceIO();
#endif
    talvenor::VoiceClient::setDefaultPageFactory(&makeWebVoicePage);
#ifdef TALVENOR_SHIPS_AUDIO_HOST
    talvenor::installShippedDriverFiles();
#endif
    talvenor::TalvenorApp app;
    QTimer::singleShot(0, &application, [&app] { app.didFinishLaunching(); });
    return application.exec() == 0 ? 0 : 1;
}
