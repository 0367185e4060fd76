#include "foundation/Log.h"
#include "foundation/TlsTrust.h"
#include "foundation/ProgramModule.h"
#include "meetings/AudioFileWriter.h"
#ifdef TALVENOR_PIPEWIRE_IO
#include "pwio/PipeWireDeviceIO.h"
#endif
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

using MakeWebPage = talvenor::VoicePage* (*)(int kind, const std::optional<QString>* library, QObject* client);

// The web engine, Qt Quick and the graphics stack beneath them are mapped only when the
// first phone page is made (an account with calls): the voice page is a module next to the
// program, opened then. Without it a page fails to load, and the phone line says so.
std::unique_ptr<talvenor::VoicePage> makeWebVoicePage(talvenor::VoicePageKind kind,
                                                      const std::optional<QString>& library,
                                                      talvenor::VoiceClient* client)
{
    static const MakeWebPage make = [] {
        static talvenor::ProgramModule module(talvenor::ProgramModule::besideProgram(QStringLiteral("talvenor-webpage.so")));
        QString error;
        const auto entry = reinterpret_cast<MakeWebPage>(module.resolve("talvenor_make_web_voice_page", &error));
        if (!entry)
            talvenor::Log::write(QStringLiteral("[VoiceClient] The voice page could not be loaded: ") + error);
        return entry;
    }();
    if (!make)
        return nullptr;
    return std::unique_ptr<talvenor::VoicePage>(make(int(kind), &library, client));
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
    QApplication application(argc, argv);
    // Off the start's path: the first connection awaits what this reads.
    talvenor::TlsTrust::loadInBackground();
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
    talvenor::AudioFileWriter::installModule(
        talvenor::ProgramModule::besideProgram(QString::fromLatin1(talvenor::AudioFileWriter::moduleFileName)));
    talvenor::installHunspellSpellService();
#ifdef TALVENOR_PIPEWIRE_IO
    talvenor::installPipeWireDeviceIO();
#endif
    talvenor::VoiceClient::setDefaultPageFactory(&makeWebVoicePage);
#ifdef TALVENOR_SHIPS_AUDIO_HOST
    talvenor::installShippedDriverFiles();
#endif
    talvenor::TalvenorApp app;
    webAuth.onHandOver([] { talvenor::SettingsOpener::open(talvenor::SettingsTab::general); });
    webAuth.listen();
    QTimer::singleShot(0, &application, [&app] { app.didFinishLaunching(); });
    return application.exec() == 0 ? 0 : 1;
}
