// The backend's phone token reply and its answers to a device registration.

#include "FuzzCheck.h"
#include "phone/VoiceRegistration.h"
#include "services/VoiceTokenReply.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>

using namespace talvenor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    const std::optional<QJsonValue> json = error.error == QJsonParseError::NoError
        ? std::optional<QJsonValue>(document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array()))
        : std::nullopt;

    // A reading never fails, and always keeps at least one engine for incoming calls.
    const VoiceTokenReading reading = VoiceTokenReading::read(json.value_or(QJsonValue()));
    FUZZ_CHECK(!reading.incoming.isEmpty());

    if (document.isObject()) {
        const QJsonObject object = document.object();
        const auto reply = VoiceTokenReply::parse(object);
        // The token is the reply's own string, under "token" before "accessToken".
        const QJsonValue token = object.contains(QLatin1String("token")) ? object.value(QLatin1String("token"))
                                                                        : object.value(QLatin1String("accessToken"));
        FUZZ_CHECK(bool(reply) == token.isString());
        if (reply) {
            FUZZ_CHECK(reply->token == token.toString());
            FUZZ_CHECK(reply->voice == reading);
        }
    }

    const auto registration = VoiceRegistrationReply::parse(json);
    if (registration) {
        // Only a reply about this platform's kind of device, with a usable device id, counts.
        FUZZ_CHECK(VoiceDeviceIdentity::isDeviceId(registration->deviceId));
        if (registration->presence) {
            FUZZ_CHECK(!registration->presence->ticket.isEmpty() && registration->presence->ticket.size() <= 4096);
            FUZZ_CHECK(registration->presence->signal.startsWith(QLatin1String("wss://"))
                       || registration->presence->signal.startsWith(QLatin1String("ws://")));
            FUZZ_CHECK(registration->presence->refreshAt < registration->presence->expiresAt);
        }
    }

    // A failing answer's server code is the body's own code, and only a whole number an int holds.
    const VoiceRegistrationError refused = VoiceRegistrationError::from(401, json);
    if (refused.serverCode)
        FUZZ_CHECK(json && json->isObject() && json->toObject().value(QLatin1String("code")).toDouble() == *refused.serverCode);
    FUZZ_CHECK(refused.code == (refused.serverCode == 20104 ? 20104 : 20101));
    return 0;
}
