/*
 * Holds the account state, the stored dictation history, the backend client and the cleanup
 * settings. A backend call puts its path on the base URL, builds a request with the TLS
 * configuration, time limit and session token, and awaits it in post(), which suspends the caller
 * until the reply finishes or the service is destroyed. The caller then turns the HTTP status and
 * JSON into a result or an APIServiceError. The history is loaded at construction and rewritten
 * whole at each addition.
 */
#include "services/ServiceStandIns.h"

#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"

#include "foundation/ServiceHost.h"
#include "foundation/SessionTokenStore.h"
#include "foundation/TlsTrust.h"

#include <QJsonArray>

#include <coroutine>
#include <QNetworkAccessManager>
#include <QNetworkReply>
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

namespace {

QJsonValue optionalText(const std::optional<QString>& text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// None when a required field is missing or of the wrong type, or when the id or date does not
// parse. The two optional texts are more lenient: a value that is not a string counts as absent
// and the entry is kept.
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
        // An element that is not an object becomes an empty one here and so fails the id check.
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
    // The newest entry is at the front, so trimming drops the oldest: with a limit of 3, a fourth
    // entry pushes out the last one.
    if (int(list.size()) > maxRecordings_)
        list.resize(size_t(maxRecordings_));
    // Published first, because save() writes what `recordings` holds.
    recordings = std::move(list);
    save();
}

void RecordingHistoryStore::save()
{
    QJsonArray array;
    for (const LocalRecording& r : recordings.get()) {
        // Absent texts are written as null, which recordingFromJson() reads back as absent. The
        // time is converted to UTC before formatting, so its text ends in Z and means the same
        // moment in whatever time zone it is read.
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

// Builds the text once: httpError with status 503 gives "httpError(503)", transport with the
// message "cancelled" gives "transport(cancelled)", and a kind without a message gives its bare
// name.
APIServiceError::APIServiceError(Kind kind, int status, QString message)
    : kind_(kind), status_(status), message_(std::move(message))
{
    // Indexed by the number of the Kind, so the order here must follow the enum's.
    static const char* const names[] = {"httpError", "graphqlError", "invalidURL", "invalidResponse", "parseError",
                                        "transport"};
    QString text = QString::fromLatin1(names[int(kind)]);
    if (kind == Kind::httpError)
        text += QStringLiteral("(%1)").arg(status);
    else if (!message_.isEmpty())
        text += QStringLiteral("(") + message_ + QStringLiteral(")");
    what_ = text.toUtf8();
}

APIService::APIService(QUrl baseURL)
    : baseURL_(std::move(baseURL)), network_(std::make_unique<QNetworkAccessManager>())
{
}

// One request in flight, shared by the service's list, the handler of the reply's finished signal
// and the frame of post(). It holds at most one waiting coroutine and resumes it once, whichever
// of the signal and the destructor comes first.
struct APIService::Pending {
    // Turns null by itself when the reply is deleted elsewhere; post() tests for that after its
    // wait.
    QPointer<QNetworkReply> reply;
    std::coroutine_handle<> waiter;
    bool finished = false;

    void settle()
    {
        if (finished)
            return;
        // Set before resuming, since the resumed code can lead back here; a second call then
        // returns at the test above.
        finished = true;
        if (auto handle = std::exchange(waiter, {}))
            handle.resume(); // may end the caller and with it its hold on this
    }
    // Holds a plain pointer: the caller's frame keeps the Pending alive across the wait.
    struct Await {
        Pending* pending;
        // A request that is already settled does not suspend: settle() has run by then and would
        // not resume a waiter stored later.
        bool await_ready() const noexcept { return pending->finished; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { pending->waiter = handle; }
        void await_resume() const noexcept {}
    };
};

APIService::~APIService()
{
    // Callers still waiting resume now with a cancelled request, so no task is left hanging.
    std::vector<std::shared_ptr<Pending>> waiting;
    // Each resumed post() erases its entry from inFlight_. Swapping the list out first keeps that
    // from changing the vector this loop walks. The members, network_ included, still exist while
    // the callers resume.
    waiting.swap(inFlight_);
    for (const std::shared_ptr<Pending> pending : waiting) {
        if (pending->reply) {
            // abort() emits finished, which would resume the caller from inside the abort. With
            // the signal disconnected, the caller resumes at settle() below, after the abort has
            // returned.
            QObject::disconnect(pending->reply, nullptr, nullptr, nullptr);
            pending->reply->abort();
        }
        pending->settle();
    }
}

// Sends the body and gives the finished reply to the caller, who owns and deletes it. An HTTP
// error status or a failed connection does not throw here; callers read the status themselves. The
// arguments are taken by value so that they live in the coroutine's frame across the wait.
QCoro::Task<std::unique_ptr<QNetworkReply>> APIService::post(QNetworkRequest request, QByteArray body)
{
    auto pending = std::make_shared<Pending>();
    pending->reply = network_->post(request, body);
    // The reply is also the context object, so the connection, and the share of `pending` its
    // handler holds, ends with the reply.
    QObject::connect(pending->reply, &QNetworkReply::finished, pending->reply, [pending] { pending->settle(); });
    inFlight_.push_back(pending);
    co_await Pending::Await{pending.get()};
    std::erase(inFlight_, pending);
    if (!pending->reply)
        throw APIServiceError(APIServiceError::Kind::transport, 0, QStringLiteral("cancelled"));
    co_return std::unique_ptr<QNetworkReply>(pending->reply.data());
}

namespace {

// The token is read anew for each request, so a sign-in or sign-out takes effect with the next
// one; without a token no Authorization header is sent. Qt's transfer timeout limits the time
// without any bytes moving, not the whole duration, so a slow transfer that keeps moving is not
// cut off.
QNetworkRequest backendRequest(const QUrl& url, int timeoutMs)
{
    QNetworkRequest request(url);
    request.setSslConfiguration(TlsTrust::configuration());
    request.setTransferTimeout(timeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (auto token = SessionTokenStore::shared().sessionToken())
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    return request;
}

QUrl routeOn(const QUrl& base, const QString& path)
{
    // setPath() replaces the path instead of extending it: a base with the path /v1 and the route
    // /graphql gives /graphql, not /v1/graphql.
    QUrl url = base;
    url.setPath(path);
    return url;
}

} // namespace

// Runs one query and returns the named field of its data, wrapped in an object under the same name
// because the field may be an array as well as an object. The checks go from the outside in:
// address, transport, HTTP status, JSON form, GraphQL errors and last the field itself.
QCoro::Task<QJsonObject> APIService::executeGraphQL(QString query, QString field)
{
    const QUrl url = routeOn(baseURL_, QStringLiteral("/graphql"));
    if (!url.isValid() || url.host().isEmpty())
        throw APIServiceError(APIServiceError::Kind::invalidURL);
    const QByteArray body = QJsonDocument(QJsonObject{{"query", query}, {"variables", QJsonObject{}}}).toJson(QJsonDocument::Compact);
    const std::unique_ptr<QNetworkReply> reply = co_await post(backendRequest(url, 30000), body);
    // Without an HTTP answer the attribute is an invalid QVariant, which converts to 0, so 0
    // stands for a transport failure.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0)
        throw APIServiceError(APIServiceError::Kind::transport, 0, reply->errorString());
    if (status != 200)
        throw APIServiceError(APIServiceError::Kind::httpError, status);
    const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
    if (!doc.isObject())
        throw APIServiceError(APIServiceError::Kind::invalidResponse);
    // GraphQL can report errors in a 200 answer, even next to partial data. Any entry here fails
    // the call, and only the first one's message is passed on.
    const QJsonArray errors = doc.object().value("errors").toArray();
    if (!errors.isEmpty())
        throw APIServiceError(APIServiceError::Kind::graphqlError, 0, errors.first().toObject().value("message").toString());
    // A missing or mistyped level becomes an empty object, so each such case ends as an undefined
    // value in the test below.
    const QJsonValue data = doc.object().value("data").toObject().value(field);
    if (data.isUndefined() || data.isNull())
        throw APIServiceError(APIServiceError::Kind::parseError);
    co_return QJsonObject{{field, data}};
}

// Only filterFillerWords is required. The other two settings keep the defaults of UserSettings
// when the answer leaves them out, sends null or gives another type.
QCoro::Task<UserSettings> APIService::fetchMe()
{
    const QJsonObject answer = co_await executeGraphQL(
        QStringLiteral("query GetMe { me { filterFillerWords cleanRumbles structuredOutputModeId } }"), QStringLiteral("me"));
    const QJsonObject me = answer.value("me").toObject();
    if (!me.value("filterFillerWords").isBool())
        throw APIServiceError(APIServiceError::Kind::parseError);
    UserSettings settings;
    settings.filterFillerWords = me.value("filterFillerWords").toBool();
    if (me.value("cleanRumbles").isBool())
        settings.cleanRumbles = me.value("cleanRumbles").toBool();
    if (me.value("structuredOutputModeId").isString())
        settings.structuredOutputModeId = me.value("structuredOutputModeId").toString();
    co_return settings;
}

// Returns the modes in the order the server sent them. One mode without a text id or name fails
// the whole call, so callers never get a partial list.
QCoro::Task<std::vector<ModeInfo>> APIService::fetchModes()
{
    const QJsonObject answer = co_await executeGraphQL(
        QStringLiteral("query GetModes { modes { id name slug icon description } }"), QStringLiteral("modes"));
    if (!answer.value("modes").isArray())
        throw APIServiceError(APIServiceError::Kind::parseError);
    std::vector<ModeInfo> modes;
    auto optionalString = [](const QJsonValue& v) { return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt; };
    for (const QJsonValue& v : answer.value("modes").toArray()) {
        const QJsonObject o = v.toObject();
        if (!o.value("id").isString() || !o.value("name").isString())
            throw APIServiceError(APIServiceError::Kind::parseError);
        modes.push_back(ModeInfo{o.value("id").toString(), o.value("name").toString(), optionalString(o.value("slug")),
                                 optionalString(o.value("icon")), optionalString(o.value("description"))});
    }
    co_return modes;
}

// Sends one finished dictation as JSON. The language and the audio are left out when absent, not
// sent as null. Only status 200 counts as success; another 2xx status throws httpError as well.
QCoro::Task<void> APIService::uploadLocalRecording(QString rawTranscript, QString processedText,
                                                   double durationSeconds, std::optional<QString> languageCode,
                                                   std::optional<QByteArray> audioWav)
{
    const QUrl url = routeOn(baseURL_, QStringLiteral("/api/desktop/local-recordings"));
    if (!url.isValid() || url.host().isEmpty())
        throw APIServiceError(APIServiceError::Kind::invalidURL);
    QJsonObject body{{"rawTranscript", rawTranscript},
                     {"processedText", processedText},
                     {"durationSeconds", durationSeconds},
                     {"platform", QStringLiteral("macos")}};
    if (languageCode)
        body.insert("languageCode", *languageCode);
    // Base64 makes four characters of three bytes, so 3,000,000 bytes of audio add 4,000,000
    // characters to the body, which is held in memory whole.
    if (audioWav)
        body.insert("audioWavBase64", QString::fromLatin1(audioWav->toBase64()));
    const std::unique_ptr<QNetworkReply> reply =
        co_await post(backendRequest(url, 60000), QJsonDocument(body).toJson(QJsonDocument::Compact));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 200)
        co_return;
    // Decoded before it is cut to 200 for the log, so the cut counts characters and does not split
    // a UTF-8 sequence.
    const QByteArray answer = reply->readAll();
    Log::write(QStringLiteral("[APIService] Local recording upload answered %1: ").arg(status)
               + QString::fromUtf8(answer).left(200));
    if (status == 0)
        throw APIServiceError(APIServiceError::Kind::transport, 0, reply->errorString());
    throw APIServiceError(APIServiceError::Kind::httpError, status);
}

QCoro::Task<QString> CleanupService::cleanUp(QString text, std::optional<QString>, CleanupSettings& settings)
{
    if (!settings.hasAPIKey.get())
        throw std::runtime_error("missingAPIKey");
    // No vendor client in this build: the own-key route is never offered without a key store.
    throw std::runtime_error("vendorUnavailable");
    // Not reached, but its co_return makes this function a coroutine: the exceptions above are
    // kept in the task and surface where it is awaited, not at the call.
    co_return text;
}

// The stored switch is read once, at construction; for the shared instance that is the first call
// of shared().
CleanupSettings::CleanupSettings() : isEnabled(DefaultsStore::standard().boolValue(QStringLiteral("cleanupEnabled")))
{
}

CleanupSettings& CleanupSettings::shared()
{
    static CleanupSettings settings;
    return settings;
}

} // namespace talvenor
