// The backend client's meeting and call operations.

#include "services/APIService.h"

#include "foundation/Log.h"
#include "services/HttpExchange.h"

#include <QFile>
#include <QJsonArray>
#include <QStringDecoder>

namespace talvenor {

namespace {

// Takes no variables. Both selected fields are required by startMeetingUpload, which throws if
// either is missing.
const QString startUploadDocument = QStringLiteral("mutation { startMeetingUpload { uploadUrl audioKey } }");
const QString finalizeDocument =
    QStringLiteral("mutation FinalizeMeeting($input: FinalizeMeetingInput!) { finalizeMeeting(input: $input) }");
// In this and the other mutations that answer a boolean, the field name is also the selection
// passed to confirmed(), and the $names are the keys passed to variables(). Rename them together:
// a selection that no longer matches reads as false even when the backend did the work.
const QString startSessionDocument =
    QStringLiteral("mutation S($conferenceRoom: String!) { startMeetingSession(conferenceRoom: $conferenceRoom) }");
const QString heartbeatDocument =
    QStringLiteral("mutation H($conferenceRoom: String!) { heartbeatMeetingSession(conferenceRoom: $conferenceRoom) }");
const QString endSessionDocument =
    QStringLiteral("mutation E($conferenceRoom: String!) { endMeetingSession(conferenceRoom: $conferenceRoom) }");
const QString addMeetingParticipantDocument = QStringLiteral(
    "mutation A($room: String!, $phoneNumber: String!) { addMeetingParticipant(room: $room, phoneNumber: $phoneNumber) }");
// The variable is participantCallSid, although removeMeetingParticipant calls its own argument
// callSid.
const QString removeMeetingParticipantDocument =
    QStringLiteral("mutation R($room: String!, $participantCallSid: String!) { removeMeetingParticipant(room: $room, "
                   "participantCallSid: $participantCallSid) }");
const QString addCallParticipantDocument = QStringLiteral(
    "mutation A($callSid: String!, $phoneNumber: String!) { addCallParticipant(callSid: $callSid, phoneNumber: "
    "$phoneNumber) }");
const QString removeCallParticipantDocument = QStringLiteral(
    "mutation R($callSid: String!, $participantCallSid: String!) { removeCallParticipant(callSid: $callSid, "
    "participantCallSid: $participantCallSid) }");
// Selects the same four fields as the meeting query below, so readParticipants can serve both.
const QString callParticipantsDocument = QStringLiteral(
    "query P($callSid: String!) { callParticipants(callSid: $callSid) { callSid phoneNumber contactName status } }");
const QString meetingParticipantsDocument = QStringLiteral(
    "query P($room: String!) { meetingParticipants(room: $room) { callSid phoneNumber contactName status } }");

// Undefined stands for any missing level, so the callers' type tests and toBool(false) cover a
// reply without "data" too.
QJsonValue dataMember(const QJsonObject& reply, const QString& key)
{
    const QJsonValue data = reply.value(QLatin1String("data"));
    return data.isObject() ? data.toObject().value(key) : QJsonValue(QJsonValue::Undefined);
}

// Variables are built outside the coroutines (g++ 12 and braced JSON literals in coroutines).
QJsonObject variables(const QString& k1, const QString& v1, const QString& k2 = {}, const QString& v2 = {})
{
    QJsonObject o;
    o.insert(k1, v1);
    // The key decides whether the second pair exists, not its value: an empty v2 under a given k2
    // is still sent as an empty string.
    if (!k2.isEmpty())
        o.insert(k2, v2);
    return o;
}

// Produces {"input": {...}}, the single $input variable of finalizeDocument. Absent options are
// left out instead of being sent as null.
QJsonObject finalizeInput(const QString& audioKey, double durationSeconds, const std::optional<QString>& title,
                          const std::optional<QString>& conferenceRoom, const std::optional<double>& escalatedAtSeconds,
                          const std::optional<QString>& trackLayout)
{
    QJsonObject input;
    input.insert(QStringLiteral("audioKey"), audioKey);
    input.insert(QStringLiteral("durationSeconds"), durationSeconds);
    // An empty title is treated like none. The other optional texts are sent even when empty.
    if (title && !title->isEmpty())
        input.insert(QStringLiteral("title"), *title);
    if (conferenceRoom)
        input.insert(QStringLiteral("conferenceRoom"), *conferenceRoom);
    // Tests presence, not value, so an escalation at 0 seconds is still sent.
    if (escalatedAtSeconds)
        input.insert(QStringLiteral("escalatedAtSeconds"), *escalatedAtSeconds);
    if (trackLayout)
        input.insert(QStringLiteral("trackLayout"), *trackLayout);
    QJsonObject wrapped;
    wrapped.insert(QStringLiteral("input"), input);
    return wrapped;
}

// Excerpt for the log. Decoding comes before the cut, so the limit counts UTF-16 units and cannot
// split a UTF-8 sequence; one malformed byte anywhere in the body gives an empty excerpt.
QString startOfBody(const QByteArray& body)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    return decoder.hasError() ? QString() : text.left(200);
}

} // namespace

