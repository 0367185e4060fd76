#pragma once

// The web sign-in in the user's own browser. The login page ends by sending the browser to
// a "talvenor:" address; the desktop hands such addresses to `talvenor --signin-callback
// <address>` (a handler entry this class registers), and that short-lived second process
// passes the address over a socket in the user's private runtime folder to the running
// program. A callback counts only while a sign-in runs, and only once per sign-in; any
// other is refused and logged, and the second process hears which it was (its exit
// status). The same socket tells a second start of the program that one runs already:
// it asks the running one to open its settings and ends. Main thread.

#include "platform/WebAuthSession.h"
#include "platform/linux/LocalRequestServer.h"

#include <QString>

#include <functional>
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

    // "$XDG_RUNTIME_DIR/talvenor-signin-<profile>" (the runtime folder is the user's own,
    // mode 0700), the profile named by the settings folder.
    static QString defaultSocketPath();
    // The second process's part: hands `url` to the running program. False when no
    // program listens or the address is not a callback address.
    // True only when a waiting sign-in took it.
    static bool forward(const QUrl& url, const QString& socketPath = defaultSocketPath());
    static inline const char* callbackArgument = "--signin-callback";

    // A second start of the program: asks the running one to come forward (open its
    // settings). False when none runs (or it did not answer in time).
    static bool handOver(const QString& socketPath = defaultSocketPath());
    // What the running program does when a second start hands over to it.
    void onHandOver(std::function<void()> show) { handOver_ = std::move(show); }

    // Takes sign-in answers and hand-overs from now on (a sign-in also starts it). False,
    // logged, when the socket cannot be made or another program answers on it.
    bool listen();
    const LocalRequestServer& server() const { return server_; }

    static inline const QByteArray handOverRequest = "open-settings";

private:
    class Session;
    void registerHandler(const QString& scheme);
    QByteArray request(const QByteArray& line);
    bool received(const QByteArray& line);

    // Sessions may outlive the factory (a sign-in object kept until the process ends).
    struct Shared {
        BrowserWebAuth* owner = nullptr;
        Session* running = nullptr;
    };

    Workspace& workspace_;
    QString socketPath_;
    bool registerWithDesktop_;
    std::function<void()> handOver_;
    LocalRequestServer server_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

} // namespace talvenor
