// The account's records as the backend sends them, and the recent dictations as the
// settings store keeps them.

#include "FuzzCheck.h"
#include "services/AccountRecords.h"
#include "services/RecordingHistoryStore.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>

using namespace talvenor;

namespace {

// A decoded record writes a form that decodes to the same record (and the same form).
template <typename Record>
void checkObject(const QJsonObject& object)
{
    QString why;
    const auto record = Record::decode(object, &why);
    FUZZ_CHECK(bool(record) == why.isEmpty());
    if (!record)
        return;
    const QJsonObject written = record->encode();
    const auto back = Record::decode(written);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *record);
    FUZZ_CHECK(back->encode() == written);
}

void checkRecording(const QJsonValue& value)
{
    const auto recording = LocalRecording::decode(value);
    if (!recording)
        return;
    // The stored time is rounded to milliseconds once; after that it is stable.
    const QJsonObject written = recording->encode();
    const auto back = LocalRecording::decode(written);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->encode() == written);
    FUZZ_CHECK(back->id == recording->id && back->rawTranscript == recording->rawTranscript);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isObject()) {
        checkObject<ModeInfo>(document.object());
        checkObject<UserSettings>(document.object());
        checkRecording(document.object());
    } else if (document.isArray()) {
        for (const QJsonValue& value : document.array()) {
            checkRecording(value);
            if (value.isObject())
                checkObject<ModeInfo>(value.toObject());
        }
    }
    return 0;
}
