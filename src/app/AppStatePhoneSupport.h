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

// The contacts, participants, conference line and meeting microphone as the phone
// readiness and call steps use them.
inline void loadContacts(AppState& s)
{
    s.loadContacts();
}
inline std::optional<QString> contactName(const AppState& s, const QString& number)
{
    return s.contactName(number);
}
inline void closeBridge(AppState& s)
{
    s.closeBridge();
}
inline void startCallParticipantsPolling(AppState& s)
{
    s.startCallParticipantsPolling();
}
inline std::optional<QString> physicalMicrophoneName(const MeetingMicrophone& microphone)
{
    if (const auto& device = microphone.physical.get())
        return device->name;
    return std::nullopt;
}

} // namespace talvenor::PhoneSupport
