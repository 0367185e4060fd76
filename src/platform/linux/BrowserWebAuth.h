#pragma once

// The web sign-in in the user's own browser. The login page ends by sending the browser to
// a "talvenor:" address; the desktop hands such addresses to `talvenor --signin-callback
// <address>` (a handler entry this class registers), and that short-lived second process
// passes the address over a socket in the user's private runtime folder to the running
// program. A callback counts only while a sign-in runs, and only once per sign-in; any
// other is refused and logged. Main thread.

#include "platform/WebAuthSession.h"

#include <QLocalServer>
#include <QString>

#include <memory>

namespace talvenor {

class Workspace;

class BrowserWebAuth final : public WebAuthSession::Factory {
public:
    // `registerWithDesktop`: write the handler entry and make it the scheme's default
    // (tests leave the desktop alone).
    explicit BrowserWebAuth(Workspace& workspace, QString socketPath = defaultSocketPath(),
                            bool registerWithDesktop = true);
    ~BrowserWebAuth() override;

    std::unique_ptr<WebAuthSession> create(const QUrl& url, const QString& callbackScheme,
                                           WebAuthSession::Completion completion) override;

    // "$XDG_RUNTIME_DIR/talvenor-signin" (the runtime folder is the user's own, mode 0700).
    static QString defaultSocketPath();
    // The second process's part: hands `url` to the running program. False when no
    // program listens or the address is not a callback address.
    static bool forward(const QUrl& url, const QString& socketPath = defaultSocketPath());
    static inline const char* callbackArgument = "--signin-callback";

private:
    class Session;
    bool listen();
    void registerHandler(const QString& scheme);
    void received(const QByteArray& line);

    // Sessions may outlive the factory (a sign-in object kept until the process ends).
    struct Shared {
        BrowserWebAuth* owner = nullptr;
        Session* running = nullptr;
    };

    Workspace& workspace_;
    QString socketPath_;
    bool registerWithDesktop_;
    QLocalServer server_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

} // namespace talvenor
