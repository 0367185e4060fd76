#pragma once

// The one client of the account backend on the service's web host: GraphQL at "/graphql"
// and JSON routes under "/api/". It holds nothing but its base address; each call reads
// the stored session token afresh. Coroutines on the main thread.

#include "services/AccountRecords.h"
#include "services/VoiceTokenReply.h"
#include "text/StreamingTypes.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <vector>

namespace talvenor {

class SessionTokenStore;

// Errors of the backend operations. They carry a status or the server's message, not a
// sentence: callers word what the user sees.
class APIServiceError : public std::exception {
public:
    enum class Kind { httpError, graphqlError, invalidURL, invalidResponse, parseError };
    Kind kind;
    int status = 0;  // httpError
    QString message; // graphqlError

    static APIServiceError httpError(int status) { return {Kind::httpError, status, {}}; }
    static APIServiceError graphqlError(QString message) { return {Kind::graphqlError, 0, std::move(message)}; }
    static APIServiceError invalidURL() { return {Kind::invalidURL, 0, {}}; }
    static APIServiceError invalidResponse() { return {Kind::invalidResponse, 0, {}}; }
    static APIServiceError parseError() { return {Kind::parseError, 0, {}}; }
    bool operator==(const APIServiceError& o) const
    {
        return kind == o.kind && status == o.status && message == o.message;
    }
    const char* what() const noexcept override;

private:
    APIServiceError(Kind kind, int status, QString message) : kind(kind), status(status), message(std::move(message)) {}
};

// A reply body that is not JSON, or a record that does not decode: passed on unchanged
// from the reader, as its own error.
class JsonReadError : public std::exception {
public:
    explicit JsonReadError(QString description) : description(std::move(description)), utf8_(this->description.toUtf8()) {}
    QString description;
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    QByteArray utf8_;
};

class APIService {
public:
    // `baseURL`: the https origin of the service's web host. `tokens`: where the session
    // token is read (default: the process-wide store). Does no network work.
    explicit APIService(const QUrl& baseURL, SessionTokenStore* tokens = nullptr);
    const QString& baseURL() const { return baseURL_; }

    struct Contact {
        QString id;
        QString phoneNumber;
        std::optional<QString> name;
        bool operator==(const Contact&) const = default;
    };
    struct RecentCall {
        QString number;
        bool outgoing = false;
        bool missed = false;
        QDateTime createdAt;
        bool openCallBack = false;
        bool operator==(const RecentCall&) const = default;
    };
    struct PhoneStatus {
        bool phoneVerified = false;
        bool outgoingCallerIdVerified = false;
        bool operator==(const PhoneStatus&) const = default;
    };
    struct MeetingParticipant {
        QString callSid;
        QString phoneNumber;
        std::optional<QString> contactName;
        QString status;
        bool operator==(const MeetingParticipant&) const = default;
    };
    struct MeetingUploadTicket {
        QString uploadUrl;
        QString audioKey;
        bool operator==(const MeetingUploadTicket&) const = default;
    };

    QCoro::Task<std::vector<CustomWord>> fetchCustomWords();
    QCoro::Task<std::vector<CustomWord>> saveCustomWords(std::vector<CustomWord> words);
    QCoro::Task<std::optional<QString>> transformText(QString text, QString style, std::optional<QString> modeId,
                                                      std::optional<QString> targetLanguage);
    QCoro::Task<std::vector<ModeInfo>> fetchModes();
    QCoro::Task<UserSettings> fetchMe();
    QCoro::Task<void> uploadLocalRecording(QString rawTranscript, QString processedText, double durationSeconds,
                                           std::optional<QString> languageCode, std::optional<QByteArray> audioWav);
    QCoro::Task<std::vector<Contact>> fetchContacts();
    QCoro::Task<std::vector<RecentCall>> fetchRecentCalls();
    QCoro::Task<PhoneStatus> fetchPhoneStatus();
    QCoro::Task<VoiceTokenReply> fetchVoiceTokenReply();

    // Meetings and calls.
    QCoro::Task<MeetingUploadTicket> startMeetingUpload();
    // PUT of the file to the issued address, streamed from disk, without the session token.
    QCoro::Task<void> uploadMeetingAudio(QString filePath, QString uploadUrl);
    QCoro::Task<QString> finalizeMeeting(QString audioKey, double durationSeconds, std::optional<QString> title,
                                         std::optional<QString> conferenceRoom, std::optional<double> escalatedAtSeconds,
                                         std::optional<QString> trackLayout);
    QCoro::Task<bool> startMeetingSession(QString conferenceRoom);
    // Never fail: every error is dropped.
    QCoro::Task<void> heartbeatMeetingSession(QString conferenceRoom);
    QCoro::Task<void> endMeetingSession(QString conferenceRoom);
    QCoro::Task<bool> addMeetingParticipant(QString room, QString phoneNumber);
    QCoro::Task<bool> removeMeetingParticipant(QString room, QString callSid);
    QCoro::Task<bool> addCallParticipant(QString callSid, QString phoneNumber);
    QCoro::Task<bool> removeCallParticipant(QString callSid, QString participantCallSid);
    QCoro::Task<std::vector<MeetingParticipant>> callParticipants(QString callSid);
    QCoro::Task<std::vector<MeetingParticipant>> meetingParticipants(QString room);
    static std::vector<MeetingParticipant> readParticipants(const QJsonValue& value);

    // The readers of the answers: pure functions of the reply.
    static std::vector<CustomWord> decodeCustomWords(const QJsonValue& value);
    static std::vector<Contact> readContacts(const QJsonValue& value);
    static std::vector<RecentCall> readRecentCalls(const QJsonValue& value);
    // Internet date-time with or without fractional seconds; nothing for any other form.
    static std::optional<QDateTime> readInternetDate(const QString& text);

    // The GraphQL documents, sent exactly as written.
    struct Documents {
        static const QString customWords, setCustomWords, transformText, modes, me, contacts, recentCalls, phoneStatus;
    };

private:
    QCoro::Task<QJsonObject> executeGraphQL(QString query, QJsonObject variables = {},
                                            std::optional<double> timeout = std::nullopt);
    QCoro::Task<struct HttpAnswer> postJSON(QString path, QByteArray body);
    QCoro::Task<bool> confirmed(QString document, QJsonObject variables, QString selection);
    std::optional<QUrl> address(const QString& path) const;
    std::optional<QString> token() const;

    QString baseURL_;
    SessionTokenStore* tokens_;
};

} // namespace talvenor
