#pragma once

// Account-side types and services the dictation core relies on. The account issue
// replaces the stand-ins here (sign-in state, backend client) with the real ones.

#include "foundation/Published.h"

#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <optional>
#include <vector>

namespace talvenor {

// Stand-in sign-in state: signed out until the account issue brings sign-in.
class AuthService {
public:
    static AuthService& shared();
    Published<bool> isAuthenticated{false};
    Published<std::optional<QString>> userEmail{std::nullopt};
    void signOut();
    // Stand-in for the browser sign-in: the request is noted and logged.
    Published<bool> isAppleAuthAvailable{false};
    void signIn(const QString& provider);
    QStringList signInRequests;
};

struct UserSettings {
    bool filterFillerWords = true;
    std::optional<bool> cleanRumbles;
    std::optional<QString> structuredOutputModeId;
};

struct ModeInfo {
    QString id;
    QString name;
    std::optional<QString> slug;
    std::optional<QString> icon;
    std::optional<QString> description;
    bool operator==(const ModeInfo&) const = default;
};

// Stand-in backend client: holds its base address; the account issue adds the calls.
class APIService {
public:
    explicit APIService(QUrl baseURL) : baseURL_(std::move(baseURL)) {}
    const QUrl& baseURL() const { return baseURL_; }

    struct MeetingParticipant {
        QString id;
        QString name;
        bool operator==(const MeetingParticipant&) const = default;
    };
    struct Contact {
        QString id;
        QString name;
        QString phoneNumber;
        bool operator==(const Contact&) const = default;
    };

private:
    QUrl baseURL_;
};

struct LocalRecording {
    QUuid id;
    std::optional<QString> remoteId;
    QString rawTranscript;
    std::optional<QString> processedText;
    QString modeSlug;
    QString modeName;
    double duration = 0;
    QDateTime createdAt;
};

// The local dictation history, newest first, at most `maxRecordings` entries.
class RecordingHistoryStore {
public:
    RecordingHistoryStore(QString storageKey, int maxRecordings);
    Published<std::vector<LocalRecording>> recordings{{}};
    void addRecording(const LocalRecording& recording);
    void loadRecordings();

private:
    void save();
    QString storageKey_;
    int maxRecordings_;
};

// Audio of the running on-device dictation, collected for the account upload.
// The capture thread appends under `lock`; nothing else touches `data` without it.
class LocalSyncBuffer {
public:
    QByteArray data;
    QMutex lock;
};

// Stand-in clean-up settings: switched on from "cleanupEnabled"; no vendor key store yet.
class CleanupSettings {
public:
    static CleanupSettings& shared();
    Published<bool> isEnabled;
    Published<bool> hasAPIKey{false};

private:
    CleanupSettings();
};

} // namespace talvenor
