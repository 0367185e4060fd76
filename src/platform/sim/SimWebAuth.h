#pragma once

// Simulated web sign-in: tests see the opened address and play the browser's part by
// delivering a callback address, cancelling, or failing.

#include "foundation/Lifetime.h"
#include "platform/WebAuthSession.h"

#include <QList>
#include <QPointer>

namespace talvenor {

class SimWebAuth final : public WebAuthSession::Factory {
public:
    struct Opened {
        QUrl url;
        QString callbackScheme;
    };
    QList<Opened> opened;
    bool refuseStart = false;

    std::unique_ptr<WebAuthSession> create(const QUrl& url, const QString& callbackScheme,
                                           WebAuthSession::Completion completion) override;

    // What the browser does with the latest started session (false when none runs).
    bool deliver(const QUrl& callback);
    bool cancelByUser();
    bool fail(int code, const QString& description);
    bool finishWithNothing();
    bool running() const;

private:
    class Session;
    Session* latest_ = nullptr;
    Lifetime lifetime_;
    bool finish(std::optional<QUrl> url, std::optional<WebAuthError> error);
};

} // namespace talvenor
