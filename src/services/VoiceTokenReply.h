#pragma once

// The phone token as the backend hands it out, with the voice reading the phone line
// interprets (which voice engine serves incoming and outgoing calls).

#include <QJsonObject>
#include <QString>

#include <optional>

namespace talvenor {

struct VoiceTokenReading {
    QJsonObject raw; // the reply's "voice" object as sent; the phone line reads it
    bool operator==(const VoiceTokenReading&) const = default;
};

struct VoiceTokenReply {
    QString token;
    VoiceTokenReading voice;
    bool operator==(const VoiceTokenReply&) const = default;

    // A reply with a string "token" (or, without "token", "accessToken"); else nothing.
    static std::optional<VoiceTokenReply> parse(const QJsonObject& reply)
    {
        const QJsonValue token = reply.contains(QLatin1String("token")) ? reply.value(QLatin1String("token"))
                                                                        : reply.value(QLatin1String("accessToken"));
        if (!token.isString())
            return std::nullopt;
        return VoiceTokenReply{token.toString(), {reply.value(QLatin1String("voice")).toObject()}};
    }
};

} // namespace talvenor
