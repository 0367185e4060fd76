#pragma once

// A web sign-in: the service's login page opens in the user's browser and the sign-in
// ends when the browser is sent to an address of the program's callback scheme.

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace talvenor {

struct WebAuthError {
    static constexpr int cancelled = 1; // the user ended the sign-in
    int code = 0;
    QString description;
};

class WebAuthSession {
public:
    // Main thread. Runs once: the callback address, or an error.
    using Completion = std::function<void(std::optional<QUrl> callback, std::optional<WebAuthError> error)>;

    virtual ~WebAuthSession() = default;
    // Opens `url`; an address of `callbackScheme` delivered while this session runs ends it.
    // False when the sign-in could not be started (the completion then never runs).
    virtual bool start() = 0;
    // Ends a running sign-in as cancelled by the user.
    virtual void cancel() = 0;

    // Makes sessions; the installed one, else one that cannot start.
    class Factory {
    public:
        virtual ~Factory() = default;
        virtual std::unique_ptr<WebAuthSession> create(const QUrl& url, const QString& callbackScheme,
                                                       Completion completion) = 0;
    };
    static Factory& factory();
    // Not owned; nullptr restores the default.
    static void install(Factory* factory);
};

} // namespace talvenor
