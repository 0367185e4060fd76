/*
 * Checks a posted message step by step and turns its Base64 text into float samples, returning
 * nothing at the first check that fails. The types are checked before the values, because QVariant
 * would otherwise convert a text such as "48000" into a rate.
 */
#include "phone/PhoneAudioDecode.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

namespace talvenor {

std::optional<PhoneAudio> decodePhoneAudio(const QVariant& body)
{
    if (body.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = body.toMap();
    const QVariant pcm = map.value(QStringLiteral("pcm"));
    const QVariant rate = map.value(QStringLiteral("rate"));
    if (pcm.typeId() != QMetaType::QString)
        return std::nullopt;
    bool numeric = false;
    switch (rate.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: numeric = true; break;
    default: break;
    }
    if (!numeric)
        return std::nullopt;
    const double sampleRate = rate.toDouble();
    // Negated so that NaN, for which every comparison is false, is refused too.
    if (!(sampleRate > 0))
        return std::nullopt;
    const auto decoded =
        QByteArray::fromBase64Encoding(pcm.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || pcm.toString().size() != pcm.toString().toLatin1().size())
        return std::nullopt;
    const QByteArray& data = *decoded;
    if (data.size() < 2)
        return std::nullopt;
    const qsizetype count = data.size() / 2;
    PhoneAudio audio;
    audio.sampleRate = sampleRate;
    audio.samples.resize(static_cast<size_t>(count));
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    for (qsizetype i = 0; i < count; ++i) {
        // Put together low byte first, whatever the host's byte order: 00 80 makes 0x8000, read as
        // -32768, and gives -1.0; FF 7F makes 32767 and gives about 0.99997.
        const auto value = qint16(quint16(bytes[2 * i]) | (quint16(bytes[2 * i + 1]) << 8));
        audio.samples[size_t(i)] = float(value) / 32768.0f;
    }
    return audio;
}

} // namespace talvenor
