// The callers' audio the voice page posts: {"pcm": Base64 of 16-bit samples, "rate": n}.
// A JSON input is the message as the web channel hands it over; any other input is the
// "pcm" text itself at 48 kHz, so the Base64 reading sees arbitrary text too.

#include "FuzzCheck.h"
#include "phone/PhoneAudioDecode.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QVariantMap>

#include <cmath>
#include <cstdint>

using namespace talvenor;

namespace {

void check(const QVariant& body)
{
    const std::optional<PhoneAudio> audio = decodePhoneAudio(body);
    const QVariantMap map = body.toMap();
    const QVariant pcm = map.value(QStringLiteral("pcm"));
    const QVariant rate = map.value(QStringLiteral("rate"));
    const QByteArray text = pcm.toString().toLatin1();

    // What a careful reader would accept: a dictionary, "pcm" text in canonical Base64
    // of at least two bytes, and a numeric rate above zero.
    const QByteArray bytes = QByteArray::fromBase64(text);
    const bool canonical = pcm.typeId() == QMetaType::QString && bytes.toBase64() == text
        && QString::fromLatin1(text) == pcm.toString();
    const bool numericRate = rate.typeId() == QMetaType::Double || rate.typeId() == QMetaType::LongLong
        || rate.typeId() == QMetaType::Int;
    if (body.typeId() == QMetaType::QVariantMap && canonical && bytes.size() >= 2 && numericRate && rate.toDouble() > 0)
        FUZZ_CHECK(audio.has_value());
    if (!audio)
        return;

    FUZZ_CHECK(body.typeId() == QMetaType::QVariantMap && pcm.typeId() == QMetaType::QString);
    FUZZ_CHECK(audio->sampleRate > 0 && audio->sampleRate == rate.toDouble());
    // Accepted text is Base64 alphabet only; every whole pair of its bytes is one sample.
    for (const char c : text)
        FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
                   || c == '=');
    const auto strict = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    FUZZ_CHECK(bool(strict));
    const QByteArray raw = *strict;
    FUZZ_CHECK(raw.size() >= 2);
    FUZZ_CHECK(audio->samples.size() == size_t(raw.size() / 2));
    for (size_t i = 0; i < audio->samples.size(); ++i) {
        const float s = audio->samples[i];
        FUZZ_CHECK(s >= -1.0f && s < 1.0f);
        const float scaled = s * 32768.0f;
        FUZZ_CHECK(std::floor(scaled) == scaled);
        // Little-endian: the low byte first.
        const auto low = quint8(raw.at(qsizetype(2 * i)));
        const auto high = quint8(raw.at(qsizetype(2 * i + 1)));
        FUZZ_CHECK(qint16(quint16(low) | quint16(high) << 8) == qint16(scaled));
    }

    // Written back the way the page writes it, the samples read back unchanged.
    QByteArray again;
    for (const float s : audio->samples) {
        const auto value = quint16(qint16(s * 32768.0f));
        again.append(char(value & 0xff));
        again.append(char(value >> 8));
    }
    const auto back = decodePhoneAudio(
        QVariantMap{{QStringLiteral("pcm"), QString::fromLatin1(again.toBase64())}, {QStringLiteral("rate"), rate}});
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->samples == audio->samples && back->sampleRate == audio->sampleRate);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error == QJsonParseError::NoError) {
        check(document.toVariant());
        return 0;
    }
    const QVariant rate(48000);
    check(QVariantMap{{QStringLiteral("pcm"), QString::fromUtf8(bytes)}, {QStringLiteral("rate"), rate}});
    check(QVariantMap{{QStringLiteral("pcm"), QString::fromLatin1(bytes)}, {QStringLiteral("rate"), rate}});
    return 0;
}
