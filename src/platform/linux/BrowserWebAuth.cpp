/*
 * Runs a browser sign-in and hands its callback address to whoever asked for it. A session's start
 * opens the socket, registers the handler entry if wanted, opens the page and only then takes the
 * shared `running` slot. The address comes back through a second process calling forward; request
 * sorts each incoming line, and received passes a matching address to the session in the slot.
 * Sessions keep the shared record alive after the factory is gone; its destructor clears `owner`,
 * so a later start just returns false.
 */
#include "platform/linux/BrowserWebAuth.h"

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/Workspace.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QDir>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace talvenor {

namespace {

// In bytes of the encoded address, checked by sender and receiver: 16384 pass, 16385 are refused.
constexpr qint64 maxCallbackLength = 16 * 1024;
const QString handlerEntry = QStringLiteral("io.talvenor.app-signin.desktop");

// Quoting of an argument in a desktop entry's Exec line.
QString execQuoted(QString path)
{
    // The backslash goes first: `a$b` becomes `a\$b`, and a later backslash pass would double the
    // one just added.
    for (const char* c : {"\\", "\"", "`", "$"})
        path.replace(QLatin1String(c), QLatin1String("\\") + QLatin1String(c));
    return QLatin1Char('"') + path + QLatin1Char('"');
}

} // namespace

class BrowserWebAuth::Session final : public WebAuthSession {
public:
    Session(std::shared_ptr<Shared> shared, QUrl url, QString scheme, Completion completion)
        : shared_(std::move(shared)), url_(std::move(url)), scheme_(std::move(scheme)), completion_(std::move(completion))
    {
    }
    ~Session() override
    {
        // Destroying a waiting session empties the slot without calling the completion, so
        // `running` does not point at a dead session.
        if (shared_->running == this)
            shared_->running = nullptr;
    }
    // On false this call has not taken the slot and the completion is not called, so the caller
    // has to handle the failure itself.
    bool start() override
    {
        BrowserWebAuth* owner = shared_->owner;
        if (!owner || !owner->listen())
            return false;
        if (owner->registerWithDesktop_)
            owner->registerHandler(scheme_);
        if (!owner->workspace_.openUrl(url_))
            return false;
        shared_->running = this;
        return true;
    }
    void cancel() override
    {
        finish(std::nullopt, WebAuthError{WebAuthError::cancelled, QStringLiteral("The sign-in was cancelled.")});
    }
    void finish(std::optional<QUrl> url, std::optional<WebAuthError> error)
    {
        // A session that has not started, has finished or has lost the slot to a later start stops
        // here, so a cancel after the answer does nothing.
        if (shared_->running != this)
            return;
        shared_->running = nullptr; // once per sign-in
        // Moved to a local first: the completion may destroy this session, or start another, for
        // which the slot is already free.
        Completion done = std::move(completion_);
        done(std::move(url), std::move(error));
    }
    const QString& scheme() const { return scheme_; }

private:
    std::shared_ptr<Shared> shared_;
    QUrl url_;
    QString scheme_;
    Completion completion_;
};

// The path is copied into socketPath_ before server_ moves it away, which holds only while
// socketPath_ is declared first in the class.
BrowserWebAuth::BrowserWebAuth(Workspace& workspace, QString socketPath, bool registerWithDesktop)
    : workspace_(workspace),
      socketPath_(socketPath),
      registerWithDesktop_(registerWithDesktop),
      server_(std::move(socketPath), QStringLiteral("AuthService"),
              [this](const QByteArray& line) { return request(line); }, LocalRequestServer::Limits{})
{
    shared_->owner = this;
}

BrowserWebAuth::~BrowserWebAuth()
{
    shared_->owner = nullptr;
}

QByteArray BrowserWebAuth::request(const QByteArray& line)
{
    if (line == handOverRequest) {
        if (!handOver_)
            return "refused";
        Log::write(QStringLiteral("[AppState] Another start of Talvenor handed over to this one"));
        // Runs before the reply is returned, so the second start is kept waiting for as long as
        // this takes.
        handOver_();
        return "ok";
    }
    if (line.size() > maxCallbackLength)
        return "refused";
    return received(line) ? "ok" : "refused";
}

QString BrowserWebAuth::defaultSocketPath()
{
    // The profile is twelve hex digits, six bytes of the hash, however long the folder's path.
    // Both processes must see the same settings folder to meet at one socket.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // One program per settings folder: a second profile (another XDG_CONFIG_HOME) of the
    // same user runs beside the first.
    const QByteArray profile =
        QCryptographicHash::hash(QFile::encodeName(Paths::configDir()), QCryptographicHash::Sha256).toHex().left(12);
    return QDir(runtime.isEmpty() ? QDir::tempPath() : runtime)
        .filePath(QStringLiteral("talvenor-signin-") + QString::fromLatin1(profile));
}

bool BrowserWebAuth::listen()
{
    if (server_.isListening())
        return true;
    if (!server_.listen()) {
        Log::write(QStringLiteral("[AuthService] Cannot receive the sign-in answer"));
        return false;
    }
    return true;
}

void BrowserWebAuth::registerHandler(const QString& scheme)
{
    // A failure in here is not reported: the sign-in goes on with whatever handler the desktop
    // already has.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return;
    QSaveFile entry(QDir(folder).filePath(handlerEntry));
    if (!entry.open(QIODevice::WriteOnly))
        return;
    // One arg call with three strings fills the markers in a single pass, so a `%2` inside the
    // path stays as it is. `%u` is left for the desktop, which puts the address there.
    entry.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Talvenor sign-in\nNoDisplay=true\n"
                               "Exec=%1 %2 %u\nMimeType=x-scheme-handler/%3;\n")
                    .arg(execQuoted(QCoreApplication::applicationFilePath()), QLatin1String(callbackArgument), scheme)
                    .toUtf8());
    if (!entry.commit())
        return;
    // No shell: the program and each argument are passed as they are.
    QProcess::startDetached(QStringLiteral("xdg-mime"),
                            {QStringLiteral("default"), handlerEntry, QStringLiteral("x-scheme-handler/") + scheme});
}

