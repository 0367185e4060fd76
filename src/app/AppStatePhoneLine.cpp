// The phone line client seen through the small interface the participant and conference
// features drive. The client's members are reached where it has them, so these features
// build while the client grows; a client without them reports an idle line and ignores
// the calls.

#include "app/AppState.h"
#include "foundation/Log.h"

#include <QJsonObject>
#include <QVariantMap>

namespace talvenor {

namespace {

#define TALVENOR_HAS_CASE(P, c) requires { P::c; }

// The client's state, whichever shape it has: an enum, or a kind with a text.
template <typename S>
PhoneLine::State lineState(const S& state)
{
    using K = PhoneLine::State::Kind;
    PhoneLine::State out;
    if constexpr (requires { state.kind; }) {
        out = lineState(state.kind);
        if constexpr (requires { QString(state.text); })
            out.text = state.text;
        else if constexpr (requires { QString(state.message); })
            out.text = state.message;
        else if constexpr (requires { QString(state.value); })
            out.text = state.value;
        return out;
    } else {
        using P = S;
        auto is = [&](auto c) { return state == c; };
        if constexpr (TALVENOR_HAS_CASE(P, loading)) { if (is(P::loading)) out.kind = K::loading; }
        if constexpr (TALVENOR_HAS_CASE(P, ready)) { if (is(P::ready)) out.kind = K::ready; }
        if constexpr (TALVENOR_HAS_CASE(P, connecting)) { if (is(P::connecting)) out.kind = K::connecting; }
        if constexpr (TALVENOR_HAS_CASE(P, live)) { if (is(P::live)) out.kind = K::live; }
        if constexpr (TALVENOR_HAS_CASE(P, incoming)) { if (is(P::incoming)) out.kind = K::incoming; }
        if constexpr (TALVENOR_HAS_CASE(P, failed)) { if (is(P::failed)) out.kind = K::failed; }
        return out;
    }
}
#undef TALVENOR_HAS_CASE

template <typename V>
class ClientLine final : public PhoneLine {
public:
    explicit ClientLine(V& client) : client_(client) {}

    State state() const override
    {
        if constexpr (requires { client_.state.get(); })
            return lineState(client_.state.get());
        else
            return State::idle();
    }
    Subscription subscribeState(std::function<void(const State&)> handler) override
    {
        if constexpr (requires { client_.state.subscribe([](const auto&) {}); }) {
            return client_.state.subscribe([handler = std::move(handler)](const auto& s) { handler(lineState(s)); });
        } else {
            handler(State::idle());
            return Subscription();
        }
    }
    std::optional<QString> callSid() const override
    {
        if constexpr (requires { std::optional<QString>(client_.callSid.get()); })
            return client_.callSid.get();
        else
            return std::nullopt;
    }
    void setMuted(bool muted) override
    {
        if constexpr (requires { client_.setMuted(muted); })
            client_.setMuted(muted);
    }
    void connect(const QString& token, const QMap<QString, QString>& params) override
    {
        if constexpr (requires { client_.connect(token, params); }) {
            client_.connect(token, params);
        } else if constexpr (requires { client_.connect(token, QVariantMap()); }) {
            QVariantMap map;
            for (auto it = params.cbegin(); it != params.cend(); ++it)
                map.insert(it.key(), it.value());
            client_.connect(token, map);
        } else if constexpr (requires { client_.connect(token, QJsonObject()); }) {
            QJsonObject object;
            for (auto it = params.cbegin(); it != params.cend(); ++it)
                object.insert(it.key(), it.value());
            client_.connect(token, object);
        } else {
            Log::write(QStringLiteral("AppState"), QStringLiteral("The phone line cannot place calls in this build"));
        }
    }
    void hangUp() override
    {
        if constexpr (requires { client_.hangUp(); })
            client_.hangUp();
    }

private:
    V& client_;
};

} // namespace

PhoneLine& AppState::phoneLine()
{
    if (!phoneLineSeam)
        phoneLineSeam = std::make_unique<ClientLine<VoiceClient>>(voiceClient);
    return *phoneLineSeam;
}

} // namespace talvenor
