#pragma once

// Account-side types and services the dictation core relies on. The account issue
// replaces the stand-ins here (sign-in state, backend client) with the real ones.

#include "foundation/Published.h"

#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <QNetworkRequest>
#include <QPointer>

class QJsonObject;
class QNetworkAccessManager;
class QNetworkReply;

namespace talvenor {

// Stand-in sign-in state: signed out until the account issue brings sign-in.
class AuthService {
public:
    static AuthService& shared();
    Published<bool> isAuthenticated{false};
    Published<std::optional<QString>> userEmail{std::nullopt};
    void signOut();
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

// Why a backend call failed. Carries the HTTP status or the server's message, no sentence.
class APIServiceError : public std::exception {
public:
    enum class Kind { httpError, graphqlError, invalidURL, invalidResponse, parseError, transport };
    APIServiceError(Kind kind, int status = 0, QString message = {});
    Kind kind() const { return kind_; }
    int status() const { return status_; }
    const QString& message() const { return message_; }
    const char* what() const noexcept override { return what_.constData(); }

private:
    Kind kind_;
    int status_;
    QString message_;
    QByteArray what_;
};

// Backend client over the service's web host. The account issue gives it every call;
// this holds the few the dictation needs, each a real request.
class APIService {
public:
    explicit APIService(QUrl baseURL);
    ~APIService();
    const QUrl& baseURL() const { return baseURL_; }

    // GraphQL "GetMe" and "GetModes" at "/graphql". Throw APIServiceError.
    QCoro::Task<UserSettings> fetchMe();
    QCoro::Task<std::vector<ModeInfo>> fetchModes();
    // POST "/api/desktop/local-recordings"; succeeds on status 200. Throws APIServiceError.
    QCoro::Task<void> uploadLocalRecording(QString rawTranscript, QString processedText, double durationSeconds,
                                           std::optional<QString> languageCode, std::optional<QByteArray> audioWav);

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
    QCoro::Task<QJsonObject> executeGraphQL(QString query, QString field);
    // Every request still waiting is ended (and its caller resumed) when the client goes.
    QCoro::Task<std::unique_ptr<QNetworkReply>> post(QNetworkRequest request, QByteArray body);
    QUrl baseURL_;
    std::unique_ptr<QNetworkAccessManager> network_;
    struct Pending;
    std::vector<std::shared_ptr<Pending>> inFlight_;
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

// Clean-up with the user's own model vendor key. Without a stored key it fails at once.
namespace CleanupService {
QCoro::Task<QString> cleanUp(QString text, std::optional<QString> languageCode, CleanupSettings& settings);
} // namespace CleanupService

} // namespace talvenor