// First step of a meeting upload: uploadMeetingAudio takes the ticket's uploadUrl, and
// finalizeMeeting takes its audioKey.
QCoro::Task<APIService::MeetingUploadTicket> APIService::startMeetingUpload()
{
    const QJsonObject reply = co_await executeGraphQL(startUploadDocument);
    const QJsonValue ticket = dataMember(reply, QStringLiteral("startMeetingUpload"));
    // Reading before the check is harmless, because toObject() on a wrong type gives an empty
    // object. The single test below then covers the ticket and both members.
    const QJsonValue url = ticket.toObject().value(QLatin1String("uploadUrl"));
    const QJsonValue key = ticket.toObject().value(QLatin1String("audioKey"));
    if (!ticket.isObject() || !url.isString() || !key.isString())
        throw APIServiceError::parseError();
    co_return MeetingUploadTicket{url.toString(), key.toString()};
}

QCoro::Task<void> APIService::uploadMeetingAudio(QString filePath, QString uploadUrl)
{
    // Must be a complete address: it is used as issued and never joined to the base address, so a
    // bare path is rejected.
    const QUrl url(uploadUrl, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw APIServiceError::invalidURL();
    // The file lives in the coroutine's frame and stays open across the wait, which the streamed
    // send depends on. If it cannot be opened, TransportError is thrown before any request goes
    // out.
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        throw TransportError(QNetworkReply::ContentNotFoundError,
                             QStringLiteral("The recording cannot be read: ") + file.errorString());
    QNetworkRequest request = Http::request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("audio/mp4"));
    // The length is fixed before sending, so the recording must be finished: a file that grows or
    // shrinks during the upload would no longer match it.
    request.setHeader(QNetworkRequest::ContentLengthHeader, file.size());
    // The issued address is another host: it never gets the session token.
    const HttpAnswer answer = co_await Http::send(request, "PUT", &file, 600);
    const int status = answer.isHttp ? answer.status : 0;
    // Accepts the whole 2xx range, unlike the backend calls, which insist on 200. A 204 succeeds
    // here; a 304, or 0 for a non-HTTP answer, throws.
    if (status >= 200 && status <= 299)
        co_return;
    Log::write(QStringLiteral("[APIService] Meeting upload answered %1: %2").arg(status).arg(startOfBody(answer.body)));
    throw APIServiceError::httpError(status);
}

QCoro::Task<QString> APIService::finalizeMeeting(QString audioKey, double durationSeconds, std::optional<QString> title,
                                                 std::optional<QString> conferenceRoom,
                                                 std::optional<double> escalatedAtSeconds,
                                                 std::optional<QString> trackLayout)
{
    const QJsonObject reply = co_await executeGraphQL(
        finalizeDocument, finalizeInput(audioKey, durationSeconds, title, conferenceRoom, escalatedAtSeconds, trackLayout));
    // The mutation answers with a bare string, not an object; null or any other type is a
    // parseError.
    const QJsonValue id = dataMember(reply, QStringLiteral("finalizeMeeting"));
    if (!id.isString())
        throw APIServiceError::parseError();
    co_return id.toString();
}

