/*
 * Builds the short scripts that drive the hidden voice page and reads the messages it sends back.
 * Values enter a script as JSON made by compactJson(), so quotes, backslashes and slashes in a
 * text cannot change the script around it. The scripts end in "undefined", which leaves the
 * evaluation without a result to convert.
 */
#include "phone/VoicePage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace talvenor {

QString rawValue(VoicePageKind kind)
{
    return kind == VoicePageKind::talvenor ? QStringLiteral("talvenor") : QStringLiteral("twilio");
}

namespace VoicePageScripts {

// A value that is neither list nor map comes out as "{}", so single texts must be wrapped in a
// list first.
QByteArray compactJson(const QVariant& value)
{
    const QJsonDocument document = value.typeId() == QMetaType::QVariantList
                                       ? QJsonDocument(QJsonArray::fromVariantList(value.toList()))
                                       : QJsonDocument(QJsonObject::fromVariantMap(value.toMap()));
    // Outside strings JSON has no "/", so this only escapes inside strings; it also keeps
    // "</script>" out of any script text.
    return document.toJson(QJsonDocument::Compact).replace("/", "\\/");
}

QString boolCall(const QString& function, bool on)
{
    return QStringLiteral("window.%1(%2); undefined").arg(function, on ? QStringLiteral("true") : QStringLiteral("false"));
}

std::optional<QString> stringCall(const QString& function, const QString& text)
{
    const QByteArray json = compactJson(QVariantList{text});
    // Both places are filled in one pass, so a "%1" inside the text stays as it is.
    return QStringLiteral("window.%1(%2[0]); undefined").arg(function, QString::fromUtf8(json));
}

std::optional<QString> connectCall(const QString& token, const QVariantMap& params)
{
    QVariantMap strings;
    for (auto it = params.cbegin(); it != params.cend(); ++it) {
        // One value of another type refuses the whole call: {"a": "x", "b": 5} gives none.
        if (it.value().typeId() != QMetaType::QString)
            return std::nullopt; // the parameters are string values only
        strings.insert(it.key(), it.value());
    }
    const QByteArray tokenJson = compactJson(QVariantList{token});
    const QByteArray paramsJson = compactJson(strings);
    return QStringLiteral("window.tvConnect(%1[0], %2); undefined")
        .arg(QString::fromUtf8(tokenJson), QString::fromUtf8(paramsJson));
}

QString meetingAudioCall(const QByteArray& base64)
{
    // Base64 has no quote or backslash, so plain quotes are enough; the argument is not escaped
    // here.
    return QStringLiteral("window.tvMeetingAudio('%1'); undefined").arg(QString::fromLatin1(base64));
}

QString guardedCall(const QString& function)
{
    // A page that does not define the function skips the call without raising a script error.
    return QStringLiteral("window.%1 && window.%1(); undefined").arg(function);
}

} // namespace VoicePageScripts

std::optional<std::pair<QString, QString>> parseVoiceMessage(const QVariant& body)
{
    if (body.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = body.toMap();
    const QVariant event = map.value(QStringLiteral("event"));
    if (event.typeId() != QMetaType::QString)
        return std::nullopt;
    const QVariant detail = map.value(QStringLiteral("detail"));
    // A missing detail and an empty one both arrive as "".
    return std::make_pair(event.toString(),
                          detail.typeId() == QMetaType::QString ? detail.toString() : QString());
}

} // namespace talvenor
