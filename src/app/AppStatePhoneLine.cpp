// The phone line client seen through the small interface the participant and conference
// features drive.

#include "app/AppState.h"

#include <QVariantMap>

namespace talvenor {

namespace {

// Forwards the PhoneLine interface to the app's VoiceClient, converting only the connect
// parameters on the way. It holds a plain reference, so the client must outlive it;
// AppState::phoneLine makes the one instance on first use and keeps it.
class ClientLine final : public PhoneLine {
public:
    explicit ClientLine(VoiceClient& client) : client_(client) {}

    State state() const override { return client_.state.get(); }
    Subscription subscribeState(std::function<void(const State&)> handler) override
    {
        return client_.state.subscribe(std::move(handler));
    }
    std::optional<QString> callSid() const override { return client_.callSid.get(); }
    void setMuted(bool muted) override { client_.setMuted(muted); }
    void connect(const QString& token, const QMap<QString, QString>& params) override
    {
        QVariantMap map;
        for (auto it = params.cbegin(); it != params.cend(); ++it)
            map.insert(it.key(), it.value());
        client_.connect(token, map);
    }
    void hangUp() override { client_.hangUp(); }

private:
    VoiceClient& client_;
};

} // namespace

PhoneLine& AppState::phoneLine()
{
    // A line already stored here is returned as it is, so one put in place before the first call
    // is used instead of the client.
    if (!phoneLineSeam)
        phoneLineSeam = std::make_unique<ClientLine>(voiceClient);
    return *phoneLineSeam;
}

} // namespace talvenor
