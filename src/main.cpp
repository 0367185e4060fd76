#include "ffmpeg/FfmpegAudioFileWriter.h"
#ifdef TALVENOR_PIPEWIRE_IO
#include "pwio/PipeWireDeviceIO.h"
#endif
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/PrivateFiles.h"
#include "platform/linux/BrowserWebAuth.h"
#include "platform/linux/KeyringSecretBackend.h"
#include "platform/linux/LinuxDesktop.h"
#include "services/AuthService.h"
#include "services/KeychainService.h"
#include "spelling/HunspellSpellService.h"
#include "phone/VoiceClient.h"
#include "ui/TalvenorApp.h"
#include "ui/windows/SettingsView.h"
#include "webpage/WebVoicePage.h"

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <cstring>
#include <optional>

#include <sys/stat.h>

#ifdef TALVENOR_SHIPS_AUDIO_HOST
namespace talvenor {
void installShippedDriverFiles();
}
#endif

namespace {

// The desktop hands a sign-in answer to `talvenor --signin-callback <address>`, and the
// address carries the session token. Every local user can read a process's command line:
// the address is copied out and blanked in place before anything else runs.
std::optional<QByteArray> takeSignInAnswer(int argc, char** argv)
{
    if (argc != 3 || std::strcmp(argv[1], talvenor::BrowserWebAuth::callbackArgument) != 0)
        return std::nullopt;
    QByteArray address(argv[2]);
    std::memset(argv[2], 0, std::strlen(argv[2]));
    return address;
}

// Settings, history and the log hold dictated text and the account's e-mail: whatever the
// umask, what the program creates is the user's alone.
void keepFilesPrivate()
{
    ::umask(077);
    for (const QString& folder : {talvenor::Paths::configDir(), talvenor::Paths::stateDir(), talvenor::Paths::dataDir()})
        talvenor::PrivateFiles::makePrivateDir(folder);
}

} // namespace

int main(int argc, char** argv)
{
    // Pass the sign-in answer on and end at once: the token lives here only briefly.
    if (const std::optional<QByteArray> answer = takeSignInAnswer(argc, argv))
        return talvenor::BrowserWebAuth::forward(QUrl::fromEncoded(*answer, QUrl::StrictMode)) ? 0 : 1;
    // Every line from here on reaches the log file, also those written before it opens.
    talvenor::Log::holdEarlyLines();
    // One program per user: a second start brings the running one forward and ends.
    if (talvenor::BrowserWebAuth::handOver()) {
        talvenor::Log::write(QStringLiteral("[AppState] Talvenor is already running; asked it to open its settings"));
        return 0;
    }
    keepFilesPrivate();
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
    webAuth.onHandOver([] { talvenor::SettingsOpener::open(talvenor::SettingsTab::general); });
    webAuth.listen();
    QTimer::singleShot(0, &application, [&app] { app.didFinishLaunching(); });
    return application.exec() == 0 ? 0 : 1;
}
