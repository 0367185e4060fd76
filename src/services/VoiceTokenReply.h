#pragma once

// The phone token as the backend hands it out, with which voice engines serve calls.

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace talvenor {

enum class VoiceEngine { twilio, talvenor };

struct VoiceTokenReading {
    bool present = false;
    QList<VoiceEngine> incoming{VoiceEngine::twilio};
    VoiceEngine outgoing = VoiceEngine::twilio;
    bool operator==(const VoiceTokenReading&) const = default;

    static VoiceTokenReading twilioOnly() { return {}; }
    // Never fails: anything unusable gives `twilioOnly`.
    static VoiceTokenReading read(const QJsonValue& reply);
};

struct VoiceTokenReply {
    QString token;
    VoiceTokenReading voice;
    bool operator==(const VoiceTokenReply&) const = default;

    // None when the reply holds no string token under "token" (or, without that key, "accessToken").
    static std::optional<VoiceTokenReply> parse(const QJsonObject& reply);
};

} // namespace talvenor
