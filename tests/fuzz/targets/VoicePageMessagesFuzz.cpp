// Messages the voice page posts to the program, as the web channel hands them over.

#include "FuzzCheck.h"
#include "phone/VoicePage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QVariant>

#include <cstdint>

using namespace talvenor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QVariant body = QJsonDocument::fromJson(bytes).toVariant();
    const auto message = parseVoiceMessage(body);
    if (!message)
        return 0;
    // The event is the body's own string; a detail is its string or nothing.
    const QVariantMap map = body.toMap();
    FUZZ_CHECK(map.value(QStringLiteral("event")).toString() == message->first);
    const QVariant detail = map.value(QStringLiteral("detail"));
    FUZZ_CHECK(message->second == (detail.typeId() == QMetaType::QString ? detail.toString() : QString()));

    // Text the program writes back into the page is one JSON string that reads back as
    // itself, and never closes the script it sits in.
    const QByteArray echoed = VoicePageScripts::compactJson(QVariantList{message->second});
    FUZZ_CHECK(!echoed.contains("</"));
    const QJsonDocument back = QJsonDocument::fromJson(echoed);
    FUZZ_CHECK(back.isArray() && back.array().size() == 1);
    FUZZ_CHECK(back.array().at(0).toString() == message->second);
    return 0;
}
