/*
 * Reads the phone token from a backend reply, together with the voice engines named for incoming
 * and outgoing calls. VoiceTokenReply::parse() insists on a string token, then hands the whole
 * reply to VoiceTokenReading::read(), which falls back to Twilio alone when the voice part is
 * unusable.
 */
#include "services/VoiceTokenReply.h"

#include <QJsonArray>

namespace talvenor {

VoiceTokenReading VoiceTokenReading::read(const QJsonValue& reply)
{
    if (!reply.isObject())
        return twilioOnly();
    const QJsonValue voice = reply.toObject().value(QStringLiteral("voice"));
    if (!voice.isObject())
        return twilioOnly();
    const QJsonObject v = voice.toObject();
    const QJsonValue incoming = v.value(QStringLiteral("incoming"));
    if (!incoming.isArray())
        return twilioOnly();
    // A missing "v" is accepted; one that is there must equal 1.
    if (v.contains(QStringLiteral("v"))) {
        // JSON booleans are not numbers here; 1 and 1.0 both pass.
        const QJsonValue version = v.value(QStringLiteral("v"));
        if (!version.isDouble() || version.toDouble() != 1.0)
            return twilioOnly();
    }
    // Keeps the reply's order and skips unknown names and repeats: ["talvenor", "x", "talvenor"]
    // gives just talvenor.
    QList<VoiceEngine> taken;
    for (const QJsonValue& element : incoming.toArray()) {
        if (!element.isString())
            continue;
        const QString name = element.toString();
        std::optional<VoiceEngine> engine;
        if (name == QStringLiteral("twilio"))
            engine = VoiceEngine::twilio;
        else if (name == QStringLiteral("talvenor"))
            engine = VoiceEngine::talvenor;
        if (engine && !taken.contains(*engine))
            taken << *engine;
    }
    if (taken.isEmpty())
        return twilioOnly();
    // An unknown or missing outgoing engine means twilio, without discarding the incoming list.
    const QJsonValue outgoing = v.value(QStringLiteral("outgoing"));
    const VoiceEngine out = outgoing.isString() && outgoing.toString() == QStringLiteral("talvenor") ? VoiceEngine::talvenor
                                                                                                     : VoiceEngine::twilio;
    return {true, taken, out};
}

std::optional<VoiceTokenReply> VoiceTokenReply::parse(const QJsonObject& reply)
{
    QJsonValue value;
    // The presence of "token" decides, not its type: a null "token" gives no reply even beside a
    // good "accessToken".
    if (reply.contains(QStringLiteral("token")))
        value = reply.value(QStringLiteral("token"));
    else if (reply.contains(QStringLiteral("accessToken")))
        value = reply.value(QStringLiteral("accessToken"));
    else
        return std::nullopt;
    if (!value.isString())
        return std::nullopt;
    return VoiceTokenReply{value.toString(), VoiceTokenReading::read(reply)};
}

} // namespace talvenor
