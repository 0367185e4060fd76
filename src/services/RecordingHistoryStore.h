#pragma once

// The local list of recent dictations, newest first, at most `maxRecordings`, kept in the
// settings store. Main thread.

#include "foundation/Published.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace talvenor {

struct LocalRecording {
    QUuid id;
    std::optional<QString> remoteId;
    QString rawTranscript;
    std::optional<QString> processedText;
    QString modeSlug;
    QString modeName;
    double duration = 0;
    QDateTime createdAt;
    bool operator==(const LocalRecording&) const = default;

    // Stored form: "createdAt" in seconds since 2001-01-01 00:00:00 UTC, the id upper case.
    QJsonObject encode() const;
    static std::optional<LocalRecording> decode(const QJsonValue& value);
};

class RecordingHistoryStore {
public:
    static inline const QString defaultStorageKey = QStringLiteral("recordingHistory");
    static constexpr int defaultMaxRecordings = 100;

    // Loads the stored list at once.
    explicit RecordingHistoryStore(QString storageKey = defaultStorageKey, int maxRecordings = defaultMaxRecordings);

    Published<std::vector<LocalRecording>> recordings{{}};
    const QString storageKey;
    const int maxRecordings;

    void addRecording(const LocalRecording& recording);

private:
    void loadRecordings();
    void saveRecordings();
};

} // namespace talvenor
