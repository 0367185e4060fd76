#include "services/ServiceStandIns.h"

#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace talvenor {

AuthService& AuthService::shared()
{
    static AuthService service;
    return service;
}

void AuthService::signOut()
{
    isAuthenticated = false;
    userEmail = std::nullopt;
    Log::write(QStringLiteral("[AuthService] Signed out"));
}

void AuthService::signIn(const QString& provider)
{
    signInRequests << provider;
    Log::write(QStringLiteral("[AuthService] Sign-in with %1 is not available yet").arg(provider));
}

namespace {

QJsonValue optionalText(const std::optional<QString>& text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

std::optional<LocalRecording> recordingFromJson(const QJsonObject& o)
{
    const QUuid id = QUuid::fromString(o.value("id").toString());
    const QDateTime created = QDateTime::fromString(o.value("createdAt").toString(), Qt::ISODateWithMs);
    if (id.isNull() || !created.isValid() || !o.value("rawTranscript").isString()
        || !o.value("modeSlug").isString() || !o.value("modeName").isString() || !o.value("duration").isDouble())
        return std::nullopt;
    LocalRecording r;
    r.id = id;
    if (o.value("remoteId").isString())
        r.remoteId = o.value("remoteId").toString();
    r.rawTranscript = o.value("rawTranscript").toString();
    if (o.value("processedText").isString())
        r.processedText = o.value("processedText").toString();
    r.modeSlug = o.value("modeSlug").toString();
    r.modeName = o.value("modeName").toString();
    r.duration = o.value("duration").toDouble();
    r.createdAt = created;
    return r;
}

} // namespace

RecordingHistoryStore::RecordingHistoryStore(QString storageKey, int maxRecordings)
    : storageKey_(std::move(storageKey)), maxRecordings_(maxRecordings)
{
    loadRecordings();
}

void RecordingHistoryStore::loadRecordings()
{
    const auto bytes = DefaultsStore::standard().data(storageKey_);
    if (!bytes)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes);
    if (!doc.isArray())
        return;
    std::vector<LocalRecording> list;
    for (const QJsonValue& v : doc.array()) {
        auto r = recordingFromJson(v.toObject());
        if (!r)
            return; // one bad entry means the list does not decode: keep nothing, change nothing
        list.push_back(*r);
    }
    recordings = std::move(list);
}

void RecordingHistoryStore::addRecording(const LocalRecording& recording)
{
    std::vector<LocalRecording> list = recordings.get();
    list.insert(list.begin(), recording);
    if (int(list.size()) > maxRecordings_)
        list.resize(size_t(maxRecordings_));
    recordings = std::move(list);
    save();
}

void RecordingHistoryStore::save()
{
    QJsonArray array;
    for (const LocalRecording& r : recordings.get()) {
        array.append(QJsonObject{
            {"id", r.id.toString(QUuid::WithoutBraces)},
            {"remoteId", optionalText(r.remoteId)},
            {"rawTranscript", r.rawTranscript},
            {"processedText", optionalText(r.processedText)},
            {"modeSlug", r.modeSlug},
            {"modeName", r.modeName},
            {"duration", r.duration},
            {"createdAt", r.createdAt.toUTC().toString(Qt::ISODateWithMs)},
        });
    }
    DefaultsStore::standard().setData(storageKey_, QJsonDocument(array).toJson(QJsonDocument::Compact));
}

CleanupSettings::CleanupSettings() : isEnabled(DefaultsStore::standard().boolValue(QStringLiteral("cleanupEnabled")))
{
}

CleanupSettings& CleanupSettings::shared()
{
    static CleanupSettings settings;
    return settings;
}

} // namespace talvenor
