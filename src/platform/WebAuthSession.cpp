#include "platform/WebAuthSession.h"

#include "foundation/Replaceable.h"

namespace talvenor {

namespace {

class NoWebAuth final : public WebAuthSession::Factory {
    class Session final : public WebAuthSession {
    public:
        bool start() override { return false; }
        void cancel() override {}
    };

public:
    std::unique_ptr<WebAuthSession> create(const QUrl&, const QString&, WebAuthSession::Completion) override
    {
        return std::make_unique<Session>();
    }
};

Replaceable<WebAuthSession::Factory> installed;

} // namespace

WebAuthSession::Factory& WebAuthSession::factory()
{
    return installed.get([]() -> Factory& {
        static NoWebAuth none;
        return none;
    });
}

void WebAuthSession::install(Factory* factory)
{
    installed.install(factory);
}

} // namespace talvenor