bool BrowserWebAuth::received(const QByteArray& line)
{
    // QUrl turns schemes into lower case, so a session's scheme must be given in lower case to
    // match.
    const QUrl url = QUrl::fromEncoded(line, QUrl::StrictMode);
    Session* running = shared_->running;
    if (!running || !url.isValid() || url.scheme() != running->scheme()) {
        // Nothing asked for it: another program or page cannot sign the user in.
        Log::write(QStringLiteral("[AuthService] Refused a sign-in answer that no sign-in was waiting for"));
        return false;
    }
    running->finish(url, std::nullopt);
    return true;
}

std::unique_ptr<WebAuthSession> BrowserWebAuth::create(const QUrl& url, const QString& callbackScheme,
                                                       WebAuthSession::Completion completion)
{
    return std::make_unique<Session>(shared_, url, callbackScheme, std::move(completion));
}

bool BrowserWebAuth::forward(const QUrl& url, const QString& socketPath)
{
    if (!url.isValid() || url.scheme() != QLatin1String("talvenor"))
        return false;
    const QByteArray line = url.toEncoded();
    if (line.size() > maxCallbackLength)
        return false;
    // The program answers once it has decided: "ok" when a waiting sign-in took it.
    return LocalRequestServer::ask(socketPath, line, 5000) == QByteArray("ok");
}

// Also false when the running program has no onHandOver handler, since it then replies "refused".
bool BrowserWebAuth::handOver(const QString& socketPath)
{
    return LocalRequestServer::ask(socketPath, handOverRequest, 5000) == QByteArray("ok");
}

} // namespace talvenor