// Shared by the operations that answer yes or no. Only a JSON true counts: null, 1, "true" or a
// missing member give false. Failed requests still throw, so false means the backend answered
// without confirming.
QCoro::Task<bool> APIService::confirmed(QString document, QJsonObject vars, QString selection)
{
    const QJsonObject reply = co_await executeGraphQL(document, vars);
    co_return dataMember(reply, selection).toBool(false);
}

QCoro::Task<bool> APIService::startMeetingSession(QString conferenceRoom)
{
    co_return co_await confirmed(startSessionDocument, variables(QStringLiteral("conferenceRoom"), conferenceRoom),
                                 QStringLiteral("startMeetingSession"));
}

QCoro::Task<void> APIService::heartbeatMeetingSession(QString conferenceRoom)
{
    // The wait has to sit inside the try, since a failure surfaces when the task is awaited. An
    // HTTP or GraphQL refusal has already been logged by executeGraphQL before it is dropped here.
    try {
        // One call sends one heartbeat and ignores the returned value, so repeating it is up to
        // the caller.
        co_await executeGraphQL(heartbeatDocument, variables(QStringLiteral("conferenceRoom"), conferenceRoom));
    } catch (...) {
        // The session's keep-alive reports nothing; the next one tries again.
    }
}

QCoro::Task<void> APIService::endMeetingSession(QString conferenceRoom)
{
    // Dropping the error does not shorten the wait: a caller that awaits this may be held until
    // the request timeout.
    try {
        co_await executeGraphQL(endSessionDocument, variables(QStringLiteral("conferenceRoom"), conferenceRoom));
    } catch (...) {
        // The room closes on the service by itself when the heartbeats stop.
    }
}

QCoro::Task<bool> APIService::addMeetingParticipant(QString room, QString phoneNumber)
{
    co_return co_await confirmed(addMeetingParticipantDocument,
                                 variables(QStringLiteral("room"), room, QStringLiteral("phoneNumber"), phoneNumber),
                                 QStringLiteral("addMeetingParticipant"));
}

QCoro::Task<bool> APIService::removeMeetingParticipant(QString room, QString callSid)
{
    co_return co_await confirmed(removeMeetingParticipantDocument,
                                 variables(QStringLiteral("room"), room, QStringLiteral("participantCallSid"), callSid),
                                 QStringLiteral("removeMeetingParticipant"));
}

QCoro::Task<bool> APIService::addCallParticipant(QString callSid, QString phoneNumber)
{
    co_return co_await confirmed(addCallParticipantDocument,
                                 variables(QStringLiteral("callSid"), callSid, QStringLiteral("phoneNumber"), phoneNumber),
                                 QStringLiteral("addCallParticipant"));
}

// callSid names the call and participantCallSid the leg to remove. Both are plain strings, so
// swapped arguments would compile.
QCoro::Task<bool> APIService::removeCallParticipant(QString callSid, QString participantCallSid)
{
    co_return co_await confirmed(
        removeCallParticipantDocument,
        variables(QStringLiteral("callSid"), callSid, QStringLiteral("participantCallSid"), participantCallSid),
        QStringLiteral("removeCallParticipant"));
}

QCoro::Task<std::vector<APIService::MeetingParticipant>> APIService::callParticipants(QString callSid)
{
    // A failed request throws from here; a reply without the list is left to readParticipants,
    // which gets an undefined value.
    const QJsonObject reply = co_await executeGraphQL(callParticipantsDocument, variables(QStringLiteral("callSid"), callSid));
    co_return readParticipants(dataMember(reply, QStringLiteral("callParticipants")));
}

QCoro::Task<std::vector<APIService::MeetingParticipant>> APIService::meetingParticipants(QString room)
{
    const QJsonObject reply = co_await executeGraphQL(meetingParticipantsDocument, variables(QStringLiteral("room"), room));
    co_return readParticipants(dataMember(reply, QStringLiteral("meetingParticipants")));
}

} // namespace talvenor
