#pragma once

// Helpers shared by the controller's phone files. Main thread only.

#include "app/AppState.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <memory>

namespace talvenor::PhoneSupport {

// Follows the line's state on the main queue: each value is handed over on a later turn
// of the event loop, and nothing arrives once the subscription has ended.
// `skipCurrent`: the value at subscription time is not delivered; `dropRepeats`: a value
// equal to the one before it is not delivered.
inline Subscription followLine(VoiceClient& client, bool skipCurrent, bool dropRepeats,
                               std::function<void(const VoiceClient::State&)> handler)
{
    auto alive = std::make_shared<bool>(true);
    auto last = std::make_shared<std::optional<VoiceClient::State>>();
    auto shared = std::make_shared<std::function<void(const VoiceClient::State&)>>(std::move(handler));
    auto deliver = [alive, last, dropRepeats, shared](const VoiceClient::State& state) {
        if (dropRepeats && *last == state)
            return;
        *last = state;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, shared, state] {
                if (*alive)
                    (*shared)(state);
            },
            Qt::QueuedConnection);
    };
    if (skipCurrent)
        *last = client.state.get();
    auto inner = std::make_shared<Subscription>(skipCurrent ? client.state.onSet(deliver) : client.state.subscribe(deliver));
    return Subscription([alive, inner] {
        *alive = false;
        inner->cancel();
    });
}

// Members of the contacts, participants and conference line features, reached when the
// controller has them.
template <typename S> void loadContacts(S& s)
{
    if constexpr (requires { s.loadContacts(); })
        s.loadContacts();
}
template <typename S> std::optional<QString> contactName(S& s, const QString& number)
{
    if constexpr (requires { std::optional<QString>(s.contactName(number)); }) {
        return s.contactName(number);
    } else {
        for (const APIService::Contact& c : s.contacts.get()) {
            if (c.phoneNumber == number && c.name && !c.name->isEmpty())
                return c.name;
        }
        return std::nullopt;
    }
}
template <typename S> void closeBridge(S& s)
{
    if constexpr (requires { s.closeBridge(); })
        s.closeBridge();
    else
        s.bridgePhase = AppState::BridgePhase::off;
}
template <typename S> void startCallParticipantsPolling(S& s)
{
    if constexpr (requires { s.startCallParticipantsPolling(); })
        s.startCallParticipantsPolling();
}
template <typename M> std::optional<QString> physicalMicrophoneName(const M& microphone)
{
    if constexpr (requires { std::optional<QString>(microphone.physicalName()); })
        return microphone.physicalName();
    else if constexpr (requires { QString(microphone.physical->name); })
        return microphone.physical ? std::optional<QString>(microphone.physical->name) : std::nullopt;
    else
        return std::nullopt;
}

} // namespace talvenor::PhoneSupport
