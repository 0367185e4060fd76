// The phone line client seen through the small interface the participant and conference
// features drive.

#include "app/AppState.h"

#include <QVariantMap>

namespace talvenor {

namespace {

PhoneLine::State lineState(const VoiceClient::State& state)
{
    using K = PhoneLine::State::Kind;
    using V = VoiceClient::State::Kind;
    K kind = K::idle;
    switch (state.kind) {
    case V::idle: kind = K::idle; break;
    case V::loading: kind = K::loading; break;
    case V::ready: kind = K::ready; break;
    case V::connecting: kind = K::connecting; break;
    case V::live: kind = K::live; break;
    case V::incoming: kind = K::incoming; break;
    case V::failed: kind = K::failed; break;
    }
    return {kind, state.text};
}

class ClientLine final : public PhoneLine {
public:
    explicit ClientLine(VoiceClient& client) : client_(client) {}

    State state() const override { return lineState(client_.state.get()); }
    Subscription subscribeState(std::function<void(const State&)> handler) override
    {
        return client_.state.subscribe(
            [handler = std::move(handler)](const VoiceClient::State& s) { handler(lineState(s)); });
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
    if (!phoneLineSeam)
        phoneLineSeam = std::make_unique<ClientLine>(voiceClient);
    return *phoneLineSeam;
}

} // namespace talvenor
