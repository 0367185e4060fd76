// Requests still running when the application object goes away: the process-wide model
// manager's manifest fetch and an update check, both against a loopback port that accepts
// connections and never answers. They must end with the application (as failed fetches),
// not linger into the process's exit, where their network thread met Qt's torn-down
// globals. Run under the sanitizers: anything left behind fails the run.

#include "foundation/Log.h"
#include "recognition/ModelManager.h"
#include "services/UpdateService.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace talvenor;

namespace {

// A listening socket that is never accepted from: the kernel completes the connection and
// the TLS handshake waits forever.
int silentListener(quint16* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
        return -1;
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

bool expect(bool condition, const char* what)
{
    std::fprintf(stderr, "%s: %s\n", condition ? "PASS" : "FAIL", what);
    return condition;
}

} // namespace

int main(int argc, char** argv)
{
    quint16 port = 0;
    const int listener = silentListener(&port);
    if (listener < 0) {
        std::perror("listen");
        return 2;
    }
    QTemporaryDir home;
    const QByteArray host = "https://127.0.0.1:" + QByteArray::number(port);
    qputenv("TALVENOR_MODELS_URL", host);
    qputenv("TALVENOR_SERVICE_URL", host);
    qputenv("TALVENOR_MODELS_ROOT", home.filePath("models").toUtf8());

    Log::Capture log;
    int checks = 0;
    std::optional<UpdateStatus> checkAnswer;
    bool ok = true;
    {
        QCoreApplication app(argc, argv);
        ModelManager::shared().refreshManifest();
        UpdateService::shared().checkForUpdates([&](const UpdateStatus& status) {
            ++checks;
            checkAnswer = status;
        });
        // Long enough for both connections to be made; neither is ever answered.
        QTimer::singleShot(300, &app, &QCoreApplication::quit);
        app.exec();
        ok &= expect(UpdateService::shared().pendingChecks() == 1, "the update check is still running at the end");
    }
    ok &= expect(log.contains("[ModelManager] Manifest fetch failed, keeping the built-in catalog: Operation canceled"),
                 "the manifest fetch ended with the application");
    ok &= expect(checks == 1, "the update check answered once");
    ok &= expect(checkAnswer && std::holds_alternative<UpdateStatus::Error>(checkAnswer->value),
                 "the update check answered with an error");
    ok &= expect(UpdateService::shared().pendingChecks() == 0, "no update check is left");
    ::close(listener);
    return ok ? 0 : 1;
}
