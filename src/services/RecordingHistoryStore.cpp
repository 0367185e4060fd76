#include "services/RecordingHistoryStore.h"

#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimeZone>

namespace talvenor {

namespace {

// The reference date of the stored "createdAt" numbers.
const QDateTime referenceDate(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);

} // namespace

QJsonObject LocalRecording::encode() const
{
    QJsonObject o{
        {"id", id.toString(QUuid::WithoutBraces).toUpper()},
        {"rawTranscript", rawTranscript},
        {"modeSlug", modeSlug},
        {"modeName", modeName},
        {"duration", duration},
        {"createdAt", double(referenceDate.msecsTo(createdAt)) / 1000.0},
    };
    if (remoteId)
        o.insert("remoteId", *remoteId);
    if (processedText)
        o.insert("processedText", *processedText);
    return o;
}

std::optional<LocalRecording> LocalRecording::decode(const QJsonValue& value)
{
    static const QRegularExpression uuidForm(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue id = o.value(QLatin1String("id"));
    const auto optionalText = [&](const char* key, std::optional<QString>& out) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return true;
        if (!v.isString())
            return false;
        out = v.toString();
        return true;
    };
    LocalRecording r;
    if (!id.isString() || !uuidForm.match(id.toString()).hasMatch() || !o.value(QLatin1String("rawTranscript")).isString()
        || !o.value(QLatin1String("modeSlug")).isString() || !o.value(QLatin1String("modeName")).isString()
        || !o.value(QLatin1String("duration")).isDouble() || !o.value(QLatin1String("createdAt")).isDouble()
        || !optionalText("remoteId", r.remoteId) || !optionalText("processedText", r.processedText))
        return std::nullopt;
    r.id = QUuid::fromString(id.toString());
    r.rawTranscript = o.value(QLatin1String("rawTranscript")).toString();
    r.modeSlug = o.value(QLatin1String("modeSlug")).toString();
    r.modeName = o.value(QLatin1String("modeName")).toString();
    r.duration = o.value(QLatin1String("duration")).toDouble();
    r.createdAt = referenceDate.addMSecs(qint64(std::llround(o.value(QLatin1String("createdAt")).toDouble() * 1000.0)));
    return r;
}

RecordingHistoryStore::RecordingHistoryStore(QString storageKey, int maxRecordings)
    : storageKey(std::move(storageKey)), maxRecordings(maxRecordings)
{
    loadRecordings();
}

void RecordingHistoryStore::loadRecordings()
{
    const auto bytes = DefaultsStore::standard().data(storageKey);
    if (!bytes)
        return;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    if (!document.isArray())
        return;
    // Entry by entry: one unreadable entry must not cost the others.
    std::vector<LocalRecording> list;
    int skipped = 0;
    for (const QJsonValue& entry : document.array()) {
        if (auto r = LocalRecording::decode(entry))
            list.push_back(*r);
        else
            ++skipped;
    }
    if (skipped > 0)
        Log::write(QStringLiteral("[Storage] Skipped %1 unreadable history entries").arg(skipped));
    recordings = std::move(list);
}

void RecordingHistoryStore::addRecording(const LocalRecording& recording)
{
    std::vector<LocalRecording> list = recordings.get();
    list.insert(list.begin(), recording);
    if (maxRecordings >= 0 && int(list.size()) > maxRecordings)
        list.resize(size_t(maxRecordings));
    recordings = std::move(list);
    saveRecordings();
}

void RecordingHistoryStore::saveRecordings()
{
    QJsonArray array;
    for (const LocalRecording& r : recordings.get())
        array.append(r.encode());
    DefaultsStore::standard().setData(storageKey, QJsonDocument(array).toJson(QJsonDocument::Compact));
}

} // namespace talvenor
