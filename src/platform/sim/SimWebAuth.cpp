/*
 * Plays the browser's side of a web sign-in. The caller owns the session that create returns, and
 * nothing is recorded until its start notes the address and makes it the latest. Every outcome,
 * including the session's own cancel, goes through Session::finish, which does nothing unless the
 * session is running.
 */
#include "platform/sim/SimWebAuth.h"

namespace talvenor {

class SimWebAuth::Session final : public WebAuthSession {
public:
    Session(SimWebAuth* owner, QUrl url, QString scheme, Completion completion)
        : owner_(owner), ownerAlive_(owner->lifetime_.token()), url_(std::move(url)), scheme_(std::move(scheme)),
          completion_(std::move(completion))
    {
    }
    // The latest pointer is cleared only if it still names this session, because a later start may
    // have put another one there.
    ~Session() override
    {
        // A service may keep its last session past the simulated browser's end.
        if (ownerAlive_ && owner_->latest_ == this)
            owner_->latest_ = nullptr;
    }
    bool start() override
    {
        // A refused start records no address, leaves the previous latest session in place and does
        // not call the completion.
        if (owner_->refuseStart)
            return false;
        owner_->opened << Opened{url_, scheme_};
        owner_->latest_ = this;
        running_ = true;
        return true;
    }
    void cancel() override { finish(std::nullopt, WebAuthError{WebAuthError::cancelled, QStringLiteral("cancelled")}); }
    bool finish(std::optional<QUrl> url, std::optional<WebAuthError> error)
    {
        if (!running_)
            return false;
        // Cleared before the completion runs, so a cancel made from inside it finds nothing
        // running and returns at once.
        running_ = false;
        // The completion may replace this session: take it out first.
        Completion done = std::move(completion_);
        // No member is touched after this call, since the completion may destroy the session.
        done(std::move(url), std::move(error));
        return true;
    }
    bool running() const { return running_; }
    const QString& scheme() const { return scheme_; }

private:
    SimWebAuth* owner_;
    Lifetime::Token ownerAlive_;
    QUrl url_;
    QString scheme_;
    Completion completion_;
    bool running_ = false;
};

std::unique_ptr<WebAuthSession> SimWebAuth::create(const QUrl& url, const QString& callbackScheme,
                                                   WebAuthSession::Completion completion)
{
    return std::make_unique<Session>(this, url, callbackScheme, std::move(completion));
}

bool SimWebAuth::finish(std::optional<QUrl> url, std::optional<WebAuthError> error)
{
    return latest_ && latest_->finish(std::move(url), std::move(error));
}

bool SimWebAuth::deliver(const QUrl& callback)
{
    // Like the browser: only an address of the session's own scheme ends it.
    if (!latest_ || callback.scheme() != latest_->scheme())
        return false;
    return finish(callback, std::nullopt);
}

bool SimWebAuth::cancelByUser()
{
    return finish(std::nullopt, WebAuthError{WebAuthError::cancelled, QStringLiteral("The user cancelled the sign-in.")});
}

bool SimWebAuth::fail(int code, const QString& description)
{
    return finish(std::nullopt, WebAuthError{code, description});
}

bool SimWebAuth::finishWithNothing()
{
    // The completion gets neither an address nor an error.
    return finish(std::nullopt, std::nullopt);
}

bool SimWebAuth::running() const
{
    return latest_ && latest_->running();
}

} // namespace talvenor
